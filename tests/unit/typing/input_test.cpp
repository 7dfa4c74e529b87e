/*
 * Checks how text and key combinations become SendInput events, and which applications need
 * another way of typing. The engine asks the fake keyboard for layout, Caps Lock and held
 * modifiers, chooses between real keys and Unicode events for the text, and passes event lists to
 * the fake injector. Most tests render those lists as a string and compare it with a table. The
 * tests for deleting words and lines also feed the events into a fake Edit, so that the remaining
 * text can be compared.
 */
#include "typing/input.h"

#include "typing/inject.h"
#include "unit/fakes/desktop.h"
#include "unit/fakes/keyboard.h"
#include "unit/fakes/log_capture.h"

#include <gtest/gtest.h>

#include <functional>

namespace orv {
namespace {

using fake::render;

// The engine keeps using these fakes, so a test changes kb or desk between calls and the next call
// sees it.
struct EngineTest : ::testing::Test {
    fake::FakeKeyboard kb;
    fake::FakeInjector inj;
    fake::FakeDesktop desk;
    TypingEngine eng{inj, kb, desk};
    test::LogCapture log;
    WindowId notepad = 0;

    void SetUp() override {
        notepad = desk.add({.cls = "Notepad", .title = "Untitled - Notepad", .exe = R"(C:\Windows\notepad.exe)"});
        desk.focus(notepad);
    }
};

TEST_F(EngineTest, HelloWithTheUSLayoutHoldsShiftOnceAndTagsEveryEvent) {
    eng.typeKeys("Hello", "");
    auto tagged = [](std::uint16_t vk, std::uint16_t scan, bool up) {
        return Input{.wVk = vk, .wScan = scan, .dwFlags = up ? keyeventfKeyUp : 0u, .dwExtraInfo = injectedTag};
    };
    // Shift is let go right after the H instead of being held to the end of the word, and each key
    // is pressed and released before the next, including both L's.
    std::vector<Input> want = {tagged(16, 0, false),     tagged('H', 0x23, false), tagged('H', 0x23, true),
                               tagged(16, 0, true),      tagged('E', 0x12, false), tagged('E', 0x12, true),
                               tagged('L', 0x26, false), tagged('L', 0x26, true),  tagged('L', 0x26, false),
                               tagged('L', 0x26, true),  tagged('O', 0x18, false), tagged('O', 0x18, true)};
    ASSERT_EQ(inj.calls.size(), 1u);
    EXPECT_EQ(inj.calls[0], want);
    EXPECT_TRUE(
        log.has("typing: 5 chars by keys, 0 by unicode, layout=4090409 into \"Notepad\" \"Untitled - Notepad\""));
}

TEST_F(EngineTest, LayoutTypingTable) {
    // In the rendered strings + is a press, - a release, and U with four digits a Unicode event.
    // For "ABc" Shift goes down once, covers A and B, and comes up before the c. A character the
    // layout can only give with AltGr, through a dead key or not at all goes as Unicode, with
    // Shift released first.
    struct Case {
        const char* name;
        LayoutId layout;
        std::string text;
        std::string nl;
        std::string want; // SendInput calls, " | " between them
    } cases[] = {
        {"shift run", fake::layoutUS, "ABc", "", "+Shift +A -A +B -B -Shift +C -C"},
        {"shift again after a lower-case letter", fake::layoutUS, "Hi!", "",
         "+Shift +H -H -Shift +I -I +Shift +1 -1 -Shift"},
        {"space and punctuation", fake::layoutUS, "a b.", "", "+A -A +Space -Space +B -B +Period -Period"},
        {"AltGr character goes as Unicode", fake::layoutDE, "a@z", "", "+A -A +U0040 -U0040 +Y -Y"},
        {"Shift released before an AltGr character", fake::layoutDE, "A@", "", "+Shift +A -A -Shift +U0040 -U0040"},
        {"dead key goes as Unicode", fake::layoutFR, "^a", "", "+U005E -U005E +Q -Q"},
        {"a letter the layout lacks", fake::layoutUS, "\xd7\xa9", "", "+U05E9 -U05E9"},
        {"emoji as a surrogate pair", fake::layoutUS, "\xf0\x9f\x98\x80", "", "+UD83D -UD83D +UDE00 -UDE00"},
        {"CR LF, shift style: own batch for the newline", fake::layoutUS, "a\r\nb", "shift",
         "+A -A | +Shift +Enter -Enter -Shift | +B -B"},
        {"CR LF, enter style: one list", fake::layoutUS, "a\r\nb", "enter", "+A -A +Enter -Enter +B -B"},
        {"empty style is Shift+Enter", fake::layoutUS, "a\nb", "", "+A -A | +Shift +Enter -Enter -Shift | +B -B"},
        {"ctrl style, Shift released before the break", fake::layoutUS, "A\nB", "ctrl",
         "+Shift +A -A -Shift | +Ctrl +Enter -Enter -Ctrl | +Shift +B -B -Shift"},
        {"alt style", fake::layoutUS, "a\nb", "alt", "+A -A | +Alt +Enter -Enter -Alt | +B -B"},
        {"backslash style", fake::layoutUS, "a\nb", "backslash", "+A -A | +U005C -U005C | +Enter -Enter | +B -B"},
        {"tab is a key", fake::layoutUS, "A\tb", "", "+Shift +A -A -Shift +Tab -Tab +B -B"},
        {"a lone CR is Unicode", fake::layoutUS, "x\ry", "", "+X -X +U000D -U000D +Y -Y"},
    };
    for (const auto& c : cases) {
        inj.clear();
        kb.layout = c.layout;
        eng.typeKeys(c.text, c.nl);
        EXPECT_EQ(render(inj.calls), c.want) << c.name;
        for (const auto& e : inj.all()) {
            EXPECT_EQ(e.dwExtraInfo, injectedTag) << c.name;
            // Unicode events carry no virtual key to compare, and the alt style presses Alt for
            // its line break, so both are left out of this check.
            if (!(e.dwFlags & keyeventfUnicode) && c.nl != "alt") {
                EXPECT_NE(e.wVk, vkMenu) << c.name << ": no Alt is synthesised for text";
            }
        }
    }
}

// Real keys would come out wrong here: Caps Lock swaps the case of letters, and a held Ctrl or Win
// turns them into shortcuts. Unicode events don't depend on either. The line break stays an Enter
// key all the same.
TEST_F(EngineTest, UnicodeFallbackWhenLayoutCapsOrModifierSaySo) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string logPart;
    } cases[] = {
        {"Caps Lock on", [&] { kb.caps = true; }, "layout=4090409 caps=1 mods=0"},
        {"Ctrl held", [&] { kb.held = {vkControl}; }, "layout=4090409 caps=0 mods=2"},
        {"Shift and Win held",
         [&] {
             // The log prints held modifiers as hexadecimal bits. Two keys give c, which is 8 + 4,
             // while Ctrl alone gives 2.
             kb.held = {vkShift, vkLWin};
         },
         "layout=4090409 caps=0 mods=c"},
        {"no layout", [&] { kb.layout = 0; }, "layout=0 caps=0 mods=0"},
    };
    for (const auto& c : cases) {
        inj.clear();
        log.clear();
        // A fresh keyboard before each setup keeps one row's Caps Lock or held keys out of the
        // next.
        kb = fake::FakeKeyboard();
        c.setup();
        eng.typeKeys("Ab\n", "enter");
        EXPECT_EQ(render(inj.calls), "+U0041 -U0041 +U0062 -U0062 +Enter -Enter") << c.name;
        EXPECT_TRUE(log.has("typing: unicode fallback (" + c.logPart + ") into \"Notepad\"")) << c.name;
    }
}

