/*
 * Holds the part of the main window that needs no native calls: the script put into the page, the
 * gate for navigations and page calls, and the queue that carries work to the window's thread. A
 * page call becomes a numbered message, PageBridge::onMessage runs the matching host function, and
 * the reply carries the number back to the waiting promise. The bridge expects navigating(), then
 * allowNavigation(), then messages.
 */
#include "ui/window.h"

#include "base/log.h"
#include "base/task.h"
#include "core/config.h"
#include "ui/ports.h"
#include "ui/state.h"
#include "ui/tray.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace orv {

std::atomic<std::uintptr_t> mainHwnd{0};

// Multiplies in 64 bits so that a large px cannot overflow, then rounds toward zero: 820 at 144
// dpi gives 1230, and 101 at 120 dpi gives 126.
int scaledFor(int px, unsigned dpi) {
    if (dpi < 96) dpi = 96;
    return static_cast<int>(static_cast<long long>(px) * dpi / 96);
}

// The page is set first, so that it is in place before a new window asks for its state or an open
// one gets the push.
void showPage(const std::string& p) {
    setPendingPage(p);
    openWindow();
    pushState();
}

void fixFirewall() {
    uiPorts().ensureFirewallRule(runningExe(), true);
}

std::string offerWebView2Text(std::string_view host) {
    return fmt::format("Orvalesca is running and phones can type on this PC ({}).\n\n"
                       "To open its window, Windows needs the free Microsoft Edge WebView2 Runtime. "
                       "Windows 11 has it built in; this PC doesn't have it yet.\n\n"
                       "Download it from Microsoft now? Run the file the browser saves, then open Orvalesca again "
                       "from the tray.",
                       host);
}

// The guard keeps a second run in one document from replacing the bindings. Arguments are cut or
// padded to the bound count: orvalescaAct('x') posts ["x",""]. A call the host does not answer
// leaves its promise pending.
std::string_view bridgeScript() {
    return R"js((() => {
  const wv = window.chrome && window.chrome.webview;
  if (!wv || window.orvalescaState) return;
  let next = 1;
  const waiting = new Map();
  wv.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || !waiting.has(m.id)) return;
    const done = waiting.get(m.id);
    waiting.delete(m.id);
    done(typeof m.result === 'string' ? m.result : '');
  });
  const call = (fn, args) => new Promise((done) => {
    const id = next++;
    waiting.set(id, done);
    wv.postMessage({ id, fn, args: args.map((a) => (a === undefined || a === null ? '' : String(a))) });
  });
  const bind = (name, n) => Object.defineProperty(window, name, {
    value: (...a) => call(name, a.slice(0, n).concat(Array(Math.max(0, n - a.length)).fill(''))),
    writable: false, configurable: false,
  });
  bind('orvalescaState', 0);
  bind('orvalescaAct', 2);
  bind('orvalescaFile', 3);
})();)js";
}

void PageBridge::navigating() {
    // Once the document has gone through, a further call no longer opens the gate.
    if (!navigated_) expected_ = true;
}

bool PageBridge::allowNavigation() {
    if (!expected_) return false;
    // Uses up the permission, so a second navigation is refused.
    expected_ = false;
    navigated_ = true;
    return true;
}

std::optional<std::string> PageBridge::onMessage(std::string_view source, std::string_view json) {
    if (!navigated_) return std::nullopt;
    // The first message fixes the source for the bridge's lifetime, even if that message is then
    // rejected as malformed.
    if (source_.empty())
        source_ = std::string(source);
    else if (source_ != source)
        return std::nullopt;
    // With exceptions off, bad JSON gives a discarded value, which fails the is_object test below.
    auto m = nlohmann::json::parse(json, nullptr, false);
    if (!m.is_object() || !m.contains("id") || !m["id"].is_number_integer() || !m.contains("fn") ||
        !m["fn"].is_string())
        return std::nullopt;
    std::vector<std::string> args;
    if (m.contains("args") && m["args"].is_array())
        for (auto& a : m["args"]) args.push_back(a.is_string() ? a.get<std::string>() : std::string());
    // Makes args[0] to args[2] valid whatever the page sent: missing ones are empty, extra ones
    // are dropped.
    args.resize(3);
    const std::string fn = m["fn"].get<std::string>();
    std::string result;
    if (fn == "orvalescaState") {
        result = calls_.state();
        ready_.store(true);
    } else if (fn == "orvalescaAct") {
        result = calls_.act(args[0], args[1]);
    } else if (fn == "orvalescaFile") {
        result = calls_.file(args[0], args[1], args[2]);
    } else {
        return std::nullopt;
    }
    nlohmann::json reply{{"id", m["id"]}, {"result", result}};
    // Invalid UTF-8 in the result is replaced; the default handler would throw.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool WindowQueue::push(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    q_.push_back(std::move(fn));
    return true;
}

// The lock is released before fn runs, so fn may push or close without deadlock; what it pushes
// runs in this same drain.
void WindowQueue::drain() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lk(mu_);
            if (q_.empty()) return;
            fn = std::move(q_.front());
            q_.pop_front();
        }
        guard("main window", fn);
    }
}

void WindowQueue::close() {
    // Declared before the lock so that it is destroyed after the unlock: destructors of captured
    // objects may then use the queue.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lk(mu_);
    closed_ = true;
    dropped.swap(q_);
}

} // namespace orv
