#pragma once
// The screen stream's pictures: which 64-pixel tiles changed since the last frame, the few
// rectangles that cover them, and each rectangle as Base64 JPEG.
#include "base/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orv {

constexpr int streamTile = 64;
// JPEG qualities: a still picture, an ordinary update, a screen in motion.
constexpr int qSharp = 85, qNormal = 68, qMoving = 42;

// A captured frame: top-down rows of width·4 bytes, blue, green, red and an unused byte.
struct Frame {
    std::span<const std::uint8_t> px;
    int width = 0, height = 0;
};

// Output pixels, the minimum corner included and the maximum corner excluded.
struct PixelRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const PixelRect&) const = default;
};

// Indices (tx + columns·ty) of the tiles of cur that differ from prev, ascending. Every tile
// counts as changed without a previous frame or when the two differ in size.
std::vector<int> diffTiles(const Frame* prev, const Frame& cur);

// Rectangles that together cover exactly the given tiles: runs of equal span merge downwards.
std::vector<PixelRect> tileRects(std::span<const int> tiles, int width, int height);

// The rectangle of the frame as a baseline JPEG of the given quality, in Base64.
Result<std::string> encodeRect(const Frame& frame, const PixelRect& r, int quality);

} // namespace orv