// Text goes as UTF-16 units, so an emoji takes two pairs of events. Tabs and line breaks are still
// keys, and CR LF counts as one break.
TEST_F(EngineTest, TypeUnicodeTable) {
    struct Case {
        std::string text, nl, want;
    } cases[] = {
        {"Hi", "", "+U0048 -U0048 +U0069 -U0069"},
        {"\xd7\xa9\xf0\x9f\x98\x80", "", "+U05E9 -U05E9 +UD83D -UD83D +UDE00 -UDE00"},
        {"a\r\nb", "enter", "+U0061 -U0061 +Enter -Enter +U0062 -U0062"},
        {"a\r\nb", "shift", "+U0061 -U0061 | +Shift +Enter -Enter -Shift | +U0062 -U0062"},
        {"\t", "", "+Tab -Tab"},
    };
    for (const auto& c : cases) {
        inj.clear();
        eng.typeUnicode(c.text, c.nl);
        EXPECT_EQ(render(inj.calls), c.want) << c.text;
    }
}

TEST_F(EngineTest, TypeByPasteSplitsAtLineBreaksUnlessTheStyleIsEnter) {
    // The paster writes into the same timeline as the injector, which makes the order of pastes
    // and line breaks visible.
    eng.setPaster([&](const std::string& s) { inj.timeline.push_back("paste " + s); });
    struct Case {
        std::string text, nl;
        // "send 4" is one line break: modifier down, Enter down, Enter up, modifier up. In
        // "a\n\nb\n" the two breaks follow each other directly, with no empty paste between them
        // or after the last.
        std::vector<std::string> steps; // pastes, and the SendInput calls of the line breaks
        std::string keys;
    } cases[] = {
        {"one line", "", {"paste one line"}, ""},
        {"a\r\nb", "enter", {"paste a\nb"}, ""},
        {"a\r\nb", "shift", {"paste a", "send 4", "paste b"}, "+Shift +Enter -Enter -Shift"},
        {"a\n\nb\n",
         "ctrl",
         {"paste a", "send 4", "send 4", "paste b", "send 4"},
         "+Ctrl +Enter -Enter -Ctrl | +Ctrl +Enter -Enter -Ctrl | +Ctrl +Enter -Enter -Ctrl"},
    };
    for (const auto& c : cases) {
        inj.clear();
        eng.typeByPaste(c.text, c.nl);
        EXPECT_EQ(inj.timeline, c.steps) << c.text;
        EXPECT_EQ(render(inj.calls), c.keys) << c.text;
    }
}

