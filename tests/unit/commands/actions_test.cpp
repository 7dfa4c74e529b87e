/*
 * Runs voice actions against recorders and fakes and checks the keys pressed, the calls made, the
 * reply and the error text. The fixture builds the real typing engine, clipboard service, media
 * quieting and actions on top of a fake keyboard, desktop, clipboard, audio device and virtual
 * clock. Injected keys go back into the fixture, which plays the focused program and answers
 * Ctrl+C by filling the fake clipboard. Features outside the actions are reached through global
 * ports, so these are swapped for each test and put back after it. Recorded keys and calls pile up
 * within a test, so the tests drain or clear them between steps.
 */
#include "commands/actions.h"

#include "base/utf.h"
#include "commands/run.h"
#include "typing/clipboard.h"
#include "typing/inject.h"
#include "unit/fakes/audio.h"
#include "unit/fakes/clipboard.h"
#include "unit/fakes/desktop.h"
#include "unit/fakes/keyboard.h"
#include "unit/fakes/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace orv::test {
namespace {

// Writes down each request except sleeping in the order it came, and answers from the fields, so a
// test makes a step fail by changing one field before the call.
struct FakeSystem final : SystemActions {
    std::vector<std::string> calls;
    bool lockOk = true, minimizeOk = true;
    // A default Status is success. Suspend, shutdown and abort share it, so one failure set here
    // fails all three.
    Status power = {};
    int sleeps = 0;
    bool lockWorkStation() override {
        calls.push_back("lock");
        return lockOk;
    }
    Status suspend() override {
        calls.push_back("suspend");
        return power;
    }
    Status shutdown(bool restart, std::chrono::seconds delay, const std::string& comment) override {
        // The delay is recorded in seconds, so a restart after 10 s with comment "c" reads
        // "restart 10 c".
        calls.push_back(std::string(restart ? "restart " : "shutdown ") + std::to_string(delay.count()) + " " +
                        comment);
        return power;
    }
    Status abortShutdown() override {
        calls.push_back("abort shutdown");
        return power;
    }
    bool minimize(WindowId h) override {
        calls.push_back("minimize " + std::to_string(h));
        return minimizeOk;
    }
    // Returns at once and counts, so a polling loop runs to its end without real waiting and the
    // test can check how many times it polled.
    void sleep(Duration) override { ++sleeps; }
};

// Restore and activate share one list, which lets a test check their order and not just that both
// happened.
struct FakeWindows final : WindowSwitch {
    std::vector<TopWindow> all;
    std::vector<std::string> calls;
    // Set to false, the attempt to activate is still recorded but reported as refused.
    bool activates = true;
    std::vector<TopWindow> topLevelWindows() override { return all; }
    void restoreIfIconic(std::uintptr_t id) override { calls.push_back("restore " + std::to_string(id)); }
    bool activate(std::uintptr_t id) override {
        calls.push_back("activate " + std::to_string(id));
        return activates;
    }
};

// Owns the whole set of objects for one test. Tests steer it through the fakes' fields, run an
// action through act, then read keys(), calls, sys.calls or the log.
class Acts : public ::testing::Test {
protected:
    void SetUp() override {
        // The ports are global and the lambdas below capture this fixture, so the old ones must
        // come back in TearDown or a later test would call into a destroyed object.
        savedActions = actionPorts();
        savedApps = appPorts();
        auto& ap = actionPorts();
        ap.playToggle = [this]() -> Result<std::string> {
            calls.push_back("playToggle");
            return std::string();
        };
        ap.closeOpened = [this](const std::string& arg) -> Result<std::string> {
            calls.push_back("closeOpened " + arg);
            return std::string("Closed it");
        };
        // The switch and its reason go into one string, so turning the phone speaker on by voice
        // reads "speakerSet on voice".
        ap.speakerSet = [this](bool on, const std::string& why) {
            calls.push_back(std::string("speakerSet ") + (on ? "on " : "off ") + why);
        };
        ap.startTask = [this](std::string label, std::function<void()> fn) {
            calls.push_back("task " + label);
            // Run inline, so whatever the task does is already recorded when performAction
            // returns.
            fn();
        };
        appPorts().openApp = [this](const std::string& name) -> Result<std::string> {
            calls.push_back("openApp " + name);
            return std::string("Opening " + name);
        };
        // By default an ordinary, unelevated editor is in front, so keys are allowed. Tests that
        // need a refusal add another window and focus that.
        win = desk.add({.cls = "Notepad", .title = "notes.txt - Notepad", .exe = "C:\\Windows\\notepad.exe"});
        desk.focus(win);
        inj.deliver = [this](const Input& e) { deliver(e); };
    }
    void TearDown() override {
        actionPorts() = savedActions;
        appPorts() = savedApps;
    }

