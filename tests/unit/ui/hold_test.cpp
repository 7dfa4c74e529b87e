/*
 * Exercises push-to-talk from a hotkey and from the tray icon against a fake desktop in virtual
 * time. Presses and releases go straight into HoldToTalk; work it queues through startTask waits
 * until the test calls run(), so a test can put a release or a time step between the event and its
 * handling. Waits inside that work advance the same clock the tests advance. Outcomes are read
 * from the fake's calls, log lines and focus fields, and from trayPinned and trayTapSkipped, the
 * second of which uses up its answer.
 */
#include "ui/hold.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// The values differ so that a check on the foreground or the focus can tell exactly which window
// or edit field got it.
constexpr std::uintptr_t workWnd = 11, workEdit = 12, otherWnd = 21, otherEdit = 22, trayWnd = 31;

// A phone that answers the microphone requests at once, a desktop of a few windows, an icon
// rectangle at (1800..1830, 1050..1080), and tasks that run when the test says.
struct FakeHold final : HoldEnv {
    VirtualClock& clock;
    explicit FakeHold(VirtualClock& c) : clock(c) {}

    bool listen = false, phone = true;
    Calls calls;
    std::vector<std::string> logs, labels;
    std::deque<std::function<void()>> tasks;
    std::set<std::uintptr_t> windows{workWnd, workEdit, otherWnd, otherEdit, trayWnd};
    std::uintptr_t fg = workWnd, focused = workEdit;
    // toWork focuses this pair and returns it. A test changes it between presses to tell one
    // press's window from another's.
    std::pair<std::uintptr_t, std::uintptr_t> work{workWnd, workEdit};
    // One-shot callbacks that slip an event into the middle of a running task, where a test
    // otherwise has no control.
    std::function<void()> onSleep, onToWork;

    bool listeningNow() override { return listen; }
    void toggleListening() override {
        calls.push_back("toggle");
        listen = !listen;
    }
    void askMic(bool on) override {
        calls.push_back(on ? "mic on" : "mic off");
        listen = on;
    }
    bool phoneSignedIn() override { return phone; }
    bool trayHit(std::int32_t x, std::int32_t y) override { return x >= 1800 && x < 1830 && y >= 1050 && y < 1080; }
    std::pair<std::uintptr_t, std::uintptr_t> toWork(const std::string&) override {
        fg = work.first;
        focused = work.second;
        // std::exchange empties the member before the call, so a callback that leads back into
        // toWork doesn't run a second time.
        if (onToWork) std::exchange(onToWork, nullptr)();
        return work;
    }
    bool isWindow(std::uintptr_t w) override { return windows.contains(w); }
    std::uintptr_t foreground() override { return fg; }
    bool activate(std::uintptr_t w) override {
        fg = w;
        return true;
    }
    bool restoreFocus(std::uintptr_t, std::uintptr_t f) override {
        focused = f;
        return true;
    }
    std::string windowTitle(std::uintptr_t w) override {
        return w == workWnd ? "Work" : w == otherWnd ? "Other" : w == trayWnd ? "Tray" : "?";
    }
    void startTask(std::string label, std::function<void()> fn) override {
        labels.push_back(label);
        tasks.push_back(std::move(fn));
    }
    // No real time passes: the shared clock jumps by d first, so onSleep sees the time at the end
    // of the wait.
    void sleep(Duration d) override {
        clock.advance(d);
        if (onSleep) std::exchange(onSleep, nullptr)();
    }
    void log(std::string line) override { logs.push_back(std::move(line)); }

    // Continues until the queue is empty, so tasks queued by other tasks run too. A task leaves
    // the queue before it is called, because it may push to that same queue.
    void run() {
        while (!tasks.empty()) {
            auto fn = std::move(tasks.front());
            tasks.pop_front();
            fn();
        }
    }
    // Counts the lines that contain the text, not occurrences within a line, which lets a test
    // demand exactly one message.
    int logged(const std::string& part) const {
        int n = 0;
        for (const auto& l : logs)
            n += l.find(part) != std::string::npos;
        return n;
    }
};