// layoutTypes tells whether a whole text can go as real keys, so a single character the layout
// can't type makes it false. Line breaks and tabs don't count against it.
TEST_F(EngineTest, LayoutTypes) {
    EXPECT_TRUE(eng.layoutTypes("Hello, world.\r\n\tok", fake::layoutUS));
    EXPECT_FALSE(eng.layoutTypes("\xd7\xa9", fake::layoutUS));
    EXPECT_FALSE(eng.layoutTypes("a@", fake::layoutDE));
    EXPECT_FALSE(eng.layoutTypes("^", fake::layoutFR));
    EXPECT_FALSE(eng.layoutTypes("hello", 0));
    EXPECT_FALSE(eng.layoutTypes("\xf0\x9f\x98\x80", fake::layoutUS));
    // Caps Lock and held modifiers are part of the answer as well; even Shift alone rules out
    // typing by keys.
    kb.caps = true;
    EXPECT_FALSE(eng.layoutTypes("hello", fake::layoutUS));
    kb.caps = false;
    kb.held = {vkShift};
    EXPECT_FALSE(eng.layoutTypes("hello", fake::layoutUS));
}

TEST(InputLayout, TheFocusedThreadsLayoutWithItsFallbacks) {
    // A store app: the frame's thread keeps the US layout, the hosted CoreWindow's thread runs
    // German QWERTZ, and a child control's thread reports no layout of its own.
    fake::FakeDesktop desk;
    fake::FakeKeyboard kb;
    WindowId frame = desk.add({.cls = "ApplicationFrameWindow"});
    WindowId core = desk.add({.cls = "Windows.UI.Core.CoreWindow", .parent = frame});
    WindowId own = desk.add({.cls = "Edit", .parent = frame});
    WindowId plain = desk.add({.cls = "Notepad"});
    WindowId bare = desk.add({.cls = "Edit", .parent = plain});
    // The frame's US layout is different from the CoreWindow's German one, so a German result for
    // the frame shows that the CoreWindow was asked. The 0 for bare stands for a thread that
    // reports no layout.
    kb.threadLayouts = {
        {frame, fake::layoutUS}, {core, fake::layoutDE}, {bare, 0}, {own, fake::layoutFR}, {plain, fake::layoutDE}};
    struct Case {
        const char* name;
        WindowId fg, focused;
        LayoutId want;
    } cases[] = {
        {"no foreground window", 0, 0, 0},
        {"a child with a layout of its own", frame, own, fake::layoutFR},
        {"the frame holds the focus: its CoreWindow", frame, frame, fake::layoutDE},
        {"no focus reported: the CoreWindow all the same", frame, 0, fake::layoutDE},
        {"the focused thread has none: the foreground thread's", plain, bare, fake::layoutDE},
        {"no focus and no CoreWindow: the foreground thread's", plain, 0, fake::layoutDE},
    };
    for (const auto& c : cases) {
        // The fields are set directly and not through focus(), so that a row can have a foreground
        // window without any focus.
        desk.fg = c.fg;
        desk.focused = c.focused;
        EXPECT_EQ(inputLayout(desk, kb), c.want) << c.name;
    }
}

