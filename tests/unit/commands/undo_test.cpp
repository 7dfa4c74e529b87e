/*
 * Runs Undo against fakes for the desktop, windows, sound, system and clock; the notes file is a
 * real one in the temporary folder. ran() takes the record of the state before a command, lets the
 * test change the fakes as the command would, and hands the record back to Undo; undone() then
 * reverses it and gives the reply as text. After "open", Undo looks for the new window on clock
 * timers, so a test must set the foreground window and then advance the clock. Listening for sound
 * goes through the sleep hook instead, which adds up the waits without moving the clock.
 */
#include "commands/undo.h"

#include "commands/actions.h"
#include "commands/apps.h"
#include "commands/run.h"
#include "unit/fakes/audio.h"
#include "unit/fakes/log_capture.h"

#include <gmock/gmock.h>

#include <fstream>
#include <map>
#include <set>
#include <unistd.h>

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Windows are bare numbers and 0 means none. A handle listed in none of the sets is an ordinary
// open window that accepts activation, so tests name just the exceptions.
struct Desk final : UndoDesk {
    WindowId fg = 0;
    std::set<WindowId> gone, refuse, own;
    std::map<WindowId, std::string> cls, exe, title;
    std::vector<std::string> calls;
    std::function<void(WindowId)> onPlayPause;

    WindowId foreground() override { return fg; }
    bool isWindow(WindowId h) override { return h != 0 && !gone.count(h); }
    // Records the request and leaves the window in place: isWindow still says true afterwards
    // unless the test adds it to gone.
    bool postClose(WindowId h) override {
        calls.push_back("close " + std::to_string(h));
        return true;
    }
    // The attempt is recorded even when it is refused, but the foreground changes only on success.
    bool restoreAndActivate(WindowId h) override {
        calls.push_back("restore " + std::to_string(h));
        if (refuse.count(h)) return false;
        fg = h;
        return true;
    }
    // Indexing the map gives an empty string for a window the test did not describe.
    std::string windowClass(WindowId h) override { return cls[h]; }
    std::string windowExe(WindowId h) override { return exe[h]; }
    std::string windowTitle(WindowId h) override { return title[h]; }
    bool ownWindow(WindowId h) override { return own.count(h) != 0; }
    // The hook runs before this returns, so the sound has already changed when the caller starts
    // listening.
    bool postPlayPause(WindowId h) override {
        calls.push_back("playpause " + std::to_string(h));
        if (onPlayPause) onPlayPause(h);
        return true;
    }
};

// The list is independent of Desk::fg. A window brought to the front there is not in this list
// unless the test adds it, which is how it passes for a new one.
struct Windows final : WindowSwitch {
    std::vector<TopWindow> all;
    std::vector<TopWindow> topLevelWindows() override { return all; }
    void restoreIfIconic(std::uintptr_t) override {}
    bool activate(std::uintptr_t) override { return false; }
};

struct System final : SystemActions {
    // Success by default; a test puts an error here to act out a shutdown that can no longer be
    // stopped.
    Status abort = {};
    int aborts = 0;
    bool lockWorkStation() override { return false; }
    Status suspend() override { return {}; }
    Status shutdown(bool, std::chrono::seconds, const std::string&) override { return {}; }
    Status abortShutdown() override {
        ++aborts;
        return abort;
    }
    bool minimize(WindowId) override { return false; }
    void sleep(Duration) override {}
};

