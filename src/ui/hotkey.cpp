/*
 * Turns hotkey text such as "ctrl+alt+d" into modifier bits and a Windows virtual key, renders it
 * for display, and holds the table of active hotkeys. buildHotkeyDefs runs parseHotkey over the
 * six texts and keeps those that parse; setHotkeyTable publishes the result and hotkeyTable hands
 * each reader its own copy, both holding hotkeyMu just for that copy. Display is a separate path:
 * prettyHotkey checks nothing, so it also shows text that parseHotkey rejects.
 */
#include "ui/hotkey.h"

#include "base/utf.h"

#include <algorithm>

namespace orv {

std::mutex hotkeyMu;
HotkeyTable hotkeyDefs;

namespace {

struct KeyName {
    std::string_view name;
    std::uint16_t vk;
};

constexpr std::array<KeyName, 29> hotkeyNames{{
    {"space", 32}, {"enter", 13}, {"tab", 9},     {"backspace", 8},    {"delete", 46},   {"insert", 45},
    {"home", 36},  {"end", 35},   {"pageup", 33}, {"pagedown", 34},    {"left", 37},     {"up", 38},
    {"right", 39}, {"down", 40},  {"pause", 19},  {"scrolllock", 145}, {"capslock", 20}, {"escape", 27},
    {"`", 192},    {"-", 189},    {"=", 187},     {"[", 219},          {"]", 221},       {";", 186},
    {"'", 222},    {",", 188},    {".", 190},     {"/", 191},          {"\\", 220},
}};

// Trims white space, ASCII and Unicode, from both ends.
std::string_view trimAllSpace(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t i = b;
        if (!isUnicodeSpace(decodeRune(s, i))) break;
        b = i;
    }
    std::size_t e = s.size();
    while (e > b) {
        // Step back to the start of the last code point.
        std::size_t start = e - 1;
        // Steps over at most three continuation bytes, the longest tail a UTF-8 code point can
        // have.
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4)
            --start;
        std::size_t i = start;
        char32_t r = decodeRune(s, i);
        // A decode that does not end exactly at e means the tail is not one whole code point;
        // trimming stops and keeps those bytes.
        if (i != e || !isUnicodeSpace(r)) break;
        e = start;
    }
    return s.substr(b, e - b);
}

std::uint32_t modifierBit(std::string_view w) {
    if (w == "alt") return modAlt;
    if (w == "ctrl" || w == "control") return modCtrl;
    if (w == "shift") return modShift;
    if (w == "win" || w == "meta" || w == "super") return modWin;
    return 0;
}

// "f1" to "f24"; 0 for anything else. A long digit run cannot overflow: any value past 24 is out.
std::uint16_t functionKey(std::string_view p) {
    if (p.size() < 2 || p[0] != 'f') return 0;
    unsigned value = 0;
    for (char c : p.substr(1)) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 24) return 0;
    }
    if (value < 1) return 0;
    // Function keys have consecutive codes from 112, so f1 gives 112 and f24 gives 135.
    return static_cast<std::uint16_t>(111 + value);
}

// Pairs laid out upper, lower, upper, lower... from an even (or odd) start.
char32_t pairUpper(char32_t r, char32_t first, char32_t last) {
    // Zero means outside the range and lets upperRune try its next rule; an upper-case r comes
    // back as itself. Parity counts from first, so with first = 0x139 the odd code points are the
    // capitals: 0x13A gives 0x139.
    if (r < first || r > last) return 0;
    return ((r - first) % 2 == 1) ? r - 1 : r;
}

} // namespace

std::uint16_t hotkeyNameKey(std::string_view name) {
    for (const auto& k : hotkeyNames)
        if (k.name == name) return k.vk;
    return 0;
}

