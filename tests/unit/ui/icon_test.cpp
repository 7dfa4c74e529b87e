/*
 * Checks the tray icon from geometry to file: the distance to a segment, the pixels of iconRaster,
 * the ICO file that makeIcon builds from them, and the way back through decodeIco. The shape tests
 * look at chosen pixels and loose counts, so a failure tells what is wrong with the picture. The
 * hash test compares whole outputs with golden values and catches changes too small for the
 * others. The last test covers the shared icon buffers that makeTrayIcons fills.
 */
#include "ui/icon.h"

#include "unit/ui/icon_golden.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orv {
namespace {

// Pixels lie row by row, four bytes each with alpha last: at a side of 32, pixel (11, 15) starts
// at (15 * 32 + 11) * 4 = 1964. There is no range check, and the pointer is valid only as long as
// img.
const std::uint8_t* pixel(const IconRaster& img, int x, int y) {
    return &img[static_cast<std::size_t>(y * iconSide + x) * 4];
}

// The distance is to the segment, not to the endless line through it: (14, -3) is past the end at
// (10, 0), so the result is 5, not 3. A segment of no length has no direction to project on and
// needs its own answer.
TEST(SegDist, PointsAndDegenerateSegments) {
    struct Case {
        double px, py, ax, ay, bx, by, want;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0},    {3, 4, 0, 0, 0, 0, 5},   // a point segment
        {5, 3, 0, 0, 10, 0, 3},   {-3, 4, 0, 0, 10, 0, 5}, // before the start
        {14, -3, 0, 0, 10, 0, 5}, {5, 0, 0, 0, 10, 0, 0},  // beyond the end; on it
        {1, 1, 0, 0, 2, 2, 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(segDist(c.px, c.py, c.ax, c.ay, c.bx, c.by), c.want);
}

TEST(IconRaster, ShapeOfTheImage) {
    IconRaster img = iconRaster(colourConnected);
    // Corners are outside the rounded square.
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}})
        EXPECT_EQ(pixel(img, x, y)[3], 0) << x << "," << y;
    // The middle of the third wave bar (mark x 33.5, y 32) is pure white and opaque.
    const std::uint8_t* bar = pixel(img, 11, 15);
    EXPECT_EQ((std::array{bar[0], bar[1], bar[2], bar[3]}), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
    // Away from the mark the tile has the background colour.
    const std::uint8_t* plain = pixel(img, 16, 2);
    EXPECT_EQ((std::array{plain[0], plain[1], plain[2], plain[3]}), (std::array<std::uint8_t, 4>{31, 143, 255, 255}));
    // Edge pixels are partly covered: alpha between 0 and 255.
    int partial = 0, white = 0;
    for (int y = 0; y < iconSide; ++y)
        for (int x = 0; x < iconSide; ++x) {
            const std::uint8_t* p = pixel(img, x, y);
            if (p[3] > 0 && p[3] < 255) ++partial;
            // Only pure white counts; a pixel where the background still shows through does not.
            if (p[0] == 255 && p[1] == 255 && p[2] == 255) ++white;
        }
    EXPECT_GT(partial, 8);
    // The mark covers about a quarter of the square (26 by 16 pixels, sparse strokes).
    EXPECT_GT(white, 60);
    // Of 1024 pixels, 60 to 300 is about 6 to 29 %, so a missing mark or a white tile fails while
    // small changes to the strokes pass.
    EXPECT_LT(white, 300);
}

TEST(IconRaster, TheThreeLooksDifferOnlyInTheBackground) {
    IconRaster a = iconRaster(colourIdle), b = iconRaster(colourConnected), c = iconRaster(colourPaused);
    for (std::size_t i = 0; i < a.size(); i += 4) {
        EXPECT_EQ(a[i + 3], b[i + 3]);
        EXPECT_EQ(a[i + 3], c[i + 3]);
        bool whiteA = a[i] == 255 && a[i + 1] == 255 && a[i + 2] == 255;
        bool whiteB = b[i] == 255 && b[i + 1] == 255 && b[i + 2] == 255;
        // The colours may differ, but white must fall on the same pixels, which pins the mark to
        // one place. This works only while no background is itself white.
        EXPECT_EQ(whiteA, whiteB) << i / 4;
    }
    // Without these two, three identical images would pass the loop.
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
}

