#pragma once
// PNG in memory: the tray icons, the pairing QR code and, later, screen pictures.
#include "base/error.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orv {

enum class PngColor { gray, rgba }; // one byte a pixel, or four (R, G, B, A)

Result<std::vector<std::uint8_t>> encodePng(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                            std::uint32_t height, PngColor color);

struct PngImage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};
// Any PNG, as RGBA; images larger than maxSide in either direction are refused.
Result<PngImage> decodePng(std::span<const std::uint8_t> png, std::uint32_t maxSide);

} // namespace orv