TEST_F(EngineTest, PressKeyTable) {
    // Modifiers go down in the order written and come up in reverse. Where several plain keys are
    // named the last one counts, so "ctrl+a+b" sends B, and an unknown name before a known key is
    // skipped. A count of 0 leaves only the modifiers, and a negative one sends nothing.
    struct Case {
        std::string combo;
        std::int64_t n;
        // Modifiers the user is physically holding. Those the combination doesn't want are lifted
        // before it and pressed again after it, with a tap of the NoMenu key in front. One it does
        // want is used as it is: with Ctrl held, "ctrl+c" sends only C.
        std::set<std::uint16_t> held;
        std::string want;
    } cases[] = {
        {"Ctrl+Shift+T", 1, {}, "+Ctrl +Shift +T -T -Shift -Ctrl"},
        {"ctrl+shift+t", 1, {}, "+Ctrl +Shift +T -T -Shift -Ctrl"},
        {"win", 1, {}, "+Win* -Win*"},
        {"ctrl", 1, {}, "+Ctrl -Ctrl"},
        {"alt+f4", 1, {}, "+Alt +F4 -F4 -Alt"},
        {"delete", 1, {}, "+Del* -Del*"},
        {"win+e", 1, {}, "+Win* +E -E -Win*"},
        {"ctrl+a+b", 1, {}, "+Ctrl +B -B -Ctrl"},
        {"ctrl+5", 1, {}, "+Ctrl +5 -5 -Ctrl"},
        {"esc", 1, {}, "+Esc -Esc"},
        {"hyper+q", 1, {}, "+Q -Q"},
        {"backspace", 3, {}, "+Bksp -Bksp +Bksp -Bksp +Bksp -Bksp"},
        {"shift+enter", 0, {}, "+Shift -Shift"},
        {"left", -4, {}, ""},
        // Hold-to-talk's Ctrl+Alt must not turn Backspace into Ctrl+Alt+Backspace.
        {"backspace", 1, {vkControl, vkMenu}, "+NoMenu -NoMenu -Ctrl -Alt +Bksp -Bksp +Ctrl +Alt"},
        {"ctrl+c", 1, {vkControl}, "+C -C"},
        {"ctrl+c", 1, {vkControl, vkShift}, "+NoMenu -NoMenu -Shift +C -C +Shift"},
        {"enter", 1, {vkRWin}, "+NoMenu -NoMenu -RWin* +Enter -Enter +RWin*"},
    };
    for (const auto& c : cases) {
        inj.clear();
        kb.held = c.held;
        eng.pressKey(c.combo, c.n);
        EXPECT_EQ(render(inj.calls.empty() ? std::vector<Input>{} : inj.all()), c.want) << c.combo << " n=" << c.n;
        // One list matters because SendInput inserts the events of a call together; split up, the
        // user's own keystrokes could land between a modifier and its key.
        EXPECT_LE(inj.calls.size(), 1u) << c.combo << ": one SendInput list";
    }
}