class Hold : public ::testing::Test {
protected:
    // While the icon is watched, a press needs a message from the icon's window to confirm it;
    // unwatched, any press would pass.
    Hold() { told.setHooked(true); }
    // The icon's window says the press was on it, as Windows does just before the hook's event
    // is handled.
    void press(std::int32_t x = 1810, std::int32_t y = 1060) {
        // 513 is WM_LBUTTONDOWN. Noting it at the press's own place and time makes both its
        // distance and its age zero.
        told.note(513, x, y, clock.now());
        env.fg = trayWnd; // the click takes the foreground
        h.trayMouse(true, x, y);
    }
    void release(std::int32_t x = 1810, std::int32_t y = 1060) { h.trayMouse(false, x, y); }

    // Members are built in this order: env binds to clock, and h takes all three, so h has to stay
    // last.
    VirtualClock clock;
    FakeHold env{clock};
    TrayTold told;
    HoldToTalk h{env, clock, told};
};

// The press toggles at once and the release decides the rest. If the press turned the microphone
// on, 500 ms or more ends it and 499 ms leaves it on; if the press turned it off, even a 2 s hold
// adds nothing.
TEST_F(Hold, MicHotkeyTogglesAndAHoldFromOffStopsAtTheRelease) {
    struct Case {
        const char* name;
        bool listening;
        Duration held;
        Calls want;
    } cases[] = {
        {"tap", false, 100ms, {"toggle"}},
        {"499 ms", false, 499ms, {"toggle"}},
        {"500 ms", false, 500ms, {"toggle", "mic off"}},
        {"long hold", false, 3s, {"toggle", "mic off"}},
        {"press while listening", true, 2s, {"toggle"}},
    };
    for (const auto& c : cases) {
        FakeHold e{clock};
        TrayTold t;
        HoldToTalk hh{e, clock, t};
        e.listen = c.listening;
        hh.micHotkeyDown();
        e.run();
        clock.advance(c.held);
        hh.micHotkeyUp();
        e.run();
        EXPECT_EQ(e.calls, c.want) << c.name;
        // Two expected calls mark the cases that count as a hold, and just those may write the log
        // line.
        EXPECT_EQ(e.logged("hotkey: released after a hold, mic off"), c.want.size() == 2 ? 1 : 0) << c.name;
        // A second key-up without a press does nothing.
        hh.micHotkeyUp();
        e.run();
        EXPECT_EQ(e.calls, c.want) << c.name;
    }
}

TEST_F(Hold, TrayTapTurnsTheMicOnAndHandsTheFocusBack) {
    press();
    env.run();
    EXPECT_EQ(env.calls, Calls{"mic on"});
    EXPECT_EQ(env.logged("tray icon: pressed, mic on (a hold stops it on release)"), 1);
    // While held, dictation is pinned to the work window.
    EXPECT_EQ(h.trayPinned().top, workWnd);
    // toWork already moved the foreground to the work window, so the tray takes it again here to
    // give the release something to undo.
    env.fg = trayWnd;
    clock.advance(200ms);
    release();
    env.run();
    EXPECT_EQ(env.calls, Calls{"mic on"}); // a tap leaves the microphone on
    EXPECT_EQ(env.fg, workWnd);
    EXPECT_EQ(env.focused, workEdit);
    EXPECT_EQ(env.logged("tray release: the focus went to \"Tray\"; back in \"Work\""), 1);
    // A tap's pin ends at the release, without the extra five seconds a hold gets.
    clock.advance(1ms);
    EXPECT_FALSE(h.trayPinned().ok);
    EXPECT_TRUE(h.trayTapSkipped());
    EXPECT_FALSE(h.trayTapSkipped());
}

// The release starts a five-second limit. With the 150 ms wait, 4700 ms makes 4850 ms, still
// pinned; another 200 ms makes 5050 ms, and the pin is gone. The microphone is already off by
// then, so a pin with an end doesn't depend on listening.
TEST_F(Hold, TrayHoldStopsTheMicAndKeepsThePinFiveSeconds) {
    press();
    env.run();
    clock.advance(2s);
    release();
    env.run();
    EXPECT_EQ(env.calls, (Calls{"mic on", "mic off"}));
    EXPECT_EQ(env.logged("tray icon: released after a hold, mic off"), 1);
    clock.advance(4700ms); // trayBack waited 150 ms of it
    EXPECT_EQ(h.trayPinned().top, workWnd);
    EXPECT_EQ(h.trayPinned().focus, workEdit);
    clock.advance(200ms);
    EXPECT_FALSE(h.trayPinned().ok);
}