struct UndoTest : ::testing::Test {
    // The fakes are declared before undo, which refers to them, so they are built before it and
    // destroyed after it.
    Desk desk;
    Windows windows;
    fake::FakeAudio audio;
    System sys;
    VirtualClock clock;
    test::LogCapture log;
    bool locked = false;
    std::vector<std::string> performed, pressed;
    std::function<void()> afterTap; // the player's answer to the media key
    int taps = 0;
    // Sum of the waits asked for through the sleep hook. They return at once, so this total is
    // what shows how long the code would have listened.
    Duration slept{};
    // The process id and test name keep tests running at the same time from sharing a notes file.
    fs::path notes = fs::temp_directory_path() / ("orv-undo-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                                 ".md");
    Undo undo{{.desk = desk,
               .windows = windows,
               .audio = audio,
               .sys = sys,
               .clock = clock,
               .perform =
                   [this](const Action& a) -> Result<std::string> {
                       // Notes the kind and does nothing else, so a reversal that works by running
                       // another command shows up in this list and not in the fakes.
                       performed.push_back(a.Kind);
                       return std::string();
                   },
               .pressKey = [this](const std::string& k, std::int64_t) { pressed.push_back(k); },
               .tapVk =
                   [this](std::uint16_t) {
                       // The player's answer comes inside the key press, so the new sound level is
                       // in place for the first reading after it.
                       ++taps;
                       if (afterTap) afterTap();
                   },
               .pcLocked = [this] { return locked; },
               .notesPath = [this] { return notes; },
               .sleep = [this](Duration d) { slept += d; }}};

    // Removing a file that does not exist is not an error, so tests that write no note pass
    // through here too.
    void TearDown() override { fs::remove(notes); }

    // Runs a command as command execution does: the record before, the action, the record kept.
    void ran(const std::string& kind, const std::function<void()>& act = {}) {
        // The record must be taken before the action: it holds the old volume, window or note
        // size, which the action then changes.
        DoneAction d = undo.beforeAction(Action{.Kind = kind});
        if (act) act();
        undo.remember(d);
    }
    // Folds success and failure into one string so that a table can hold either. A test that needs
    // to know which error it was calls undoLast itself.
    std::string undone() {
        auto r = undo.undoLast();
        return r ? *r : "error: " + r.error().message();
    }
};

// Some kinds go back to a saved state: volset from 50% muted to 30% unmuted must restore both
// values, though the reply names just the level. Others run a fixed counterpart, such as next for
// prev, and need nothing from the fakes. A null function means that the row has nothing to do at
// that step.
TEST_F(UndoTest, EachKindIsReversed) {
    struct Case {
        const char* kind;
        std::function<void(UndoTest&)> before; // the PC before the command
        std::function<void(UndoTest&)> command; // what the command did
        std::string reply;
        std::function<void(UndoTest&)> check;
    } cases[] = {
        {"volset", [](UndoTest& t) { t.audio.level = 50, t.audio.muted = true; },
         [](UndoTest& t) { t.audio.level = 30, t.audio.muted = false; }, "Volume back to 50%",
         [](UndoTest& t) {
             EXPECT_EQ(t.audio.level, 50);
             EXPECT_TRUE(t.audio.muted);
         }},
        {"volup", [](UndoTest& t) { t.audio.level = 20, t.audio.muted = false; },
         [](UndoTest& t) { t.audio.level = 30; }, "Volume back to 20%",
         [](UndoTest& t) {
             EXPECT_EQ(t.audio.level, 20);
             EXPECT_FALSE(t.audio.muted);
         }},
        {"mute", [](UndoTest& t) { t.audio.muted = false; }, [](UndoTest& t) { t.audio.muted = true; },
         "Sound back on", [](UndoTest& t) { EXPECT_FALSE(t.audio.muted); }},
        {"mute", [](UndoTest& t) { t.audio.muted = true; }, [](UndoTest& t) { t.audio.muted = false; }, "Muted again",
         [](UndoTest& t) { EXPECT_TRUE(t.audio.muted); }},
        {"voldown", [](UndoTest& t) { t.audio.device = false; }, nullptr, "error: That can't be undone", nullptr},
        {"play", nullptr, nullptr, "Play/pause", [](UndoTest& t) { EXPECT_EQ(t.performed.back(), "play"); }},
        {"mediastop", nullptr, nullptr, "Play/pause", [](UndoTest& t) { EXPECT_EQ(t.performed.back(), "play"); }},
        {"prev", nullptr, nullptr, "Next track", [](UndoTest& t) { EXPECT_EQ(t.performed.back(), "next"); }},
        {"next", nullptr, nullptr, "Previous track", [](UndoTest& t) { EXPECT_EQ(t.performed.back(), "prev"); }},
        {"desktop", [](UndoTest& t) { t.desk.fg = 7; }, [](UndoTest& t) { t.desk.fg = 0; }, "Windows are back",
         [](UndoTest& t) { EXPECT_EQ(t.performed.back(), "desktop"); }},
        {"goto", [](UndoTest& t) { t.desk.fg = 7; }, [](UndoTest& t) { t.desk.fg = 8; }, "Back to the previous window",
         [](UndoTest& t) { EXPECT_EQ(t.desk.fg, 7u); }},
        {"minimize", [](UndoTest& t) { t.desk.fg = 7; }, [](UndoTest& t) { t.desk.fg = 0; }, "Restored the window",
         [](UndoTest& t) { EXPECT_EQ(t.desk.fg, 7u); }},
        {"minimize", [](UndoTest& t) { t.desk.fg = 7, t.desk.refuse = {7}; }, nullptr,
         "error: Couldn't bring the window back", nullptr},
        {"goto", [](UndoTest& t) { t.desk.fg = 7, t.desk.gone = {7}; }, nullptr,
         "error: Couldn't bring the window back", nullptr},
        {"shutdown", nullptr, nullptr, "Shutdown canceled", [](UndoTest& t) { EXPECT_EQ(t.sys.aborts, 1); }},
        {"restart", [](UndoTest& t) { t.sys.abort = fail("AbortSystemShutdown: no shutdown in progress"); }, nullptr,
         "error: Too late to cancel", nullptr},
        {"copy", nullptr, nullptr, "error: That can't be undone", nullptr},
        {"lock", nullptr, nullptr, "error: That can't be undone", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + (": " + c.reply));
        // Rows share one fixture, so the state is put back first: device present, sound on, 50%.
        audio.device = true, audio.muted = false, audio.level = 50, audio.peak = 0;
        // Assigns into the same object, so the reference that undo holds stays good.
        desk = {};
        sys = {};
        performed.clear();
        if (c.before) c.before(*this);
        ran(c.kind, [&] {
            if (c.command) c.command(*this);
        });
        EXPECT_EQ(undone(), c.reply);
        if (c.check) c.check(*this);
        // This holds for the failing rows as well: a failed undo cannot be tried again.
        EXPECT_EQ(undone(), "error: Nothing to undo"); // the record is used up
    }
}

TEST_F(UndoTest, OnlyWithinHundredThirtySeconds) {
    ran("next");
    // The limit is inclusive: a record 130 seconds old still works, and one of 131 seconds does
    // not.
    clock.advance(130s);
    EXPECT_EQ(undone(), "Previous track");
    ran("next");
    clock.advance(131s);
    EXPECT_EQ(undone(), "error: Nothing to undo");
    EXPECT_EQ(undone(), "error: Nothing to undo");
}

TEST_F(UndoTest, ScreenKindsAreRefusedWhileLockedAndTheRecordIsGone) {
    ran("copy");
    locked = true;
    // Calls undoLast directly because the error's identity matters here, not its text.
    auto r = undo.undoLast();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errLocked));
    locked = false;
    // With the record still there, "copy" would answer "That can't be undone", so this reply shows
    // that the refusal used it up.
    EXPECT_EQ(undone(), "error: Nothing to undo");
    ran("mute"); // not a screen kind: undone while locked too
    locked = true;
    EXPECT_EQ(undone(), "Sound back on");
}

