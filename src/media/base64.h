#pragma once
// Standard Base64 (RFC 4648, "=" padding), for the file chunks and the sound frames.
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// Appends the encoding of bytes to out.
void appendBase64(std::string& out, std::string_view bytes);
std::string base64(std::string_view bytes);
// Nothing when the text is not canonical padded Base64.
std::optional<std::string> unbase64(std::string_view text);

} // namespace orv