    // The focused control as an editor: Ctrl+C copies its selection (when there is one).
    void deliver(const Input& e) {
        if (e.typ != Input::keyboard) return;
        bool up = e.dwFlags & keyeventfKeyUp;
        // Remembers whether Ctrl is held between events, since the C key arrives as a separate
        // event with no modifier of its own.
        if (e.wVk == vkControl) ctrl = !up;
        // Copies on the press of C, not on its release, so one Ctrl+C makes one clipboard change.
        // With an empty selection the clipboard is not touched at all, which is what the
        // nothing-selected test depends on.
        if (!up && ctrl && e.wVk == 'C' && !selected.empty()) cb.userCopy({{cfUnicodeText, clipboardText(selected)}});
    }
    // Gives the keys injected since the last call and forgets them, so a second call with nothing
    // in between gives "".
    std::string keys() {
        std::string out = fake::render(inj.all());
        inj.clear();
        return out;
    }
    void userClipboard(const std::string& text) {
        // The second format holds bytes that are not text. It shows whether the whole clipboard is
        // put back or just its text.
        cb.userCopy({{cfUnicodeText, clipboardText(text)}, {0xC123, {1, 2, 3}}});
    }
    std::string clipboardNow() {
        for (auto& e : cb.snapshot())
            if (e.format == cfUnicodeText) return clipboardTextOf(e.bytes);
        // Tells a clipboard without a text format apart from one that holds empty text.
        return "(none)";
    }

