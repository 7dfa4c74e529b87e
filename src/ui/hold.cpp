/*
 * Turns hotkey and tray presses into microphone requests and keeps the window that dictation is
 * pinned to. A hotkey press toggles at once and its release may add a stop. A tray press is
 * numbered, handed to one worker, confirmed, pinned and only then switched on, so its release can
 * overtake it at several points; the sequence numbers settle those races. Locks nest as holdMu_,
 * holdLock_, pinMu_, in that order. Waiting and focus changes run in tasks, outside holdLock_ and
 * pinMu_.
 */
#include "ui/hold.h"

#include "base/log.h"
#include "base/quoted.h"
#include "base/task.h"
#include "link/client.h"
#include "link/listen.h"
#include "typing/focus.h"
#include "ui/ports.h"
#include "ui/uiclock.h"

#include <cstdlib>
#include <thread>

namespace orv {

void TrayTold::note(std::uint32_t mouseMsg, std::int32_t x, std::int32_t y, WallTime now) {
    std::lock_guard lk(mu_);
    // 512 is a mouse move, 513 a left button down and 515 a double-click, which Windows sends in
    // place of the second down and which therefore counts as a press too.
    if (mouseMsg == 512) {
        v_.moveAt = now;
        v_.moveX = x;
        v_.moveY = y;
    } else if (mouseMsg == 513 || mouseMsg == 515) {
        v_.downAt = now;
    }
}

void TrayTold::setHooked(bool on) {
    std::lock_guard lk(mu_);
    v_.hooked = on;
}

TrayTold::View TrayTold::view() {
    std::lock_guard lk(mu_);
    return v_;
}

void HoldToTalk::micHotkeyDown() {
    // Read before the toggle task starts, because that task changes the listening state. It
    // records whether this press turns the microphone on; only then may the release turn it off.
    micPressStarts_.store(!env_.listeningNow());
    micPressAt_.store(unixNanos(clock_.now()));
    // The press toggles in every case; a hold only adds the stop at the release.
    env_.startTask("toggle listening", [this] { env_.toggleListening(); });
}

void HoldToTalk::micHotkeyUp() {
    // Taking the time out and leaving 0 makes a second release, or one without a press, do
    // nothing. Released after 499 ms, the toggle stands; after 500 ms, the stop follows.
    std::int64_t at = micPressAt_.exchange(0);
    if (at == 0 || !micPressStarts_.load()) return;
    if (unixNanos(clock_.now()) - at < std::chrono::nanoseconds(holdAfter).count()) return;
    env_.startTask("hold to talk", [this] { holdStop("hotkey"); });
}

void HoldToTalk::holdStop(const std::string& src) {
    // Held across the request so that it cannot fall between the check of stopped_ and the start
    // in trayPressed.
    std::lock_guard lk(holdMu_);
    env_.log(src + ": released after a hold, mic off");
    env_.askMic(false);
}

void HoldToTalk::trayMouse(bool down, std::int32_t x, std::int32_t y) {
    WallTime now = clock_.now();
    if (down) {
        int n;
        {
            std::lock_guard lk(holdLock_);
            // The new number outdates any press still being confirmed: trayPressed gives up once
            // its n differs from seq_.
            n = ++seq_;
            down_ = true;
            downAt_ = now;
            started_ = 0;
        }
        // Every click on the screen comes here: one worker takes them, the latest first.
        std::lock_guard lk(workMu_);
        pending_ = Press{n, x, y, now};
        // The worker clears working_ under this same lock when it finds nothing pending, so a
        // press is never stored just as the worker leaves.
        if (working_) return;
        working_ = true;
        env_.startTask("tray press", [this] { pressWorker(); });
        return;
    }
    bool back = false, stop = false;
    {
        std::lock_guard lk(holdLock_);
        down_ = false;
        // Not confirmed yet, or not on the icon: nothing was started, so nothing is stopped or
        // skipped. With down_ now false, a confirmation still under way gives up.
        if (started_ == 0) return;
        // This press has already been acted on, so the tray click belonging to it can be skipped
        // once through trayTapSkipped.
        skipTill_ = now + trayTapSkipFor;
        // Pressed at 0 and released at 300 ms, the microphone stays on and the pin ends at 300 ms.
        // Released at 800 ms, the microphone stops and the pin lasts until 5.8 s.
        bool tap = now - downAt_ < holdAfter;
        // After a hold the last words, sent once the microphone stops, still reach the window.
        WallTime until = tap ? now : now + trayHoldPinFor;
        if (!tap) {
            stopped_ = started_;
            stop = true;
        }
        if (pinnedSeq_ == started_) {
            trayPinUntil(until);
            back = true;
        } else {
            // Confirmed but not pinned yet: the press ends its own pin when it sets it.
            earlySeq_ = started_;
            earlyUntil_ = until;
        }
        started_ = 0;
    }
    if (stop) env_.startTask("hold to talk", [this] { holdStop("tray icon"); });
    if (back) env_.startTask("tray back", [this] { trayBack(); });
}

// Presses that arrive while trayPressed is waiting overwrite each other in pending_, so after a
// burst of clicks just the last is handled next.
void HoldToTalk::pressWorker() {
    while (true) {
        Press p;
        {
            std::lock_guard lk(workMu_);
            if (!pending_) {
                working_ = false;
                return;
            }
            p = *pending_;
            pending_.reset();
        }
        trayPressed(p.n, p.x, p.y, p.at);
    }
}

// The released pair is a copy for trayBack, which runs later, when a new press may already have
// replaced the pin.
void HoldToTalk::trayPinUntil(WallTime t) {
    std::lock_guard lk(pinMu_);
    releasedTop_ = pinTop_;
    releasedF_ = pinFocus_;
    if (pinTop_ != 0) pinUntil_ = t;
}

// Confirms that the press was on our icon by what its window reported, polling until 400 ms after
// the press because the report may arrive later than the hook's event. A move counts if it is
// within 4 pixels on both axes and less than 1500 ms old: one at (100, 200) confirms a press at
// (104, 196), not one at (105, 200). Unless the icon is watched there is nothing to wait for, and
// the rectangle alone decides.
bool HoldToTalk::trayIconTold(std::int32_t x, std::int32_t y, WallTime at) {
    WallTime end = at + trayToldWait;
    while (true) {
        TrayTold::View v = told_.view();
        if (!v.hooked) return true;
        if (v.moveAt != WallTime{} && at - v.moveAt < std::chrono::milliseconds(1500) &&
            std::abs(static_cast<std::int64_t>(v.moveX) - x) <= 4 &&
            std::abs(static_cast<std::int64_t>(v.moveY) - y) <= 4)
            return true;
        // A button report up to 50 ms before the press, or at any time after it, belongs to this
        // press.
        if (v.downAt != WallTime{} && v.downAt >= at - std::chrono::milliseconds(50)) return true;
        if (clock_.now() >= end) break;
        env_.sleep(trayToldPoll);
    }
    env_.log("tray press: on the icon's rectangle but Windows didn't say it was our icon (the hidden icons arrow?), "
             "ignored");
    return false;
}

void HoldToTalk::trayPressed(int n, std::int32_t x, std::int32_t y, WallTime at) {
    // Left to the tray's own click handling.
    if (env_.listeningNow() || !env_.phoneSignedIn()) return;
    if (!env_.trayHit(x, y) || !trayIconTold(x, y, at)) return;
    {
        std::lock_guard lk(holdLock_);
        // The confirmation may have waited, so the press is checked again: it must be the latest
        // and still down. From here on a release finds started_ set and acts on it.
        if (n != seq_ || !down_) return;
        started_ = n;
    }
    env_.log("tray icon: pressed, mic on (a hold stops it on release)");
    // Runs without a lock, so the release can arrive meanwhile; it then leaves its end time in
    // earlyUntil_, which is picked up below.
    auto [top, focus] = env_.toWork("tray press");
    bool back = false;
    {
        std::lock_guard lk(holdLock_);
        std::optional<WallTime> until;
        if (earlySeq_ == n) {
            until = earlyUntil_;
            back = true;
        }
        earlySeq_ = 0;
        earlyUntil_.reset();
        pinnedSeq_ = n;
        std::lock_guard pk(pinMu_);
        pinTop_ = top;
        pinFocus_ = focus;
        // Zero means no end is known yet: trayPinned then goes by the listening state and the age
        // in pinAt_.
        pinUntil_ = {};
        pinAt_ = clock_.now();
        if (until) {
            // The early release never reached trayPinUntil, so the pair for trayBack is filled in
            // here.
            releasedTop_ = top;
            releasedF_ = focus;
            if (top != 0) pinUntil_ = *until;
        }
    }
    {
        std::lock_guard hk(holdMu_);
        int stopped;
        {
            std::lock_guard lk(holdLock_);
            stopped = stopped_;
        }
        // A hold already released has set stopped_ to n, and starting now would leave the
        // microphone on after its stop. If the release comes later, its holdStop waits for holdMu_
        // and follows this start. A tap leaves stopped_ alone, so its microphone still comes on.
        if (stopped != n) env_.askMic(true);
    }
    if (back) env_.startTask("tray back", [this] { trayBack(); });
}

void HoldToTalk::trayBack() {
    env_.sleep(trayBackAfter);
    std::uintptr_t top, focus;
    {
        std::lock_guard lk(pinMu_);
        top = releasedTop_;
        focus = releasedF_;
    }
    if (top == 0) return;
    std::uintptr_t fg = env_.foreground();
    // Nothing to do if the work window kept the focus or has been closed.
    if (top == fg || !env_.isWindow(top)) return;
    if (!env_.activate(top)) return;
    env_.restoreFocus(top, focus);
    env_.log("tray release: the focus went to " + quoted(env_.windowTitle(fg)) + "; back in " +
             quoted(env_.windowTitle(top)));
}

TrayPinView HoldToTalk::trayPinned() {
    std::uintptr_t top, focus;
    WallTime until, at;
    {
        std::lock_guard lk(pinMu_);
        top = pinTop_;
        focus = pinFocus_;
        until = pinUntil_;
        at = pinAt_;
    }
    if (top == 0) return {};
    WallTime now = clock_.now();
    // After the release the end time decides. Before it, the pin needs a listening microphone and
    // is at most 120 s old, so a release that never comes cannot pin for ever.
    bool holds = until != WallTime{} ? now <= until : env_.listeningNow() && now - at <= trayPinMax;
    if (!holds || !env_.isWindow(top)) return {};
    return {top, focus, true};
}

bool HoldToTalk::trayTapSkipped() {
    std::lock_guard lk(holdLock_);
    if (skipTill_ != WallTime{} && clock_.now() < skipTill_) {
        // Cleared on use: one press skips one click, and the next click counts again.
        skipTill_ = {};
        return true;
    }
    return false;
}

namespace {

class SystemHold final : public HoldEnv {
public:
    bool listeningNow() override { return listening.load(); }
    // The orv:: prefix is needed: unqualified, the name would find this member and call itself
    // without end.
    void toggleListening() override { orv::toggleListening(); }
    void askMic(bool on) override { orv::askMic(on); }
    bool phoneSignedIn() override { return !connectedDevices().empty(); }
    bool trayHit(std::int32_t x, std::int32_t y) override { return orv::trayHit(x, y); }
    std::pair<std::uintptr_t, std::uintptr_t> toWork(const std::string& from) override {
        return uiPorts().toWork(from);
    }
    bool isWindow(std::uintptr_t w) override { return systemWindows().isWindow(w); }
    std::uintptr_t foreground() override { return systemWindows().foreground(); }
    bool activate(std::uintptr_t w) override { return orv::activate(w); }
    bool restoreFocus(std::uintptr_t top, std::uintptr_t focus) override { return orv::restoreFocus(top, focus); }
    std::string windowTitle(std::uintptr_t w) override { return focusControl().windowTitle(w); }
    void startTask(std::string label, std::function<void()> fn) override {
        orv::startTask(std::move(label), std::move(fn));
    }
    void sleep(Duration d) override { std::this_thread::sleep_for(d); }
    void log(std::string line) override { logLine(line); }
};

} // namespace

// HoldToTalk keeps references to this object and to trayTold's, so neither is destroyed either.
HoldEnv& systemHoldEnv() {
    static HoldEnv& e = *new SystemHold;
    return e;
}

TrayTold& trayTold() {
    static TrayTold& t = *new TrayTold;
    return t;
}

HoldToTalk& holdToTalk() {
    // Never destroyed: its tasks may run while the process exits.
    static HoldToTalk& h = *new HoldToTalk(systemHoldEnv(), systemClock(), trayTold());
    return h;
}

void micHotkeyDown() {
    holdToTalk().micHotkeyDown();
}
void micHotkeyUp() {
    holdToTalk().micHotkeyUp();
}
void trayMouse(bool down, std::int32_t x, std::int32_t y) {
    holdToTalk().trayMouse(down, x, y);
}
bool trayTapSkipped() {
    return holdToTalk().trayTapSkipped();
}
TrayPinView trayPinned() {
    return holdToTalk().trayPinned();
}

// The tray window is the program's own and records its icon's messages itself: watching only
// marks it watched once it is found.
void watchTrayIcon() {
    if (trayIconWindow() != 0) trayTold().setHooked(true);
}

} // namespace orv
