/*
 * Sets out the binary contract between LogonUI and a credential provider. LogonUI gives the
 * provider a scenario and an events pointer, asks it for field descriptions and tiles, then asks
 * the chosen tile for field values and finally for a serialized credential. Calls go by position
 * in the virtual table and records by byte offset, so reordering a method, enumerator or member
 * breaks the contract even though everything still compiles.
 */
#pragma once
// The credential provider interfaces and records, declared here from Microsoft's public
// documentation of credentialprovider.h, which mingw-w64 does not have: the enumerations with their
// documented values, the two records, and each interface with its methods in slot order, every
// slot up to the last one declared. What mingw-w64 has whole is used from it: the field type ids
// (shlguid.h), the KERB_INTERACTIVE_UNLOCK_LOGON record and the LSA calls (ntsecapi.h).
#ifndef _WIN32
#error "credprov/credentialprovider_windows.h is for the Windows build only"
#endif
#include <windows.h>

#include <ntsecapi.h>
#include <objbase.h>
#include <propidl.h>
#include <propkeydef.h>
#include <shlguid.h>
#include <unknwn.h>
#include <wtypes.h>

#include <cstddef>

// Values count up from 0, so logon is 1, unlock 2 and CPUS_PLAP 5; inserting an entry would
// renumber those after it. The provider receives one through SetUsageScenario.
enum CREDENTIAL_PROVIDER_USAGE_SCENARIO {
    CPUS_INVALID = 0,
    CPUS_LOGON,
    CPUS_UNLOCK_WORKSTATION,
    CPUS_CHANGE_PASSWORD,
    CPUS_CREDUI,
    CPUS_PLAP,
};

// The kind of field decides which of the tile's methods apply to it: a checkbox is read with
// GetCheckboxValue, a combo box with the two GetComboBoxValue methods.
enum CREDENTIAL_PROVIDER_FIELD_TYPE {
    CPFT_INVALID = 0,
    CPFT_LARGE_TEXT,
    CPFT_SMALL_TEXT,
    CPFT_COMMAND_LINK,
    CPFT_EDIT_TEXT,
    CPFT_PASSWORD_TEXT,
    CPFT_TILE_IMAGE,
    CPFT_CHECKBOX,
    CPFT_COMBOBOX,
    CPFT_SUBMIT_BUTTON,
};

// Where a field is shown: selected is 1, deselected 2 and both 3.
enum CREDENTIAL_PROVIDER_FIELD_STATE {
    CPFS_HIDDEN = 0,
    CPFS_DISPLAY_IN_SELECTED_TILE,
    CPFS_DISPLAY_IN_DESELECTED_TILE,
    CPFS_DISPLAY_IN_BOTH,
};

// Separate from visibility: GetFieldState returns one value of each enumeration for a field.
enum CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE {
    CPFIS_NONE = 0,
    CPFIS_READONLY,
    CPFIS_DISABLED,
    CPFIS_FOCUSED,
};

// The tile's answer to a submit. The serialization record is used just with
// CPGSR_RETURN_CREDENTIAL_FINISHED, which is 2; 0 leaves the user at the tile to go on.
enum CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE {
    CPGSR_NO_CREDENTIAL_NOT_FINISHED = 0,
    CPGSR_NO_CREDENTIAL_FINISHED,
    CPGSR_RETURN_CREDENTIAL_FINISHED,
    CPGSR_RETURN_NO_CREDENTIAL_FINISHED,
};

// Goes with the optional status text that GetSerialization and ReportResult can return.
enum CREDENTIAL_PROVIDER_STATUS_ICON {
    CPSI_NONE = 0,
    CPSI_ERROR,
    CPSI_WARNING,
    CPSI_SUCCESS,
};

// Unlike the enumerations above, these are bits: 0x3 means both options are set.
enum CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS {
    CPAO_NONE = 0,
    CPAO_EMPTY_LOCAL = 0x1,
    CPAO_EMPTY_CONNECTED = 0x2,
};

// Converts to 0xFFFFFFFF, which can't be a real tile index; GetCredentialCount returns it as the
// default when no tile should be preselected.
inline constexpr DWORD CREDENTIAL_PROVIDER_NO_DEFAULT = static_cast<DWORD>(-1);

// The host frees both the record and its label with CoTaskMemFree, so a provider must allocate
// each with CoTaskMemAlloc for every call and not hand out a static table.
struct CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR {
    DWORD dwFieldID;
    CREDENTIAL_PROVIDER_FIELD_TYPE cpft;
    LPWSTR pszLabel;
    GUID guidFieldType;
};

