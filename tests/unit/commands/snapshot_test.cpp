/*
 * Checks the path from a screen frame to a JPEG small enough to send: choosing the output size,
 * averaging pixels down to it, encoding, and shrinking further when the result exceeds a byte
 * budget. Frames are generated from fixed seeds, so a run repeats exactly. The averaging is
 * compared with a slow, plain version of the same rule kept in this test.
 */
#include "commands/snapshot.h"

#include "unit/fakes/log_capture.h"
#include "unit/media/stream_jpeg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>


namespace orv::test {
namespace {

// Owns the pixels a Frame is made from, four bytes each, row after row with no padding.
struct Image {
    int w, h;
    std::vector<std::uint8_t> px;
    Frame frame() const { return {px, w, h}; }
};

// Noise barely compresses and serves for the size limit and the averaging; the smooth ramp is for
// tests where just the dimensions count.
Image pattern(int w, int h, std::uint32_t seed, bool noise) {
    Image img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = img.px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            // The channels rise at different rates, so mixed-up channels would show: at x = 10, y
            // = 2 they are 16, 26 and 36.
            for (int c = 0; c < 3; ++c)
                p[c] = noise ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>((x * (c + 1) + y * 3) & 0xFF);
            p[3] = 7; // ignored
        }
    return img;
}

// The output pixel's mean, from the rule itself, one pixel at a time.
std::array<int, 3> referenceMean(const Image& img, int ow, int oh, int ox, int oy) {
    // Rounded-down edges make neighbouring blocks meet without gap or overlap. Going from 37 to 10
    // columns, column 0 covers 0 to 2 and column 1 covers 3 to 6. The max keeps a block at least
    // one pixel wide and high.
    int y0 = img.h * oy / oh, y1 = std::max(y0 + 1, img.h * (oy + 1) / oh);
    int x0 = img.w * ox / ow, x1 = std::max(x0 + 1, img.w * (ox + 1) / ow);
    std::array<long, 3> sum{};
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c) sum[c] += img.px[(static_cast<std::size_t>(y) * img.w + x) * 4 + c];
    // Whole-number division, so the mean is rounded down and shrinkBox has to do the same.
    long n = static_cast<long>(y1 - y0) * (x1 - x0);
    return {static_cast<int>(sum[0] / n), static_cast<int>(sum[1] / n), static_cast<int>(sum[2] / n)};
}

TEST(Snapshot, OutputSize) {
    // The largest width is a limit, never a target, and 0 means no limit. Heights round down, 2160
    // * 1400 / 3840 = 787.5 giving 787, but not below 1 for a screen that has pixels.
    struct Case {
        int w, h;
        std::int64_t largest;
        SnapSize want;
    } const cases[] = {
        {3840, 2160, 1400, {1400, 787}}, {1920, 1080, 2560, {1920, 1080}}, {1920, 1080, 1280, {1280, 720}},
        {1024, 768, 1280, {1024, 768}},  {3840, 1, 1280, {1280, 1}},       {5000, 2, 1, {1, 1}},
        {800, 600, 0, {800, 600}},       {0, 0, 1400, {0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(shrinkSize(c.w, c.h, c.largest), c.want) << c.w << "x" << c.h << " " << c.largest;
}

TEST(Snapshot, ShrinkIsTheBlockMean) {
    // Uneven ratios on purpose: from 1001 to 1000 columns the last block alone is two wide, and
    // from 3 to 2 rows the second covers two. The 7 by 7 case must copy.
    struct Case {
        int w, h, ow, oh;
    } const cases[] = {{37, 23, 10, 6}, {100, 1, 33, 1}, {7, 7, 7, 7}, {64, 48, 3, 2}, {1001, 3, 1000, 2}};
    for (const Case& c : cases) {
        Image img = pattern(c.w, c.h, 11, true);
        std::vector<std::uint8_t> out;
        shrinkBox(img.frame(), c.ow, c.oh, out);
        // The loops index out by the output size, so a wrong size has to stop the test here.
        ASSERT_EQ(out.size(), static_cast<std::size_t>(c.ow) * c.oh * 4);
        for (int oy = 0; oy < c.oh; ++oy)
            for (int ox = 0; ox < c.ow; ++ox) {
                auto want = referenceMean(img, c.ow, c.oh, ox, oy);
                const std::uint8_t* p = out.data() + (static_cast<std::size_t>(oy) * c.ow + ox) * 4;
                ASSERT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), want) << c.w << "x" << c.h << " at " << ox << "," << oy;
                // The source's fourth byte is 7, so opaque alpha must be written, not averaged.
                ASSERT_EQ(p[3], 255);
            }
    }
}

TEST(Snapshot, JpegAtTheAskedWidthNeverEnlarged) {
    Image img = pattern(640, 360, 1, false);
    struct Case {
        std::int64_t largest;
        std::pair<int, int> want;
    } const cases[] = {{320, {320, 180}}, {5000, {640, 360}}, {640, {640, 360}}, {1, {1, 1}}};
    for (const Case& c : cases) {
        // The size is read back from the encoded JPEG, so this covers sizing and encoding
        // together.
        auto b64 = snapshotJpeg(img.frame(), c.largest);
        ASSERT_TRUE(b64) << b64.error().message();
        EXPECT_EQ(test::base64JpegSize(*b64), c.want) << c.largest;
    }
    EXPECT_FALSE(snapshotJpeg(Frame{}, 100));
}

TEST(Snapshot, BusyScreenStillFitsALine) {
    // Set up before the snapshot, since the retries are checked through their log lines.
    LogCapture log;
    // Noise at 2560 wide is several megabytes of Base64 at quality 72.
    Image img = pattern(2560, 1440, 5, true);
    auto b64 = snapshotJpeg(img.frame(), snapshotMaxWidth);
    ASSERT_TRUE(b64) << b64.error().message();
    EXPECT_LE(b64->size(), snapshotBudget);
    auto [w, h] = test::base64JpegSize(*b64);
    EXPECT_LT(w, 2560);
    // The picture is made smaller in proportion, not just saved at a lower quality.
    EXPECT_EQ(h, 1440 * w / 2560);
    EXPECT_GE(log.count("smaller"), 1);
    // Both replies that carry a picture stay one line.
    for (const char* t : {"screen", "shot"}) {
        // Fills in position and size as well, because these fields lengthen the line around the
        // picture. The budget must leave room for them.
        Msg m{.T = t, .Png = *b64, .Dx = -1920, .Dy = -1080, .Sw = 2560, .Sh = 1440};
        EXPECT_LE(encodeLine(m).size(), maxLine) << t;
    }
    // A budget nothing fits: the error, not a line too long.
    EXPECT_FALSE(snapshotJpeg(img.frame(), 2560, 100));
}

} // namespace
} // namespace orv::test
