/*
 * Checks hotkey text on its way from typed string to table entry: parsing into modifier bits and a
 * key code, printing for display, upper-casing one code point, and building the table from several
 * texts. Parsing and printing are tested apart because they differ in strictness: prettyHotkey
 * still prints ctrl+é, while parseHotkey rejects é as a key. Most checks are tables of input and
 * expected output, so a new case is usually one more row.
 */
#include "ui/hotkey.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

TEST(ParseHotkey, Cases) {
    struct Case {
        std::string text;
        std::uint32_t mods;
        // A Windows virtual-key code. Letters and digits equal their ASCII codes, and function
        // keys count up from 112 for f1, so f12 is 112 + 11 = 123.
        std::uint16_t vk;
        bool ok;
    } cases[] = {
        {"ctrl+alt+d", modCtrl | modAlt, 'D', true},
        {"  Ctrl + ALT + D ", modCtrl | modAlt, 'D', true},
        {"control+shift+9", modCtrl | modShift, '9', true},
        {"ctrl+alt", 0, 0, false}, // modifiers only
        {"d", 0, 0, false},        // key only
        {"ctrl+alt+f12", modCtrl | modAlt, 123, true},
        {"ctrl+alt+f1", modCtrl | modAlt, 112, true},
        {"ctrl+alt+f24", modCtrl | modAlt, 135, true},
        {"ctrl+alt+f0", 0, 0, false},
        {"ctrl+alt+f25", 0, 0, false},
        {"ctrl+alt+fx", 0, 0, false},
        {"ctrl+alt+f", modCtrl | modAlt, 'F', true}, // a lone f is the letter
        {"ctrl+alt+f01", modCtrl | modAlt, 112, true},
        {"meta+shift+;", modWin | modShift, 186, true},
        {"super+`", modWin, 192, true},
        {"win+\\", modWin, 220, true},
        {"ctrl+alt+d+", modCtrl | modAlt, 'D', true}, // trailing plus
        {"ctrl++alt+d", modCtrl | modAlt, 'D', true},
        {"ctrl+a+b", modCtrl, 'B', true}, // the last key wins
        {"ctrl+alt+pageup", modCtrl | modAlt, 33, true},
        {"ctrl+alt+escape", modCtrl | modAlt, 27, true},
        {"alt+space", modAlt, 32, true},
        {"off", 0, 0, false},
        {"", 0, 0, false},
        {"ctrl+alt+\xc3\xa9", 0, 0, false}, // é is not a key name
        {"ctrl+hyper+d", 0, 0, false},
        {"\xc2\xa0"
         "ctrl+alt+d\xe3\x80\x80",
         modCtrl | modAlt, 'D', true}, // Unicode spaces trimmed
    };
    for (const auto& c : cases) {
        ParsedHotkey p = parseHotkey(c.text);
        // The whole struct is compared, so a rejected text must also give zero mods and vk, even
        // when its modifiers were good, as in ctrl+alt+f25.
        EXPECT_EQ(p, (ParsedHotkey{c.mods, c.vk, c.ok})) << "'" << c.text << "'";
    }
}

TEST(ParseHotkey, LongDigitRunAfterFIsInvalidNotAnError) {
    // 5000 nines fit no integer type, so the parser has to give the plain invalid result rather
    // than throw or wrap round to a valid number.
    std::string text = "ctrl+alt+f" + std::string(5000, '9');
    EXPECT_EQ(parseHotkey(text), ParsedHotkey{});
    // Leading zeros do not count towards the size: 5000 zeros and a 7 are f7, which is 112 + 6 =
    // 118.
    EXPECT_EQ(parseHotkey("ctrl+alt+f" + std::string(5000, '0') + "7"), (ParsedHotkey{modCtrl | modAlt, 118, true}));
    // Printing does not judge the number; it only raises the f and keeps all 40 digits.
    EXPECT_EQ(prettyHotkey("ctrl+f" + std::string(40, '9')), "Ctrl+F" + std::string(40, '9'));
}

