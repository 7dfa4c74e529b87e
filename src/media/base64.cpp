/*
 * Encodes by packing three bytes into a 24-bit number and cutting it into four 6-bit indexes, and
 * decodes by the reverse path. Both directions rest on one alphabet, from which the reverse table
 * is built at compile time.
 */
#include "media/base64.h"

#include <array>
#include <cstdint>

namespace orv {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks characters outside the alphabet, '=' included, so misplaced padding is refused like any
// stray character.
constexpr std::array<std::int8_t, 256> reverse = [] {
    std::array<std::int8_t, 256> r{};
    r.fill(-1);
    for (int i = 0; i < 64; ++i)
        r[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return r;
}();

} // namespace

void appendBase64(std::string& out, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), at = out.size();
    // Four characters for each group of three begun: 4 bytes give (4 + 2) / 3 * 4 = 8. The resize
    // may move the buffer, so bytes must not point into out.
    out.resize(at + (n + 2) / 3 * 4);
    char* o = out.data() + at;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        // "Man" is 0x4d616e, which splits into 19, 22, 5 and 46: "TWFu".
        std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = alphabet[v & 63];
    }
    // One or two bytes remain, with zero bits filling the gap: "M" gives "TQ==" and "Ma" gives
    // "TWE=".
    if (i < n) {
        std::uint32_t v = std::uint32_t{p[i]} << 16;
        if (i + 1 < n) v |= std::uint32_t{p[i + 1]} << 8;
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
    }
}

// An empty text decodes to an empty string. "TQ==" gives "M", but "TR==" has a bit set past that
// byte and is refused.
std::optional<std::string> unbase64(std::string_view t) {
    if (t.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(t.size() / 4 * 3);
    for (std::size_t i = 0; i < t.size(); i += 4) {
        bool last = i + 4 == t.size();
        int pad = last ? (t[i + 3] == '=') + (t[i + 2] == '=') : 0;
        // A '=' in third place with another character after it, as in "TQ=A".
        if (pad == 1 && t[i + 2] == '=') return std::nullopt;
        std::uint32_t v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            std::int8_t d = reverse[static_cast<unsigned char>(t[i + k])];
            if (d < 0) return std::nullopt;
            v |= std::uint32_t(d) << (18 - 6 * k);
        }
        // Bits past the last byte must be zero, or two texts would decode alike.
        if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff))) return std::nullopt;
        out.push_back(static_cast<char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
    }
    return out;
}

} // namespace orv
