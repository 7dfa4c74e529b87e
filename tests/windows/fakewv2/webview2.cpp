// A stand-in WebView2 runtime for the main window's tests: the smallest one whose timing shows what
// the window must not take for granted. Every answer comes later from the calling thread's message
// loop, as the real runtime's do; a script added for new documents takes effect two turns of the
// loop later; right after the controller is handed over a navigation starts that the host did not
// ask for; the environment or the controller can be told never to answer. What happened is kept
// as lines the test reads.
#include "ui/webview2_windows.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace orv::wv2;

namespace {

// Guards the four variables below, which the test's thread and the thread that runs the message
// loop both touch. It is not recursive, so note(), which takes it, must not be called while it is
// held.
std::mutex mu;
std::string events;            // under mu, one line per event
int hang = 0;                  // under mu: 1 the environment never answers, 2 the controller never does
void (*onClose)() = nullptr;   // under mu
// Each handler here keeps the reference taken just before it was stored, so it stays alive
// although nobody will call it.
std::vector<IUnknown*> held;   // under mu: handlers of answers that never come

void note(const std::string& line) {
    std::lock_guard lk(mu);
    events += line + "\n";
}

// For the event lines: a null pointer gives an empty string, and a UTF-16 unit of 128 or more
// becomes one question mark, so a surrogate pair becomes two.
std::string narrow(LPCWSTR w) {
    std::string s;
    for (; w && *w; ++w) s += *w < 128 ? static_cast<char>(*w) : '?';
    return s;
}

// The getters' strings go to the caller, who frees them with CoTaskMemFree. The extra unit in the
// size copies the terminating zero too. A failed allocation gives null.
LPWSTR taskString(const std::wstring& s) {
    auto* p = static_cast<LPWSTR>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    if (p) ::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    return p;
}

// Work for the creating thread's message loop, `turns` passes through it from now.
constexpr UINT wmLater = WM_APP + 7;
// wParam is the number of passes left and lParam owns a heap-allocated function. With 2, the first
// pass posts the message again with 1, behind whatever is queued by then, and the second pass runs
// it.
LRESULT CALLBACK laterProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != wmLater) return ::DefWindowProcW(h, msg, wp, lp);
    auto* fn = reinterpret_cast<std::function<void()>*>(lp);
    // Once posted again the function belongs to the new message, so it must not be deleted here.
    // If the post fails, control falls through and the function runs at once instead of being
    // lost.
    if (wp > 1 && ::PostMessageW(h, wmLater, wp - 1, lp)) return 0;
    (*fn)();
    delete fn;
    return 0;
}
// A message-only window belongs to the thread that creates it, and its messages are dispatched
// there. So this must be called on the thread that is to get the answers. The class is registered
// once per process, while each call makes a new window.
HWND laterWindow() {
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = laterProc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"FakeWebView2Later";
        ::RegisterClassW(&wc);
    });
    return ::CreateWindowExW(0, L"FakeWebView2Later", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             ::GetModuleHandleW(nullptr), nullptr);
}
// Returns before fn runs, even on the loop's own thread. The posted message owns the copy; if it
// cannot be posted, the copy is deleted without being run.
void later(HWND w, std::function<void()> fn, int turns = 1) {
    auto* p = new std::function<void()>(std::move(fn));
    if (!::PostMessageW(w, wmLater, static_cast<WPARAM>(turns), reinterpret_cast<LPARAM>(p))) delete p;
}

template <class I> class Com : public I {
public:
    // Must be virtual: Release deletes through this base, and the derived object's strings,
    // vectors and references have to go with it.
    virtual ~Com() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because refs_ is gone once the object has deleted itself.
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

private:
    // Starts at 1 for whoever wrote new; that creator must call Release or pass the reference on.
    // Objects must live on the heap, since the last Release deletes them.
    std::atomic<ULONG> refs_{1};
};

