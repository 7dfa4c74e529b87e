/*
 * Builds the tray's contents as plain data, without calling the window system itself.
 * trayMenuEntries makes the whole menu list from its inputs, and statusView works out the parts
 * that change with the connection: the status line, the tooltip, the icon's look and a few flags.
 * Text from the tables here is translated through uiPorts(), so the ports are used on each build.
 * TrayState::find then reaches single entries of a stored list, and utf16Prefix shortens text for
 * buffers counted in UTF-16 units.
 */
#include "ui/tray.h"

#include "base/utf.h"
#include "ui/ports.h"

namespace orv {

namespace {

std::string trayTr(std::string_view english) { return uiPorts().tr(english); }

std::string withHotkey(std::string_view title, const std::string& hotkey) {
    return trayTr(title) + "  (" + prettyHotkey(hotkey) + ")";
}

// The separator goes in only once the output has text: {"a", "b"} with ", " gives "a, b", an empty
// list gives an empty string, and an empty first part leaves no separator behind it.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

} // namespace

// Maps the four typing-method items to the mode names that MenuInputs::mode is compared with.
// Other items give an empty view. The views point at string literals, so they stay valid for good.
std::string_view itemMethod(TrayItem item) {
    switch (item) {
    case TrayItem::modeAuto:
        return "auto";
    case TrayItem::modeKeys:
        return "keys";
    case TrayItem::modeUnicode:
        return "unicode";
    case TrayItem::modeClipboard:
        return "clipboard";
    default:
        return {};
    }
}

// The order of the add calls is the order of the returned list. Only the typing methods and
// autostart get their check mark from the inputs here; the flags for pause, speaker and remote
// come from statusView.
std::vector<MenuEntry> trayMenuEntries(const MenuInputs& in) {
    using T = TrayItem;
    std::vector<MenuEntry> m;
    // The returned reference points into the vector, and the next add may move its storage. Finish
    // setting an entry's flags before adding another one.
    auto add = [&](T item, std::string title, std::string tooltip = {}) -> MenuEntry& {
        m.push_back(MenuEntry{.item = item, .title = std::move(title), .tooltip = std::move(tooltip)});
        return m.back();
    };
    // The entry is in the list from the start but hidden, so it can be found by its item and shown
    // without building the list again.
    add(T::update, trayTr("Update Orvalesca"), "Downloads the new version from " + in.siteHost + " and opens its installer")
        .hidden = true;
    add(T::open, trayTr("Open Orvalesca"), "Status, phones and settings");
    // The same text that statusView gives while no phone is connected.
    add(T::status, trayTr("Waiting for phone...")).disabled = true;
    // With host "desk" and two addresses the title reads "This PC: desk  (first, second)". With no
    // address the brackets remain, empty.
    add(T::address, trayTr("This PC") + ": " + in.host + "  (" + joined(in.ips, ", ") + ")",
        "Use this address for manual connection")
        .disabled = true;
    MenuEntry& pause = add(T::pause, trayTr("Pause typing (ignore the phone)"),
                           "Nothing from the phone is typed until you resume; the phone shows it is paused");
    pause.checkable = true;
    pause.separatorBefore = true;
    // Hotkey numbers start at 1 and the array at 0, hence the - 1 here and in the entries below.
    add(T::mic, withHotkey("Start/stop phone mic", in.hotkeys[hotkeyMic - 1]),
        "Hold the shortcut or the tray icon to talk only while it is held");
    add(T::lang, withHotkey("Switch phone language", in.hotkeys[hotkeyLang - 1]));
    add(T::targets, withHotkey("Number the buttons on screen", in.hotkeys[hotkeyTargets - 1]),
        "Then say or tap a number on the phone");
    add(T::pcSound, withHotkey("Transcribe what the PC plays", in.hotkeys[hotkeyVoice - 1]),
        "Then play the WhatsApp voice message: the phone turns it into text, shown on the island and copied here");
    add(T::voiceFile, trayTr("Transcribe a voice message file\u2026"),
        "Pick a voice message (.opus, .m4a, .mp3 \u2026): the phone turns it into text, copied here. Or drag one "
        "onto the island");
    add(T::sendFile, trayTr("Send a file to the phone\u2026"),
        "It is saved in the phone's Download folder. Or right-click a file in Explorer \u203a Send to phone, or drag "
        "it onto the Orvalesca window or the island");
    add(T::speaker, in.speakerText,
        "For a PC without speakers: what it plays (a voice message, a video) comes out of the phone. Hold the "
        "shortcut to play only while it is held")
        .checkable = true;
    add(T::remote, in.remoteText,
        "The mouse moves a pointer on the phone's screen, a click taps, the wheel scrolls, the right button is Back; "
        "the keyboard types on the phone. Press the shortcut again to get them back")
        .checkable = true;
    add(T::halo, trayTr("Move the assistant halo"),
        "Shows it for 15 seconds: drag the mic in its middle; double-click it to put it back");
    // Heading of the submenu; the entries made by the loop below belong to it through inSubmenu.
    add(T::modeMenu, trayTr("Typing method")).separatorBefore = true;
    struct Method {
        T item;
        const char* title;
        const char* tooltip;
    } methods[] = {
        {T::modeAuto, "Automatic (recommended)",
         "Pastes longer text (fast in editors and browsers); presses keys in remote desktops, virtual machines and "
         "terminals"},
        {T::modeKeys, "Keystrokes", "Presses the keys of the current keyboard layout"},
        {T::modeUnicode, "Unicode events only", "The 1.x method"},
        {T::modeClipboard, "Paste via clipboard (for stubborn apps)", ""},
    };
    for (const auto& mt : methods) {
        MenuEntry& e = add(mt.item, trayTr(mt.title), mt.tooltip);
        e.checkable = true;
        // The four names differ, so at most one method is checked: "keys" checks only modeKeys,
        // and an unknown or empty mode checks none.
        e.checked = itemMethod(mt.item) == in.mode;
        e.inSubmenu = true;
    }
    MenuEntry& autostart = add(T::autostart, trayTr("Start with Windows"));
    autostart.checkable = true;
    autostart.checked = in.autostart;
    add(T::signin, trayTr("Sign in from the phone"),
        "While this PC is locked, the phone's PC screen shows the sign-in screen and you type your PIN or password "
        "there. Needs administrator approval once")
        .checkable = true;
    add(T::unlock, trayTr("Unlock with phone fingerprint"),
        "Unlock this locked PC with the paired phone's fingerprint. Your password and PIN keep working")
        .checkable = true;
    add(T::forget, trayTr("Forget paired phones"), "Phones will need to pair again");
    add(T::logFolder, trayTr("Open log folder"));
    add(T::firewall, trayTr("Fix firewall access"), "Re-add the Windows Firewall rule");
    // In a packaged install the entry is left out, not hidden, so a lookup of T::uninstall in this
    // list finds nothing.
    if (!in.packaged) add(T::uninstall, trayTr("Uninstall Orvalesca"));
    add(T::quit, trayTr("Quit Orvalesca")).separatorBefore = true;
    return m;
}

// Before translation, devices "A" and "B" while listening give the line "Connected: A, B -
// listening". The same devices while paused give "Connected: A, B (paused)", because paused is
// tested first and hides listening.
StatusView statusView(const StatusInputs& in) {
    StatusView v;
    v.haloHidden = in.islandOn;
    v.remoteChecked = in.remote;
    v.speakerChecked = in.speaker;
    v.pauseChecked = in.paused;
    // Pause wins over a connection, so a paused tray shows the paused look whether or not a phone
    // is there.
    v.look = in.paused ? TrayLook::paused : !in.devices.empty() ? TrayLook::connected : TrayLook::idle;
    v.line = in.devices.empty() ? trayTr("Waiting for phone...") : trayTr("Connected") + ": " + joined(in.devices, ", ");
    // Appended piece by piece: g++ 12 at -O3 warns falsely about "literal" + a temporary string.
    if (in.paused) {
        v.line += " (";
        v.line += trayTr("paused");
        v.line += ")";
    } else if (in.listening) {
        v.line += " - ";
        v.line += trayTr("listening");
    }
    v.tooltip = "Orvalesca - " + v.line;
    // The click hint is a second line, added only while a phone is connected.
    if (!in.devices.empty()) {
        v.tooltip += "\n";
        v.tooltip += trayTr("Click: start/stop the phone mic");
    }
    return v;
}

// Gives the first entry with this item, or null. The pointer leads into entries, so it must not be
// kept across a change that adds, removes or replaces entries.
MenuEntry* TrayState::find(TrayItem item) {
    for (auto& e : entries)
        if (e.item == item) return &e;
    return nullptr;
}

const MenuEntry* TrayState::find(TrayItem item) const {
    for (const auto& e : entries)
        if (e.item == item) return &e;
    return nullptr;
}

// Returns the longest start of s that fits in n UTF-16 units without splitting a character. With n
// = 3, two letters followed by an emoji use 2 units; the emoji needs 2 more, 4 is over 3, and only
// the letters are returned. Callers with a terminated buffer pass its size less one.
std::string utf16Prefix(std::string_view s, std::size_t n) {
    std::size_t units = 0, i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        char32_t r = decodeRune(s, next);
        // Characters from U+10000 up take a surrogate pair in UTF-16, the rest a single unit.
        std::size_t w = r >= 0x10000 ? 2 : 1;
        if (units + w > n) break;
        units += w;
        i = next;
    }
    // i moves only after a whole character was accepted, so the cut in the UTF-8 bytes falls
    // between characters.
    return std::string(s.substr(0, i));
}

} // namespace orv
