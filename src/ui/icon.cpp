/*
 * Draws the tray icons in memory and packs them as ICO files. makeIcon runs the chain: iconRaster
 * samples the tile and the mark for each pixel, encodePng compresses the raster, and icoFile puts
 * the header in front; decodeIco goes the other way and checks each layer. makeTrayIcons fills the
 * three shared vectors, which are empty until it has run.
 */
#include "ui/icon.h"

#include "core/png.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace orv {

const std::array<Stroke, 10> markStrokes{{
    {4.5, 25, 4.5, 39, 9},
    {19, 15, 19, 49, 9},
    {33.5, 6.5, 33.5, 57.5, 9},
    {48, 15, 48, 49, 9},
    {62.5, 24, 62.5, 40, 9},
    {73, 24.5, 80.5, 32, 7},
    {80.5, 32, 73, 39.5, 7},
    {93, 8, 93, 56, 5.5},
    {87, 8, 99, 8, 5.5},
    {87, 56, 99, 56, 5.5},
}};

std::vector<std::uint8_t> iconIdle, iconConnected, iconPaused;

double segDist(double px, double py, double ax, double ay, double bx, double by) {
    double dx = bx - ax, dy = by - ay;
    double len2 = dx * dx + dy * dy;
    double t = 0;
    // Clamping t to 0..1 measures from the nearer end point beyond the segment, which gives the
    // strokes round ends. A zero-length segment keeps t = 0 and avoids the division by zero.
    if (len2 != 0) t = std::clamp(((px - ax) * dx + (py - ay) * dy) / len2, 0.0, 1.0);
    double ex = px - ax - t * dx, ey = py - ay - t * dy;
    // sqrt is correctly rounded everywhere (hypot is not), so both builds draw the same pixels.
    return std::sqrt(ex * ex + ey * ey);
}

namespace {

bool onMark(double u, double v) {
    constexpr double scale = 13.0 / 51.0;
    // Maps icon coordinates back into those of markStrokes. The icon's centre (16, 16) corresponds
    // to (51, 32) there: 13 / scale = 51 and (816 - 400) / 51 / scale = 32.
    double mx = (u - 3) / scale;
    double my = (v - 400.0 / 51.0) / scale;
    for (const Stroke& s : markStrokes)
        if (segDist(mx, my, s.fromX, s.fromY, s.toX, s.toY) <= s.width / 2) return true;
    return false;
}

bool onTile(double u, double v) {
    // Distance beyond an inner square reaching 8 either side of the centre; allowing 8 more gives
    // a 32-wide tile with corner radius 8. The sample (0.125, 16) has dx = 7.875 and is inside,
    // while (0.125, 0.125) sums to about 124 and is outside.
    double dx = std::max(0.0, std::abs(u - 16) - 8);
    double dy = std::max(0.0, std::abs(v - 16) - 8);
    // Samples sit on eighths, so the squares are exact and this equals hypot(dx, dy) <= 8.
    return dx * dx + dy * dy <= 64;
}

std::uint8_t blend(std::uint8_t bg, double m) {
    return static_cast<std::uint8_t>(bg * (1 - m) + 255 * m);
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
unsigned get16(std::span<const std::uint8_t> b, std::size_t at) {
    return b[at] | (b[at + 1] << 8);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return get16(b, at) | (static_cast<std::uint32_t>(get16(b, at + 2)) << 16);
}

// Six bytes of file header plus one 16-byte directory entry.
constexpr std::size_t icoHeader = 22;

} // namespace

IconRaster iconRaster(Rgba bg) {
    IconRaster img{};
    for (int y = 0; y < iconSide; ++y) {
        for (int x = 0; x < iconSide; ++x) {
            int tile = 0, mark = 0;
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                    double u = x + (i + 0.5) / 4, v = y + (j + 0.5) / 4;
                    if (onTile(u, v)) ++tile;
                    if (onMark(u, v)) ++mark;
                }
            }
            // Pixels off the tile stay at the zeroes from img{}, fully transparent.
            if (tile == 0) continue;
            double m = mark / 16.0;
            std::uint8_t* p = &img[static_cast<std::size_t>(y * iconSide + x) * 4];
            p[0] = blend(bg.r, m);
            p[1] = blend(bg.g, m);
            p[2] = blend(bg.b, m);
            // Edge coverage goes into alpha alone, as the colours are not premultiplied: 8 of 16
            // samples give 127, all 16 give 255.
            p[3] = static_cast<std::uint8_t>(tile * 255 / 16);
        }
    }
    return img;
}

Result<std::vector<std::uint8_t>> encodePng(const IconRaster& img) {
    return encodePng(std::span<const std::uint8_t>(img), iconSide, iconSide, PngColor::rgba);
}

std::vector<std::uint8_t> icoFile(std::span<const std::uint8_t> png) {
    std::vector<std::uint8_t> out;
    out.reserve(icoHeader + png.size());
    put16(out, 0); // reserved
    put16(out, 1); // icon
    put16(out, 1); // one image
    out.push_back(iconSide);
    out.push_back(iconSide);
    out.push_back(0); // colour count
    out.push_back(0); // reserved
    put16(out, 1);    // planes
    put16(out, 32);   // bits per pixel
    put32(out, static_cast<std::uint32_t>(png.size()));
    put32(out, icoHeader);
    out.insert(out.end(), png.begin(), png.end());
    return out;
}

std::vector<std::uint8_t> makeIcon(Rgba bg) {
    auto png = encodePng(iconRaster(bg));
    // The encoder fails only without memory; the tray then shows Windows' blank icon.
    if (!png) return {};
    return icoFile(*png);
}

Result<IconRaster> decodeIco(std::span<const std::uint8_t> ico) {
    // The fixed-offset reads below reach up to byte 21, so the length has to be checked first.
    if (ico.size() < icoHeader) return fail("icon: too short");
    if (get16(ico, 0) != 0 || get16(ico, 2) != 1 || get16(ico, 4) != 1) return fail("icon: not a one-image icon");
    std::uint32_t size = get32(ico, 14), offset = get32(ico, 18);
    // The offset is tested first so that the subtraction cannot wrap; adding offset and size
    // instead could overflow 32 bits.
    if (offset > ico.size() || size > ico.size() - offset) return fail("icon: image outside the file");
    auto png = decodePng(ico.subspan(offset, size), iconSide);
    if (!png) return fail(png.error());
    // The dimensions come from the PNG itself; the width and height bytes of the directory entry
    // are not consulted.
    if (png->width != iconSide || png->height != iconSide) return fail("icon: not 32 by 32");
    IconRaster img{};
    if (png->rgba.size() != img.size()) return fail("icon: unexpected image size");
    std::copy(png->rgba.begin(), png->rgba.end(), img.begin());
    return img;
}

void makeTrayIcons() {
    static std::once_flag once;
    // Concurrent callers wait here until the first has finished, so the vectors are filled when
    // any call returns.
    std::call_once(once, [] {
        iconIdle = makeIcon(colourIdle);
        iconConnected = makeIcon(colourConnected);
        iconPaused = makeIcon(colourPaused);
    });
}

} // namespace orv