// Fills an interface method the tests do not need. The number has to match a method the interface
// declares, or override stops the build.
#define FAKE_SLOT(n) \
    HRESULT STDMETHODCALLTYPE unused##n() override { return E_NOTIMPL; }

// Setters accept a value and drop it; getters report success and leave the caller's variable as it
// was.
struct Settings final : Com<ICoreWebView2Settings> {
    HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) override { return S_OK; }
};

// One object goes to all handlers of a navigation in turn, so a later put_Cancel overwrites an
// earlier one. navigate() reads the field after the last handler.
struct NavArgs final : Com<ICoreWebView2NavigationStartingEventArgs> {
    std::wstring uri;
    BOOL cancel = FALSE;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* u) override {
        *u = taskString(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* b) override {
        *b = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* b) override {
        *b = FALSE;
        return S_OK;
    }
    FAKE_SLOT(06)
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* b) override {
        *b = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL b) override {
        cancel = b;
        return S_OK;
    }
};

struct MsgArgs final : Com<ICoreWebView2WebMessageReceivedEventArgs> {
    std::wstring source, json;
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* s) override {
        *s = taskString(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* j) override {
        *j = taskString(json);
        return S_OK;
    }
};

// The address reported for a page given as a string, whatever its text was.
constexpr wchar_t pageUri[] = L"data:text/html;charset=utf-8,page";

// Kept alive by its controller, by callers of get_CoreWebView2 and by work still queued in the
// loop. That work holds a plain this, so each piece takes a reference before it is queued and
// releases it as its last step.
struct WebView final : Com<ICoreWebView2> {
    HWND loop = nullptr;
    std::vector<ICoreWebView2NavigationStartingEventHandler*> navHandlers;
    std::vector<ICoreWebView2WebMessageReceivedEventHandler*> msgHandlers;
    std::vector<std::wstring> scripts; // in effect for the next document
    // Set by drop() and not reset. Work queued before the close still runs afterwards and must
    // test it.
    bool closed = false;

    ~WebView() override {
        for (auto* h : navHandlers) h->Release();
        for (auto* h : msgHandlers) h->Release();
    }
    // Lets go of the handlers at close rather than at destruction, so a handler that itself holds
    // the view cannot keep both alive. The vectors are emptied so that the destructor does not
    // release the same handlers again.
    void drop() {
        closed = true;
        for (auto* h : navHandlers) h->Release();
        for (auto* h : msgHandlers) h->Release();
        navHandlers.clear();
        msgHandlers.clear();
    }

    // A navigation starts: the host may cancel it; else the document comes, with the scripts in
    // effect by then, and a page that has the bridge asks for its state.
    void navigate(std::wstring uri) {
        if (closed) return;
        auto* a = new NavArgs;
        a->uri = uri;
        for (auto* h : navHandlers) h->Invoke(this, a);
        // Read before the Release below, which may delete the arguments.
        bool cancelled = a->cancel;
        a->Release();
        note("navigation " + narrow(uri.c_str()) + (cancelled ? " cancelled" : " allowed"));
        if (cancelled) return;
        bool bridge = false;
        // A script counts as the bridge if its text contains this name. Scripts still waiting for
        // their second turn are not in the list, so a document that starts too early is noted as
        // without the bridge.
        for (auto& s : scripts) bridge = bridge || s.find(L"orvalescaState") != std::wstring::npos;
        note("document " + narrow(uri.c_str()) + (bridge ? " with the bridge" : " without the bridge"));
        if (!bridge) return;
        AddRef();
        later(loop, [this, uri] {
            // Tested again because the controller may have been closed between the document and
            // this turn.
            if (!closed) {
                auto* m = new MsgArgs;
                m->source = uri;
                m->json = LR"({"id":1,"fn":"orvalescaState","args":[]})";
                for (auto* h : msgHandlers) h->Invoke(this, m);
                m->Release();
            }
            Release();
        });
    }