TEST_F(UndoTest, NoteNewIsDeletedAndGrownIsCutBack) {
    // There was no file before the command, so undo deletes it whole. The temporary stream closes
    // at the end of the statement, so the text is on disk before the record is handed back.
    ran("note", [&] { std::ofstream(notes) << "- first\n"; });
    EXPECT_EQ(undone(), "Removed the note");
    EXPECT_FALSE(fs::exists(notes));

    std::ofstream(notes) << "- kept\n";
    // "- kept" and its newline take 7 bytes and the new line adds 9. Undo cuts the 16 bytes back
    // to 7, leaving the older note as it was.
    ran("note", [&] { std::ofstream(notes, std::ios::app) << "- second\n"; });
    EXPECT_EQ(undone(), "Removed the note");
    EXPECT_EQ(fs::file_size(notes), 7u);

    ran("note"); // the note could not be written: the file did not grow
    EXPECT_EQ(undone(), "error: That can't be undone");
    EXPECT_EQ(fs::file_size(notes), 7u);
}

// "open" in a browser opens a tab: the browser comes to the front, but it was open before, so
// it is not the window undo closes.
TEST_F(UndoTest, WatchTakesOnlyAWindowThatWasNotOpenBefore) {
    desk.fg = 1;
    // Windows 1 and 2 are open before the command, so neither can be the result, even when 2 comes
    // to the front later.
    windows.all = {{.id = 1}, {.id = 2}};
    desk.cls[3] = "Notepad";
    ran("open");
    clock.advance(200ms);
    desk.fg = 2; // an older window comes to the front
    clock.advance(400ms);
    // Window 9 is missing from the earlier list, so being the program's own is what rules it out.
    desk.fg = 9;
    desk.own = {9}; // the program's own bubble
    clock.advance(400ms);
    desk.fg = 3; // the new one
    clock.advance(200ms);
    EXPECT_EQ(undo.openedWindow(), 3u);
    EXPECT_TRUE(log.has("open: the window is Notepad"));
    // Finding the window ends the watch, and no timer is left to pick up a later one.
    EXPECT_EQ(clock.pendingTimers(), 0u);
    desk.fg = 4; // later windows change nothing
    EXPECT_EQ(undone(), "Closed it");
    EXPECT_THAT(desk.calls, ::testing::ElementsAre("close 3"));
}

TEST_F(UndoTest, WatchGivesUpAfterTenSeconds) {
    desk.fg = 1;
    windows.all = {{.id = 1}};
    ran("open");
    clock.advance(10s);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    // A new window that appears after the watch has ended is not taken, even though the record
    // itself is still young enough to undo.
    desk.fg = 5;
    clock.advance(1s);
    EXPECT_EQ(undo.openedWindow(), 0u);
    // The record exists but has no window, hence a different reply from "Nothing to undo".
    EXPECT_EQ(undone(), "error: Nothing open to close");
}