// Here the last part of the combination is unknown or empty, so there is no key to press. Not even
// the Ctrl or Shift in front may go out, or a bare modifier tap would reach the application.
TEST_F(EngineTest, PressKeyUnknownNamesSendNothingAndLog) {
    for (std::string combo : {"ctrl+banana", "", "ctrl+", "shift+f13"}) {
        inj.clear();
        log.clear();
        eng.pressKey(combo, 1);
        EXPECT_TRUE(inj.calls.empty()) << combo;
        // The line break at the end pins the whole name, so the empty combination matches only a
        // line with nothing after the colon.
        EXPECT_TRUE(log.has("unknown key: " + combo + "\n")) << combo;
    }
}

TEST_F(EngineTest, AQuietEngineTypesButLogsNothingOfIt) {
    // The three calls below would otherwise log in three ways: the line for typing by keys, the
    // Unicode fallback and the unknown key. Typed text such as a password must leave no trace, but
    // the keys still have to go out.
    eng.setQuiet(true);
    eng.typeKeys("1234", "enter");
    kb.caps = true;
    eng.typeKeys("hunter2", "enter");
    eng.pressKey("ctrl+banana", 1);
    EXPECT_FALSE(inj.calls.empty());
    // The message after << is built only when the check fails, so front() isn't called on an empty
    // list.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST_F(EngineTest, PressKeyRepeatsAreCappedAt2000) {
    eng.pressKey("backspace", 5000);
    auto all = inj.all();
    // 5000 presses are cut to 2000, each a press and a release. 4000 events fill 62 chunks of 64,
    // and the remaining 32 make the 63rd call.
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(inj.calls.size(), 63u); // 4000 events in chunks of 64
}

TEST_F(EngineTest, PressNewlineStylesAndHeldModifiers) {
    // An empty or unknown style acts as Shift+Enter. The backslash style sends two lists, and each
    // lifts the held Ctrl and presses it again by itself, so the user's modifier is back in place
    // between them.
    struct Case {
        std::string nl;
        std::set<std::uint16_t> held;
        std::string want;
    } cases[] = {
        {"enter", {}, "+Enter -Enter"},
        {"shift", {}, "+Shift +Enter -Enter -Shift"},
        {"", {}, "+Shift +Enter -Enter -Shift"},
        {"nonsense", {}, "+Shift +Enter -Enter -Shift"},
        {"alt", {}, "+Alt +Enter -Enter -Alt"},
        {"ctrl", {}, "+Ctrl +Enter -Enter -Ctrl"},
        {"backslash", {}, "+U005C -U005C | +Enter -Enter"},
        {"shift", {vkControl, vkMenu}, "+NoMenu -NoMenu -Ctrl -Alt +Shift +Enter -Enter -Shift +Ctrl +Alt"},
        {"backslash",
         {vkControl},
         "+NoMenu -NoMenu -Ctrl +U005C -U005C +Ctrl | +NoMenu -NoMenu -Ctrl +Enter -Enter +Ctrl"},
    };
    for (const auto& c : cases) {
        inj.clear();
        kb.held = c.held;
        eng.pressNewline(c.nl);
        EXPECT_EQ(render(inj.calls), c.want) << "style " << c.nl;
    }
}