TEST(MakeIcon, IcoHeaderAndPngAtOffset22) {
    std::vector<std::uint8_t> ico = makeIcon(colourPaused);
    // A 6-byte header and one 16-byte directory entry make 22, and the PNG signature takes 8 more.
    // It must stop the test, as those bytes are read below.
    ASSERT_GT(ico.size(), 22u + 8u);
    // Type 1 for an icon, one image, 32 by 32 pixels, no palette, one plane, 32 bits per pixel;
    // two-byte values have the low byte first.
    const std::uint8_t head[] = {0, 0, 1, 0, 1, 0, 32, 32, 0, 0, 1, 0, 32, 0};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), ico.begin()));
    // The top byte is cast first because, as an int, a value of 128 or more shifted by 24 would
    // run into the sign bit.
    std::uint32_t size = ico[14] | ico[15] << 8 | ico[16] << 16 | static_cast<std::uint32_t>(ico[17]) << 24;
    std::uint32_t offset = ico[18] | ico[19] << 8 | ico[20] << 16 | static_cast<std::uint32_t>(ico[21]) << 24;
    EXPECT_EQ(offset, 22u);
    EXPECT_EQ(size, ico.size() - 22);
    const std::uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    EXPECT_TRUE(std::equal(std::begin(png), std::end(png), ico.begin() + 22));
}

TEST(MakeIcon, DecodesBackToTheRaster) {
    for (Rgba c : {colourIdle, colourConnected, colourPaused}) {
        auto back = decodeIco(makeIcon(c));
        ASSERT_TRUE(back) << back.error().message();
        // PNG is lossless, so the pixels must match exactly, not just closely.
        EXPECT_EQ(*back, iconRaster(c));
    }
}

TEST(DecodeIco, RejectsDamagedFiles) {
    std::vector<std::uint8_t> ico = makeIcon(colourIdle);
    struct Case {
        const char* name;
        // Damages a good file in one way. Writing 0x7F to byte 17 or 21 sets the top byte of the
        // size or offset, which then exceeds two thousand million.
        std::function<void(std::vector<std::uint8_t>&)> damage;
    } cases[] = {
        {"empty", [](auto& b) { b.clear(); }},
        {"short header", [](auto& b) { b.resize(10); }},
        {"cursor type", [](auto& b) { b[2] = 2; }},
        {"two images", [](auto& b) { b[4] = 2; }},
        {"size past the end", [](auto& b) { b[17] = 0x7F; }},
        {"offset past the end", [](auto& b) { b[21] = 0x7F; }},
        {"truncated png", [](auto& b) { b.resize(b.size() - 20); }},
        {"not a png", [](auto& b) { b[23] = 'X'; }},
    };
    for (const auto& c : cases) {
        auto bytes = ico;
        c.damage(bytes);
        EXPECT_FALSE(decodeIco(bytes)) << c.name;
    }
}

TEST(MakeIcon, GoldenHashesSharedWithTheWindowsBuild) {
    for (const auto& g : golden::iconGoldens) {
        IconRaster img = iconRaster(g.colour);
        // If both hashes fail, the drawing changed; if only the second does, the PNG encoding or
        // the ICO wrapping did.
        EXPECT_EQ(golden::sha256Hex(img), g.rasterSha) << g.name;
        EXPECT_EQ(golden::sha256Hex(makeIcon(g.colour)), g.icoSha) << g.name;
    }
}

TEST(MakeTrayIcons, MakesTheThreeOnce) {
    makeTrayIcons();
    // A copy, because the second call could change the shared buffer in place.
    std::vector<std::uint8_t> first = iconIdle;
    makeTrayIcons();
    EXPECT_EQ(iconIdle, first);
    EXPECT_EQ(iconIdle, makeIcon(colourIdle));
    EXPECT_EQ(iconConnected, makeIcon(colourConnected));
    EXPECT_EQ(iconPaused, makeIcon(colourPaused));
}

} // namespace
} // namespace orv
