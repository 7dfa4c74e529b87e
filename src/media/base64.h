#pragma once
// Base64 for the file chunks, written into a buffer the sender reuses: the chunks are the link's
// bulk traffic (core/base64.h encodes the small pieces, through mbedTLS' constant-time code). The
// decoder reads them back (the tests, the phone side).
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// Appends the encoding of bytes to out.
void appendBase64(std::string& out, std::string_view bytes);
// Nothing when the text is not canonical padded Base64.
std::optional<std::string> unbase64(std::string_view text);

} // namespace orv