    // Members are built in this order and later ones take references to earlier ones: the engine
    // needs the injector, keyboard and desktop, and act needs nearly everything. Moving a member
    // up past something it uses would hand out an object not built yet.
    fake::FakeKeyboard kb;
    fake::FakeInjector inj;
    fake::FakeDesktop desk;
    fake::FakeClipboard cb;
    fake::FakeAudio audio;
    VirtualClock clock;
    TypingEngine eng{inj, kb, desk};
    // Pasting goes through the real engine, so a paste by the clipboard service shows up in inj
    // like the keys of an action.
    ClipboardService clip{cb, clock, {.pressPaste = [this] { eng.pressPaste(); }, .typeUnicode = {}}};
    FakeSystem sys;
    FakeWindows windows;
    // With media not kept and no phone listening, quieting is free to act and to end. Its tasks
    // run inline, so the test drives it with the virtual clock alone.
    MediaQuiet media{audio,
                     clock,
                     {.keepMedia = [] { return false; },
                      .listening = [] { return false; },
                      .startTask = [](std::string, std::function<void()> fn) { fn(); }}};
    Actions act{{eng, clip, sys, windows, media, audio}};
    WindowId win = 0;
    bool ctrl = false;
    std::string selected;
    std::vector<std::string> calls;
    LogCapture log;

private:
    ActionPorts savedActions;
    AppPorts savedApps;
};

// Builds an action from its kind and argument and leaves the other fields at their defaults.
Action kind(std::string k, std::string arg = "") {
    return Action{.Kind = std::move(k), .Arg = std::move(arg)};
}

TEST_F(Acts, EachKindPressesItsKeys) {
    struct Case {
        const char* kind;
        std::string keys;
    } cases[] = {
        {"cut", "+Ctrl +X -X -Ctrl"},       {"copy", "+Ctrl +C -C -Ctrl"},  {"paste", "+Ctrl +V -V -Ctrl"},
        {"selectall", "+Ctrl +A -A -Ctrl"}, {"desktop", "+Win* +D -D -Win*"}, {"close", "+Alt +F4 -F4 -Alt"},
        {"next", "+vkB0* -vkB0*"},          {"prev", "+vkB1* -vkB1*"},      {"mediastop", "+vkB2* -vkB2*"},
        {"mute", "+vkAD* -vkAD*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto r = act.performAction(kind(c.kind));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, "") << "the row's default reply";
        // Reading the keys also empties the record, so the next row is compared with its own keys
        // alone.
        EXPECT_EQ(keys(), c.keys);
    }
}

TEST_F(Acts, VolumeKeysTapFiveTimesInOneBatchWithTheirScanCodes) {
    struct Case {
        const char* kind;
        std::uint16_t vk, scan;
    } cases[] = {{"volup", vkVolumeUp, 0x30}, {"voldown", vkVolumeDown, 0x2E}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(act.performAction(kind(c.kind)));
        // The fake keeps one entry for each batch it was sent, so five separate taps would give
        // more than one entry here.
        ASSERT_EQ(inj.calls.size(), 1u) << "one batch";
        const auto& batch = inj.calls[0];
        // Five taps of a press and a release make ten events.
        ASSERT_EQ(batch.size(), 10u);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            EXPECT_EQ(batch[i].wVk, c.vk);
            EXPECT_EQ(batch[i].wScan, c.scan);
            // Even places are presses and odd places releases: event 0 carries just the extended
            // flag, event 1 the extended flag and key-up.
            EXPECT_EQ(batch[i].dwFlags, keyeventfExtended | (i % 2 ? keyeventfKeyUp : 0u));
            EXPECT_EQ(batch[i].dwExtraInfo, injectedTag);
        }
        // Without this the second row would find two batches and fail the size check.
        inj.clear();
    }
    EXPECT_EQ(mediaScan(vkMediaPlay), 0x22);
    EXPECT_EQ(mediaScan(vkMediaNext), 0x19);
    EXPECT_EQ(mediaScan(vkMediaPrev), 0x10);
    EXPECT_EQ(mediaScan(vkMediaStop), 0x24);
    EXPECT_EQ(mediaScan(vkVolumeMute), 0x20);
}

// In a console Ctrl+C interrupts the running program, so the action must refuse before a key is
// sent. The empty key record proves it did.
TEST_F(Acts, CopyInATerminalPressesNothing) {
    WindowId con = desk.add({.cls = "ConsoleWindowClass", .title = "cmd", .exe = "C:\\Windows\\System32\\cmd.exe"});
    desk.focus(con);
    auto r = act.performAction(kind("copy"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Can't copy in a terminal: Ctrl+C would stop the program there");
    EXPECT_EQ(keys(), "");
}

TEST_F(Acts, KeysForAnElevatedWindowAreRefusedNotReportedDone) {
    WindowId admin =
        desk.add({.cls = "Notepad", .title = "admin", .exe = "C:\\Windows\\notepad.exe", .elevated = true});
    desk.focus(admin);
    // The list mixes actions that press keys with "play", which goes through a port. That is why
    // both the keys and the port calls are checked to be empty afterwards.
    for (const char* k : {"cut", "copy", "paste", "selectall", "desktop", "close", "play", "next", "prev", "mediastop",
                          "mute", "volup", "voldown"}) {
        SCOPED_TRACE(k);
        auto r = act.performAction(kind(k));
        ASSERT_FALSE(r);
        // Compared by error identity and not by text, so the wording can change without breaking
        // this.
        EXPECT_TRUE(r.error().is(errAdmin));
    }
    EXPECT_EQ(keys(), "");
    EXPECT_THAT(calls, IsEmpty());

    desk.self = true; // an elevated program reaches it
    EXPECT_TRUE(act.performAction(kind("selectall")));
    EXPECT_EQ(keys(), "+Ctrl +A -A -Ctrl");
}

TEST_F(Acts, PasteBringsBackAWaitingUserClipboardFirst) {
    userClipboard("the user's");
    // The dictation now sits on the clipboard and the user's content waits to be put back.
    // Pressing Ctrl+V in this state would paste the dictation again.
    clip.pasteText("dictated");
    ASSERT_TRUE(clip.restorePending());
    // Drops the keys of the dictation's own paste, so the check below sees the keys of the action
    // alone.
    inj.clear();
    ASSERT_TRUE(act.performAction(kind("paste")));
    EXPECT_FALSE(clip.restorePending());
    EXPECT_EQ(clipboardNow(), "the user's") << "Ctrl+V pastes the user's clipboard, not the dictation";
    EXPECT_EQ(keys(), "+Ctrl +V -V -Ctrl");
}

TEST_F(Acts, MinimizeMinimisesTheForegroundWindowItself) {
    ASSERT_TRUE(act.performAction(kind("minimize")));
    // The id must be that of the focused window, which SetUp stored in win.
    EXPECT_THAT(sys.calls, ElementsAre("minimize " + std::to_string(win)));
    EXPECT_EQ(keys(), "") << "not Win+Down, which only restores a maximised window";
    sys.minimizeOk = false;
    auto r = act.performAction(kind("minimize"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Couldn't minimize the window");
}

// A row has either a reply or an error, and the null one picks the branch. Both ends of 0 to 100
// are accepted; 140, an empty argument and "4x" with its trailing letter are refused.
TEST_F(Acts, Volume) {
    struct Case {
        const char* arg;
        const char* reply;
        const char* error;
    } cases[] = {{"40", "Volume 40%", nullptr},
                 {"0", "Volume 0%", nullptr},
                 {"100", "Volume 100%", nullptr},
                 {"140", nullptr, "Volume must be 0 to 100"},
                 {"", nullptr, "Volume must be 0 to 100"},
                 {"4x", nullptr, "Volume must be 0 to 100"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        auto r = act.performAction(kind("volset", c.arg));
        if (c.reply) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.reply);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    // Six rows but three device calls: the refused arguments must not reach the audio device.
    EXPECT_THAT(audio.taken(), ElementsAre("volume 40", "volume 0", "volume 100"));

    // With no device the user gets a short message, while the log keeps the cause.
    audio.device = false;
    auto r = act.performAction(kind("volset", "30"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Couldn't set the volume");
    EXPECT_TRUE(log.has("volume: set volume: no playback device"));
}

TEST_F(Acts, MuteWhileQuietedKeepsTheSoundMutedAndTheUsers) {
    // Sound is playing, which gives the quieting something to mute.
    audio.peak = 0.5f;
    media.quietMedia(true);
    // The mute is expected within one second of virtual time. Both the mute action and the checks
    // below need that state first.
    clock.advance(1s);
    ASSERT_TRUE(audio.muted);
    // The sound is already muted by the quieting, so the action has to make that mute the user's
    // own. It therefore outlives the end of the quieting below.
    ASSERT_TRUE(act.performAction(kind("mute")));
    EXPECT_EQ(keys(), "") << "the toggle key would unmute";
    media.quietMedia(false); // the phone stops listening
    EXPECT_TRUE(audio.muted) << "the user's mute is not undone";
    ASSERT_TRUE(act.performAction(kind("mute")));
    EXPECT_EQ(keys(), "+vkAD* -vkAD*") << "outside quieting it toggles";
}

TEST_F(Acts, UnmuteGivesTheSoundBackAndTakesTheMuteFromTheQuieting) {
    audio.peak = 0.5f;
    media.quietMedia(true);
    clock.advance(1s);
    ASSERT_TRUE(audio.muted);
    // Reading the record empties it, so each pass of the loop below expects a single "unmute".
    ASSERT_THAT(audio.taken(), ElementsAre("mute"));
    for (const char* word : {"unmute", "Unmute", "בטל השתקה"}) {
        SCOPED_TRACE(word);
        // Needed from the second pass on, because the pass before has unmuted the device. The
        // words also show that case does not matter and that the Hebrew phrase works.
        audio.muted = true;
        ASSERT_TRUE(act.performAction(kind("mute", word)));
        EXPECT_FALSE(audio.muted);
        EXPECT_EQ(keys(), "") << "the toggle key would mute a sound that plays";
        EXPECT_THAT(audio.taken(), ElementsAre("unmute"));
    }
    EXPECT_FALSE(media.quieted()) << "the quieting no longer holds a mute";
    media.quietMedia(false);
    // Ending the quieting must not unmute a second time, since its mute was already given up.
    EXPECT_THAT(audio.taken(), IsEmpty());

    // Unmuting a sound that is not muted leaves it on.
    ASSERT_TRUE(act.performAction(kind("mute", "unmute")));
    EXPECT_FALSE(audio.muted);
    EXPECT_EQ(keys(), "");

    // Where the device cannot be reached the mute key is the way left.
    audio.device = false;
    ASSERT_TRUE(act.performAction(kind("mute", "unmute")));
    EXPECT_EQ(keys(), "+vkAD* -vkAD*");
    EXPECT_TRUE(log.has("unmute: no playback device: pressing the mute key"));
}

// The 10 is the delay in seconds passed to the system call. Its failure text reaches the user
// unchanged, unlike that of sleep, which is replaced by a fixed message.
TEST_F(Acts, PowerAsksWindowsWithoutForcingAndReportsFailure) {
    ASSERT_TRUE(act.performAction(kind("restart")));
    ASSERT_TRUE(act.performAction(kind("shutdown")));
    EXPECT_THAT(sys.calls, ElementsAre("restart 10 Orvalesca: restart requested from your phone",
                                       "shutdown 10 Orvalesca: shutdown requested from your phone"));
    sys.power = fail("shutdown: Access is denied.");
    auto r = act.performAction(kind("shutdown"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "shutdown: Access is denied.");
}

TEST_F(Acts, LockAndSleep) {
    ASSERT_TRUE(act.performAction(kind("lock")));
    ASSERT_TRUE(act.performAction(kind("sleep")));
    // Both failures are set after one success of each, so the four recorded calls cover both
    // outcomes.
    sys.lockOk = false;
    sys.power = fail("powrprof.dll has no SetSuspendState");
    auto lock = act.performAction(kind("lock"));
    auto sleep = act.performAction(kind("sleep"));
    EXPECT_THAT(sys.calls, ElementsAre("lock", "suspend", "lock", "suspend"));
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), "Couldn't lock the PC");
    ASSERT_FALSE(sleep);
    EXPECT_EQ(sleep.error().message(), "Couldn't put the PC to sleep");
}

// "close" with an argument goes to the port that closes what was opened, while without one it
// presses Alt+F4. The two speaker rows expect the task label before the switch, so the change is
// made inside a started task.
TEST_F(Acts, OtherFeaturesAreReachedThroughTheirPorts) {
    struct Case {
        Action a;
        std::string reply;
        std::vector<std::string> calls;
    } cases[] = {
        {kind("play"), "", {"playToggle"}},
        {kind("close", "it"), "Closed it", {"closeOpened it"}},
        {kind("open", "photoshop"), "Opening photoshop", {"openApp photoshop"}},
        {kind("spkphone"), "", {"task phone speaker", "speakerSet on voice"}},
        {kind("spkpc"), "", {"task phone speaker", "speakerSet off voice"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.a.Kind);
        // The fixture's list grows across rows, so it is emptied to compare one row at a time.
        calls.clear();
        auto r = act.performAction(c.a);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.reply);
        EXPECT_EQ(calls, c.calls);
    }
    // A kind that no action handles must come back as an error, not as an empty success.
    auto r = act.performAction(kind("fly"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unknown command");
}

TEST_F(Acts, GotoSwitchesToTheWindowTheNameMeans) {
    windows.all = {{.id = 7, .exe = "C:\\Office\\WINWORD.EXE", .title = "Report - Word"},
                   {.id = 8, .exe = "C:\\Chrome\\chrome.exe", .title = "Inbox - Gmail"}};
    // The words around the name are dropped and "word" finds WINWORD.EXE. The reply uses the
    // friendly name, not what was said.
    auto r = act.performAction(kind("goto", "the word window"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "Switched to Word");
    // A minimised window has to be restored before it is activated, so the order counts.
    EXPECT_THAT(windows.calls, ElementsAre("restore 7", "activate 7"));

    windows.activates = false;
    // Here the title decides: the program is Chrome but the window is called Gmail.
    r = act.performAction(kind("goto", "gmail"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Windows didn't let me switch to Gmail");

    // With no matching window the action falls back to opening the program, and it passes on the
    // cleaned, lower-case name.
    r = act.performAction(kind("goto", "Photoshop"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "Opening photoshop");
    EXPECT_TRUE(log.has("go to \"Photoshop\": no window, opening it"));
}

// -- reading the selection

TEST_F(Acts, CopySelectionReadsItAndPutsTheUsersClipboardBack) {
    userClipboard("the user's");
    // The fixture puts this text on the clipboard when the action presses Ctrl+C.
    selected = "read me";
    auto r = act.copySelection(maxReadRunes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "read me");
    EXPECT_EQ(clipboardNow(), "the user's");
    EXPECT_TRUE(cb.has(0xC123)) << "every format of the user's clipboard";
    // The log gets the length and not the text; "read me" is 7 characters.
    EXPECT_TRUE(log.has("read this: 7 characters"));
}

// The limit counts characters and not bytes. Each Hebrew letter takes two bytes in UTF-8, so the
// 5000 letters are 10000 bytes and the 3000 kept are 6000. A cut by bytes would keep half as many.
TEST_F(Acts, CopySelectionCutsToTheLimitInCharacters) {
    selected.clear();
    for (int i = 0; i < 5000; ++i)
        selected += "ש";
    auto r = act.copySelection(maxReadRunes);
    ASSERT_TRUE(r);
    EXPECT_EQ(runeCount(*r), 3000u);
}

TEST_F(Acts, CopySelectionWithNothingSelectedLeavesTheClipboardAlone) {
    userClipboard("the user's");
    // The sequence number moves with each clipboard change, so an equal number later shows that
    // nobody wrote, not even the same content again.
    std::uint32_t seq = cb.sequence();
    auto r = act.copySelection(maxReadRunes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errNothingSelected));
    // No copy arrives, so the wait runs to its end: 48 polls of 25 ms make 1200 ms.
    EXPECT_EQ(sys.sleeps, 48) << "1.2 s of 25 ms polls";
    EXPECT_EQ(cb.sequence(), seq) << "nothing was put back over it";

    // This time the copy does happen and replaces the clipboard, but blank text counts as nothing
    // selected. The user's clipboard must be put back even though the call fails.
    selected = " \r\n\t";
    r = act.copySelection(maxReadRunes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errNothingSelected));
    EXPECT_EQ(clipboardNow(), "the user's");
}

TEST_F(Acts, CopySelectionRefusals) {
    // There is a selection, so the refusals come from the window or the lock and not from a lack
    // of text.
    selected = "x";
    WindowId admin = desk.add({.cls = "Notepad", .title = "admin", .exe = "notepad.exe", .elevated = true});
    WindowId term = desk.add({.cls = "CASCADIA_HOSTING_WINDOW_CLASS", .title = "Terminal", .exe = "wt.exe"});
    struct Case {
        const char* what;
        WindowId fg;
        bool locked;
        const Error& err;
    } cases[] = {
        {"locked", win, true, errLocked}, {"elevated", admin, false, errAdmin}, {"terminal", term, false, errTerminal}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set for each row, so the lock of the first row does not hide the reasons tested by the
        // later ones.
        desk.locked = c.locked;
        desk.focus(c.fg);
        auto r = act.copySelection(maxReadRunes);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(c.err));
    }
    // None of the three refusals may press Ctrl+C first; in the terminal that would interrupt a
    // program.
    EXPECT_EQ(keys(), "");
}

TEST_F(Acts, CopySelectionPutsBackAWaitingUserClipboardFirstAndKeepsIt) {
    userClipboard("the user's");
    clip.pasteText("dictated");
    // Two restores now compete: the one still owed by the paste and the one the copy makes. The
    // owed one has to come first, or the copy would save the dictation as if it were the user's
    // content.
    ASSERT_TRUE(clip.restorePending());
    selected = "read me";
    auto r = act.copySelection(maxReadRunes);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "read me");
    EXPECT_FALSE(clip.restorePending());
    EXPECT_EQ(clipboardNow(), "the user's") << "not the dictation the paste left there";
    // Passes the time at which a delayed restore could still fire, to show that it does not write
    // over the clipboard later.
    clock.advance(3s); // the paste's own restore has nothing left to do
    EXPECT_EQ(clipboardNow(), "the user's");
    EXPECT_TRUE(cb.has(0xC123));
}

TEST_F(Acts, CopySelectionReportsABusyClipboard) {
    // Another program holds the clipboard for longer than the action keeps trying, so the action
    // gives up.
    cb.heldElsewhere = 100;
    auto r = act.copySelection(maxReadRunes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errClipboardLocked));
    // The clipboard has to be available before Ctrl+C is pressed, so a busy one means no keys at
    // all.
    EXPECT_EQ(keys(), "");
}

} // namespace
} // namespace orv::test