// The first question after a handled press uses up the skip. It comes 1850 ms after the release
// and is answered yes; in the second half more than 2 s have passed, so the unused skip has
// expired.
TEST_F(Hold, TrayClickCallbackIsSkippedOnceWithinTwoSeconds) {
    press();
    env.run();
    clock.advance(2s);
    release();
    env.run();
    clock.advance(1700ms); // trayBack waited 150 ms
    EXPECT_TRUE(h.trayTapSkipped());
    EXPECT_FALSE(h.trayTapSkipped());

    press();
    env.run();
    release();
    env.run();
    clock.advance(2001ms);
    EXPECT_FALSE(h.trayTapSkipped());
}

// Any one of three conditions leaves the press alone: the microphone is already on, no phone is
// signed in, or the point is off the icon. The later release must do nothing either, and no skip
// may be left, or the click handler would drop its click.
TEST_F(Hold, TrayPressesLeftToTheClickHandler) {
    struct Case {
        const char* name;
        bool listening, phone;
        std::int32_t x;
    } cases[] = {
        {"listening", true, true, 1810},
        {"no phone", false, false, 1810},
        {"off the icon", false, true, 1700},
    };
    for (const auto& c : cases) {
        FakeHold e{clock};
        TrayTold t;
        t.setHooked(true);
        HoldToTalk hh{e, clock, t};
        e.listen = c.listening;
        e.phone = c.phone;
        // The message is noted at the press's own point, so a missing confirmation can't be why
        // the press is ignored.
        t.note(513, c.x, 1060, clock.now());
        hh.trayMouse(true, c.x, 1060);
        e.run();
        clock.advance(2s);
        hh.trayMouse(false, c.x, 1060);
        e.run();
        EXPECT_EQ(e.calls, Calls{}) << c.name;
        EXPECT_FALSE(hh.trayPinned().ok) << c.name;
        EXPECT_FALSE(hh.trayTapSkipped()) << c.name;
    }
}

TEST_F(Hold, ReleaseBeforeTheConfirmationLeavesTheMicOff) {
    h.trayMouse(true, 1810, 1060);
    // The icon's own message comes late, after the button is already up.
    env.onSleep = [&] {
        release();
        told.note(513, 1810, 1060, clock.now());
    };
    env.run();
    EXPECT_EQ(env.calls, Calls{});
    EXPECT_FALSE(h.trayPinned().ok);
    EXPECT_FALSE(h.trayTapSkipped());
}

TEST_F(Hold, HiddenIconsArrowIsIgnoredAfter400ms) {
    WallTime at = clock.now();
    h.trayMouse(true, 1810, 1060); // no message from the icon's window
    env.run();
    EXPECT_EQ(env.calls, Calls{});
    // FakeHold::sleep moves the clock, so the difference is the time spent waiting. The upper
    // bound leaves less than 30 ms for overshooting the 400 ms limit.
    EXPECT_GE(clock.now() - at, 400ms);
    EXPECT_LT(clock.now() - at, 430ms);
    EXPECT_EQ(env.logged("tray press: on the icon's rectangle but Windows didn't say it was our icon (the hidden "
                         "icons arrow?), ignored"),
              1);
}

// A mouse move (512) confirms for under 1500 ms and up to 4 pixels away; a button down (513) or
// double click (515) confirms for up to 50 ms. Pairs such as 4 and 5 pixels, or 50 and 51 ms, fix
// the limits.
TEST_F(Hold, IconMessagesThatConfirmAPress) {
    struct Case {
        const char* name;
        bool hooked;
        std::uint32_t msg;
        Duration before; // the message came this long before the press
        std::int32_t dx;
        bool confirmed;
    } cases[] = {
        {"not watched", false, 0, 0ms, 0, true},
        {"move nearby", true, 512, 1400ms, 4, true},
        {"move too far", true, 512, 100ms, 5, false},
        {"move too old", true, 512, 1500ms, 0, false},
        {"button down", true, 513, 50ms, 0, true},
        {"double click", true, 515, 0ms, 0, true},
        {"button down too old", true, 513, 51ms, 0, false},
    };
    for (const auto& c : cases) {
        FakeHold e{clock};
        TrayTold t;
        t.setHooked(c.hooked);
        HoldToTalk hh{e, clock, t};
        if (c.msg != 0) t.note(c.msg, 1810 + c.dx, 1060, clock.now());
        clock.advance(c.before);
        EXPECT_EQ(hh.trayIconTold(1810, 1060, clock.now()), c.confirmed) << c.name;
    }
}

