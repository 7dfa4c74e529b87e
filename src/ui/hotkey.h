#pragma once
#include "core/keymods.h"
// Global hotkeys: the stored text form ("ctrl+alt+d"), its parser and display form, and the
// table the keyboard hook matches against.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace orv {


inline constexpr std::uintptr_t hotkeyMic = 1;
inline constexpr std::uintptr_t hotkeyLang = 2;
inline constexpr std::uintptr_t hotkeyTargets = 3;
inline constexpr std::uintptr_t hotkeySpeaker = 4;
inline constexpr std::uintptr_t hotkeyRemote = 5;
inline constexpr std::uintptr_t hotkeyVoice = 6;

inline constexpr std::string_view defaultHotkey = "ctrl+alt+d";
inline constexpr std::string_view defaultLangHotkey = "ctrl+alt+l";
inline constexpr std::string_view defaultTargetsHotkey = "ctrl+alt+n";
inline constexpr std::string_view defaultSpeakerHotkey = "ctrl+alt+p";
inline constexpr std::string_view defaultRemoteHotkey = "ctrl+alt+m";
inline constexpr std::string_view defaultVoiceHotkey = "ctrl+alt+t";

struct ParsedHotkey {
    std::uint32_t mods = 0;
    std::uint16_t vk = 0;
    bool ok = false;
    bool operator==(const ParsedHotkey&) const = default;
};

ParsedHotkey parseHotkey(std::string_view combo);
std::string prettyHotkey(std::string_view combo);

// The virtual key of a key name of the fixed table ("space", ";", ...); 0 when it has none.
std::uint16_t hotkeyNameKey(std::string_view name);

// The text with its first code point in upper case; the rest unchanged.
std::string upperFirst(std::string_view s);
// Simple upper-case mapping of one code point (Latin, Greek, Cyrillic, Armenian, full-width Latin).
char32_t upperRune(char32_t r);

struct hotkeyDef {
    std::uintptr_t id = 0;
    std::uint32_t mods = 0;
    std::uint16_t vk = 0;
    bool operator==(const hotkeyDef&) const = default;
};

// At most one entry per hotkey id; a plain value, so the hook copies it without allocating.
struct HotkeyTable {
    std::array<hotkeyDef, 6> defs{};
    std::size_t n = 0;
    const hotkeyDef* begin() const { return defs.data(); }
    const hotkeyDef* end() const { return defs.data() + n; }
};

// The six hotkey texts, indexed by id - 1.
using HotkeyTexts = std::array<std::string, 6>;

// One entry for every text that parses, in id order.
HotkeyTable buildHotkeyDefs(const HotkeyTexts& texts);

extern std::mutex hotkeyMu;
extern HotkeyTable hotkeyDefs; // under hotkeyMu

// A copy of hotkeyDefs taken under hotkeyMu.
HotkeyTable hotkeyTable();
void setHotkeyTable(const HotkeyTable& t);

// The six texts from the settings, copied under cfgMu.
HotkeyTexts hotkeyTexts();
// Rebuilds hotkeyDefs from the settings (the portable half of registerHotkeys).
void rebuildHotkeys();

} // namespace orv
