#include "link/qr.h"

#include "base/log.h"
#include "link/pair.h"

#include <mbedtls/base64.h>
#include <qrcodegen/qrcodegen.hpp>
#include <spng.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

namespace orv {

namespace {

struct SpngFree {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

std::string base64(const unsigned char* data, std::size_t n) {
    std::size_t need = 0;
    mbedtls_base64_encode(nullptr, 0, &need, data, n);
    std::string out(need, '\0');
    std::size_t written = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &written, data, n) != 0)
        return {};
    out.resize(written);
    return out;
}

// One byte a pixel, 0 black and 255 white; modules are scaled to fill the square exactly.
std::vector<unsigned char> draw(const qrcodegen::QrCode& qr) {
    const int total = qr.getSize() + 2 * qrQuietZone;
    std::vector<unsigned char> px(static_cast<std::size_t>(qrImageSize) * qrImageSize, 255);
    for (int y = 0; y < qrImageSize; y++) {
        int my = y * total / qrImageSize - qrQuietZone;
        for (int x = 0; x < qrImageSize; x++) {
            int mx = x * total / qrImageSize - qrQuietZone;
            if (qr.getModule(mx, my)) px[static_cast<std::size_t>(y) * qrImageSize + x] = 0;
        }
    }
    return px;
}

std::string encodePNG(const std::vector<unsigned char>& px) {
    std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return {};
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = qrImageSize;
    ihdr.height = qrImageSize;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    if (int e = spng_set_ihdr(ctx.get(), &ihdr)) {
        logf("qr: png header: {}", spng_strerror(e));
        return {};
    }
    if (int e = spng_encode_image(ctx.get(), px.data(), px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) {
        logf("qr: png: {}", spng_strerror(e));
        return {};
    }
    std::size_t len = 0;
    int err = 0;
    std::unique_ptr<void, decltype(&std::free)> buf(spng_get_png_buffer(ctx.get(), &len, &err), &std::free);
    if (!buf || err) return {};
    return base64(static_cast<const unsigned char*>(buf.get()), len);
}

} // namespace

std::string qrPNGOf(std::string_view text) {
    try {
        std::string s(text);
        // Medium exactly: the library would otherwise raise the level when the symbol has room.
        auto qr = qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(s.c_str()),
                                                    qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
        return encodePNG(draw(qr));
    } catch (const std::exception& e) {
        logf("qr: {}", e.what());
        return {};
    }
}

std::string qrPNG() { return qrPNGOf(qrPayload()); }

} // namespace orv
