#pragma once
// The three notification-area icons, drawn by the program: a rounded square in the look's colour
// with the product's mark in white, as a PNG inside a one-image ICO file.
#include "base/error.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace orv {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

inline constexpr Rgba colourIdle{96, 106, 120, 255};
inline constexpr Rgba colourConnected{31, 143, 255, 255};
inline constexpr Rgba colourPaused{224, 138, 0, 255};

inline constexpr int iconSide = 32;
// Straight (not premultiplied) RGBA, rows top to bottom.
using IconRaster = std::array<std::uint8_t, iconSide * iconSide * 4>;

struct Stroke {
    double fromX, fromY, toX, toY, width;
};
extern const std::array<Stroke, 10> markStrokes;

// Distance from point p to the segment a-b.
double segDist(double px, double py, double ax, double ay, double bx, double by);

IconRaster iconRaster(Rgba bg);
Result<std::vector<std::uint8_t>> encodePng(const IconRaster& img);
// The ICO file: header, one directory entry, the PNG at offset 22.
std::vector<std::uint8_t> icoFile(std::span<const std::uint8_t> png);
std::vector<std::uint8_t> makeIcon(Rgba bg);
// The image back from an ICO made by makeIcon (any one-image ICO holding a 32x32 PNG).
Result<IconRaster> decodeIco(std::span<const std::uint8_t> ico);

extern std::vector<std::uint8_t> iconIdle, iconConnected, iconPaused;
// Program initialisation: makes the three icons once; later calls do nothing.
void makeTrayIcons();

} // namespace orv
