/*
 * Declares by hand the COM interfaces, ids and constants through which a UI Automation client
 * reaches other programs' controls. A client starts at IUIAutomation, which hands out elements,
 * conditions and cache requests; an element leads to further elements, to property values and to
 * its text pattern, whose selection is an array of text ranges. Calls go through the virtual table
 * by position, so the order of the declarations matters and the names do not. Interface pointers
 * handed out by these calls are counted references that the receiver releases. createAutomation
 * supplies the starting object.
 */
#pragma once
// The UI Automation client interfaces the typing half calls, declared from their public
// documentation: mingw-w64 carries only the library id. Each interface lists every entry of its
// virtual table in the platform's order up to the last one used; entries this program never
// calls take untyped arguments, which changes nothing in the table. Windows build only.
#include "base/win.h"

#include <objbase.h>
#include <oleauto.h>

namespace orv::uia {

// CLSID_CUIAutomation, CLSID_CUIAutomation8 (Windows 8 and later: IUIAutomation2 and up) and the
// interface ids.
inline constexpr GUID clsidCUIAutomation{0xFF48DBA4, 0x60EF, 0x4201, {0xAA, 0x87, 0x54, 0x10, 0x3E, 0xEF, 0x59, 0x4E}};
inline constexpr GUID clsidCUIAutomation8{0xE22AD333, 0xB25F, 0x460C, {0x83, 0xD0, 0x05, 0x81, 0x10, 0x73, 0x95, 0xC9}};
// The structs below carry no uuid attribute, so __uuidof and helpers built on it, such as
// IID_PPV_ARGS and ComPtr::As, cannot find these ids. A call that takes an id needs a pointer of
// the matching struct with it, because the cast to void** hides a mismatch from the compiler.
inline constexpr GUID iidIUIAutomation{0x30CBE57D, 0xD9D0, 0x452A, {0xAB, 0x13, 0x7A, 0xC5, 0xAC, 0x48, 0x25, 0xEE}};
inline constexpr GUID iidIUIAutomation2{0x34723AFF, 0x0C9D, 0x49D0, {0x98, 0x96, 0x7A, 0xB5, 0x2D, 0xF8, 0xCD, 0x8A}};
inline constexpr GUID iidIUIAutomationElement{0xD22108AA,
                                              0x8AC5,
                                              0x49A5,
                                              {0x83, 0x7B, 0x37, 0xBB, 0xB3, 0xD7, 0x59, 0x1E}};
inline constexpr GUID iidTextPattern{0x32EBA289, 0x3583, 0x42C9, {0x9C, 0x59, 0x3B, 0x6D, 0x9A, 0x1E, 0x9B, 0x6A}};
inline constexpr GUID iidTextRange{0xA543CC6A, 0xF4AE, 0x494B, {0x82, 0x39, 0xC8, 0x14, 0x48, 0x11, 0x87, 0xA8}};
inline constexpr GUID iidTextRangeArray{0xCE4AE76A, 0xE717, 0x4C98, {0x81, 0xEA, 0x47, 0x37, 0x1D, 0x02, 0x8E, 0xB6}};

// Goes to GetCurrentPatternAs together with iidTextPattern: the number picks the pattern, the
// interface id the type of the pointer that comes back.
inline constexpr int uiaTextPatternID = 10014;
enum TextUnit : int { textUnitCharacter = 0 };
enum TextPatternRangeEndpoint : int { endpointStart = 0, endpointEnd = 1 };

// Property ids, the tree scope and the element mode of a cache request.
inline constexpr int uiaBoundingRectangleProp = 30001, uiaControlTypeProp = 30003, uiaNameProp = 30005,
                     uiaIsEnabledProp = 30010, uiaIsOffscreenProp = 30022;
// Leaves out the element the search starts from. Scope values are bits, with 1 for the element
// itself, so 4 | 1 would take it in too.
inline constexpr int treeScopeDescendants = 4;
// Elements fetched in this mode hold only what the cache request listed: cached getters work on
// them, while asking for a current value fails.
inline constexpr int automationElementModeNone = 0;

struct IUIAutomationElement;
struct IUIAutomationTextRange;
struct IUIAutomationCacheRequest;

// No interface here may gain a virtual destructor, because it would add to the table and shift the
// entries after it. Objects are given up with Release, not delete. A condition adds nothing to
// IUnknown and serves as an argument to searches, filters and other conditions.
struct IUIAutomationCondition : IUnknown {};

struct IUIAutomationElementArray : IUnknown {
    // The trailing numbers are positions in the virtual table. IUnknown's QueryInterface, AddRef
    // and Release take 0 to 2, so the first entry of an interface derived from it is 3.
    virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;                                 // 3
    virtual HRESULT STDMETHODCALLTYPE GetElement(int index, IUIAutomationElement** element) = 0;  // 4
};

// Says what a search fetches along with the elements it finds, so that reading them later needs no
// further call into the other program. It is filled in before it goes to FindAllBuildCache; a
// property not added by then cannot be read with GetCachedPropertyValue.
struct IUIAutomationCacheRequest : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE AddProperty(int propertyId) = 0;              // 3
    virtual HRESULT STDMETHODCALLTYPE AddPattern(int) = 0;                          // 4
    virtual HRESULT STDMETHODCALLTYPE Clone(void*) = 0;                             // 5
    virtual HRESULT STDMETHODCALLTYPE get_TreeScope(void*) = 0;                     // 6
    // Counts from each element found and decides whose properties are cached; where the search
    // looks is the separate scope argument of FindAllBuildCache.
    virtual HRESULT STDMETHODCALLTYPE put_TreeScope(int) = 0;                       // 7
    virtual HRESULT STDMETHODCALLTYPE get_TreeFilter(void*) = 0;                    // 8
    virtual HRESULT STDMETHODCALLTYPE put_TreeFilter(IUIAutomationCondition* filter) = 0; // 9
    virtual HRESULT STDMETHODCALLTYPE get_AutomationElementMode(void*) = 0;         // 10
    virtual HRESULT STDMETHODCALLTYPE put_AutomationElementMode(int mode) = 0;      // 11
};

