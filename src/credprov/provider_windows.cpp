#include "credprov/provider_windows.h"

#include "base/secret.h"
#include "base/win.h"
#include "credprov/core_windows.h"
#include "credprov/credentialprovider_windows.h"
#include "credprov/credline.h"
#include "credprov/module_windows.h"
#include "credprov/pipe_windows.h"
#include "credprov/tile.h"
#include "credprov/worker_windows.h"

#include <ntsecapi.h>
#include <shlwapi.h>

#include <atomic>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orv::credprov {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(sizeof(KERB_INTERACTIVE_UNLOCK_LOGON) == unlockLogonHeader);
static_assert(offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName) == 8);
static_assert(offsetof(KERB_INTERACTIVE_LOGON, UserName) == 24);
static_assert(offsetof(KERB_INTERACTIVE_LOGON, Password) == 40);
static_assert(offsetof(UNICODE_STRING, Buffer) == 8);
static_assert(static_cast<int>(LogonKind::interactive) == KerbInteractiveLogon);
static_assert(static_cast<int>(LogonKind::workstationUnlock) == KerbWorkstationUnlockLogon);

constexpr DWORD wantBudgetMs = 1500;

constexpr bool succeeded(NTSTATUS s) {
    return s >= 0;
}

const wchar_t* wide(std::u16string_view s) {
    return reinterpret_cast<const wchar_t*>(s.data());
}

// ---- LSA ----

// secur32 is not one of Windows' known DLLs: it is loaded from the system folder only, its
// procedures found by name.
struct Lsa {
    NTSTATUS(NTAPI* connect)(PHANDLE) = nullptr;
    NTSTATUS(NTAPI* lookup)(HANDLE, PLSA_STRING, PULONG) = nullptr;
    NTSTATUS(NTAPI* deregister)(HANDLE) = nullptr;
};

template <class F> void resolve(HMODULE m, const char* name, F& fn) {
    fn = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
}

