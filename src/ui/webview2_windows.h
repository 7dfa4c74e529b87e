/*
 * Declares just enough of WebView2's COM tables for the window code to call the runtime without
 * the SDK header. Control runs through callbacks: the creation function yields an environment, the
 * environment yields a controller for a native window, and the controller hands out the
 * ICoreWebView2 that loads the page and exchanges messages with it. The host implements the
 * handler interfaces and the runtime calls their Invoke. IUnknown's three methods take slots 0 to
 * 2, so the first method of each interface is slot 3. The compiler cannot check the layout: a
 * method added, dropped or moved sends the calls after it to the wrong function.
 */
#pragma once
// The few WebView2 interfaces the main window uses, declared from Microsoft's public reference:
// every slot up to the last one used, in the order the runtime lays them out. Slots we never
// call are declared without their real arguments: only their place in the table matters.
#include <windows.h>
#include <unknwn.h>

namespace orv::wv2 {

// Filled in by the add_ calls. The matching remove_ calls, which would take it back, are only
// placeholders here, so a handler stays registered as long as its webview.
struct EventRegistrationToken {
    __int64 value;
};

// Pastes the number into the name: ORV_SLOT(08) declares unused08. The number is never evaluated,
// so the leading zero is no octal literal, and using one twice in a struct fails to compile.
#define ORV_SLOT(n) virtual HRESULT STDMETHODCALLTYPE unused##n() = 0

// The handlers below take pointers to interfaces that are defined after them; a pointer needs only
// the name.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// Getters and setters alternate from slot 3: the property at index k, counted from 0, has its
// getter at 3 + 2k and its setter at 4 + 2k. put_AreDevToolsEnabled has k = 4, so it is slot 12.
// Settings changed after a navigation has started wait for the next one, so they are set before
// the page is loaded.
struct ICoreWebView2Settings : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
    // While this is FALSE the page's postMessage raises no WebMessageReceived, and the bridge
    // hears nothing.
    virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
    // As with the other LPWSTR* getters here, the string is allocated for the caller, who frees it
    // with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) = 0;
    // Keeps get_Cancel at 7 and put_Cancel at 8; the three getters above take 3 to 5.
    ORV_SLOT(06);
    virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) = 0;
    // Has to be set before the handler's Invoke returns, since the runtime then goes on with the
    // navigation.
    virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) = 0;
    // TRUE without a put_NewWindow means that no window opens; left FALSE, the runtime opens a
    // popup of its own.
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
    // Gives the posted value as JSON text, so an object posted by the page arrives as text that
    // parses to an object.
    virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) = 0;
};

// From here to the last handler the direction is reversed: the host supplies the table and the
// runtime calls it. The arguments must therefore match exactly, and an interface pointer passed in
// is only lent for the call: keeping it takes an AddRef.
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*) = 0;
};
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*) = 0;
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*) = 0;
};
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT, LPCWSTR) = 0;
};
// Same Invoke as the handler above, so only the interface id tells them apart. Here the string is
// the script's id, which is needed only to remove the script again.
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT, LPCWSTR) = 0;
};
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT, ICoreWebView2Environment*) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT, ICoreWebView2Controller*) = 0;
};