// cbSerialization is the byte count of the buffer at rgbSerialization. That buffer passes to the
// host on success, so it must come from CoTaskMemAlloc.
struct CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION {
    ULONG ulAuthenticationPackage;
    GUID clsidCredentialProvider;
    ULONG cbSerialization;
    byte* rgbSerialization;
};

// The layouts LogonUI reads, under the 64-bit ABI.
static_assert(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR) == 32);
// Two 4-byte members and an 8-byte pointer put the GUID at 16, and its 16 bytes end the record at
// 32. With 4-byte pointers the size would be 28, so a 32-bit build stops at these checks.
static_assert(offsetof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR, guidFieldType) == 16);
static_assert(sizeof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION) == 32);
// A GUID needs 4-byte alignment only, so it follows the first ULONG without padding: 4 + 16 = 20.
static_assert(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, cbSerialization) == 20);
// 20 + 4 = 24 is already a multiple of 8, so the pointer needs no padding before it.
static_assert(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, rgbSerialization) == 24);

// Declared ahead because the two interfaces name each other: the events take a tile pointer, and
// the tile's Advise takes the events.
struct ICredentialProviderCredential;

// Implemented by the host and called by a tile to change its fields while it is on screen. The
// first argument is the tile itself, which tells the host whose field is meant.
struct ICredentialProviderCredentialEvents : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetFieldState(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                                    CREDENTIAL_PROVIDER_FIELD_STATE cpfs) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldInteractiveState(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                                               CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldString(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                                     LPCWSTR psz) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldCheckbox(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                                       BOOL bChecked, LPCWSTR pszLabel) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldBitmap(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                                     HBITMAP hbmp) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldComboBoxSelectedItem(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                                                   DWORD dwSelectedItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteFieldComboBoxItem(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                                              DWORD dwItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE AppendFieldComboBoxItem(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                                              LPCWSTR pszItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldSubmitButton(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                                           DWORD dwAdjacentTo) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnCreatingWindow(HWND* phwndOwner) = 0;
};

// One tile, implemented by the provider and called by the host. IUnknown takes slots 0 to 2, so
// Advise is slot 3 and GetSerialization slot 18, at byte 144 of a 64-bit table. A method the tile
// has no use for must still keep its slot.
struct ICredentialProviderCredential : IUnknown {
    // A tile that keeps this pointer must AddRef it here and release it in UnAdvise.
    virtual HRESULT STDMETHODCALLTYPE Advise(ICredentialProviderCredentialEvents* pcpce) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnAdvise() = 0;
    // Setting pbAutoLogon to TRUE makes the host go on to GetSerialization without waiting for a
    // submit.
    virtual HRESULT STDMETHODCALLTYPE SetSelected(BOOL* pbAutoLogon) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDeselected() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
                                                    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis) = 0;
    // The host frees the returned string with CoTaskMemFree, so each call needs a fresh copy.
    virtual HRESULT STDMETHODCALLTYPE GetStringValue(DWORD dwFieldID, LPWSTR* ppsz) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBitmapValue(DWORD dwFieldID, HBITMAP* phbmp) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCheckboxValue(DWORD dwFieldID, BOOL* pbChecked, LPWSTR* ppszLabel) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSubmitButtonValue(DWORD dwFieldID, DWORD* pdwAdjacentTo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetComboBoxValueCount(DWORD dwFieldID, DWORD* pcItems,
                                                            DWORD* pdwSelectedItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetComboBoxValueAt(DWORD dwFieldID, DWORD dwItem, LPWSTR* ppszItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStringValue(DWORD dwFieldID, LPCWSTR psz) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCheckboxValue(DWORD dwFieldID, BOOL bChecked) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetComboBoxSelectedValue(DWORD dwFieldID, DWORD dwSelectedItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE CommandLinkClicked(DWORD dwFieldID) = 0;
    // pcpgsr tells the host whether pcpcs was filled, so it has to agree with what was written
    // there. The status text and icon are optional.
    virtual HRESULT STDMETHODCALLTYPE GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                                       CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                                       LPWSTR* ppszOptionalStatusText,
                                                       CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) = 0;
    // Comes after the logon attempt with its outcome, so the tile can replace the status text.
    virtual HRESULT STDMETHODCALLTYPE ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                                   LPWSTR* ppszOptionalStatusText,
                                                   CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) = 0;
};

// Adds slot 20 after the inherited ones, so the same object also serves callers that know just the
// base interface.
struct ICredentialProviderCredential2 : ICredentialProviderCredential {
    virtual HRESULT STDMETHODCALLTYPE GetUserSid(LPWSTR* sid) = 0;
};

struct ICredentialProviderEvents : IUnknown {
    // Makes the host ask for the tiles again. Core::store calls it after leaving its lock, with
    // its own reference held, so a call back into the provider doesn't run under that lock.
    virtual HRESULT STDMETHODCALLTYPE CredentialsChanged(UINT_PTR upAdviseContext) = 0;
};

// The provider itself. SetUsageScenario comes before the tiles are asked for, and an error from it
// keeps the provider out of that scenario.
struct ICredentialProvider : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs) = 0;
    // The context number belongs to the host and must go back unchanged in CredentialsChanged.
    virtual HRESULT STDMETHODCALLTYPE Advise(ICredentialProviderEvents* pcpe, UINT_PTR upAdviseContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnAdvise() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFieldDescriptorCount(DWORD* pdwCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFieldDescriptorAt(DWORD dwIndex,
                                                           CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** ppcpfd) = 0;
    // The default is an index below the count, or CREDENTIAL_PROVIDER_NO_DEFAULT. The autologon
    // flag makes the host submit that default tile at once.
    virtual HRESULT STDMETHODCALLTYPE GetCredentialCount(DWORD* pdwCount, DWORD* pdwDefault,
                                                         BOOL* pbAutoLogonWithDefault) = 0;
    // Indexes run from 0 to the count less one. The caller receives a reference of its own, so a
    // tile the provider also keeps needs an AddRef.
    virtual HRESULT STDMETHODCALLTYPE GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential** ppcpc) = 0;
};

// An account as the host describes it. Strings from GetSid and GetStringValue belong to the
// caller, who frees them with CoTaskMemFree.
struct ICredentialProviderUser : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetSid(LPWSTR* sid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProviderID(GUID* providerID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStringValue(REFPROPERTYKEY key, LPWSTR* stringValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) = 0;
};

struct ICredentialProviderUserArray : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetProviderFilter(REFGUID guidProviderToFilterTo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAccountOptions(CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS* options) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* userCount) = 0;
    // Hands out a reference that the caller must release.
    virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD userIndex, ICredentialProviderUser** user) = 0;
};

// Kept apart from ICredentialProvider: the host reaches it through QueryInterface, so a provider
// that doesn't answer for this id gets no user list.
struct ICredentialProviderSetUserArray : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetUserArray(ICredentialProviderUserArray* users) = 0;
};

// Interface ids, as documented. The field type ids (CPFG_*) are mingw-w64's, from shlguid.h.
inline constexpr IID IID_ICredentialProvider = {
    0xd27c3481, 0x5a1c, 0x45b2, {0x8a, 0xaa, 0xc2, 0x0e, 0xbb, 0xe8, 0x22, 0x9e}};
inline constexpr IID IID_ICredentialProviderCredential = {
    0x63913a93, 0x40c1, 0x481a, {0x81, 0x8d, 0x40, 0x72, 0xff, 0x8c, 0x70, 0xcc}};
// An object answering to this id must answer to the base credential's id too, since both name the
// same tile.
inline constexpr IID IID_ICredentialProviderCredential2 = {
    0xfd672c54, 0x40ea, 0x4d6e, {0x9b, 0x49, 0xcf, 0xb1, 0xa7, 0x50, 0x7b, 0xd7}};
inline constexpr IID IID_ICredentialProviderCredentialEvents = {
    0xfa6fa76b, 0x66b7, 0x4b11, {0x95, 0xf1, 0x86, 0x17, 0x11, 0x18, 0xe8, 0x16}};
inline constexpr IID IID_ICredentialProviderEvents = {
    0x34201e5a, 0xa787, 0x41a3, {0xa5, 0xa4, 0xbd, 0x6d, 0xcf, 0x2a, 0x85, 0x4e}};
inline constexpr IID IID_ICredentialProviderSetUserArray = {
    0x095c1484, 0x1c0c, 0x4388, {0x9c, 0x6d, 0x50, 0x0e, 0x61, 0xbf, 0x84, 0xbd}};
inline constexpr IID IID_ICredentialProviderUserArray = {
    0x90c119ae, 0x0f18, 0x4520, {0xa1, 0xf1, 0x11, 0x43, 0x66, 0xa4, 0x0f, 0xe8}};
inline constexpr IID IID_ICredentialProviderUser = {
    0x13793285, 0x3ea6, 0x40fd, {0xb4, 0x20, 0x15, 0xf4, 0x7d, 0xa4, 0x1f, 0xbb}};