const Lsa& lsa() {
    static const Lsa procs = [] {
        Lsa l;
        HMODULE m = ::LoadLibraryExW(L"secur32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!m) return l;
        resolve(m, "LsaConnectUntrusted", l.connect);
        resolve(m, "LsaLookupAuthenticationPackage", l.lookup);
        resolve(m, "LsaDeregisterLogonProcess", l.deregister);
        return l;
    }();
    return procs;
}

bool negotiatePackage(ULONG& package) {
    const Lsa& l = lsa();
    if (!l.connect || !l.lookup || !l.deregister) return false;
    HANDLE h = nullptr;
    if (!succeeded(l.connect(&h))) return false;
    static char name[] = "Negotiate";
    LSA_STRING s{9, 10, name};
    bool ok = succeeded(l.lookup(h, &s, &package));
    l.deregister(h);
    return ok;
}

// ---- The tile image ----

HBITMAP tileImage() {
    constexpr int side = 128;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = side;
    bi.bmiHeader.biHeight = -side;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    UniqueGdiObj bmp(::CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!bmp || !bits) return nullptr;
    std::span<std::uint32_t> px(static_cast<std::uint32_t*>(bits), side * side);
    for (auto& p : px)
        p = (37u << 16) | (99u << 8) | 235u;
    if (UniqueMemDc dc(::CreateCompatibleDC(nullptr)); dc) {
        HGDIOBJ oldBmp = ::SelectObject(dc.get(), bmp.get());
        UniqueGdiObj font(::CreateFontW(64, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                        CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI"));
        HGDIOBJ oldFont = font ? ::SelectObject(dc.get(), font.get()) : nullptr;
        ::SetBkMode(dc.get(), TRANSPARENT);
        ::SetTextColor(dc.get(), RGB(255, 255, 255));
        RECT r{0, 0, side, side};
        ::DrawTextW(dc.get(), L"Ox", 2, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        ::GdiFlush();
        // Out of the DC again before the font and the DC go.
        if (oldFont) ::SelectObject(dc.get(), oldFont);
        ::SelectObject(dc.get(), oldBmp);
    }
    // GDI leaves alpha at 0; LogonUI draws the image with it.
    for (auto& p : px)
        p |= 0xFF000000u;
    return static_cast<HBITMAP>(bmp.release());
}

// ---- The tile ----

struct FieldRow {
    DWORD id;
    CREDENTIAL_PROVIDER_FIELD_TYPE type;
    const wchar_t* label;
    const GUID* kind;
    CREDENTIAL_PROVIDER_FIELD_STATE state;
};
constexpr DWORD fieldImage = 0, fieldLabel = 1, fieldStatus = 2, fieldSubmit = 3;
const FieldRow fields[] = {
    {fieldImage, CPFT_TILE_IMAGE, L"Image", &CPFG_CREDENTIAL_PROVIDER_LOGO, CPFS_DISPLAY_IN_BOTH},
    {fieldLabel, CPFT_LARGE_TEXT, L"Orvalesca", &CPFG_CREDENTIAL_PROVIDER_LABEL, CPFS_DISPLAY_IN_BOTH},
    {fieldStatus, CPFT_SMALL_TEXT, L"Status", &GUID_NULL, CPFS_DISPLAY_IN_SELECTED_TILE},
    {fieldSubmit, CPFT_SUBMIT_BUTTON, L"Unlock", &GUID_NULL, CPFS_DISPLAY_IN_SELECTED_TILE},
};

HRESULT dup(std::u16string_view s, LPWSTR* out) {
    return ::SHStrDupW(wide(s), out);
}

class Tile final : public ICredentialProviderCredential2 {
public:
    Tile(Core* core, const TileTexts& texts) : core_(core), texts_(texts), status_(texts.initial) {
        core_->addRef();
        liveObjects.fetch_add(1);
    }

    void setOwner(const std::string& sid) {
        std::u16string w(sid.begin(), sid.end());
        Locked l(core_->cs);
        owner_ = std::move(w);
    }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ICredentialProviderCredential ||
            iid == IID_ICredentialProviderCredential2) {
            *out = static_cast<ICredentialProviderCredential2*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() noexcept override { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }
    ULONG STDMETHODCALLTYPE Release() noexcept override {
        long n = refs_.fetch_sub(1) - 1;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    // ICredentialProviderCredential
    HRESULT STDMETHODCALLTYPE Advise(ICredentialProviderCredentialEvents* events) noexcept override {
        if (events) events->AddRef();
        ICredentialProviderCredentialEvents* old;
        {
            Locked l(core_->cs);
            old = std::exchange(events_, events);
        }
        releaseAndClear(old);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnAdvise() noexcept override { return Advise(nullptr); }
    HRESULT STDMETHODCALLTYPE SetSelected(BOOL* autoLogon) noexcept override {
        return boundary("SetSelected", [&] {
            if (autoLogon) *autoLogon = FALSE;
            logLine("SetSelected: asking the phone");
            std::string reply = unlockRequest("want\n", wantBudgetMs);
            orv::wipe(reply);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE SetDeselected() noexcept override { return S_OK; }
    HRESULT STDMETHODCALLTYPE
    GetFieldState(DWORD id, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                  CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) noexcept override {
        if (id >= std::size(fields) || !state || !interactive) return E_INVALIDARG;
        *state = fields[id].state;
        *interactive = CPFIS_NONE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStringValue(DWORD id, LPWSTR* out) noexcept override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (id == fieldLabel) return dup(texts_.label, out);
        if (id != fieldStatus) return E_INVALIDARG;
        Locked l(core_->cs);
        return dup(status_, out);
    }
    HRESULT STDMETHODCALLTYPE GetBitmapValue(DWORD id, HBITMAP* out) noexcept override {
        if (id != fieldImage || !out) return E_INVALIDARG;
        *out = tileImage();
        return *out ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE GetCheckboxValue(DWORD, BOOL*, LPWSTR*) noexcept override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSubmitButtonValue(DWORD id, DWORD* adjacentTo) noexcept override {
        if (id != fieldSubmit || !adjacentTo) return E_INVALIDARG;
        *adjacentTo = fieldStatus;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetComboBoxValueCount(DWORD, DWORD*, DWORD*) noexcept override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetComboBoxValueAt(DWORD, DWORD, LPWSTR*) noexcept override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetStringValue(DWORD, LPCWSTR) noexcept override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetCheckboxValue(DWORD, BOOL) noexcept override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetComboBoxSelectedValue(DWORD, DWORD) noexcept override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CommandLinkClicked(DWORD) noexcept override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                               CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                               LPWSTR* statusText,
                                               CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) noexcept override {
        return boundary("GetSerialization", [&] { return serialize(response, serialization, statusText, statusIcon); });
    }

    HRESULT STDMETHODCALLTYPE ReportResult(NTSTATUS status, NTSTATUS, LPWSTR* statusText,
                                           CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) noexcept override {
        logf("ReportResult 0x%08lx", static_cast<unsigned long>(status));
        if (statusText) *statusText = nullptr;
        if (statusIcon) *statusIcon = CPSI_NONE;
        if (succeeded(status)) return S_OK;
        if (statusText) dup(texts_.refused, statusText);
        if (statusIcon) *statusIcon = CPSI_ERROR;
        return S_OK;
    }

    // ICredentialProviderCredential2
    HRESULT STDMETHODCALLTYPE GetUserSid(LPWSTR* sid) noexcept override {
        if (!sid) return E_POINTER;
        *sid = nullptr;
        Locked l(core_->cs);
        if (owner_.empty()) return S_FALSE;
        return dup(owner_, sid);
    }

private:
    ~Tile() {
        releaseAndClear(events_);
        core_->release();
        liveObjects.fetch_sub(1);
    }

    // Without a credential: the phone is asked and the tile says so.
    HRESULT askPhone() {
        std::string reply = unlockRequest("want\n", wantBudgetMs);
        orv::wipe(reply);
        ICredentialProviderCredentialEvents* ev = nullptr;
        {
            Locked l(core_->cs);
            status_ = texts_.sent;
            ev = events_;
            if (ev) ev->AddRef();
        }
        if (ev) {
            ev->SetFieldString(this, fieldStatus, wide(texts_.sent));
            ev->Release();
        }
        return S_OK;
    }

    // The credential is taken once. Its package is found first, so a failure there leaves it for
    // the next try instead of losing the password the phone released.
    HRESULT serialize(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                      CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, LPWSTR* statusText,
                      CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) {
        if (!response || !serialization) return E_INVALIDARG;
        *response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
        *serialization = {};
        if (statusText) *statusText = nullptr;
        if (statusIcon) *statusIcon = CPSI_NONE;
        logLine("GetSerialization");
        bool have;
        {
            Locked l(core_->cs);
            have = core_->have;
        }
        if (!have) return askPhone();
        ULONG package = 0;
        if (!negotiatePackage(package)) {
            logLine("GetSerialization: no Negotiate package");
            return E_FAIL;
        }
        Cred c;
        LogonKind kind;
        {
            Locked l(core_->cs);
            have = core_->have;
            if (have) c.copyFrom(core_->cred);
            core_->cred.wipe();
            core_->have = false;
            kind = core_->scenario.load() == CPUS_UNLOCK_WORKSTATION ? LogonKind::workstationUnlock
                                                                     : LogonKind::interactive;
        }
        if (!have) return askPhone();
        std::size_t size = unlockLogonSize(c);
        if (size == 0) {
            logLine("GetSerialization: the credential is too long");
            return E_FAIL;
        }
        auto* block = static_cast<std::uint8_t*>(::CoTaskMemAlloc(size));
        if (!block) {
            Locked l(core_->cs);
            if (!core_->have) {
                core_->cred.copyFrom(c);
                core_->have = true;
            }
            return E_OUTOFMEMORY;
        }
        packUnlockLogon(c, kind, std::span(block, size));
        c.wipe();
        serialization->ulAuthenticationPackage = package;
        serialization->clsidCredentialProvider = providerClsid;
        serialization->cbSerialization = static_cast<ULONG>(size);
        serialization->rgbSerialization = block;
        *response = CPGSR_RETURN_CREDENTIAL_FINISHED;
        return S_OK;
    }

    std::atomic<long> refs_{1};
    Core* core_;
    const TileTexts& texts_;
    // Guarded by the core's lock.
    ICredentialProviderCredentialEvents* events_ = nullptr;
    std::u16string owner_;
    std::u16string_view status_;
};

// ---- The provider ----

class Provider final : public ICredentialProvider, public ICredentialProviderSetUserArray {
public:
    Provider() : core_(new Core) { liveObjects.fetch_add(1); }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ICredentialProvider) {
            *out = static_cast<ICredentialProvider*>(this);
        } else if (iid == IID_ICredentialProviderSetUserArray) {
            *out = static_cast<ICredentialProviderSetUserArray*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() noexcept override { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }
    ULONG STDMETHODCALLTYPE Release() noexcept override {
        long n = refs_.fetch_sub(1) - 1;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    // ICredentialProvider
    HRESULT STDMETHODCALLTYPE SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD) noexcept override {
        return boundary("SetUsageScenario", [&] {
            bool setUp = dataFileExists(L"unlock.dat"), disabled = dataFileExists(L"disabled");
            logf("SetUsageScenario %d (set up %d, disabled %d)", static_cast<int>(scenario), setUp, disabled);
            if (scenario != CPUS_LOGON && scenario != CPUS_UNLOCK_WORKSTATION) return E_NOTIMPL;
            core_->scenario = scenario;
            if (!setUp || disabled) return E_NOTIMPL;
            if (!tile_) tile_ = new Tile(core_, tileTexts(::GetUserDefaultUILanguage()));
            tile_->setOwner(owner_);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Advise(ICredentialProviderEvents* events, UINT_PTR context) noexcept override {
        return boundary("Advise", [&] {
            logLine("Advise");
            worker_.stop();
            setEvents(events, context);
            // A provider whose scenario was refused has no tile to use a password for.
            if (tile_) worker_.start(core_);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE UnAdvise() noexcept override {
        return boundary("UnAdvise", [&] {
            worker_.stop();
            setEvents(nullptr, 0);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE GetFieldDescriptorCount(DWORD* count) noexcept override {
        if (!count) return E_POINTER;
        *count = static_cast<DWORD>(std::size(fields));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFieldDescriptorAt(DWORD index,
                                                   CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out) noexcept override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (index >= std::size(fields)) return E_INVALIDARG;
        auto* d = static_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(
            ::CoTaskMemAlloc(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR)));
        if (!d) return E_OUTOFMEMORY;
        const FieldRow& row = fields[index];
        *d = {row.id, row.type, nullptr, *row.kind};
        if (FAILED(::SHStrDupW(row.label, &d->pszLabel))) {
            ::CoTaskMemFree(d);
            return E_OUTOFMEMORY;
        }
        *out = d;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCredentialCount(DWORD* count, DWORD* defaultIndex, BOOL* autoLogon) noexcept override {
        if (!count || !defaultIndex || !autoLogon) return E_POINTER;
        bool have;
        {
            Locked l(core_->cs);
            have = core_->have;
        }
        logf("GetCredentialCount (ready %d)", have);
        *count = tile_ ? 1 : 0;
        *defaultIndex = CREDENTIAL_PROVIDER_NO_DEFAULT;
        *autoLogon = FALSE;
        if (have && tile_) {
            // LogonUI submits the tile at once.
            *defaultIndex = 0;
            *autoLogon = TRUE;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCredentialAt(DWORD index, ICredentialProviderCredential** out) noexcept override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (index != 0 || !tile_) return E_INVALIDARG;
        return tile_->QueryInterface(IID_ICredentialProviderCredential, reinterpret_cast<void**>(out));
    }

    // ICredentialProviderSetUserArray
    HRESULT STDMETHODCALLTYPE SetUserArray(ICredentialProviderUserArray* users) noexcept override {
        return boundary("SetUserArray", [&] {
            std::string wanted;
            if (auto text = readDataFile(L"unlock.sid", sidFileMax)) wanted = wantedOwner(*text);
            DWORD count = 0;
            std::vector<std::string> sids;
            if (users && SUCCEEDED(users->GetCount(&count))) {
                for (DWORD i = 0; i < count; ++i)
                    sids.push_back(userSid(*users, i));
            }
            OwnerPick pick = pickOwner(wanted, sids);
            logf("SetUserArray: %lu users, owner %s", static_cast<unsigned long>(count), matchText(pick.match).data());
            owner_ = pick.sid;
            if (tile_) tile_->setOwner(owner_);
            return S_OK;
        });
    }

private:
    ~Provider() {
        worker_.stop();
        releaseAndClear(tile_);
        setEvents(nullptr, 0);
        {
            Locked l(core_->cs);
            core_->cred.wipe();
            core_->have = false;
        }
        core_->release();
        liveObjects.fetch_sub(1);
    }

    // LogonUI's object is released outside the lock.
    void setEvents(ICredentialProviderEvents* events, UINT_PTR context) {
        if (events) events->AddRef();
        ICredentialProviderEvents* old;
        {
            Locked l(core_->cs);
            old = std::exchange(core_->events, events);
            core_->context = context;
        }
        releaseAndClear(old);
    }

    static std::string userSid(ICredentialProviderUserArray& users, DWORD i) {
        ICredentialProviderUser* user = nullptr;
        if (FAILED(users.GetAt(i, &user)) || !user) return {};
        LPWSTR s = nullptr;
        std::string sid;
        if (SUCCEEDED(user->GetSid(&s)) && s) {
            for (const wchar_t* p = s; *p; ++p)
                sid.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
            ::CoTaskMemFree(s);
        }
        user->Release();
        return sid;
    }

    std::atomic<long> refs_{1};
    Core* core_;
    Tile* tile_ = nullptr;
    std::string owner_;
    Worker worker_;
};

// ---- The class factory ----

class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *out = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // One static instance: its count is not kept.
    ULONG STDMETHODCALLTYPE AddRef() noexcept override { return 2; }
    ULONG STDMETHODCALLTYPE Release() noexcept override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) noexcept override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return boundary("CreateInstance", [&] {
            auto* p = new Provider;
            HRESULT hr = p->QueryInterface(iid, out);
            p->Release();
            return hr;
        });
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) noexcept override {
        liveObjects.fetch_add(lock ? 1 : -1);
        return S_OK;
    }
};

Factory factory;

} // namespace

HRESULT classObject(REFCLSID clsid, REFIID iid, void** out) noexcept {
    logLine("DllGetClassObject");
    if (!out) return E_POINTER;
    *out = nullptr;
    if (clsid != providerClsid) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(iid, out);
}

} // namespace orv::credprov
