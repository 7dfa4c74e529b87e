#pragma once
// The main window: one at a time, on its own thread, hosting the page; the page bridge's portable
// half (which calls it answers, when a push may go) and the small shared window operations.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// The native handle of the main window while its message loop runs, 0 otherwise.
extern std::atomic<std::uintptr_t> mainHwnd;

// Any task; never waits for the window. offerRuntime false (a phone's pairing request, which the
// pairing box answers): a missing WebView2 runtime is logged, not offered in a box that takes the
// focus and whose default answer opens a web page.
void openWindow(bool offerRuntime = true);
// Sends the current state to the open page; nothing while no window exists or before the page
// asked for its first state. Any task, holding none of the state's locks.
void pushState();
void showPage(const std::string& p);
void bringToFront();
bool mainWindowExists();

// How long the WebView2 runtime may take to hand over a window before the window task gives up,
// so that a runtime that never answers does not leave the window unopenable.
inline constexpr std::chrono::seconds windowStartLimit{30};

// 96-dpi pixels at dpi (0 counts as 96), never fewer than px.
int scaledFor(int px, unsigned dpi);
int scaled(int px);

void fixFirewall();
void openLogFolder();
// The box shown when the WebView2 runtime is missing; Yes opens Microsoft's download page.
void offerWebView2();
std::string offerWebView2Text(std::string_view host);
inline constexpr std::string_view webView2LinkHost = "go.microsoft.com";

// The script injected into the page: the three bound calls as promise-returning globals over the
// host's message channel.
std::string_view bridgeScript();

// What the window answers to the page. One per page: a window makes a fresh one.
class PageBridge {
public:
    struct Calls {
        std::function<std::string()> state;
        std::function<std::string(const std::string&, const std::string&)> act;
        std::function<std::string(const std::string&, const std::string&, const std::string&)> file;
    };
    explicit PageBridge(Calls calls) : calls_(std::move(calls)) {}

    // The window loads one document, the one the host navigates to: the host calls navigating()
    // just before it starts that navigation, and allowNavigation() lets only that one go. Every
    // other navigation, before or after it, is cancelled.
    void navigating();
    bool allowNavigation();
    // One call from the page ({"id":n,"fn":name,"args":[...]}) from the document at source: the
    // reply to post back ({"id":n,"result":text}), or nothing for a call that is not answered
    // (another document, a malformed message, an unknown function).
    std::optional<std::string> onMessage(std::string_view source, std::string_view json);
    // A push may go once the page has asked for its state: before that it has no render yet, and
    // its own first call brings the current state anyway.
    bool ready() const { return ready_.load(); }

private:
    Calls calls_;
    bool expected_ = false; // the host started its navigation, not yet seen
    bool navigated_ = false;
    std::string source_; // the document that made the first call
    std::atomic<bool> ready_{false};
};

// Work for the window's thread: any task queues, the window thread drains. Once closed, nothing
// more is queued, so a task holding the window after it went only drops its work.
class WindowQueue {
public:
    // False when the window is closed (fn is dropped).
    bool push(std::function<void()> fn);
    // The window thread: runs what is queued.
    void drain();
    void close();

private:
    std::mutex mu_;
    std::deque<std::function<void()>> q_;
    bool closed_ = false;
};

} // namespace orv
