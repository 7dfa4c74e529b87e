/*
 * Pins down what the low-level keyboard and mouse hooks do with an event: swallow it or pass it
 * on, and which effects to trigger. Fakes answer the questions and record the effects in order, so
 * a test compares both the verdict and the exact log. A key event passes the program's own tag,
 * then phone control, then the hotkeys and the notes about the user's typing; KeyHold carries the
 * held hotkey from one event to the next. The last tests cover the guards against exceptions, the
 * text-area check, layout tags and the watch for a dead hook.
 */
#include "ui/hooks.h"

#include "typing/inject.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv {
namespace {

constexpr std::uint32_t ctrlAlt = modCtrl | modAlt;

// A desktop for the keyboard hook: a layout oracle, modifier state and a log of effects.
struct FakeKeys final : KeyHookEnv {
    // Modifier bits reported as held. Tests set them directly; a key event sent through the hook
    // doesn't change them.
    std::uint32_t down = 0;
    std::map<std::uint32_t, std::uint16_t> us; // scan code -> US virtual key
    // remoteTakes is phone control's answer and is independent of remote, so a test can have it
    // take a key while it is off.
    bool remote = false, remoteTakes = false, numbers = false;
    bool rightAlt = false;
    bool remoteThrows = false;
    std::vector<std::string> faults;
    // The position decides the action: microphone, language switch, target list, speaker, phone
    // control, PC listening.
    HotkeyTable table =
        buildHotkeyDefs({"ctrl+alt+d", "ctrl+alt+l", "ctrl+alt+n", "ctrl+alt+p", "ctrl+alt+m", "ctrl+alt+t"});
    std::set<std::pair<std::uint16_t, std::uint32_t>> chars; // (vk, mods) that type a character
    // Counts the layout questions, so a test can show that ordinary keys don't cause one.
    int charAsks = 0;
    std::vector<std::string> log;
    std::vector<std::string> remoteCalls;