TEST_F(Hold, TrayPinWithoutEndLastsWhileListeningAtMost120s) {
    press();
    env.run();
    clock.advance(119s);
    EXPECT_EQ(h.trayPinned().top, workWnd);
    clock.advance(2s);
    EXPECT_FALSE(h.trayPinned().ok);
}

TEST_F(Hold, TrayPinEndsWithTheMicOrTheWindow) {
    press();
    env.run();
    env.listen = false;
    // Asking doesn't clear the pin: it is valid again as soon as the microphone is back on.
    EXPECT_FALSE(h.trayPinned().ok);
    env.listen = true;
    EXPECT_TRUE(h.trayPinned().ok);
    env.windows.erase(workWnd);
    EXPECT_FALSE(h.trayPinned().ok);
}

// The release lands after the press was confirmed and before its pin is set: it must end the
// new pin and hand the focus back to the new window, not to an earlier press's.
TEST_F(Hold, ReleaseBetweenConfirmationAndPinEndsTheNewPin) {
    struct Case {
        const char* name;
        Duration held;
        Duration pinnedFor;
        Calls mic;
    } cases[] = {
        {"tap", 100ms, 0ms, {"mic on", "mic on"}},
        {"hold", 700ms, 5s, {"mic on", "mic off"}},
    };
    for (const auto& c : cases) {
        FakeHold e{clock};
        TrayTold t;
        t.setHooked(true);
        HoldToTalk hh{e, clock, t};
        auto pressAt = [&] {
            t.note(513, 1810, 1060, clock.now());
            e.fg = trayWnd;
            hh.trayMouse(true, 1810, 1060);
        };
        // An earlier tap pinned the other window and ended.
        e.work = {otherWnd, otherEdit};
        pressAt();
        e.run();
        hh.trayMouse(false, 1810, 1060);
        e.run();
        e.listen = false;
        ASSERT_EQ(e.fg, otherWnd) << c.name;

        e.work = {workWnd, workEdit};
        // Fires inside toWork, after the fake has set the focus and before the worker gets the
        // window back to pin.
        e.onToWork = [&] {
            clock.advance(c.held);
            e.fg = trayWnd;
            hh.trayMouse(false, 1810, 1060);
        };
        pressAt();
        e.run();
        EXPECT_EQ(e.calls, c.mic) << c.name;
        EXPECT_EQ(e.fg, workWnd) << c.name;
        EXPECT_EQ(e.focused, workEdit) << c.name;
        EXPECT_TRUE(hh.trayTapSkipped()) << c.name;
        // With the microphone on, the last check can't pass merely because nothing is listening;
        // the pin must have reached its end.
        e.listen = true;
        if (c.pinnedFor > 0ms) {
            EXPECT_EQ(hh.trayPinned().top, workWnd) << c.name;
        }
        clock.advance(c.pinnedFor + 1ms);
        EXPECT_FALSE(hh.trayPinned().ok) << c.name;
    }
}

TEST_F(Hold, PressesGoToOneWorkerAndTheLatestWins) {
    // Three events arrive before the worker runs. The press off the icon is superseded, so one
    // worker handles the press on the icon.
    h.trayMouse(true, 1700, 1060);
    h.trayMouse(false, 1700, 1060);
    press();
    int workers = 0;
    for (const auto& l : env.labels)
        workers += l == "tray press";
    EXPECT_EQ(workers, 1);
    env.run();
    EXPECT_EQ(env.calls, Calls{"mic on"});
    // Once idle, the next press starts the worker again.
    release();
    env.run();
    env.listen = false;
    press();
    env.run();
    // labels is never cleared, so this recount covers the whole test: one worker from before and
    // one new.
    workers = 0;
    for (const auto& l : env.labels)
        workers += l == "tray press";
    EXPECT_EQ(workers, 2);
}

} // namespace
} // namespace orv