TEST_F(EngineTest, PressPasteIsExactlyCtrlVWhateverIsHeld) {
    // A held Ctrl serves the paste and is neither pressed nor released. Shift, Alt and Win are
    // lifted first, since Ctrl+Shift+V or Ctrl+Alt+V would be another command. With Ctrl and Alt
    // held, only Alt goes up and comes back.
    struct Case {
        std::set<std::uint16_t> held;
        std::string want;
    } cases[] = {
        {{}, "+Ctrl +V -V -Ctrl"},
        {{vkShift}, "+NoMenu -NoMenu -Shift +Ctrl +V -V -Ctrl +Shift"},
        {{vkControl}, "+V -V"},
        {{vkMenu, vkLWin}, "+NoMenu -NoMenu -Alt -Win* +Ctrl +V -V -Ctrl +Alt +Win*"},
        {{vkControl, vkMenu}, "+NoMenu -NoMenu -Alt +V -V +Alt"},
    };
    for (const auto& c : cases) {
        inj.clear();
        kb.held = c.held;
        eng.pressPaste();
        EXPECT_EQ(render(inj.calls), c.want);
    }
}

TEST_F(EngineTest, SendInputsChunksOf64WithPausesAndCountsWhatWasInserted) {
    std::vector<Input> events(150, Input{.wVk = 'A'}); // untagged on purpose
    // injectedSent is shared by the whole process and other tests raise it too, so only the
    // difference is checked.
    std::int64_t before = injectedSent.load();
    eng.sendInputs(events);
    // 150 events split into 64 + 64 + 22, with a pause between chunks but none after the last.
    EXPECT_EQ(inj.timeline, (std::vector<std::string>{"send 64", "sleep 4", "send 64", "sleep 4", "send 22"}));
    for (const auto& e : inj.all())
        EXPECT_EQ(e.dwExtraInfo, injectedTag);
    EXPECT_EQ(injectedSent.load() - before, 150);

    inj.clear();
    // Each of the three calls now takes 10 events, so the count rises by 30 and not by 150.
    // Counting the events asked for would leave the hook's tally behind for good.
    inj.acceptAtMost = 10;
    before = injectedSent.load();
    eng.sendInputs(events);
    EXPECT_EQ(inj.calls.size(), 3u) << "a short call is not retried, the rest still goes";
    EXPECT_EQ(injectedSent.load() - before, 30);
    // Two of the messages are for the full chunks; the last chunk reports 10/22.
    EXPECT_EQ(log.count("SendInput sent 10/64: Access is denied. (target may be running as admin)"), 2);
    EXPECT_TRUE(log.has("SendInput sent 10/22: "));

    inj.clear();
    inj.acceptAtMost.reset();
    // One mouse event and one key: both are sent, but the count rises by one.
    std::vector<Input> mixed = {Input{.typ = Input::mouse}, Input{.wVk = 'A'}};
    before = injectedSent.load();
    eng.sendInputs(mixed);
    EXPECT_EQ(injectedSent.load() - before, 1) << "the hook counts keyboard events only";
}

// One text box before and after deleteWord. Anchor and caret differ only where there is a
// selection, and cls decides whether the box is treated as a plain Edit.
struct WordCase {
    std::string name;
    std::u16string text;
    std::size_t anchor, caret;
    std::string cls;
    std::u16string after;
    std::string keys;
};

