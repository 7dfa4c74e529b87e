#pragma once
// Baseline JPEG of a captured frame, read in place in its own byte order: the screen stream's
// tiles, the screen snapshot and the screenshot share it.
#include "base/error.h"

#include <cstdint>
#include <span>
#include <string>

namespace orv {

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

bool validFrame(const Frame& f);

// The rectangle of the frame as a baseline JPEG of the given quality, in Base64.
Result<std::string> encodeRect(const Frame& frame, const PixelRect& r, int quality);

} // namespace orv
