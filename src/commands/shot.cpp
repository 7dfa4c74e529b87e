/*
 * Works out the size of a scaled screenshot and turns raw BGRX pixels into a PNG in Base64.
 */
#include "commands/shot.h"

#include "core/base64.h"
#include "core/png.h"

#include <algorithm>
#include <vector>

namespace orv {

ShotSize shotSize(std::uint32_t screenW, std::uint32_t screenH, std::uint32_t maxWidth) {
    if (screenW <= maxWidth || screenW == 0) return {screenW, screenH};
    // Rounds to the nearest row: 1366x768 at a limit of 1280 gives 720, where plain division gives
    // 719. The product is 64-bit so large screens don't overflow it.
    auto h = static_cast<std::uint32_t>((static_cast<std::uint64_t>(screenH) * maxWidth + screenW / 2) / screenW);
    return {maxWidth, std::max<std::uint32_t>(h, 1)};
}

Result<std::string> pngBase64FromBgrx(std::span<const std::uint8_t> bgrx, std::uint32_t w, std::uint32_t h) {
    std::size_t pixels = static_cast<std::size_t>(w) * h;
    if (w == 0 || h == 0 || bgrx.size() < pixels * 4) return fail("screenshot: empty picture");
    std::vector<std::uint8_t> rgba(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        // Swaps blue and red; the fourth source byte carries no alpha, so the picture is made
        // opaque.
        rgba[i * 4] = bgrx[i * 4 + 2];
        rgba[i * 4 + 1] = bgrx[i * 4 + 1];
        rgba[i * 4 + 2] = bgrx[i * 4];
        rgba[i * 4 + 3] = 255;
    }
    auto png = encodePng(rgba, w, h, PngColor::rgba);
    if (!png) return fail(wrap("screenshot", png.error()));
    return base64(*png);
}

} // namespace orv