// In an Edit the engine selects the previous word and sends one Backspace. In "one two  " with the
// caret at 9 it selects from 4 to 9, which leaves "one ". Directly after a line break only the
// break is selected. Where no selection can be made it sends Ctrl+Backspace and leaves the word to
// the application.
TEST_F(EngineTest, DeleteWordSelectsThePreviousWordInAnEdit) {
    WordCase cases[] = {
        {"word and its two spaces", u"one two  ", 9, 9, "Edit", u"one ", "+Bksp -Bksp"},
        {"caret after CR LF takes the line break", u"one\r\n", 5, 5, "Edit", u"one", "+Bksp -Bksp"},
        {"caret after a bare LF", u"one\n", 4, 4, "Edit", u"one", "+Bksp -Bksp"},
        {"a selection falls back", u"one two", 0, 3, "Edit", u"two", "+Ctrl +Bksp -Bksp -Ctrl"},
        {"caret at the start falls back", u"one", 0, 0, "Edit", u"one", "+Ctrl +Bksp -Bksp -Ctrl"},
        {"empty text falls back", u"", 0, 0, "Edit", u"", "+Ctrl +Bksp -Bksp -Ctrl"},
        {"not an Edit falls back", u"one two", 7, 7, "RichEdit20W", u"one two", "+Ctrl +Bksp -Bksp -Ctrl"},
        {"tab before the word", u"a\tbc", 4, 4, "Edit", u"a\t", "+Bksp -Bksp"},
    };
    for (const auto& c : cases) {
        WindowId top = desk.add({.cls = "Dialog"});
        WindowId edit = desk.add({.cls = c.cls});
        desk.win(edit).edit.text = c.text;
        desk.win(edit).edit.anchor = c.anchor;
        desk.win(edit).edit.caret = c.caret;
        desk.focus(top, edit);
        inj.clear();
        // The fake Edit receives the injected keys, so the Backspace really removes the selection
        // made before it.
        inj.deliver = [&](const Input& e) { desk.deliver(e); };
        eng.deleteWord();
        EXPECT_EQ(render(inj.all()), c.keys) << c.name;
        // The text is compared only where the engine made the selection itself; for Ctrl+Backspace
        // the keys are what is checked.
        if (c.keys == "+Bksp -Bksp") {
            EXPECT_EQ(desk.win(edit).edit.text, c.after) << c.name;
        }
    }
}

TEST_F(EngineTest, SelectPreviousWordRefusesHugeTexts) {
    WindowId edit = desk.add({.cls = "Edit"});
    // 200001 characters are refused, while the 70005 below are still handled.
    desk.win(edit).edit.setText(std::u16string(200001, u'a'), 200001);
    EXPECT_FALSE(eng.selectPreviousWord(edit));
    desk.win(edit).edit.setText(std::u16string(70000, u'a') + u" tail", 70005);
    EXPECT_TRUE(eng.selectPreviousWord(edit));
    // The word starts at 70001, which doesn't fit in 16 bits. A selection read or set through
    // 16-bit halves would land in the wrong place.
    EXPECT_EQ(desk.win(edit).edit.selStart(), 70001u);
    // A box that doesn't answer for its selection gives false, so the caller can fall back on
    // Ctrl+Backspace.
    desk.win(edit).edit.answersSel = false;
    EXPECT_FALSE(eng.selectPreviousWord(edit));
}

// Deleting a line takes its text and one line break. In "abc\r\ndef" with the caret at 8 this
// leaves "abc". On an empty line there is only the break to take: one Backspace too many would
// start eating "abc". With n = 2 the text "a\r\nb\r\nc" shrinks to "a\r\nb" and then to "a".
TEST_F(EngineTest, DeleteLineNeverEatsThePreviousLine) {
    struct Case {
        std::string name;
        std::u16string text;
        std::size_t caret;
        std::int64_t n;
        std::u16string after;
    } cases[] = {
        {"a line with text goes with its break", u"abc\r\ndef", 8, 1, u"abc"},
        {"caret mid-line", u"abc\r\ndef\r\nghi", 6, 1, u"abc\r\nghi"},
        {"an empty line takes only its break", u"abc\r\n", 5, 1, u"abc"},
        {"an empty line in the middle", u"abc\r\n\r\ndef", 5, 1, u"abc\r\ndef"},
        {"twice", u"a\r\nb\r\nc", 7, 2, u"a"},
    };
    for (const auto& c : cases) {
        WindowId edit = desk.add({.cls = "Edit"});
        desk.win(edit).edit.setText(c.text, c.caret);
        desk.focus(edit);
        inj.clear();
        inj.deliver = [&](const Input& e) { desk.deliver(e); };
        eng.pressKey("DeleteLine", c.n);
        EXPECT_EQ(desk.win(edit).edit.text, c.after) << c.name;
    }
    // The first pause the injector recorded has to be 40 ms.
    EXPECT_EQ(inj.sleeps.front(), std::chrono::milliseconds(40));
}