    std::uint32_t mods() override { return down; }
    // An unmapped scan code gives 0, and then the event's own virtual key is used. Tests that
    // leave the map empty rely on this.
    std::uint16_t usKey(std::uint32_t scan) override {
        auto it = us.find(scan);
        return it == us.end() ? 0 : it->second;
    }
    bool remoteOn() override { return remote; }
    bool numbersOn() override { return numbers; }
    HotkeyTable hotkeys() override { return table; }
    bool rightAltDown() override { return rightAlt; }
    bool makesChar(std::uint16_t vk, std::uint32_t, std::uint32_t m) override {
        ++charAsks;
        return chars.contains({vk, m});
    }
    std::uintptr_t foreground() override { return 0x77; }
    bool remoteKey(std::uint16_t vk, std::uint16_t vkUS, std::uint32_t, bool d) override {
        // Recorded before the throw, so a failing call still leaves its trace.
        remoteCalls.push_back("remote " + std::to_string(vk) + "/" + std::to_string(vkUS) + (d ? " down" : " up"));
        if (remoteThrows) throw std::runtime_error("phone control failed");
        return remoteTakes;
    }
    void otpPasted() override { log.push_back("otpPasted"); }
    void noteTouched() override { log.push_back("noteTouched"); }
    void noteEdited(std::uintptr_t fg) override { log.push_back("noteEdited " + std::to_string(fg)); }
    void noteWorkKey(std::uintptr_t fg) override { log.push_back("noteWorkKey " + std::to_string(fg)); }
    void micHotkeyDown() override { log.push_back("micHotkeyDown"); }
    void micHotkeyUp() override { log.push_back("micHotkeyUp"); }
    void speakerHotkeyDown() override { log.push_back("speakerHotkeyDown"); }
    void speakerHotkeyUp() override { log.push_back("speakerHotkeyUp"); }
    void start(KeyTask t) override {
        // Indexed by the numeric value of KeyTask, so the names must stay in the order of that
        // enum.
        static const char* names[] = {"task noteEnterKey", "task escNumbers", "task switchLanguage",
                                      "task showTargets",  "task remoteOn",   "task pcListen"};
        log.push_back(names[static_cast<int>(t)]);
    }
    void logFault(std::string line) override { faults.push_back(std::move(line)); }
};

// Leaves code and hasRecord at their defaults, which the hook treats as a normal event.
KeyEvent key(std::uint32_t msg, std::uint16_t vk, std::uint32_t scan = 0, std::uintptr_t extra = 0) {
    return KeyEvent{.msg = msg, .vkCode = vk, .scanCode = scan, .extraInfo = extra};
}

using Log = std::vector<std::string>;

// The modifiers and phone control are set so that an untagged D would be swallowed. The tag must
// win over both, and key-ups count as well as key-downs.
TEST(KeyboardHook, TaggedEventsPassAndAreCountedBeforeAnythingElse) {
    FakeKeys env;
    env.down = ctrlAlt;
    env.remote = env.remoteTakes = true;
    KeyHold held;
    // The counter is shared by the whole process, so tests compare differences and not absolute
    // values.
    std::int64_t before = injectedSeen.load();
    for (auto msg : {wmKeyDown, wmKeyUp, wmSysKeyDown, wmSysKeyUp})
        EXPECT_EQ(keyboardDecide(key(msg, 'D', 0x20, injectedTag), env, held), HookVerdict::pass);
    EXPECT_EQ(injectedSeen.load() - before, 4);
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty log.
    EXPECT_TRUE(env.log.empty()) << env.log.front();
    EXPECT_EQ(held.vk, 0);

    // Other extra information is the user's (or another program's) input.
    EXPECT_EQ(keyboardDecide(key(wmKeyDown, 'D', 0x20, injectedTag + 1), env, held), HookVerdict::swallow);
    EXPECT_EQ(injectedSeen.load() - before, 4);
}

TEST(KeyboardHook, CodesOtherThanZeroAndMissingRecordsPass) {
    FakeKeys env;
    env.down = ctrlAlt;
    KeyHold held;
    std::int64_t before = injectedSeen.load();
    // The tagged key would normally be counted, so an unchanged counter shows that these events
    // are turned away before the tag is looked at.
    KeyEvent e = key(wmKeyDown, 'D', 0, injectedTag);
    e.code = 3;
    EXPECT_EQ(keyboardDecide(e, env, held), HookVerdict::pass);
    e.code = 0;
    e.hasRecord = false;
    EXPECT_EQ(keyboardDecide(e, env, held), HookVerdict::pass);
    EXPECT_EQ(injectedSeen.load(), before);
    EXPECT_TRUE(env.log.empty());
}

// An extra modifier breaks the match as surely as a missing one. An unmatched key is noted as an
// edit with Ctrl or no modifier, but not with Alt or Win held. The 119 in the log is the fake
// foreground window, 0x77.
TEST(KeyboardHook, HotkeysNeedTheExactModifiers) {
    struct Case {
        std::uint32_t mods;
        std::uint16_t vk;
        HookVerdict verdict;
        Log log;
    } cases[] = {
        {ctrlAlt, 'D', HookVerdict::swallow, {"micHotkeyDown"}},
        {ctrlAlt | modShift, 'D', HookVerdict::pass, {}}, // Alt down: not an editing key either
        {modCtrl, 'D', HookVerdict::pass, {"noteEdited 119", "noteWorkKey 119"}},
        {ctrlAlt | modWin, 'D', HookVerdict::pass, {}},
        {ctrlAlt, 'L', HookVerdict::swallow, {"task switchLanguage"}},
        {ctrlAlt, 'N', HookVerdict::swallow, {"task showTargets"}},
        {ctrlAlt, 'P', HookVerdict::swallow, {"speakerHotkeyDown"}},
        {ctrlAlt, 'M', HookVerdict::swallow, {"task remoteOn"}},
        {ctrlAlt, 'T', HookVerdict::swallow, {"task pcListen"}},
        {0, 'D', HookVerdict::pass, {"noteEdited 119", "noteWorkKey 119"}},
    };
    for (const auto& c : cases) {
        FakeKeys env;
        env.down = c.mods;
        KeyHold held;
        EXPECT_EQ(keyboardDecide(key(wmKeyDown, c.vk), env, held), c.verdict) << c.vk << " mods " << c.mods;
        EXPECT_EQ(env.log, c.log) << c.vk << " mods " << c.mods;
        // KeyHold is filled by a matched hotkey alone; a passed key must leave it empty, or its
        // release would be taken for a hotkey's.
        EXPECT_EQ(held.vk, c.verdict == HookVerdict::swallow ? c.vk : 0);
    }
}

// Windows sends the SYS variants for keys pressed while Alt is down, so hotkeys with Alt can
// arrive this way.
TEST(KeyboardHook, SysKeyDownCountsAsKeyDown) {
    FakeKeys env;
    env.down = ctrlAlt;
    KeyHold held;
    EXPECT_EQ(keyboardDecide(key(wmSysKeyDown, 'D'), env, held), HookVerdict::swallow);
    EXPECT_EQ(env.log, Log{"micHotkeyDown"});
}

TEST(KeyboardHook, UsPositionMatchesAndSoDoesTheLayoutsOwnKey) {
    // A layout where the key at the US position of D (scan 0x20) yields virtual key 0xBA, and
    // the key that yields D sits elsewhere (scan 0x23, the US H).
    FakeKeys env;
    env.down = ctrlAlt;
    env.us = {{0x20, 'D'}, {0x23, 'H'}};
    KeyHold held;
    EXPECT_EQ(keyboardDecide(key(wmKeyDown, 0xBA, 0x20), env, held), HookVerdict::swallow);
    // The hold stores the key the event carried, not the US key that matched. The release arrives
    // as 0xBA too, so storing D would leave the hold open.
    EXPECT_EQ(held.vk, 0xBA);
    EXPECT_EQ(keyboardDecide(key(wmKeyUp, 0xBA, 0x20), env, held), HookVerdict::pass);
    // Here the US position says H, which is no hotkey, and the match comes from the virtual key D.
    EXPECT_EQ(keyboardDecide(key(wmKeyDown, 'D', 0x23), env, held), HookVerdict::swallow);
    EXPECT_EQ(env.log, (Log{"micHotkeyDown", "micHotkeyUp", "micHotkeyDown"}));
}

TEST(KeyboardHook, AutoRepeatOfAHeldHotkeyIsSwallowedAndRunsNothing) {
    FakeKeys env;
    env.down = ctrlAlt;
    KeyHold held;
    EXPECT_EQ(keyboardDecide(key(wmKeyDown, 'D'), env, held), HookVerdict::swallow);
    // Windows repeats the key-down while a key is held. The repeats must not reach the
    // application, and must not restart the action either.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(keyboardDecide(key(wmKeyDown, 'D'), env, held), HookVerdict::swallow);
    EXPECT_EQ(env.log, Log{"micHotkeyDown"});
    // The key-up ends the hold, calls micHotkeyUp once and still reaches the application.
    EXPECT_EQ(keyboardDecide(key(wmKeyUp, 'D'), env, held), HookVerdict::pass);
    // The hold is already closed, so a second key-up finds nothing to release.
    EXPECT_EQ(keyboardDecide(key(wmKeyUp, 'D'), env, held), HookVerdict::pass);
    EXPECT_EQ(env.log, (Log{"micHotkeyDown", "micHotkeyUp"}));
    EXPECT_EQ(held.vk, 0);
    EXPECT_EQ(held.id, 0u);
}

// Only the microphone and speaker hotkeys have a release action. The others still close their
// hold, without logging anything.
TEST(KeyboardHook, KeyUpEndsOnlyTheHeldKeyAndCallsItsOwnRelease) {
    struct Case {
        std::uint16_t vk;
        Log afterUp;
    } cases[] = {{'D', {"micHotkeyUp"}}, {'P', {"speakerHotkeyUp"}}, {'L', {}}, {'N', {}}};
    for (const auto& c : cases) {
        FakeKeys env;
        env.down = ctrlAlt;
        KeyHold held;
        ASSERT_EQ(keyboardDecide(key(wmKeyDown, c.vk), env, held), HookVerdict::swallow);
        env.log.clear();
        // A different key going up must leave the hold as it is.
        EXPECT_EQ(keyboardDecide(key(wmKeyUp, 'Q'), env, held), HookVerdict::pass); // another key's release
        EXPECT_EQ(held.vk, c.vk);
        EXPECT_EQ(keyboardDecide(key(wmSysKeyUp, c.vk), env, held), HookVerdict::pass);
        EXPECT_EQ(env.log, c.afterUp) << c.vk;
        EXPECT_EQ(held.vk, 0);
    }
}

// There is room for one held hotkey. After P replaces D, the key-up of D no longer matches the
// hold and calls nothing, while that of P calls the speaker's release.
TEST(KeyboardHook, ANewMatchReplacesTheHeldOne) {
    FakeKeys env;
    env.down = ctrlAlt;
    KeyHold held;
    keyboardDecide(key(wmKeyDown, 'D'), env, held);
    keyboardDecide(key(wmKeyDown, 'P'), env, held);
    EXPECT_EQ(held.vk, 'P');
    EXPECT_EQ(held.id, hotkeySpeaker);
    keyboardDecide(key(wmKeyUp, 'D'), env, held);
    keyboardDecide(key(wmKeyUp, 'P'), env, held);
    EXPECT_EQ(env.log, (Log{"micHotkeyDown", "speakerHotkeyDown", "speakerHotkeyUp"}));
}

// Windows reports AltGr as Ctrl+Alt, so the modifier bits alone can't tell it from the left-hand
// keys. The right Alt and the layout's answer decide together: both must say yes before the key
// counts as typed text, and the same test decides whether a key without a hotkey is an edit.
TEST(KeyboardHook, AnAltGrLetterWinsOverTheHotkeyOnlyWithTheRightAlt) {
    // Polish: AltGr+L types ł; German: AltGr+M types µ, AltGr+Q the at sign. The same keys with
    // the left Ctrl and the left Alt are the hotkeys the tray menu shows.
    struct Case {
        const char* name;
        std::uint16_t vk;
        bool rightAlt;
        HookVerdict want;
        Log log;
    } cases[] = {
        {"AltGr letter", 'L', true, HookVerdict::pass, {"noteEdited 119", "noteWorkKey 119"}},
        {"AltGr letter", 'M', true, HookVerdict::pass, {"noteEdited 119", "noteWorkKey 119"}},
        {"left Ctrl+Alt on a letter key", 'L', false, HookVerdict::swallow, {"task switchLanguage"}},
        {"left Ctrl+Alt on a letter key", 'M', false, HookVerdict::swallow, {"task remoteOn"}},
        {"left Ctrl+Alt+D", 'D', false, HookVerdict::swallow, {"micHotkeyDown"}},
        {"AltGr on a key that makes no character", 'D', true, HookVerdict::swallow, {"micHotkeyDown"}},
        {"left Ctrl+Alt, no hotkey: not an edit", 'Q', false, HookVerdict::pass, {}},
        {"AltGr letter without a hotkey is an edit",
         'Q',
         true,
         HookVerdict::pass,
         {"noteEdited 119", "noteWorkKey 119"}},
    };
    for (const auto& c : cases) {
        FakeKeys env;
        env.table = buildHotkeyDefs({"ctrl+alt+d", "ctrl+alt+l", "", "", "ctrl+alt+m", ""});
        env.down = ctrlAlt;
        env.rightAlt = c.rightAlt;
        // D is left out on purpose: with AltGr it makes no character, so its hotkey still works.
        env.chars = {{'L', ctrlAlt}, {'M', ctrlAlt}, {'Q', ctrlAlt}};
        KeyHold held;
        EXPECT_EQ(keyboardDecide(key(wmKeyDown, c.vk), env, held), c.want) << c.name << " " << char(c.vk);
        EXPECT_EQ(env.log, c.log) << c.name << " " << char(c.vk);
        EXPECT_EQ(held.vk, c.want == HookVerdict::swallow ? c.vk : 0) << c.name << " " << char(c.vk);
    }
}

TEST(KeyboardHook, LayoutIsAskedOnlyWhileAltGrIsDown) {
    FakeKeys env;
    env.table = buildHotkeyDefs({"ctrl+shift+d", "win+alt+l", "", "", "", ""});
    KeyHold held;
    // None of these is exactly Ctrl+Alt, and two of them complete a hotkey in the table above.
    // Neither kind may cause a layout question.
    for (std::uint32_t m : {0u, modCtrl | modShift, modWin | modAlt, modShift, ctrlAlt | modWin}) {
        env.down = m;
        keyboardDecide(key(wmKeyDown, 'D'), env, held);
        keyboardDecide(key(wmKeyUp, 'D'), env, held);
        keyboardDecide(key(wmKeyDown, 'L'), env, held);
        keyboardDecide(key(wmKeyUp, 'L'), env, held);
    }
    env.down = ctrlAlt;
    keyboardDecide(key(wmKeyDown, 'X'), env, held); // the left Alt
    EXPECT_EQ(env.charAsks, 0);
    env.rightAlt = true;
    keyboardDecide(key(wmKeyDown, 'X'), env, held);
    // X is no hotkey, yet one question is still needed to know whether it is an edit.
    EXPECT_EQ(env.charAsks, 1);
}

// Key-downs go to phone control only while it is on, but key-ups go there even when it is off, so
// a key pressed before it was turned off can still be released. A key it takes gets no further;
// one it declines goes on to the hotkeys. 68 is D, given twice because no US key is mapped.
TEST(KeyboardHook, PhoneControlTakesKeysFirstAndAlwaysSeesReleases) {
    struct Case {
        bool on, takes;
        std::uint32_t msg;
        HookVerdict verdict;
        Log log;
        Log remote;
    } cases[] = {
        {true, true, wmKeyDown, HookVerdict::swallow, {}, {"remote 68/68 down"}},
        {true, false, wmKeyDown, HookVerdict::swallow, {"micHotkeyDown"}, {"remote 68/68 down"}},
        {false, false, wmKeyDown, HookVerdict::swallow, {"micHotkeyDown"}, {}},
        {false, true, wmKeyUp, HookVerdict::swallow, {}, {"remote 68/68 up"}},
        {false, false, wmSysKeyUp, HookVerdict::pass, {}, {"remote 68/68 up"}},
    };
    for (const auto& c : cases) {
        FakeKeys env;
        env.down = ctrlAlt;
        env.remote = c.on;
        env.remoteTakes = c.takes;
        KeyHold held;
        EXPECT_EQ(keyboardDecide(key(c.msg, 'D'), env, held), c.verdict);
        EXPECT_EQ(env.log, c.log);
        EXPECT_EQ(env.remoteCalls, c.remote);
    }
    // The US key goes to phone control too.
    FakeKeys env;
    env.remote = true;
    env.us = {{0x10, 'Q'}};
    KeyHold held;
    keyboardDecide(key(wmKeyDown, 'A', 0x10), env, held);
    // 65 is the A the layout gives, 81 the Q at that position on a US keyboard.
    EXPECT_EQ(env.remoteCalls, Log{"remote 65/81 down"});
}

// These keys all pass; what differs is what gets noted. Paste is Ctrl+V or Shift+Insert (45), and
// V counts even with Alt and Shift added, though not as an edit. Tab (9) and Enter (13) also count
// as touching the field, and Escape (27) matters only while the numbers are shown. Modifier, lock,
// volume and function keys are no edits: F24 is 135, so 136 is the first to count again.
TEST(KeyboardHook, NotesOfTheUsersOwnKeys) {
    struct Case {
        std::uint16_t vk;
        std::uint32_t mods;
        bool numbers;
        Log log;
    } cases[] = {
        {'V', modCtrl, false, {"otpPasted", "noteEdited 119", "noteWorkKey 119"}},
        {'V', ctrlAlt | modShift, false, {"otpPasted"}},
        {45, modShift, false, {"otpPasted", "noteEdited 119", "noteWorkKey 119"}},
        {45, 0, false, {"noteEdited 119", "noteWorkKey 119"}},
        {9, 0, false, {"noteTouched", "noteEdited 119", "noteWorkKey 119"}},
        {13, 0, false, {"noteTouched", "task noteEnterKey", "noteEdited 119", "noteWorkKey 119"}},
        {27, 0, true, {"task escNumbers"}},
        {27, 0, false, {}},
        {16, 0, false, {}},  // Shift
        {165, 0, false, {}}, // right Alt
        {20, 0, false, {}},  // Caps Lock
        {175, 0, false, {}}, // volume up
        {112, 0, false, {}}, // F1
        {135, 0, false, {}}, // F24
        {136, 0, false, {"noteEdited 119", "noteWorkKey 119"}},
        {'A', modWin, false, {}},
        {'A', modShift, false, {"noteEdited 119", "noteWorkKey 119"}},
        {37, modCtrl, false, {"noteEdited 119", "noteWorkKey 119"}},
    };
    for (const auto& c : cases) {
        FakeKeys env;
        env.down = c.mods;
        env.numbers = c.numbers;
        KeyHold held;
        EXPECT_EQ(keyboardDecide(key(wmKeyDown, c.vk), env, held), HookVerdict::pass) << c.vk;
        EXPECT_EQ(env.log, c.log) << c.vk << " mods " << c.mods;
    }
}

// The first press notes the touch, starts the Enter task and runs the hotkey. The repeat,
// recognised as held, adds just the touch, so a long press doesn't start the task over and over.
TEST(KeyboardHook, HeldEnterHotkeyRepeatsStartNoEnterNote) {
    FakeKeys env;
    env.table = buildHotkeyDefs({"ctrl+enter", "", "", "", "", ""});
    env.down = modCtrl;
    KeyHold held;
    EXPECT_EQ(keyboardDecide(key(wmKeyDown, 13), env, held), HookVerdict::swallow);
    EXPECT_EQ(keyboardDecide(key(wmKeyDown, 13), env, held), HookVerdict::swallow);
    EXPECT_EQ(env.log, (Log{"noteTouched", "task noteEnterKey", "micHotkeyDown", "noteTouched"}));
}

TEST(KeyboardHook, OtherMessagesPass) {
    FakeKeys env;
    env.down = ctrlAlt;
    KeyHold held;
    // 0x0102 is WM_CHAR, neither a key-down nor a key-up, so even a full hotkey match has no
    // effect.
    EXPECT_EQ(keyboardDecide(key(0x0102, 'D'), env, held), HookVerdict::pass);
    EXPECT_TRUE(env.log.empty());
}

// A desktop for the mouse hook.
struct FakeMouse final : MouseHookEnv {
    // By default a click lands in the text of an ordinary window and nobody takes it; a case
    // changes just what it needs.
    bool remoteTakes = false, islandTakes = false, inText = true, remoteThrows = false;
    // The window under the pointer and its root differ, so the log shows that notes carry the
    // root: 256 is 0x100.
    std::uintptr_t at = 0x10, root = 0x100, preview = 0x20, island = 0x30;
    Log log, faults;
    bool remoteMouse(const MouseEvent& e) override {
        log.push_back("remote " + std::to_string(e.msg));
        if (remoteThrows) throw std::runtime_error("phone control failed");
        return remoteTakes;
    }
    void trayMouse(bool down, std::int32_t x, std::int32_t y) override {
        log.push_back(std::string("tray ") + (down ? "down " : "up ") + std::to_string(x) + "," + std::to_string(y));
    }
    bool islandWheelAt(std::int32_t, std::int32_t, int delta) override {
        log.push_back("wheel " + std::to_string(delta));
        return islandTakes;
    }
    std::uintptr_t windowAt(std::int32_t, std::int32_t) override { return at; }
    std::uintptr_t rootOf(std::uintptr_t) override { return root; }
    std::uintptr_t previewWindow() override { return preview; }
    std::uintptr_t islandWindow() override { return island; }
    bool clickInText(std::uintptr_t, std::int32_t, std::int32_t) override { return inText; }
    void noteTouched() override { log.push_back("noteTouched"); }
    void noteEdited(std::uintptr_t r) override { log.push_back("noteEdited " + std::to_string(r)); }
    void noteWorkWindow(std::uintptr_t r) override { log.push_back("noteWorkWindow " + std::to_string(r)); }
    void logFault(std::string line) override { faults.push_back(std::move(line)); }
};

// The fixed point (5, 6) shows up in the tray lines of the log.
MouseEvent mouse(std::uint32_t msg, std::uint32_t data = 0) {
    return MouseEvent{.msg = msg, .x = 5, .y = 6, .mouseData = data};
}

// Phone control sees the event first and can end it there. The tray hears of the left button
// alone, both down and up. A button press then notes the work window, while the bubble suppresses
// the touch and edit notes, and the island or a click outside the text suppresses just the edit.
TEST(MouseHook, Decisions) {
    struct Case {
        const char* name;
        MouseEvent e;
        std::function<void(FakeMouse&)> setup;
        HookVerdict verdict;
        Log log;
    } cases[] = {
        {"left down in text",
         mouse(wmLButtonDown),
         nullptr,
         HookVerdict::pass,
         {"remote 513", "tray down 5,6", "noteTouched", "noteEdited 256", "noteWorkWindow 256"}},
        {"left up", mouse(wmLButtonUp), nullptr, HookVerdict::pass, {"remote 514", "tray up 5,6"}},
        {"right down on the title bar",
         mouse(wmRButtonDown),
         [](FakeMouse& m) { m.inText = false; },
         HookVerdict::pass,
         {"remote 516", "noteTouched", "noteWorkWindow 256"}},
        {"left down on the bubble",
         mouse(wmLButtonDown),
         [](FakeMouse& m) { m.at = m.preview; },
         HookVerdict::pass,
         {"remote 513", "tray down 5,6", "noteWorkWindow 256"}},
        {"left down on the island",
         mouse(wmLButtonDown),
         [](FakeMouse& m) { m.at = m.island; },
         HookVerdict::pass,
         {"remote 513", "tray down 5,6", "noteTouched", "noteWorkWindow 256"}},
        {"left down on no window",
         mouse(wmLButtonDown),
         [](FakeMouse& m) {
             m.at = 0;
             // With no preview open both handles are 0. Equal zeros must not count as a click on
             // the bubble, so the touch is still noted.
             m.preview = 0;
         },
         HookVerdict::pass,
         {"remote 513", "tray down 5,6", "noteTouched", "noteWorkWindow 0"}},
        {"wheel over the island",
         mouse(wmMouseWheel, 0xFF880000u),
         [](FakeMouse& m) { m.islandTakes = true; },
         HookVerdict::swallow,
         {"remote 522", "wheel -120"}},
        {"wheel elsewhere", mouse(wmMouseWheel, 120u << 16), nullptr, HookVerdict::pass, {"remote 522", "wheel 120"}},
        {"phone control takes it",
         mouse(wmLButtonDown),
         [](FakeMouse& m) { m.remoteTakes = true; },
         HookVerdict::swallow,
         {"remote 513"}},
        {"move", mouse(wmMouseMove), nullptr, HookVerdict::pass, {"remote 512"}},
        // The phone's clicks (touchpad, numbered targets) are the program's own: no user mark.
        {"the program's own click", [] {
             // Built in a lambda because the tag has to be set after mouse() returns. Not even
             // phone control may see this click.
             MouseEvent e = mouse(wmLButtonDown);
             e.extraInfo = injectedTag;
             return e;
         }(), nullptr, HookVerdict::pass, {}},
    };
    for (const auto& c : cases) {
        FakeMouse env;
        // A case with nullptr holds an empty std::function, and calling that would throw.
        if (c.setup) c.setup(env);
        EXPECT_EQ(mouseDecide(c.e, env), c.verdict) << c.name;
        EXPECT_EQ(env.log, c.log) << c.name;
    }
    FakeMouse env;
    MouseEvent e = mouse(wmLButtonDown);
    e.code = 1;
    EXPECT_EQ(mouseDecide(e, env), HookVerdict::pass);
    e.code = 0;
    e.hasRecord = false;
    EXPECT_EQ(mouseDecide(e, env), HookVerdict::pass);
    // The log would hold at least a "remote" line if either event had got past the first check.
    EXPECT_TRUE(env.log.empty());
}

TEST(HookWall, AFaultPassesTheEventOnAndIsLogged) {
    FakeKeys keys;
    // Phone control would take the key, but it throws before it can answer, so the guard has no
    // verdict and lets the key through.
    keys.remote = keys.remoteTakes = keys.remoteThrows = true;
    KeyHold held;
    EXPECT_EQ(keyboardGuarded(key(wmKeyDown, 'A'), keys, held), HookVerdict::pass);
    EXPECT_EQ(keys.faults, Log{"keyboard hook: phone control failed"});
    keys.remoteThrows = false;
    // The same environment without the throw is swallowed, so the pass above came from the fault
    // alone.
    EXPECT_EQ(keyboardGuarded(key(wmKeyDown, 'A'), keys, held), HookVerdict::swallow) << "a verdict still counts";

    FakeMouse m;
    m.remoteTakes = m.remoteThrows = true;
    EXPECT_EQ(mouseGuarded(mouse(wmLButtonDown), m), HookVerdict::pass);
    EXPECT_EQ(m.faults, Log{"mouse hook: phone control failed"});
}

// The first two arguments must be equal and not zero, as the first two checks show. Without a
// rectangle any point then counts. With one, the left and top edges are inside and the right and
// bottom edges outside: (100, 200) is in, while x = 300 or y = 400 is out.
TEST(ClickInText, ForegroundClientAreaOnly) {
    ScreenRect r{100, 200, 300, 400};
    EXPECT_FALSE(clickInTextDecide(0, 0, &r, 150, 250));
    EXPECT_FALSE(clickInTextDecide(5, 6, &r, 150, 250)); // not the foreground window
    EXPECT_TRUE(clickInTextDecide(5, 5, nullptr, -1, -1));
    EXPECT_TRUE(clickInTextDecide(5, 5, &r, 100, 200));
    EXPECT_FALSE(clickInTextDecide(5, 5, &r, 300, 250));
    EXPECT_FALSE(clickInTextDecide(5, 5, &r, 150, 400));
    EXPECT_FALSE(clickInTextDecide(5, 5, &r, 99, 250));
}

// The language sits in the low word of the layout handle, and its low ten bits are the primary
// language. 0xF0A80415 gives 0x0415 and then 0x15, Polish; the high word has no say. The region is
// ignored too, so 0x0816, Portuguese of Portugal, gives pt-BR.
TEST(LayoutTag, PrimaryLanguageOfTheLayout) {
    struct Case {
        std::uintptr_t hkl;
        std::string tag;
    } cases[] = {{0x040D040D, "he-IL"}, {0x04090409, "en-US"}, {0xF0A80415, "pl-PL"},
                 {0x04070407, "de-DE"}, {0x0401, "ar"},        {0x0422, "uk-UA"},
                 {0x041F, "tr-TR"},     {0x0411, ""},          {0, ""},
                 {0x0816, "pt-BR"}};
    for (const auto& c : cases)
        EXPECT_EQ(layoutTag(c.hkl), c.tag) << std::hex << c.hkl;
}

// A stall needs keys outstanding and no new one seen for 3 s. From 13 s on, 100 are sent and 80
// seen: at 15.9 s that has lasted 2.9 s, at 16 s the full 3 s. A rising count, as at 11 s, is
// progress even while keys are missing.
TEST(HookWatch, NoticesAHookThatStoppedSeeingTheProgramsKeys) {
    using namespace std::chrono_literals;
    WallTime t0{};
    struct Sample {
        Duration at;
        std::int64_t sent, seen;
        bool stalled;
    } samples[] = {
        {0s, 0, 0, false},         {10s, 0, 0, false}, // idle: nothing outstanding
        {10500ms, 40, 10, false},                      // typing, counting up
        {11s, 80, 60, false},      {12s, 80, 80, false},
        {13s, 100, 80, false}, // 20 sent, none seen yet
        {14s, 100, 80, false},     {15900ms, 100, 80, false},
        {16s, 100, 80, true},                              // 3 s without a single one seen
        {16500ms, 100, 80, false}, {17s, 100, 100, false}, // the caller counted them, the new hook sees the next ones
        {18s, 120, 119, false},    {25s, 120, 120, false},
        {26s, 120, 121, false}, // more seen than sent (a late one) is no stall
        {40s, 120, 121, false},
    };
    // One watch goes through all the samples, since it remembers earlier counts and times; their
    // order is part of the test.
    HookWatch w;
    for (const auto& s : samples)
        EXPECT_EQ(w.stalled(s.sent, s.seen, t0 + s.at), s.stalled) << s.at.count();
}

} // namespace
} // namespace orv
