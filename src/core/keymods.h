#pragma once
// Modifier bits shared by hotkeys, the hooks and the typing engine (the values RegisterHotKey uses).
#include <cstdint>

namespace orv {

inline constexpr std::uint32_t modAlt = 1;
inline constexpr std::uint32_t modCtrl = 2;
inline constexpr std::uint32_t modShift = 4;
inline constexpr std::uint32_t modWin = 8;

} // namespace orv