    // Each call makes a new object, and the caller gets its first reference.
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** s) override {
        *s = new Settings;
        return S_OK;
    }
    // The same answer whatever has been navigated to.
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* s) override {
        *s = taskString(L"about:blank");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        // The text itself is not kept. lstrlenW counts UTF-16 units and gives 0 for null.
        note("page asked for (" + std::to_string(::lstrlenW(html)) + " characters)");
        AddRef();
        later(loop, [this] {
            navigate(pageUri);
            Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                     EventRegistrationToken* t) override {
        // The view's own reference, given back in drop() or in the destructor. Handlers are called
        // in the order they were added.
        h->AddRef();
        navHandlers.push_back(h);
        t->value = 1;
        return S_OK;
    }
    FAKE_SLOT(08)
    FAKE_SLOT(09)
    FAKE_SLOT(10)
    FAKE_SLOT(11)
    FAKE_SLOT(12)
    FAKE_SLOT(13)
    FAKE_SLOT(14)
    FAKE_SLOT(15)
    FAKE_SLOT(16)
    FAKE_SLOT(17)
    FAKE_SLOT(18)
    FAKE_SLOT(19)
    FAKE_SLOT(20)
    FAKE_SLOT(21)
    FAKE_SLOT(22)
    FAKE_SLOT(23)
    FAKE_SLOT(24)
    FAKE_SLOT(25)
    FAKE_SLOT(26)
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
        // Copied now, because the caller's string need not outlive this call. A null script
        // becomes an empty one.
        std::wstring text = script ? script : L"";
        if (done) done->AddRef();
        AddRef();
        // Two turns against the one of NavigateToString. If a host adds a script and asks for the
        // page straight away, the queue is script (2), page (1): the script goes back behind the
        // page, and the document comes without it. A host that waits for the completed handler
        // before asking gets the script in its page.
        later(
            loop,
            [this, text, done] {
                // In effect before the handler hears of it, so whatever the handler starts finds
                // the script there.
                scripts.push_back(text);
                if (done) {
                    done->Invoke(S_OK, L"script-1");
                    done->Release();
                }
                Release();
            },
            2);
        return S_OK;
    }
    FAKE_SLOT(28)
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler*) override {
        // The script is noted by its first seven characters and not run; the completed handler is
        // not called.
        note("script " + narrow(script).substr(0, 7));
        return S_OK;
    }
    FAKE_SLOT(30)
    FAKE_SLOT(31)
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        note("reply " + narrow(json).substr(0, 19));
        return S_OK;
    }
    FAKE_SLOT(33)
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                     EventRegistrationToken* t) override {
        h->AddRef();
        msgHandlers.push_back(h);
        t->value = 2;
        return S_OK;
    }
    FAKE_SLOT(35)
    FAKE_SLOT(36)
    FAKE_SLOT(37)
    FAKE_SLOT(38)
    FAKE_SLOT(39)
    FAKE_SLOT(40)
    FAKE_SLOT(41)
    FAKE_SLOT(42)
    FAKE_SLOT(43)
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler*,
                                                     EventRegistrationToken* t) override {
        // The handler is not kept, so no new window is ever reported.
        t->value = 3;
        return S_OK;
    }
};

struct Controller final : Com<ICoreWebView2Controller> {
    WebView* wv = nullptr;
    // Gives back the view's first reference, which the controller took over. wv must be set before
    // the controller can be destroyed.
    ~Controller() override { wv->Release(); }
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* b) override {
        *b = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override {
        *r = {};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return S_OK; }
    FAKE_SLOT(07)
    FAKE_SLOT(08)
    FAKE_SLOT(09)
    FAKE_SLOT(10)
    FAKE_SLOT(11)
    HRESULT STDMETHODCALLTYPE MoveFocus(int) override { return S_OK; }
    FAKE_SLOT(13)
    FAKE_SLOT(14)
    FAKE_SLOT(15)
    FAKE_SLOT(16)
    FAKE_SLOT(17)
    FAKE_SLOT(18)
    FAKE_SLOT(19)
    FAKE_SLOT(20)
    FAKE_SLOT(21)
    FAKE_SLOT(22)
    FAKE_SLOT(23)
    HRESULT STDMETHODCALLTYPE Close() override {
        // The order seen by the test: the line is noted, the handlers are dropped, then the test's
        // function runs, all inside the host's call to Close.
        note("close");
        wv->drop();
        void (*fn)() = nullptr;
        {
            // Only the pointer is copied under the lock. The function may call back into this
            // library, and locking mu twice on one thread would hang or worse.
            std::lock_guard lk(mu);
            fn = onClose;
        }
        if (fn) fn();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        wv->AddRef();
        *out = wv;
        return S_OK;
    }
};