TEST(PrettyHotkey, Cases) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"", "off"},
        {"ctrl+alt+d", "Ctrl+Alt+D"},
        {"ctrl+alt+d+", "Ctrl+Alt+D"},
        {"ctrl++alt+d", "Ctrl+Alt+D"},
        {"meta+shift+;", "Meta+Shift+;"},
        {"win+f5", "Win+F5"},
        {"control+pageup", "Control+Pageup"},
        {"super+`", "Super+`"},
        {"ctrl+\xc3\xa9", "Ctrl+\xc3\x89"},                 // é -> É
        {"ctrl+\xd0\xb4", "Ctrl+\xd0\x94"},                 // д -> Д
        {"ctrl+\xc5\x82", "Ctrl+\xc5\x81"},                 // ł -> Ł
        {"ctrl+\xce\xbb\xce\xb1", "Ctrl+\xce\x9b\xce\xb1"}, // λα -> Λα
        {"ctrl+\xd7\xa9", "Ctrl+\xd7\xa9"},                 // Hebrew has no case
        {"ctrl+\xff", "Ctrl+\xff"},                         // invalid UTF-8 is kept as it is
        {"Ctrl+Alt+D", "Ctrl+Alt+D"},
    };
    // Printing raises the first character of a part, leaves the rest and drops empty parts. Names
    // are not unified: meta, win and super stay distinct here, though parsing gives modWin for all
    // three.
    for (const auto& c : cases)
        EXPECT_EQ(prettyHotkey(c.text), c.want) << c.text;
}

// Covers letters whose upper case lies at no regular distance: ÿ (U+00FF) goes to U+0178, the
// micro sign to the Greek capital U+039C, dotless i to plain I. Characters without an upper case
// come back unchanged.
TEST(UpperRune, PairsAndExceptions) {
    struct Case {
        char32_t in, out;
    } cases[] = {{U'a', U'A'},           {U'Z', U'Z'},           {U'\u00ff', U'\u0178'},
                 {U'\u00f7', U'\u00f7'}, {U'\u00b5', U'\u039c'}, {U'\u0101', U'\u0100'},
                 {U'\u0100', U'\u0100'}, {U'\u013e', U'\u013d'}, {U'\u017e', U'\u017d'},
                 {U'\u0131', U'I'},      {U'\u03c2', U'\u03a3'}, {U'\u03ac', U'\u0386'},
                 {U'\u0451', U'\u0401'}, {U'\u0491', U'\u0490'}, {U'\u0561', U'\u0531'},
                 {U'\u1ea1', U'\u1ea0'}, {U'\u01c6', U'\u01c4'}, {U'\u01c5', U'\u01c4'},
                 {U'\uff41', U'\uff21'}, {U'\u05d0', U'\u05d0'}, {U'1', U'1'}};
    for (const auto& c : cases)
        EXPECT_EQ(upperRune(c.in), c.out) << static_cast<unsigned>(c.in);
}

TEST(HotkeyTable, EveryTextThatParsesGivesOneEntry) {
    // The id follows the position in this list, not in the finished table: texts 1, 2 and 4 do not
    // parse and are skipped, and those at 0, 3 and 5 keep their own ids.
    HotkeyTexts texts{"ctrl+alt+d", "", "ctrl+alt+f25", "ctrl+alt+p", "nonsense", "ctrl+alt+t"};
    HotkeyTable t = buildHotkeyDefs(texts);
    ASSERT_EQ(t.n, 3u);
    EXPECT_EQ(t.defs[0], (hotkeyDef{hotkeyMic, modCtrl | modAlt, 'D'}));
    EXPECT_EQ(t.defs[1], (hotkeyDef{hotkeySpeaker, modCtrl | modAlt, 'P'}));
    EXPECT_EQ(t.defs[2], (hotkeyDef{hotkeyVoice, modCtrl | modAlt, 'T'}));

    setHotkeyTable(t);
    HotkeyTable copy = hotkeyTable();
    ASSERT_EQ(copy.n, 3u);
    EXPECT_EQ(copy.defs[2].id, hotkeyVoice);
    // The set table outlives this test, so an empty one is put back.
    setHotkeyTable({});
}

TEST(HotkeyTable, DefaultsParse) {
    for (auto d : {defaultHotkey, defaultLangHotkey, defaultTargetsHotkey, defaultSpeakerHotkey, defaultRemoteHotkey,
                   defaultVoiceHotkey}) {
        ParsedHotkey p = parseHotkey(d);
        EXPECT_TRUE(p.ok) << d;
        // Compared for equality, so a default with an extra shift would fail as well.
        EXPECT_EQ(p.mods, modCtrl | modAlt) << d;
    }
}

} // namespace
} // namespace orv
