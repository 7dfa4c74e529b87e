/*
 * Checks the parts of the tray that turn plain inputs into plain results: the menu entries, the
 * icon with its status line and tooltip, and the cutting of text to a number of UTF-16 units. The
 * menu tests start from one filled-in MenuInputs, change a field where needed, build the entries
 * and wrap them in a TrayState to look them up by item. The tests set no shared state themselves,
 * so they do not depend on each other's order.
 */
#include "ui/tray.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orv {
namespace {

MenuInputs inputs() {
    MenuInputs in;
    // Matched by position: the first goes to the mic title, the empty third makes the targets
    // title end in "(off)", and the sixth shows up as "Meta+Shift+;" in the pcSound title.
    in.hotkeys = {"ctrl+alt+d", "ctrl+alt+l", "", "ctrl+alt+p", "ctrl+alt+m", "meta+shift+;"};
    in.host = "DESK-7";
    in.ips = {"192.168.1.20", "10.0.0.5"};
    // Passed in with the shortcut already in the text. The title must equal it unchanged.
    in.speakerText = "Play this PC's sound on the phone  (Ctrl+Alt+P)";
    in.remoteText = "Control the phone with this mouse and keyboard  (Ctrl+Alt+M)";
    in.mode = "keys";
    in.autostart = true;
    in.siteHost = "example.org";
    return in;
}

// Keeps just the items in menu order, so the order can be compared apart from titles and flags.
std::vector<TrayItem> itemsOf(const std::vector<MenuEntry>& m) {
    std::vector<TrayItem> out;
    for (const auto& e : m)
        out.push_back(e.item);
    return out;
}

TEST(TrayMenu, ItemsInOrderWithTitles) {
    auto m = trayMenuEntries(inputs());
    using T = TrayItem;
    // The update item is in the list although it starts hidden: being hidden is a flag on an
    // entry, not its absence. Later edits need the entry to be there.
    EXPECT_EQ(itemsOf(m),
              (std::vector<T>{T::update,        T::open,      T::status,   T::address,   T::pause,    T::mic,
                              T::lang,          T::targets,   T::pcSound,  T::voiceFile, T::sendFile, T::speaker,
                              T::remote,        T::halo,      T::modeMenu, T::modeAuto,  T::modeKeys, T::modeUnicode,
                              T::modeClipboard, T::autostart, T::signin,   T::unlock,    T::forget,   T::logFolder,
                              T::firewall,      T::uninstall, T::quit}));
    TrayState s{m};
    EXPECT_EQ(s.find(T::mic)->title, "Start/stop phone mic  (Ctrl+Alt+D)");
    EXPECT_EQ(s.find(T::targets)->title, "Number the buttons on screen  (off)");
    EXPECT_EQ(s.find(T::pcSound)->title, "Transcribe what the PC plays  (Meta+Shift+;)");
    EXPECT_EQ(s.find(T::address)->title, "This PC: DESK-7  (192.168.1.20, 10.0.0.5)");
    EXPECT_EQ(s.find(T::status)->title, "Waiting for phone...");
    EXPECT_EQ(s.find(T::speaker)->title, inputs().speakerText);
    EXPECT_NE(s.find(T::update)->tooltip.find("example.org"), std::string::npos);
    EXPECT_EQ(s.find(T::voiceFile)->title, "Transcribe a voice message file\u2026");
    EXPECT_EQ(s.find(T::quit)->title, "Quit Orvalesca");
}

TEST(TrayMenu, FlagsOfTheItems) {
    auto m = trayMenuEntries(inputs());
    TrayState s{m};
    using T = TrayItem;
    EXPECT_TRUE(s.find(T::update)->hidden);
    EXPECT_TRUE(s.find(T::status)->disabled);
    EXPECT_TRUE(s.find(T::address)->disabled);
    for (T t : {T::pause, T::speaker, T::remote, T::modeAuto, T::modeKeys, T::modeUnicode, T::modeClipboard,
                T::autostart, T::signin, T::unlock})
        EXPECT_TRUE(s.find(t)->checkable) << static_cast<int>(t);
    for (T t : {T::open, T::mic, T::forget, T::quit, T::halo})
        EXPECT_FALSE(s.find(t)->checkable);
    // Exactly the stored method is checked.
    int checkedModes = 0;
    for (const auto& e : m)
        if (e.inSubmenu) {
            // A bool adds as 0 or 1. The sum is needed beside the comparison below, which would
            // also hold if modeKeys were missing and nothing was checked.
            checkedModes += e.checked;
            EXPECT_EQ(e.checked, e.item == T::modeKeys);
        }
    EXPECT_EQ(checkedModes, 1);
    EXPECT_TRUE(s.find(T::autostart)->checked);
    EXPECT_FALSE(s.find(T::signin)->checked);
    // A separator belongs to the entry below it, so it has no entry of its own in the list.
    for (T t : {T::pause, T::modeMenu, T::quit})
        EXPECT_TRUE(s.find(t)->separatorBefore);
}

TEST(TrayMenu, NoUninstallWhenPackaged) {
    MenuInputs in = inputs();
    in.packaged = true;
    TrayState s{trayMenuEntries(in)};
    EXPECT_EQ(s.find(TrayItem::uninstall), nullptr);
    EXPECT_NE(s.find(TrayItem::quit), nullptr);
    // Exactly one entry fewer than the unpackaged menu, so packaging removes nothing besides
    // uninstall.
    EXPECT_EQ(s.entries.size(), trayMenuEntries(inputs()).size() - 1);
}

// Pause wins over listening: with both set, the look is paused and the line ends in "(paused)"
// without "- listening". Listening alone does not change the look. The click hint is in the
// tooltip of the cases with a phone and missing from those without one.
TEST(TrayStatus, IconLineTooltipAndPause) {
    struct Case {
        const char* name;
        StatusInputs in;
        TrayLook look;
        std::string line, tooltip;
    } cases[] = {
        {"idle", {}, TrayLook::idle, "Waiting for phone...", "Orvalesca - Waiting for phone..."},
        {"connected",
         {.devices = {"Pixel 8"}},
         TrayLook::connected,
         "Connected: Pixel 8",
         "Orvalesca - Connected: Pixel 8\nClick: start/stop the phone mic"},
        {"two phones listening",
         {.devices = {"Pixel 8", "Galaxy"}, .listening = true},
         TrayLook::connected,
         "Connected: Pixel 8, Galaxy - listening",
         "Orvalesca - Connected: Pixel 8, Galaxy - listening\nClick: start/stop the phone mic"},
        {"paused and listening",
         {.devices = {"Pixel 8"}, .paused = true, .listening = true},
         TrayLook::paused,
         "Connected: Pixel 8 (paused)",
         "Orvalesca - Connected: Pixel 8 (paused)\nClick: start/stop the phone mic"},
        {"paused without a phone",
         {.paused = true},
         TrayLook::paused,
         "Waiting for phone... (paused)",
         "Orvalesca - Waiting for phone... (paused)"},
        {"listening without a phone",
         {.listening = true},
         TrayLook::idle,
         "Waiting for phone... - listening",
         "Orvalesca - Waiting for phone... - listening"},
    };
    for (const auto& c : cases) {
        StatusView v = statusView(c.in);
        EXPECT_EQ(v.look, c.look) << c.name;
        EXPECT_EQ(v.line, c.line) << c.name;
        EXPECT_EQ(v.tooltip, c.tooltip) << c.name;
        // The tick follows the flag alone, with or without a phone.
        EXPECT_EQ(v.pauseChecked, c.in.paused) << c.name;
    }
}

TEST(TrayStatus, HaloRemoteAndSpeakerFollowTheirFlags) {
    // Three bits run through the eight combinations. For example, 5 is binary 101: island on,
    // remote off, speaker on.
    for (int bits = 0; bits < 8; ++bits) {
        StatusInputs in{.islandOn = (bits & 1) != 0, .remote = (bits & 2) != 0, .speaker = (bits & 4) != 0};
        StatusView v = statusView(in);
        // The island flag hides its item, while the other two flags tick theirs.
        EXPECT_EQ(v.haloHidden, in.islandOn);
        EXPECT_EQ(v.remoteChecked, in.remote);
        EXPECT_EQ(v.speakerChecked, in.speaker);
    }
}

TEST(Utf16Prefix, NeverSplitsASurrogatePair) {
    EXPECT_EQ(utf16Prefix("abcdef", 3), "abc");
    EXPECT_EQ(utf16Prefix("ab", 63), "ab");
    // With a limit of 2, "a" takes one unit and the remaining one cannot hold the pair, so the
    // result is shorter than the limit. The literal is split because "b" would be read as part of
    // the \x80 escape.
    EXPECT_EQ(utf16Prefix("a\xf0\x9f\x98\x80"
                          "b",
                          2),
              "a"); // the emoji takes two units
    // One unit more and both halves fit: 1 + 2 = 3, which leaves no room for "b".
    EXPECT_EQ(utf16Prefix("a\xf0\x9f\x98\x80"
                          "b",
                          3),
              "a\xf0\x9f\x98\x80");
    // The limit counts UTF-16 units, not bytes: one unit here gives back two bytes.
    EXPECT_EQ(utf16Prefix("\xd7\xa9\xd7\x9c", 1), "\xd7\xa9"); // Hebrew: one unit each
    EXPECT_EQ(utf16Prefix("", 5), "");
    // For ASCII a unit is one byte, so size() shows the limit directly.
    std::string longText(1000, 'x');
    EXPECT_EQ(utf16Prefix(longText, 255).size(), 255u);
}

} // namespace
} // namespace orv