struct Environment final : Com<ICoreWebView2Environment> {
    HWND loop = nullptr;
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
        note("controller asked for");
        // The handler must outlive this call, whether it is answered later or held.
        done->AddRef();
        {
            std::lock_guard lk(mu);
            // Looked at when the request is made: a change of hang does not touch requests already
            // queued or held.
            if (hang == 2) {
                held.push_back(done);
                return S_OK;
            }
        }
        AddRef();
        later(loop, [this, done] {
            auto* c = new Controller;
            // The first reference of the view passes to the controller, so there is no Release for
            // it here.
            c->wv = new WebView;
            c->wv->loop = loop;
            // A host that wants to keep the controller must take its own reference during this
            // call, as the one from new is released below.
            done->Invoke(S_OK, c);
            done->Release();
            // A navigation the host did not start, once it can see navigations.
            WebView* wv = c->wv;
            // The navigation has its own reference, since the host may close and release the
            // controller before the next turn.
            wv->AddRef();
            // Queued after the handler has returned, so navigation handlers added inside it see
            // this one. A script added there needs two turns and misses it.
            later(loop, [wv] {
                wv->navigate(L"about:blank");
                wv->Release();
            });
            c->Release();
            Release();
        });
        return S_OK;
    }
};

} // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool, int, PCWSTR, IUnknown*, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    // The other arguments are ignored. The call reports success even when the environment will not
    // answer, so a host can tell only by waiting.
    note("environment asked for");
    done->AddRef();
    {
        std::lock_guard lk(mu);
        if (hang == 1) {
            held.push_back(done);
            return S_OK;
        }
    }
    // Made on the caller's thread, which must run a message loop to get any answer. The
    // environment and its views use the same window.
    HWND loop = laterWindow();
    later(loop, [loop, done] {
        auto* env = new Environment;
        env->loop = loop;
        done->Invoke(S_OK, env);
        done->Release();
        env->Release();
    });
    return S_OK;
}

// The test's controls: what never answers (0 nothing, 1 the environment, 2 the controller), a call
// made while the controller closes, and the events so far (copied into buf; their full length).
__declspec(dllexport) void fakeWebView2Hang(int what) {
    std::lock_guard lk(mu);
    // Going back to 0 affects later requests; handlers already held stay unanswered.
    hang = what;
}
__declspec(dllexport) void fakeWebView2OnClose(void (*fn)()) {
    std::lock_guard lk(mu);
    // Null takes the function away again.
    onClose = fn;
}
__declspec(dllexport) int fakeWebView2Events(char* buf, int size) {
    std::lock_guard lk(mu);
    int n = static_cast<int>(events.size());
    if (buf && size > 0) {
        // One byte is kept for the final zero. With 10 characters of events and a size of 5, 4 are
        // copied and 10 is returned, which tells the caller that the text was cut. A null buffer
        // just asks for the length.
        int k = n < size - 1 ? n : size - 1;
        ::memcpy(buf, events.data(), static_cast<size_t>(k));
        buf[k] = 0;
    }
    return n;
}
__declspec(dllexport) void fakeWebView2Clear() {
    std::lock_guard lk(mu);
    // Clears the lines alone: hang, the close function and the held handlers stay for the next
    // test.
    events.clear();
}

} // extern "C"
