#pragma once
// The screenshot the phone asks for with "peek": the primary screen as a PNG, at most
// shotMaxWidth pixels wide, in standard Base64.
#include "base/error.h"

#include <cstdint>
#include <span>
#include <string>

namespace orv {

constexpr std::uint32_t shotMaxWidth = 1280;

struct ShotSize {
    std::uint32_t w = 0, h = 0;
    bool operator==(const ShotSize&) const = default;
};
// The picture's size for a screen: the screen's own, or scaled down to maxWidth keeping its shape.
ShotSize shotSize(std::uint32_t screenW, std::uint32_t screenH, std::uint32_t maxWidth = shotMaxWidth);

// A top-down 32-bit BGRX picture as a PNG in Base64 (the fourth byte is ignored: opaque).
Result<std::string> pngBase64FromBgrx(std::span<const std::uint8_t> bgrx, std::uint32_t w, std::uint32_t h);

// The primary screen (Windows build; the host has no screen).
Result<std::string> screenshotPNG();

} // namespace orv
