#include "link/qr.h"

#include "base/log.h"
#include "core/base64.h"
#include "core/png.h"
#include "link/pair.h"

#include <qrcodegen/qrcodegen.hpp>

#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

namespace orv {

namespace {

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
    auto png = encodePng(px, qrImageSize, qrImageSize, PngColor::gray);
    if (!png) {
        logf("qr: {}", png.error().message());
        return {};
    }
    return base64(*png);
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