TEST(AppTables, AutoPastesUnicodeShyAndSmartNewline) {
    // Length decides first: 15 characters are typed, 16 may be pasted. Consoles, terminals and
    // remote desktop windows are never pasted into, whatever the length in these rows. The program
    // is matched by file name without regard to case or the kind of slash, and the window class is
    // enough when the path is empty.
    struct Paste {
        std::int64_t n;
        std::string exe, cls;
        bool want;
    } pastes[] = {
        {15, R"(C:\Windows\NOTEPAD.EXE)", "Notepad", false},
        {16, R"(C:\Windows\NOTEPAD.EXE)", "Notepad", true},
        {16, "D:/apps/Notepad.exe", "Notepad", true},
        {16, R"(C:\Windows\System32\mstsc.exe)", "TscShellContainerClass", false},
        {16, R"(C:\tools\app.exe)", "ConsoleWindowClass", false},
        {40, R"(C:\Program Files\WezTerm\wezterm-gui.exe)", "org.wezfurlong.wezterm", false},
        {40, "", "org.wezfurlong.wezterm", false},
        {40, R"(C:\x\NVIM-QT.EXE)", "Qt5QWindowIcon", false},
        {40, R"(C:\x\winword.exe)", "OpusApp", true},
    };
    for (const auto& c : pastes)
        EXPECT_EQ(autoPastes(c.n, c.exe, c.cls), c.want) << c.n << " " << c.exe << " " << c.cls;

    EXPECT_TRUE(unicodeShy(R"(C:\Apps\WhatsApp.exe)", "", ""));
    EXPECT_TRUE(unicodeShy("C:/x/whatsapp.root.exe", "", ""));
    // For a window hosted by another program the title and the window class have to match
    // together. The next two lines each break one half, and both give false.
    EXPECT_TRUE(unicodeShy(R"(C:\x\ApplicationFrameHost.exe)", "Chat - WhatsApp", "WinUIDesktopWin32WindowClass"));
    EXPECT_FALSE(unicodeShy(R"(C:\x\other.exe)", "Chat - WhatsApp", "Chrome_WidgetWin_1"));
    EXPECT_FALSE(unicodeShy(R"(C:\x\other.exe)", "Signal", "WinUIDesktopWin32WindowClass"));

    // Only an empty style or "shift" is replaced, by "alt" in the spreadsheet and by "enter" in
    // consoles. A style chosen on purpose, such as "ctrl" or "backslash", passes through, and so
    // does any style in a program the table doesn't know.
    struct Nl {
        std::string nl, exe, cls, want;
    } nls[] = {
        {"", R"(C:\Office\EXCEL.EXE)", "XLMAIN", "alt"},
        {"shift", R"(C:\Office\excel.exe)", "XLMAIN", "alt"},
        {"ctrl", R"(C:\Windows\System32\cmd.exe)", "ConsoleWindowClass", "ctrl"},
        {"", R"(C:\Windows\System32\cmd.exe)", "", "enter"},
        {"shift", "", "CASCADIA_HOSTING_WINDOW_CLASS", "enter"},
        {"", R"(C:\Windows\notepad.exe)", "Notepad", ""},
        {"backslash", R"(C:\Office\excel.exe)", "XLMAIN", "backslash"},
    };
    for (const auto& c : nls)
        EXPECT_EQ(smartNewline(c.nl, c.exe, c.cls), c.want) << c.nl << " " << c.exe;
}

TEST(AppTables, NamedKeysCoverTheTable) {
    // The function keys run without a gap from 112 for F1 to 123 for F12, so checking both ends
    // catches a shift by one.
    EXPECT_EQ(namedKey("f12")->vk, 123);
    EXPECT_EQ(namedKey("f1")->vk, 112);
    EXPECT_TRUE(namedKey("printscreen")->ext);
    EXPECT_FALSE(namedKey("escape")->ext);
    EXPECT_EQ(namedKey("pagedown")->vk, 34);
    // An unknown name gives an empty result, so callers have to test it before reading vk or ext.
    EXPECT_FALSE(namedKey("f13"));
    EXPECT_FALSE(namedKey("Enter")) << "the caller lower-cases";
}

} // namespace
} // namespace orv