// The trailing numbers are table positions, and a placeholder's number must equal its own. From 7
// to 26 events come in pairs, add_ on the odd slot and remove_ on the even one after it.
struct ICoreWebView2 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings**) = 0;            // 3
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;                              // 4
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) = 0;                                // 5
    // Raises NavigationStarting like any other navigation, so the host has to announce it to its
    // gate first. The runtime limits the text to 2 MB.
    virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) = 0;                        // 6
    virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                             EventRegistrationToken*) = 0; // 7
    ORV_SLOT(08); // remove_NavigationStarting
    ORV_SLOT(09); // add_ContentLoading
    ORV_SLOT(10);
    ORV_SLOT(11); // add_SourceChanged
    ORV_SLOT(12);
    ORV_SLOT(13); // add_HistoryChanged
    ORV_SLOT(14);
    ORV_SLOT(15); // add_NavigationCompleted
    ORV_SLOT(16);
    ORV_SLOT(17); // add_FrameNavigationStarting
    ORV_SLOT(18);
    ORV_SLOT(19); // add_FrameNavigationCompleted
    ORV_SLOT(20);
    ORV_SLOT(21); // add_ScriptDialogOpening
    ORV_SLOT(22);
    ORV_SLOT(23); // add_PermissionRequested
    ORV_SLOT(24);
    ORV_SLOT(25); // add_ProcessFailed
    ORV_SLOT(26);
    // Runs the script in documents created after the add has completed, ahead of their own
    // scripts; the completion handler is thus the earliest point to load the page.
    virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) = 0; // 27
    ORV_SLOT(28); // RemoveScriptToExecuteOnDocumentCreated
    virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*) = 0; // 29
    ORV_SLOT(30); // CapturePreview
    ORV_SLOT(31); // Reload
    // The text must be valid JSON; the page receives it already parsed, as the event's data.
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) = 0; // 32
    ORV_SLOT(33); // PostWebMessageAsString
    virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler*,
                                                             EventRegistrationToken*) = 0; // 34
    ORV_SLOT(35); // remove_WebMessageReceived
    ORV_SLOT(36); // CallDevToolsProtocolMethod
    ORV_SLOT(37); // get_BrowserProcessId
    ORV_SLOT(38); // get_CanGoBack
    ORV_SLOT(39); // get_CanGoForward
    ORV_SLOT(40); // GoBack
    ORV_SLOT(41); // GoForward
    ORV_SLOT(42); // GetDevToolsProtocolEventReceiver
    ORV_SLOT(43); // Stop
    virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler*,
                                                             EventRegistrationToken*) = 0; // 44
};

struct ICoreWebView2Controller : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;   // 3
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) = 0;    // 4
    virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;      // 5
    // The rectangle is in the parent window's client coordinates and does not follow that window
    // by itself, so each resize has to set it again.
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT) = 0;       // 6
    ORV_SLOT(07); // get_ZoomFactor
    ORV_SLOT(08); // put_ZoomFactor
    ORV_SLOT(09); // add_ZoomFactorChanged
    ORV_SLOT(10);
    ORV_SLOT(11); // SetBoundsAndZoomFactor
    // The reference has an enum here, which is passed like an int; 0 stands for focus moved by the
    // program.
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0; // 12
    ORV_SLOT(13); // add_MoveFocusRequested
    ORV_SLOT(14);
    ORV_SLOT(15); // add_GotFocus
    ORV_SLOT(16);
    ORV_SLOT(17); // add_LostFocus
    ORV_SLOT(18);
    ORV_SLOT(19); // add_AcceleratorKeyPressed
    ORV_SLOT(20);
    ORV_SLOT(21); // get_ParentWindow
    ORV_SLOT(22); // put_ParentWindow
    ORV_SLOT(23); // NotifyParentWindowPositionChanged
    // Shuts the webview down, after which calls on it fail; it comes before the last references
    // are released.
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;                           // 24
    // The pointer comes with a reference that the caller must release.
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2**) = 0; // 25
};

// Success here means only that creation has begun. The controller comes later to the handler,
// through the calling thread's message loop, and by then the window may be gone.
struct ICoreWebView2Environment : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) = 0; // 3
};

#undef ORV_SLOT

// The interface ids of the handlers we implement (the runtime may ask for them).
inline constexpr GUID IID_EnvironmentCompleted{0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// Each id goes with its handler interface as a template argument. QueryInterface compares against
// it, so a wrong digit would turn away a runtime that asks for the right interface.
inline constexpr GUID IID_ControllerCompleted{0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID IID_NavigationStarting{0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID IID_NewWindowRequested{0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID IID_WebMessageReceived{0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID IID_ExecuteScriptCompleted{0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
inline constexpr GUID IID_AddScriptCompleted{0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};

// The runtime's environment-creation entry point, as its installed DLL exports it.
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(bool, int, PCWSTR, IUnknown*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

} // namespace orv::wv2
