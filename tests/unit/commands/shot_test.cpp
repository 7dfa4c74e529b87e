/*
 * Checks how a screenshot is scaled for the phone and how raw screen bytes become a Base64 PNG.
 * The PNG is decoded again and compared by pixel, so the test doesn't depend on how it was
 * compressed.
 */
#include "commands/shot.h"

#include "core/png.h"

#include <gtest/gtest.h>
#include <mbedtls/base64.h>

#include <vector>

namespace orv::test {
namespace {

// Width is capped at 1280 and height follows: 1080 * 1280 / 1920 = 720. For 3840 by 1 that gives
// 0, so a height of 1 is kept; an empty screen stays 0 by 0.
TEST(Shot, SizeKeepsTheScreenUpTo1280Wide) {
    struct Case {
        std::uint32_t w, h;
        ShotSize want;
    } cases[] = {{1024, 768, {1024, 768}},  {1280, 1024, {1280, 1024}}, {1920, 1080, {1280, 720}},
                 {2560, 1440, {1280, 720}}, {3840, 1, {1280, 1}},       {0, 0, {0, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        EXPECT_EQ(shotSize(c.w, c.h), c.want);
    }
}

TEST(Shot, BgrxBecomesAnOpaquePng) {
    // Two pixels: blue, then red, with junk in the fourth byte.
    std::vector<std::uint8_t> bgrx = {255, 0, 0, 7, 0, 0, 255, 0};
    auto b64 = pngBase64FromBgrx(bgrx, 2, 1);
    ASSERT_TRUE(b64) << b64.error().message();
    // The Base64 length is more than the decoded bytes need; n then gives the true size.
    std::vector<std::uint8_t> png(b64->size());
    std::size_t n = 0;
    ASSERT_EQ(mbedtls_base64_decode(png.data(), png.size(), &n, reinterpret_cast<const unsigned char*>(b64->data()),
                                    b64->size()),
              0);
    png.resize(n);
    auto img = decodePng(png, 16);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 2u);
    EXPECT_EQ(img->height, 1u);
    // Red and blue have changed places, and both alpha bytes are 255 whatever the fourth byte
    // held.
    EXPECT_EQ(img->rgba, (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 0, 0, 255}));

    EXPECT_FALSE(pngBase64FromBgrx(bgrx, 3, 1)) << "fewer bytes than pixels";
    EXPECT_FALSE(pngBase64FromBgrx({}, 0, 0));
}

} // namespace
} // namespace orv::test
