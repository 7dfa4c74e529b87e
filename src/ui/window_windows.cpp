#include "ui/window.h"

#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/win.h"
#include "core/config.h"
#include "core/packaged.h"
#include "link/addrs.h"
#include "ui/ports.h"
#include "ui/state.h"
#include "ui/i18n.h"
#include "ui/uiclock.h"
#include "ui/webview2_windows.h"

#include <shellapi.h>

#include <condition_variable>
#include <utility>
#include <memory>

namespace orv {

namespace {

using namespace wv2;

constexpr UINT wmRun = WM_APP + 40; // the window thread drains its queue
constexpr wchar_t windowClass[] = L"OrvalescaMain";
constexpr wchar_t runtimeClient[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// One COM object answering one WebView2 callback.
template <class I, const GUID& iid, class... A> class Handler final : public I {
public:
    explicit Handler(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid)) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE Invoke(A... a) noexcept override {
        HRESULT hr = S_OK;
        if (!guard("main window", [&] { hr = fn_(a...); })) hr = E_FAIL;
        return hr;
    }

private:
    std::atomic<ULONG> refs_{1};
    std::function<HRESULT(A...)> fn_;
};

// A callback object handed to the runtime, which keeps its own reference.
template <class H, class F> H* handler(F&& fn) { return new H(std::forward<F>(fn)); }

using EnvDone = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, IID_EnvironmentCompleted, HRESULT,
                        ICoreWebView2Environment*>;
using CtlDone = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, IID_ControllerCompleted, HRESULT,
                        ICoreWebView2Controller*>;
using NavStart = Handler<ICoreWebView2NavigationStartingEventHandler, IID_NavigationStarting, ICoreWebView2*,
                         ICoreWebView2NavigationStartingEventArgs*>;
using NewWin = Handler<ICoreWebView2NewWindowRequestedEventHandler, IID_NewWindowRequested, ICoreWebView2*,
                       ICoreWebView2NewWindowRequestedEventArgs*>;
using MsgIn = Handler<ICoreWebView2WebMessageReceivedEventHandler, IID_WebMessageReceived, ICoreWebView2*,
                      ICoreWebView2WebMessageReceivedEventArgs*>;
using ScriptAdded = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, IID_AddScriptCompleted,
                            HRESULT, LPCWSTR>;

template <class T> struct ComRef {
    T* p = nullptr;
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() { reset(); }
    void reset(T* v = nullptr) {
        if (v) v->AddRef();
        if (p) p->Release();
        p = v;
    }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

std::string takeString(LPWSTR s) {
    if (s == nullptr) return {};
    std::string out = narrow(s);
    ::CoTaskMemFree(s);
    return out;
}

// The open window. Shared by the tasks that push to it; only its own thread touches the
// WebView2 objects and the native window, everything else goes through its queue.
struct PageHost {
    HWND hwnd = nullptr;
    WindowQueue queue;
    ComRef<ICoreWebView2Controller> controller;
    ComRef<ICoreWebView2> webview;
    PageBridge bridge{{.state = [] { return stateJSON(); },
                       .act = [](const std::string& n, const std::string& a) { return uiAction(n, a); },
                       .file = [](const std::string& op, const std::string& a, const std::string& b) {
                           return pagePorts().windowFile(op, a, b);
                       }}};

    // Any task.
    void post(std::function<void()> fn) {
        if (queue.push(std::move(fn))) ::PostMessageW(hwnd, wmRun, 0, 0);
    }
};

std::mutex winMu;
std::shared_ptr<PageHost> win; // under winMu
bool winBusy = false;          // under winMu
DWORD offerThread = 0;         // under winMu: the window task while it shows the runtime offer
bool reopenOffer = false;      // under winMu: a request came as the offer was closing

void raise(HWND h) {
    ::ShowWindow(h, SW_RESTORE);
    ::SetForegroundWindow(h);
}

// The installed runtime's environment-creation entry point, or null when none is installed.
CreateEnvironmentFn findRuntime(std::string& why) {
    std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + runtimeClient;
    std::wstring keyWow = std::wstring(L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\") + runtimeClient;
    struct Where {
        HKEY root;
        const std::wstring* path;
    };
    for (Where w : {Where{HKEY_LOCAL_MACHINE, &keyWow}, Where{HKEY_CURRENT_USER, &key}, Where{HKEY_LOCAL_MACHINE, &key}}) {
        auto read = [&](const wchar_t* value) {
            wchar_t buf[1024] = {};
            DWORD size = sizeof buf - sizeof(wchar_t);
            if (::RegGetValueW(w.root, w.path->c_str(), value, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
                return std::wstring();
            return std::wstring(buf);
        };
        std::wstring pv = read(L"pv"), location = read(L"location");
        if (pv.empty() || pv == L"0.0.0.0" || location.empty()) continue;
        std::wstring dll = location + L"\\" + pv + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
        HMODULE m = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (m == nullptr) {
            why = narrow(dll) + ": " + winErrorText(::GetLastError());
            continue;
        }
        auto fn = reinterpret_cast<CreateEnvironmentFn>(
            reinterpret_cast<void*>(::GetProcAddress(m, "CreateWebViewEnvironmentWithOptionsInternal")));
        if (fn != nullptr) return fn;
        why = "no environment entry point in " + narrow(dll);
    }
    if (why.empty()) why = "not installed";
    return nullptr;
}

LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) noexcept {
    auto* host = reinterpret_cast<PageHost*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
    switch (msg) {
    case WM_NCCREATE:
        ::SetWindowLongPtrW(h, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
        break;
    case wmRun:
        if (host) host->queue.drain();
        return 0;
    case WM_GETMINMAXINFO: {
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        mm->ptMinTrackSize = {scaled(820), scaled(560)};
        return 0;
    }
    case WM_SIZE:
        if (host && host->controller) {
            RECT r;
            ::GetClientRect(h, &r);
            host->controller->put_Bounds(r);
        }
        return 0;
    case WM_SETFOCUS:
        if (host && host->controller) host->controller->MoveFocus(0);
        return 0;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return ::DefWindowProcW(h, msg, wp, lp);
}

HWND makeWindow(PageHost* host) {
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = windowProc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.hIcon = ::LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
        wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        wc.lpszClassName = windowClass;
        ::RegisterClassExW(&wc);
    });
    int w = scaled(980), ht = scaled(720);
    int x = (::GetSystemMetrics(SM_CXSCREEN) - w) / 2, y = (::GetSystemMetrics(SM_CYSCREEN) - ht) / 2;
    return ::CreateWindowExW(0, windowClass, L"Orvalesca", WS_OVERLAPPEDWINDOW, x, y, w, ht, nullptr, nullptr,
                             ::GetModuleHandleW(nullptr), host);
}

// The page's document, its bridge and its gates, once the controller exists.
void setUpPage(const std::shared_ptr<PageHost>& host) {
    ICoreWebView2* wv = host->webview.p;
    ICoreWebView2Settings* settings = nullptr;
    if (SUCCEEDED(wv->get_Settings(&settings)) && settings) {
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_AreHostObjectsAllowed(FALSE);
        settings->put_IsWebMessageEnabled(TRUE);
        settings->Release();
    }
    PageHost* h = host.get(); // the handlers live no longer than the webview, which the host owns
    EventRegistrationToken tok{};
    auto* nav = handler<NavStart>([h](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) {
        if (!h->bridge.allowNavigation()) {
            logf("main window: navigation to {} refused", takeString([&] {
                     LPWSTR u = nullptr;
                     a->get_Uri(&u);
                     return u;
                 }()).substr(0, 80));
            a->put_Cancel(TRUE);
        }
        return S_OK;
    });
    wv->add_NavigationStarting(nav, &tok);
    nav->Release();
    auto* nw = handler<NewWin>([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) {
        a->put_Handled(TRUE); // no window of its own: the request goes nowhere
        return S_OK;
    });
    wv->add_NewWindowRequested(nw, &tok);
    nw->Release();
    auto* in = handler<MsgIn>([h](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* a) {
        LPWSTR src = nullptr, json = nullptr;
        a->get_Source(&src);
        a->get_WebMessageAsJson(&json);
        std::string source = takeString(src), text = takeString(json);
        if (auto reply = h->bridge.onMessage(source, text)) sender->PostWebMessageAsJson(widen(*reply).c_str());
        return S_OK;
    });
    wv->add_WebMessageReceived(in, &tok);
    in->Release();
    // The runtime adds the script in its own time: a document created before it is in place has no
    // bridge, so the page is loaded only once the add is done. The host may be gone by then.
    auto* added = handler<ScriptAdded>([weak = std::weak_ptr<PageHost>(host)](HRESULT hr, LPCWSTR) {
        auto host = weak.lock();
        if (!host || !host->webview) return S_OK;
        if (FAILED(hr)) logf("main window: bridge script not added (0x{:08x})", static_cast<unsigned>(hr));
        host->bridge.navigating();
        HRESULT nav = host->webview->NavigateToString(widen(localizedUI()).c_str());
        if (FAILED(nav)) logf("main window: page not loaded (0x{:08x})", static_cast<unsigned>(nav));
        return S_OK;
    });
    HRESULT hr = wv->AddScriptToExecuteOnDocumentCreated(widen(bridgeScript()).c_str(), added);
    added->Release();
    if (FAILED(hr)) logf("main window: bridge script refused (0x{:08x})", static_cast<unsigned>(hr));
}

// Stops the 30-second pusher when the window goes.
struct Pusher {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
};

void startPusher(const std::shared_ptr<Pusher>& p) {
    startTask("page pusher", [p] {
        std::unique_lock lk(p->mu);
        while (!p->cv.wait_for(lk, std::chrono::seconds(30), [&] { return p->stop; })) {
            lk.unlock();
            pushState();
            lk.lock();
        }
    });
}

void windowTask(bool offerRuntime);

void endWindowTask() {
    bool again = false;
    {
        std::lock_guard lk(winMu);
        win.reset();
        offerThread = 0;
        again = std::exchange(reopenOffer, false);
        winBusy = again;
    }
    if (again) startTask("main window", [] { windowTask(true); });
}

void offerFromTask(const std::string& why) {
    logf("main window: {}", why);
    logf("WebView2 runtime not available ({}); offering to install it", pagePorts().windowsName());
    {
        std::lock_guard lk(winMu);
        offerThread = ::GetCurrentThreadId();
    }
    offerWebView2();
    endWindowTask();
}

// One window task's start, shared with the runtime's callbacks and the start's time limit: any of
// them may come after the task gave up, and then only lets go of what it was handed.
struct Start {
    std::shared_ptr<PageHost> host;
    bool over = false; // the message loop ended (the window thread only)
    bool failed = false;
    std::string why;
    std::shared_ptr<Timer> limit;

    void fail(const char* what, HRESULT hr) {
        if (over || failed) return;
        why = fmt::format("{} failed (0x{:08x})", what, static_cast<unsigned>(hr));
        failed = true;
        ::DestroyWindow(host->hwnd);
    }
};

// The window thread, once the controller is there.
void pageUp(const std::shared_ptr<Start>& s, ICoreWebView2Controller* ctl, ICoreWebView2* wv) {
    auto& host = s->host;
    if (s->limit) s->limit->stop();
    host->controller.reset(ctl);
    host->webview.reset(wv);
    {
        std::lock_guard lk(winMu);
        win = host;
    }
    mainHwnd.store(reinterpret_cast<std::uintptr_t>(host->hwnd));
    setUpPage(host);
    RECT r;
    ::GetClientRect(host->hwnd, &r);
    ctl->put_Bounds(r);
    ::ShowWindow(host->hwnd, SW_SHOWNORMAL);
    raise(host->hwnd);
    ctl->MoveFocus(0);
}

void windowTask(bool offerRuntime) {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::string why;
    CreateEnvironmentFn create = findRuntime(why);
    if (create == nullptr) {
        if (offerRuntime) {
            offerFromTask(why);
        } else {
            logf("main window: {}", why);
            endWindowTask();
        }
        ::CoUninitialize();
        return;
    }
    auto s = std::make_shared<Start>();
    s->host = std::make_shared<PageHost>();
    auto& host = s->host;
    host->hwnd = makeWindow(host.get());
    if (host->hwnd == nullptr) {
        logf("main window: {}", winErrorText(::GetLastError()));
        endWindowTask();
        ::CoUninitialize();
        return;
    }
    // A runtime that never calls back would hold winBusy, and with it every later open, until the
    // program ends: past the limit the task gives up and the next open starts afresh.
    s->limit = uiClock().afterFunc(windowStartLimit, [weak = std::weak_ptr<Start>(s)] {
        auto s = weak.lock();
        if (!s) return;
        s->host->post([s] {
            if (s->over || s->failed || s->host->controller) return;
            logf("main window: WebView2 did not start within {} s", windowStartLimit.count());
            s->over = true;
            ::DestroyWindow(s->host->hwnd);
        });
    });
    auto* envDone = handler<EnvDone>([s](HRESULT hr, ICoreWebView2Environment* env) {
        if (s->over) return S_OK;
        if (FAILED(hr) || env == nullptr) {
            s->fail("environment", hr);
            return S_OK;
        }
        auto* ctlDone = handler<CtlDone>([s](HRESULT hr2, ICoreWebView2Controller* ctl) {
            if (s->over) {
                if (ctl) ctl->Close(); // too late: its window is gone
                return S_OK;
            }
            ICoreWebView2* wv = nullptr;
            if (FAILED(hr2) || ctl == nullptr || FAILED(ctl->get_CoreWebView2(&wv)) || wv == nullptr) {
                s->fail("controller", hr2);
                return S_OK;
            }
            pageUp(s, ctl, wv);
            wv->Release();
            return S_OK;
        });
        HRESULT h2 = env->CreateCoreWebView2Controller(s->host->hwnd, ctlDone);
        ctlDone->Release();
        if (FAILED(h2)) s->fail("controller", h2);
        return S_OK;
    });
    HRESULT hr = create(true, 0, configDir().wstring().c_str(), nullptr, envDone);
    envDone->Release();
    if (FAILED(hr)) s->fail("environment", hr);

    auto pusher = std::make_shared<Pusher>();
    startPusher(pusher);
    MSG m;
    while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&m);
        ::DispatchMessageW(&m);
    }
    s->over = true;
    if (s->limit) s->limit->stop();
    s->limit.reset();
    {
        std::lock_guard lk(pusher->mu);
        pusher->stop = true;
    }
    pusher->cv.notify_all();
    mainHwnd.store(0);
    host->queue.close();
    const bool offer = s->failed && offerRuntime;
    {
        // Together: an open request in between would find the task busy with no window and be lost.
        std::lock_guard lk(winMu);
        win.reset();
        if (offer) {
            offerThread = ::GetCurrentThreadId(); // the offer follows on this task
        } else {
            winBusy = false;
            offerThread = 0;
        }
    }
    if (host->controller) host->controller->Close();
    host->webview.reset();
    host->controller.reset();
    if (offer) {
        offerFromTask(s->why);
    } else if (s->failed) {
        logf("main window: {}", s->why);
    }
    ::CoUninitialize();
}

// The runtime offer of an earlier request, brought forward instead of a second one.
// False when the box is gone already.
bool raiseOffer(DWORD thread) {
    bool found = false;
    ::EnumThreadWindows(
        thread,
        [](HWND w, LPARAM found) -> BOOL {
            wchar_t cls[16] = {};
            ::GetClassNameW(w, cls, 16);
            // A box hidden is one being closed: it answers no further request.
            if (::lstrcmpW(cls, L"#32770") != 0 || !::IsWindowVisible(w)) return TRUE;
            *reinterpret_cast<bool*>(found) = true;
            // Brought to the top, never given the keyboard: the user may be dictating elsewhere.
            if (::IsIconic(w)) ::ShowWindow(w, SW_SHOWNOACTIVATE);
            ::SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
            ::FlashWindow(w, TRUE);
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

} // namespace

void openWindow(bool offerRuntime) {
    std::shared_ptr<PageHost> host;
    DWORD offering = 0;
    {
        std::lock_guard lk(winMu);
        if (!winBusy) {
            winBusy = true;
        } else {
            host = win;
            offering = offerThread;
            if (!host && offering == 0) return; // still being made
        }
    }
    if (host) {
        HWND h = host->hwnd;
        host->post([h] { raise(h); });
        return;
    }
    if (offering != 0) {
        if (!offerRuntime || raiseOffer(offering)) return;
        // The box closed as this came, its task not yet ended: that task opens again when it ends.
        std::lock_guard lk(winMu);
        if (offerThread == offering) {
            reopenOffer = true;
            return;
        }
        if (winBusy) return; // ended meanwhile, and another request started anew
        winBusy = true;
    }
    startTask("main window", [offerRuntime] { windowTask(offerRuntime); });
}

void pushState() {
    std::shared_ptr<PageHost> host;
    {
        std::lock_guard lk(winMu);
        host = win;
    }
    if (!host || !host->bridge.ready()) return;
    std::wstring script = widen("render(" + stateJSON() + ")");
    host->post([h = host.get(), script = std::move(script)] {
        if (h->webview) h->webview->ExecuteScript(script.c_str(), nullptr);
    });
}

void bringToFront() {
    std::shared_ptr<PageHost> host;
    {
        std::lock_guard lk(winMu);
        host = win;
    }
    if (host) host->post([h = host->hwnd] { raise(h); });
}

bool mainWindowExists() {
    std::lock_guard lk(winMu);
    return win != nullptr;
}

int scaled(int px) {
    static SysProc<UINT(WINAPI*)()> getDpiForSystem(L"user32.dll", "GetDpiForSystem");
    unsigned dpi = 96;
    if (auto fn = getDpiForSystem.get()) {
        dpi = fn();
    } else if (HDC dc = ::GetDC(nullptr)) { // before Windows 10 1607
        dpi = static_cast<unsigned>(::GetDeviceCaps(dc, LOGPIXELSX));
        ::ReleaseDC(nullptr, dc);
    }
    return scaledFor(px, dpi);
}

void openLogFolder() {
    // A packaged copy's files lie in the package's own folder, whatever configDir says.
    std::wstring dir = packageDataDir().wstring();
    wchar_t windir[MAX_PATH] = {};
    if (::GetWindowsDirectoryW(windir, MAX_PATH) == 0) return;
    std::wstring explorer = std::wstring(windir) + L"\\explorer.exe";
    auto r = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", explorer.c_str(), (L"\"" + dir + L"\"").c_str(), nullptr, SW_SHOWNORMAL));
    if (r <= 32) logf("log folder: explorer: error {}", static_cast<long long>(r));
}

namespace {

// The offer comes up while the user may be dictating into another window: the keyboard goes back
// to that window as soon as the box has come up, so dictation goes on landing there and a dictated
// space or Enter never answers the box (No is its default as well). Once the user clicks the box
// it is an ordinary box.
struct OfferBoxHook {
    HHOOK hook = nullptr;
    HWND before = nullptr; // the window the user was in
    bool done = false;
};
thread_local OfferBoxHook offerHook;

void CALLBACK handBackKeyboard(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    HWND before = offerHook.before;
    if (before && ::IsWindow(before)) ::SetForegroundWindow(before);
}

// Only this thread's windows, and only while the box is up: the box is its one dialog.
LRESULT CALLBACK offerCbt(int code, WPARAM w, LPARAM l) {
    auto& h = offerHook;
    if (code == HCBT_ACTIVATE && !h.done) {
        wchar_t cls[16] = {};
        ::GetClassNameW(reinterpret_cast<HWND>(w), cls, 16);
        if (::lstrcmpW(cls, L"#32770") == 0) {
            h.done = true;
            auto* a = reinterpret_cast<CBTACTIVATESTRUCT*>(l);
            // Right after the activation, from the box's own message loop.
            if (!(a && a->fMouse)) ::SetTimer(nullptr, 0, 0, handBackKeyboard);
        }
    }
    return ::CallNextHookEx(nullptr, code, w, l);
}

} // namespace

void offerWebView2() {
    std::wstring text = widen(offerWebView2Text(hostname()));
    offerHook = {};
    offerHook.before = ::GetForegroundWindow();
    offerHook.hook = ::SetWindowsHookExW(WH_CBT, offerCbt, nullptr, ::GetCurrentThreadId());
    if (offerHook.hook == nullptr) logf("WebView2 offer: no activation hook: {}", winErrorText(::GetLastError()));
    // No is the default: a stray Enter must not start a download.
    int answer = ::MessageBoxW(nullptr, text.c_str(), L"Orvalesca", MB_YESNO | MB_DEFBUTTON2 | MB_ICONINFORMATION | MB_TOPMOST);
    if (offerHook.hook) ::UnhookWindowsHookEx(offerHook.hook);
    offerHook = {};
    if (answer != IDYES) return;
    std::wstring link = widen(fmt::format("https://{}/fwlink/p/?LinkId=2124703", webView2LinkHost));
    auto r = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", link.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r <= 32) logf("WebView2 download link: error {}", static_cast<long long>(r));
}

} // namespace orv