TEST_F(UndoTest, CloseOpenedByNameElseAltF4) {
    // With no opened window on record, the command falls back to Alt+F4 for whatever is in front.
    EXPECT_EQ(undo.closeOpened("it").value(), "Closed the window");
    EXPECT_THAT(pressed, ::testing::ElementsAre("alt+f4"));

    desk.fg = 1;
    ran("open");
    // The window list is empty in this test, so window 3 counts as new and is found at the next
    // check.
    desk.fg = 3;
    desk.exe[3] = R"(C:\Windows\System32\notepad.exe)";
    desk.title[3] = "Untitled - Notepad";
    clock.advance(200ms);
    EXPECT_EQ(undo.closeOpened("notepad").value(), "Closed " + appName(desk.exe[3], desk.title[3]));
    EXPECT_THAT(desk.calls, ::testing::ElementsAre("close 3"));
    // Window 3 still exists in the fake, but the old record is not used and the reply is that of
    // the Alt+F4 fallback.
    clock.advance(131s); // too old to be the one meant
    EXPECT_EQ(undo.closeOpened("notepad").value(), "Closed the window");
}

// The sound level before the key decides what is expected: from 0.4 to 0 is "Paused", from 0 to
// 0.2 is "Playing". Sound that goes on after the key gives an empty reply, which claims neither.
// If silence stays silence, a known player is told directly; the key is pressed just once, since a
// second press would toggle again.
TEST_F(UndoTest, PlayToggleListensForTheSound) {
    struct Case {
        const char* name;
        float before;
        float afterKey;
        bool player;
        float afterPlayer;
        std::string reply;
        int taps;
    } cases[] = {
        {"pause", 0.4f, 0, false, 0, "Paused", 1},
        {"pause that keeps playing", 0.4f, 0.4f, false, 0, "", 1},
        {"start", 0, 0.2f, false, 0, "Playing", 1},
        {"player told", 0, 0, true, 0.3f, "Playing", 1},
        {"silence", 0, 0, false, 0, "error: I pressed play, but no music started", 1},
        {"silence with a player", 0, 0, true, 0, "error: I pressed play, but no music started", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        taps = 0;
        // Also drops the previous row's onPlayPause hook, so this must come before the new one is
        // set.
        desk = {};
        audio.peak = c.before;
        afterTap = [&] { audio.peak = c.afterKey; };
        desk.onPlayPause = [&](WindowId) { audio.peak = c.afterPlayer; };
        // The mail window is present in each row, and the player's message must not go to it.
        windows.all = {{.id = 4, .exe = R"(C:\Program Files\Mail\mail.exe)"}};
        if (c.player) windows.all.push_back({.id = 5, .exe = R"(C:\Users\u\AppData\Roaming\Spotify\Spotify.exe)"});
        auto r = undo.playToggle();
        EXPECT_EQ(r ? *r : "error: " + r.error().message(), c.reply);
        EXPECT_EQ(taps, c.taps);
        EXPECT_EQ(log.has("play: no sound after the key; telling spotify.exe"), c.player);
        if (c.player) {
            EXPECT_THAT(desk.calls, ::testing::ElementsAre("playpause 5"));
        }
    }
    // Muted output: only the key, nothing to listen for.
    audio.muted = true;
    taps = 0;
    slept = {};
    EXPECT_EQ(undo.playToggle().value(), "");
    EXPECT_EQ(taps, 1);
    // No wait at all: a muted output is not listened to, so the reply stays empty.
    EXPECT_EQ(slept, Duration{});
}

TEST_F(UndoTest, SoundWithinReadsEveryTenthOfASecond) {
    audio.peak = 0;
    // True as the second argument waits for sound, false for silence. Four readings need three
    // waits of 100 ms, so the 300 ms are used in full before it gives up.
    EXPECT_FALSE(undo.soundWithin(300ms, true));
    EXPECT_EQ(slept, 300ms); // readings at 0, 100, 200 and 300 ms
    slept = {};
    // A single quiet reading may be a gap in the music, so silence needs five of them, which is
    // four waits or 400 ms. Sound needs one reading.
    EXPECT_TRUE(undo.soundWithin(1500ms, false)); // five quiet readings in a row
    EXPECT_EQ(slept, 400ms);
    // Even a level of 0.01 counts as sound, and the first reading returns without a wait.
    audio.peak = 0.01f;
    slept = {};
    EXPECT_TRUE(undo.soundWithin(3s, true));
    EXPECT_EQ(slept, Duration{});
}

TEST_F(UndoTest, VolumeNowIsPercentAndMute) {
    audio.level = 42;
    audio.muted = true;
    EXPECT_EQ(undo.volumeNow(), std::pair(42, true));
    audio.device = false;
    // Without a device the level is -1 and mute reads false, although the fake is still set to
    // muted.
    EXPECT_EQ(undo.volumeNow(), std::pair(-1, false));
}

} // namespace
} // namespace orv
