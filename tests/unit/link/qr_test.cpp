/*
 * Checks the QR code images by decoding them back to pixels and comparing them with a symbol built
 * independently by qrcodegen. The base64 text becomes a PNG, the PNG a grey image, and
 * expectSymbol samples that image module by module against the reference. The same path serves
 * fixed texts and the live pairing link, while a text too long for a symbol must give an empty
 * string and a log entry.
 */
#include "link/qr.h"

#include "unit/fakes/fake_link.h"

#include <mbedtls/base64.h>
#include <qrcodegen/qrcodegen.hpp>
#include <spng.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace orv::test {
namespace {

struct Image {
    std::uint32_t width = 0, height = 0;
    std::uint8_t colorType = 0;
    std::vector<unsigned char> grey; // one byte a pixel
};

std::optional<Image> decodeBase64PNG(const std::string& b64) {
    std::size_t n = 0;
    auto src = reinterpret_cast<const unsigned char*>(b64.data());
    // With no output buffer this call only reports the space needed in n, so its error return is
    // expected and ignored. Bad input is caught by the second call, which also sets n to the bytes
    // really written.
    mbedtls_base64_decode(nullptr, 0, &n, src, b64.size());
    std::vector<unsigned char> png(n);
    if (mbedtls_base64_decode(png.data(), png.size(), &n, src, b64.size()) != 0) return std::nullopt;
    png.resize(n);

    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0) return std::nullopt;
    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
    Image img{ihdr.width, ihdr.height, ihdr.color_type, {}};
    std::size_t size = 0;
    if (spng_decoded_image_size(ctx.get(), SPNG_FMT_G8, &size) != 0) return std::nullopt;
    img.grey.resize(size);
    if (spng_decode_image(ctx.get(), img.grey.data(), size, SPNG_FMT_G8, 0) != 0) return std::nullopt;
    return img;
}

// The reference symbol, at medium error correction and no higher.
qrcodegen::QrCode mediumSymbol(const std::string& text) {
    // Versions 1 to 40 are allowed and -1 lets the library pick the mask. The final false stops it
    // from raising the correction level when there is room, which would give a different symbol.
    return qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(text.c_str()),
                                             qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
}

// Each module of the code, sampled at its centre, must have the colour of the reference symbol.
void expectSymbol(const Image& img, const qrcodegen::QrCode& want) {
    const int total = want.getSize() + 2 * qrQuietZone;
    int wrong = 0;
    for (int my = -qrQuietZone; my < want.getSize() + qrQuietZone; my++)
        for (int mx = -qrQuietZone; mx < want.getSize() + qrQuietZone; mx++) {
            // Takes the middle of the module in integer arithmetic, so modules need not be a whole
            // number of pixels wide. For example, with 21 modules, a quiet zone of 4 and a 320
            // pixel image, total is 29: mx = -4 gives 320 / 58 = 5 and mx = 24 gives 18240 / 58 =
            // 314.
            int px = ((mx + qrQuietZone) * 2 + 1) * qrImageSize / (2 * total);
            int py = ((my + qrQuietZone) * 2 + 1) * qrImageSize / (2 * total);
            bool dark = img.grey[static_cast<std::size_t>(py) * img.width + px] < 128;
            // getModule returns false outside the symbol, so the quiet zone is checked to be light
            // too.
            if (dark != want.getModule(mx, my)) wrong++;
        }
    EXPECT_EQ(wrong, 0);
}

TEST(QrImage, IsThe320PixelPngOfTheTextAtMediumCorrection) {
    const std::string texts[] = {
        "https://orvalesca.app/pair#fp=c0ffee&h=192.168.1.5&i=x&n=PC&p=47321&s=0123456789abcdef0123456789abcdef",
        "a",
        std::string(1200, 'z'),
    };
    for (const auto& text : texts) {
        std::string b64 = qrPNGOf(text);
        ASSERT_FALSE(b64.empty()) << text.size();
        EXPECT_EQ(b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        auto img = decodeBase64PNG(b64);
        ASSERT_TRUE(img.has_value());
        EXPECT_EQ(img->width, 320u);
        EXPECT_EQ(img->height, 320u);
        expectSymbol(*img, mediumSymbol(text));
        // The corners are quiet zone.
        EXPECT_EQ(img->grey.front(), 255);
        EXPECT_EQ(img->grey.back(), 255);
    }
}

TEST(QrImage, TooLongForAQrCodeGivesEmpty) {
    LogCapture log;
    // 3000 bytes exceed even the largest symbol at the lowest correction level, which holds 2953.
    EXPECT_EQ(qrPNGOf(std::string(3000, '\x01')), "");
    EXPECT_TRUE(log.has("qr: "));
}

class QrOfLink : public LinkTest {};

TEST_F(QrOfLink, DrawsThePairingLink) {
    std::string b64 = qrPNG();
    auto img = decodeBase64PNG(b64);
    ASSERT_TRUE(img.has_value());
    std::string link = qrPayload(); // the same secret: it is not yet ten minutes old
    expectSymbol(*img, mediumSymbol(link));
}

} // namespace
} // namespace orv::test
