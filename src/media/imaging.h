#pragma once
// The screen stream's pictures: which 64-pixel tiles changed since the last frame, the few
// rectangles that cover them, and each rectangle as Base64 JPEG.
#include "base/error.h"
#include "core/jpeg.h" // Frame, PixelRect, encodeRect

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orv {

constexpr int streamTile = 64;
// JPEG qualities: a still picture, an ordinary update, a screen in motion.
constexpr int qSharp = 85, qNormal = 68, qMoving = 42;

// Indices (tx + columns·ty) of the tiles of cur that differ from prev, ascending. Every tile
// counts as changed without a previous frame or when the two differ in size.
std::vector<int> diffTiles(const Frame* prev, const Frame& cur);

// Rectangles that together cover exactly the given tiles: runs of equal span merge downwards.
std::vector<PixelRect> tileRects(std::span<const int> tiles, int width, int height);

} // namespace orv
