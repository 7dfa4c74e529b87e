#pragma once
// The pairing link drawn as a QR code, for the page. Kept apart from pairing so that builds
// without the QR and PNG libraries (the fuzzer) still link the rest of the link.
#include <string>
#include <string_view>

namespace orv {

constexpr int qrImageSize = 320; // pixels, square
constexpr int qrQuietZone = 4;   // modules of white around the code

// The QR code (medium error correction) of text as a grey-scale PNG, in standard Base64; the
// empty text when the text does not fit in a QR code or encoding fails.
std::string qrPNGOf(std::string_view text);
// qrPNGOf(qrPayload()).
std::string qrPNG();

} // namespace orv
