/*
 * Checks three steps of sending a screen picture: finding which 64-pixel tiles differ between two
 * frames, joining those tiles into rectangles, and encoding one rectangle as a base64 JPEG. The
 * tests feed each step separately with hand-built four-byte-per-pixel images, so no test depends
 * on the result of another step. Tile numbers run row by row, and rectangles have exclusive right
 * and bottom edges cut to the frame. Fixed tables cover the borders, and a seeded random test
 * covers the rectangle merging as a whole.
 */
#include "media/imaging.h"
#include "unit/media/stream_jpeg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

namespace orv {
namespace {

struct Image {
    int w, h;
    std::vector<std::uint8_t> px;
    Image(int w_, int h_, std::uint8_t fill = 0) : w(w_), h(h_), px(static_cast<std::size_t>(w_) * h_ * 4, fill) {}
    // The frame refers to the image's own buffer, so the Image has to outlive it and px must not
    // be resized meanwhile.
    Frame frame() const { return {px, w, h}; }
    std::uint8_t* at(int x, int y) { return px.data() + (static_cast<std::size_t>(y) * w + x) * 4; }
};

TEST(DiffTiles, WhichTilesChanged) {
    // 100 by 70 gives a grid of 2 by 2 tiles, the right column 36 pixels wide and the bottom row 6
    // high. A pixel belongs to tile x / 64 + 2 * (y / 64), so (99, 69) is in tile 1 + 2 = 3.
    Image before(100, 70, 10);
    struct Case {
        const char* what;
        int x, y, byte;
        std::vector<int> tiles;
    } cases[] = {
        {"the last pixel: the narrow corner tile only", 99, 69, 0, {3}},
        {"the first pixel", 0, 0, 2, {0}},
        {"the last pixel of the first tile column", 63, 10, 1, {0}},
        {"the first pixel of the second tile column", 64, 10, 1, {1}},
        {"the last row of the first tile row", 70, 63, 0, {1}},
        {"the first row of the second tile row", 5, 64, 0, {2}},
        {"the fourth byte counts too", 30, 30, 3, {0}},
    };
    for (const auto& c : cases) {
        Image after = before;
        // Flipping all bits changes the byte whatever it held, here 10 to 245, and leaves it the
        // sole difference between the frames.
        after.at(c.x, c.y)[c.byte] ^= 0xff;
        Frame prev = before.frame();
        EXPECT_EQ(diffTiles(&prev, after.frame()), c.tiles) << c.what;
    }
    Frame prev = before.frame();
    EXPECT_TRUE(diffTiles(&prev, before.frame()).empty()) << "an unchanged frame";
}

TEST(DiffTiles, WithoutAPreviousFrameOrAfterASizeChangeEverythingChanged) {
    Image wide(100, 70, 1), tall(70, 100, 1);
    EXPECT_EQ(diffTiles(nullptr, wide.frame()), (std::vector<int>{0, 1, 2, 3}));
    // Same number of bytes, another shape: compared as bytes it would look unchanged.
    Frame prev = tall.frame();
    EXPECT_EQ(diffTiles(&prev, wide.frame()), (std::vector<int>{0, 1, 2, 3}));
    Image small(64, 64, 1);
    Frame prevSmall = small.frame();
    EXPECT_EQ(diffTiles(&prevSmall, wide.frame()).size(), 4u);
    // A buffer shorter than its dimensions is no frame at all.
    Frame torn{std::span(wide.px).first(100), 100, 70};
    // With no previous frame a whole picture reports all tiles, so the empty result shows that the
    // length check wins: 100 bytes are there where 28000 are needed.
    EXPECT_TRUE(diffTiles(nullptr, torn).empty());
}

TEST(TileRects, MergesEqualSpansDownwards) {
    using R = PixelRect;
    struct Case {
        const char* what;
        int w, h;
        std::vector<int> tiles;
        // The order counts as well as the content, since the vectors are compared element by
        // element.
        std::vector<PixelRect> rects;
    } cases[] = {
        {"the corner tile of a 100 by 70 frame", 100, 70, {3}, {R{64, 64, 100, 70}}},
        {"every tile: the whole frame", 100, 70, {0, 1, 2, 3}, {R{0, 0, 100, 70}}},
        {"a 2 by 2 block of a 3-column grid", 192, 128, {0, 1, 3, 4}, {R{0, 0, 128, 128}}},
        {"an L shape: two rectangles", 192, 128, {0, 1, 3}, {R{0, 0, 128, 64}, R{0, 64, 64, 128}}},
        {"no merge across a gap", 192, 64, {0, 2}, {R{0, 0, 64, 64}, R{128, 0, 192, 64}}},
        {"a wide run closes when the row below is narrower", 128, 192, {0, 2, 4, 1},
         {R{0, 0, 128, 64}, R{0, 64, 64, 192}}},
        {"closed in the order they end", 192, 128, {0, 2, 5},
         {R{0, 0, 64, 64}, R{128, 0, 192, 128}}},
        {"outside the grid and negative indices are ignored", 64, 64, {-1, 1, 7, 0}, {R{0, 0, 64, 64}}},
        {"nothing", 64, 64, {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tileRects(c.tiles, c.w, c.h), c.rects) << c.what;
}

TEST(TileRects, CoverExactlyTheGivenTiles) {
    // A fixed seed makes a failing round repeat on the next run.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        int w = 1 + static_cast<int>(rng() % 700), h = 1 + static_cast<int>(rng() % 500);
        // Rounded up, so a partly filled tile at the edge counts: a width of 65 gives 2 columns.
        int tw = (w + 63) / 64, th = (h + 63) / 64;
        std::set<int> want;
        for (int t = 0; t < tw * th; ++t)
            if (rng() % 3 == 0) want.insert(t);
        std::vector<int> tiles(want.begin(), want.end());
        // One counter per tile rather than a flag: an overlap shows as 2 and a tile left out as 0.
        std::vector<int> covered(static_cast<std::size_t>(tw) * th, 0);
        for (const auto& r : tileRects(tiles, w, h)) {
            // These bounds are asserted before the counters are indexed, so a bad rectangle ends
            // the test instead of writing outside the vector. Left and top must lie on a tile
            // edge; right and bottom may be cut by the frame.
            ASSERT_LT(r.x0, r.x1);
            ASSERT_LT(r.y0, r.y1);
            ASSERT_LE(r.x1, w);
            ASSERT_LE(r.y1, h);
            ASSERT_EQ(r.x0 % 64, 0);
            ASSERT_EQ(r.y0 % 64, 0);
            for (int ty = r.y0 / 64; ty < (r.y1 + 63) / 64; ++ty)
                for (int tx = r.x0 / 64; tx < (r.x1 + 63) / 64; ++tx) covered[static_cast<std::size_t>(tx + tw * ty)]++;
        }
        for (int t = 0; t < tw * th; ++t)
            ASSERT_EQ(covered[static_cast<std::size_t>(t)], want.count(t) ? 1 : 0) << w << "x" << h << " tile " << t;
    }
}

TEST(EncodeRect, DecodesToTheRectangleWithItsColours) {
    // Smooth gradients in each channel, blue-green-red in memory: a swapped order shows at once.
    Image img(300, 200);
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x) {
            auto* p = img.at(x, y);
            p[0] = static_cast<std::uint8_t>(x * 255 / 299);       // blue
            p[1] = static_cast<std::uint8_t>(y * 255 / 199);       // green
            p[2] = static_cast<std::uint8_t>(255 - x * 255 / 299); // red
            p[3] = static_cast<std::uint8_t>(x * 7 + y);           // ignored
        }
    // The rectangle starts away from the origin, so an encoder that ignored the offset would fail
    // the pixel comparison.
    const PixelRect r{64, 64, 300, 200};
    for (int q : {qSharp, qNormal, qMoving}) {
        auto b64 = encodeRect(img.frame(), r, q);
        ASSERT_TRUE(b64) << b64.error().message();
        test::Decoded d = test::decodeBase64Jpeg(*b64);
        EXPECT_EQ(test::streamQualityOf(d), q);
        ASSERT_EQ(d.w, r.x1 - r.x0);
        ASSERT_EQ(d.h, r.y1 - r.y0);
        double se = 0;
        for (int y = 0; y < d.h; ++y)
            for (int x = 0; x < d.w; ++x) {
                const auto* src = img.at(r.x0 + x, r.y0 + y);
                const auto* got = d.rgb.data() + (static_cast<std::size_t>(y) * d.w + x) * 3;
                for (int c = 0; c < 3; ++c) {
                    // The decoded picture is red-green-blue and the source blue-green-red, so
                    // channel c is compared with byte 2 - c.
                    double diff = double(got[c]) - double(src[2 - c]);
                    se += diff * diff;
                }
            }
        // 35 dB allows a mean squared error of about 20.6, roughly 4.5 levels per channel. An
        // exact match divides by zero in floating point, gives infinity and passes.
        double psnr = 10 * std::log10(255.0 * 255.0 / (se / (d.w * d.h * 3.0)));
        EXPECT_GT(psnr, 35.0) << "quality " << q;
    }
}

TEST(EncodeRect, RefusesRectanglesOutsideTheFrame) {
    Image img(100, 70);
    // In turn: one column too wide, one row too tall, a negative left edge, no width, and a bottom
    // above the top.
    for (PixelRect r : {PixelRect{0, 0, 101, 70}, PixelRect{0, 0, 100, 71}, PixelRect{-1, 0, 10, 10},
                        PixelRect{10, 10, 10, 20}, PixelRect{10, 20, 20, 10}}) {
        auto b64 = encodeRect(img.frame(), r, qNormal);
        EXPECT_FALSE(b64);
    }
    // The rectangle fits the stated dimensions, so only the buffer, ten pixels long, can be the
    // reason for the refusal.
    Frame torn{std::span(img.px).first(40), 100, 70};
    EXPECT_FALSE(encodeRect(torn, {0, 0, 10, 10}, qNormal));
    EXPECT_TRUE(encodeRect(img.frame(), {99, 69, 100, 70}, qNormal)) << "one pixel";
}

} // namespace
} // namespace orv