ParsedHotkey parseHotkey(std::string_view combo) {
    // rest and part are views into this copy, so it has to outlive the loop.
    std::string text(trimAllSpace(combo));
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    ParsedHotkey out;
    std::string_view rest = text;
    while (true) {
        std::size_t plus = rest.find('+');
        std::string_view part = trimAllSpace(rest.substr(0, plus));
        // Empty parts are skipped, so "ctrl++d" reads as "ctrl+d".
        if (!part.empty()) {
            std::uint16_t key = 0;
            if (std::uint32_t bit = modifierBit(part)) {
                out.mods |= bit;
            } else if ((key = hotkeyNameKey(part)) != 0) {
                // A later key replaces an earlier one: "ctrl+a+b" yields B.
                out.vk = key;
            } else if (part.size() == 1 && part[0] >= 'a' && part[0] <= 'z') {
                out.vk = static_cast<std::uint16_t>(part[0] - 'a' + 'A');
            } else if (part.size() == 1 && part[0] >= '0' && part[0] <= '9') {
                out.vk = static_cast<std::uint16_t>(part[0]);
            } else if ((key = functionKey(part)) != 0) {
                out.vk = key;
            } else {
                return {};
            }
        }
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    // A key without a modifier is refused, and so is a modifier without a key. Empty text ends
    // here too, which keeps a hotkey shown as "off" out of the table.
    if (out.vk == 0 || out.mods == 0) return {};
    out.ok = true;
    return out;
}

char32_t upperRune(char32_t r) {
    if (r >= 'a' && r <= 'z') return r - 32;
    if (r < 0x80) return r;
    if (r == 0xB5) return 0x39C;
    if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 0x20;
    if (r == 0xFF) return 0x178;
    if (r == 0x131) return 'I';
    if (r == 0x17F) return 'S';
    if (char32_t u = pairUpper(r, 0x100, 0x12F)) return u;
    if (char32_t u = pairUpper(r, 0x132, 0x137)) return u;
    if (char32_t u = pairUpper(r, 0x139, 0x148)) return u;
    if (char32_t u = pairUpper(r, 0x14A, 0x177)) return u;
    if (char32_t u = pairUpper(r, 0x179, 0x17E)) return u;
    // Three triples of upper, title and lower case. Integer division finds the first of the
    // triple: 0x1C9 is 5 past the start, 5 / 3 * 3 = 3, giving 0x1C7.
    if (r >= 0x1C4 && r <= 0x1CC) return 0x1C4 + (r - 0x1C4) / 3 * 3;
    if (r == 0x1F2 || r == 0x1F3) return 0x1F1;
    if (char32_t u = pairUpper(r, 0x1CD, 0x1DC)) return u;
    if (char32_t u = pairUpper(r, 0x1DE, 0x1EF)) return u;
    if (char32_t u = pairUpper(r, 0x1F8, 0x21F)) return u;
    if (char32_t u = pairUpper(r, 0x222, 0x233)) return u;
    if (r == 0x3AC) return 0x386;
    if (r >= 0x3AD && r <= 0x3AF) return r - 0x25;
    // Final sigma has to be caught before the next range, which would turn it into 0x3A2 instead
    // of the capital it shares with 0x3C3.
    if (r == 0x3C2) return 0x3A3;
    if (r >= 0x3B1 && r <= 0x3CB) return r - 0x20;
    if (r == 0x3CC) return 0x38C;
    if (r == 0x3CD || r == 0x3CE) return r - 0x3F;
    if (r >= 0x430 && r <= 0x44F) return r - 0x20;
    if (r >= 0x450 && r <= 0x45F) return r - 0x50;
    if (char32_t u = pairUpper(r, 0x460, 0x481)) return u;
    if (char32_t u = pairUpper(r, 0x48A, 0x4BF)) return u;
    if (char32_t u = pairUpper(r, 0x4C1, 0x4CE)) return u;
    if (r == 0x4CF) return 0x4C0;
    if (char32_t u = pairUpper(r, 0x4D0, 0x52F)) return u;
    if (r >= 0x561 && r <= 0x586) return r - 0x30;
    if (char32_t u = pairUpper(r, 0x1E00, 0x1E95)) return u;
    if (char32_t u = pairUpper(r, 0x1EA0, 0x1EFF)) return u;
    if (r >= 0xFF41 && r <= 0xFF5A) return r - 0x20;
    return r;
}

std::string upperFirst(std::string_view s) {
    if (s.empty()) return {};
    std::size_t i = 0;
    char32_t r = decodeRune(s, i);
    char32_t u = upperRune(r);
    // Without a mapping the original bytes are returned, not a re-encoding. Otherwise the text is
    // rebuilt, since the capital may differ in length: 0x131 takes two bytes, 'I' one.
    if (u == r) return std::string(s);
    std::string out;
    appendRune(out, u);
    out.append(s.substr(i));
    return out;
}

// Compares parts as they stand, without trimming or folding case: "ctrl+alt+d" gives "Ctrl+Alt+D",
// but "control" gives "Control".
std::string prettyHotkey(std::string_view combo) {
    if (combo.empty()) return "off";
    std::string out;
    std::string_view rest = combo;
    while (true) {
        std::size_t plus = rest.find('+');
        std::string_view part = rest.substr(0, plus);
        if (!part.empty()) {
            if (!out.empty()) out += '+';
            if (part == "alt")
                out += "Alt";
            else if (part == "win")
                out += "Win";
            else if (part == "ctrl")
                out += "Ctrl";
            else if (part == "shift")
                out += "Shift";
            else
                out += upperFirst(part);
        }
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    return out;
}

HotkeyTable buildHotkeyDefs(const HotkeyTexts& texts) {
    HotkeyTable t;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ParsedHotkey p = parseHotkey(texts[i]);
        // The id follows the text's position, not its slot: with the second text empty, the third
        // lands in defs[1] with id 3. Six texts for six slots keep n in bounds.
        if (p.ok) t.defs[t.n++] = hotkeyDef{.id = i + 1, .mods = p.mods, .vk = p.vk};
    }
    return t;
}

HotkeyTable hotkeyTable() {
    std::lock_guard lock(hotkeyMu);
    return hotkeyDefs;
}

void setHotkeyTable(const HotkeyTable& t) {
    std::lock_guard lock(hotkeyMu);
    hotkeyDefs = t;
}

} // namespace orv
