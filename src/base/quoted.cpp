/*
 * Turns arbitrary bytes into one quoted, printable piece of text. quoted walks the input one code
 * point at a time through decodeRune, which moves the index on. Bad bytes are handled first, then
 * the short escapes, and printable decides whether the rest is copied or written as a number.
 */
#include "base/quoted.h"

#include "base/utf.h"

#include <fmt/format.h>

namespace orv {

namespace {

bool printable(char32_t r) {
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
    if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
    if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064)) return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false; // private use
    return true;
}

} // namespace

std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        char32_t r = decodeRune(s, i);
        // decodeRune returns U+FFFD both for a bad byte and for a real U+FFFD, but only a bad byte
        // advances by one. A lone FF becomes \xff, while EF BF BD is copied as it stands.
        if (r == 0xFFFD && i - at == 1) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[at]));
            continue;
        }
        switch (r) {
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        default: break;
        }
        if (printable(r)) {
            out.append(s.substr(at, i - at));
        } else if (r < 0x80) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    out.push_back('"');
    return out;
}

} // namespace orv