// A VARIANT cleared when it goes.
struct Variant {
    // VariantInit only marks the value as empty; VariantClear frees a string, array or interface
    // it came to hold. A getter writes over v without clearing it, so a Variant must be cleared
    // before it takes a second result.
    VARIANT v;
    Variant() { ::VariantInit(&v); }
    ~Variant() { ::VariantClear(&v); }
    // A copy would share the same string or interface pointer, and both destructors would free it.
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

// The GetCurrent entries ask for the value at the time of the call; the GetCached ones read what a
// BuildCache call brought back.
struct IUIAutomationElement : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;                            // 3
    virtual HRESULT STDMETHODCALLTYPE GetRuntimeId(void*) = 0;                   // 4
    virtual HRESULT STDMETHODCALLTYPE FindFirst(int, void*, void*) = 0;          // 5
    virtual HRESULT STDMETHODCALLTYPE FindAll(int scope, IUIAutomationCondition* condition,
                                              IUIAutomationElementArray** found) = 0; // 6
    virtual HRESULT STDMETHODCALLTYPE FindFirstBuildCache(int, void*, void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindAllBuildCache(int scope, IUIAutomationCondition* condition,
                                                        IUIAutomationCacheRequest* cache,
                                                        IUIAutomationElementArray** found) = 0; // 8
    virtual HRESULT STDMETHODCALLTYPE BuildUpdatedCache(void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(int propertyId, VARIANT* value) = 0; // 10
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValueEx(int, BOOL, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValue(int propertyId, VARIANT* value) = 0; // 12
    virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValueEx(int, BOOL, void*) = 0;
    // A control without the pattern can answer with success and a null pointer, so the pointer
    // needs a test as well as the result code.
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(int patternId, REFIID riid, void** pattern) = 0; // 14
};

struct IUIAutomationTextRangeArray : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;                              // 3
    virtual HRESULT STDMETHODCALLTYPE GetElement(int index, IUIAutomationTextRange** range) = 0; // 4
};

struct IUIAutomationTextPattern : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RangeFromPoint(POINT, void*) = 0;                     // 3
    virtual HRESULT STDMETHODCALLTYPE RangeFromChild(void*, void*) = 0;                     // 4
    // An array, because a control may allow several separate selections. With nothing selected, a
    // text control usually gives one empty range at the caret.
    virtual HRESULT STDMETHODCALLTYPE GetSelection(IUIAutomationTextRangeArray** ranges) = 0; // 5
};

struct IUIAutomationTextRange : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Clone(void*) = 0;                         // 3
    virtual HRESULT STDMETHODCALLTYPE Compare(void*, void*) = 0;                // 4
    virtual HRESULT STDMETHODCALLTYPE CompareEndpoints(int, void*, int, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExpandToEnclosingUnit(int) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindAttribute(int, VARIANT, BOOL, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindText(BSTR, BOOL, BOOL, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAttributeValue(int, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBoundingRectangles(void*) = 0;         // 10
    virtual HRESULT STDMETHODCALLTYPE GetEnclosingElement(void*) = 0;
    // A maxLength of -1 sets no limit. The string belongs to the caller, who frees it with
    // SysFreeString.
    virtual HRESULT STDMETHODCALLTYPE GetText(int maxLength, BSTR* text) = 0;   // 12
    virtual HRESULT STDMETHODCALLTYPE Move(int, int, void*) = 0;
    // A negative count moves the endpoint backwards, and moved reports how far it really went.
    // From an empty range at the caret, moving endpointStart by -1 character leaves the range on
    // the character before the caret; at the start of the text nothing moves and moved is 0.
    virtual HRESULT STDMETHODCALLTYPE MoveEndpointByUnit(TextPatternRangeEndpoint endpoint, TextUnit unit, int count,
                                                         int* moved) = 0;       // 14
    // Sets this range's src endpoint to the target endpoint of range. Given endpointEnd, the same
    // range and endpointStart, it collapses the range to its start.
    virtual HRESULT STDMETHODCALLTYPE MoveEndpointByRange(TextPatternRangeEndpoint src, IUIAutomationTextRange* range,
                                                          TextPatternRangeEndpoint target) = 0; // 15
};

// Listed in full to position 57, because IUIAutomation2 continues the table at 58. Dropping,
// adding or moving an entry here would send put_ConnectionTimeout to some other function without a
// compile error.
struct IUIAutomation : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CompareElements(IUIAutomationElement* a, IUIAutomationElement* b,
                                                      BOOL* same) = 0;            // 3
    virtual HRESULT STDMETHODCALLTYPE CompareRuntimeIds(void*, void*, BOOL*) = 0; // 4
    virtual HRESULT STDMETHODCALLTYPE GetRootElement(IUIAutomationElement** root) = 0;
    virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(HWND hwnd, IUIAutomationElement** element) = 0; // 6
    virtual HRESULT STDMETHODCALLTYPE ElementFromPoint(POINT, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFocusedElement(IUIAutomationElement** element) = 0; // 8
    virtual HRESULT STDMETHODCALLTYPE GetRootElementBuildCache(void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE ElementFromHandleBuildCache(HWND, void*, void*) = 0; // 10
    virtual HRESULT STDMETHODCALLTYPE ElementFromPointBuildCache(POINT, void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFocusedElementBuildCache(void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateTreeWalker(void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ControlViewWalker(void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ContentViewWalker(void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RawViewWalker(void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RawViewCondition(void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ControlViewCondition(void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ContentViewCondition(void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateCacheRequest(IUIAutomationCacheRequest** request) = 0; // 20
    virtual HRESULT STDMETHODCALLTYPE CreateTrueCondition(IUIAutomationCondition** condition) = 0; // 21
    virtual HRESULT STDMETHODCALLTYPE CreateFalseCondition(void*) = 0;
    // The caller still clears the VARIANT it passed. Its type must fit the property: VT_BOOL for
    // uiaIsEnabledProp, VT_I4 for uiaControlTypeProp.
    virtual HRESULT STDMETHODCALLTYPE CreatePropertyCondition(int propertyId, VARIANT value,
                                                              IUIAutomationCondition** condition) = 0; // 23
    virtual HRESULT STDMETHODCALLTYPE CreatePropertyConditionEx(int, VARIANT, int, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateAndCondition(void*, void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateAndConditionFromArray(void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateAndConditionFromNativeArray(IUIAutomationCondition** conditions, int n,
                                                                        IUIAutomationCondition** condition) = 0; // 27
    virtual HRESULT STDMETHODCALLTYPE CreateOrCondition(void*, void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateOrConditionFromArray(void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateOrConditionFromNativeArray(IUIAutomationCondition** conditions, int n,
                                                                       IUIAutomationCondition** condition) = 0; // 30
    virtual HRESULT STDMETHODCALLTYPE CreateNotCondition(void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddAutomationEventHandler(int, void*, int, void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveAutomationEventHandler(int, void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddPropertyChangedEventHandlerNativeArray(void*, int, void*, void*, void*,
                                                                                int) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddPropertyChangedEventHandler(void*, int, void*, void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemovePropertyChangedEventHandler(void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddStructureChangedEventHandler(void*, int, void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveStructureChangedEventHandler(void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddFocusChangedEventHandler(void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveFocusChangedEventHandler(void*) = 0; // 40
    virtual HRESULT STDMETHODCALLTYPE RemoveAllEventHandlers() = 0;
    virtual HRESULT STDMETHODCALLTYPE IntNativeArrayToSafeArray(void*, int, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE IntSafeArrayToNativeArray(void*, void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE RectToVariant(RECT, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE VariantToRect(VARIANT, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE SafeArrayToRectNativeArray(void*, void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateProxyFactoryEntry(void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ProxyFactoryMapping(void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropertyProgrammaticName(int, BSTR*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPatternProgrammaticName(int, BSTR*) = 0; // 50
    virtual HRESULT STDMETHODCALLTYPE PollForPotentialSupportedPatterns(void*, void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE PollForPotentialSupportedProperties(void*, void*, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE CheckNotSupported(VARIANT, BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ReservedNotSupportedValue(void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ReservedMixedAttributeValue(void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE ElementFromIAccessible(void*, int, void*) = 0;
    virtual HRESULT STDMETHODCALLTYPE ElementFromIAccessibleBuildCache(void*, int, void*, void*) = 0; // 57
};

// Time-outs of the client's calls into a provider (Windows 8 and later).
struct IUIAutomation2 : IUIAutomation {
    virtual HRESULT STDMETHODCALLTYPE get_AutoSetFocus(BOOL*) = 0;            // 58
    virtual HRESULT STDMETHODCALLTYPE put_AutoSetFocus(BOOL) = 0;             // 59
    // Both limits are in milliseconds. The connection one bounds the wait for a provider to answer
    // a request for an element, the transaction one the wait for information about it.
    virtual HRESULT STDMETHODCALLTYPE get_ConnectionTimeout(DWORD* ms) = 0;   // 60
    virtual HRESULT STDMETHODCALLTYPE put_ConnectionTimeout(DWORD ms) = 0;    // 61
    virtual HRESULT STDMETHODCALLTYPE get_TransactionTimeout(DWORD* ms) = 0;  // 62
    virtual HRESULT STDMETHODCALLTYPE put_TransactionTimeout(DWORD ms) = 0;   // 63
};

// CUIAutomation8 (else CUIAutomation) with the provider time-outs set through IUIAutomation2
// where there is one; on the calling thread, whose COM apartment is already initialised. The
// caller owns the reference. Failure: the result code.
HRESULT createAutomation(DWORD providerTimeoutMs, IUIAutomation** out);

} // namespace orv::uia
