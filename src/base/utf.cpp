/*
 * Converts between UTF-8, UTF-16 and code points without ever failing: bad input turns into
 * U+FFFD. decodeRune is the single reader of UTF-8, and the checks, counts and conversions here
 * loop over it, so they agree on where characters begin and how many replacements a bad stretch
 * yields. appendRune is its counterpart for writing UTF-8.
 */
#include "base/utf.h"

namespace orv {

namespace {
constexpr char32_t replacement = 0xFFFD;
}

bool isUnicodeSpace(char32_t r) {
    if (r <= ' ') return r == ' ' || (r >= '\t' && r <= '\r');
    return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
           r == 0x202F || r == 0x205F || r == 0x3000;
}

std::string_view trimAscii(std::string_view s) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

std::size_t utf8Cut(std::string_view s, std::size_t n) {
    if (n >= s.size()) return s.size();
    // Steps back while the first byte left out is a continuation byte. For "aé" (61 C3 A9) and n =
    // 2, s[2] is A9, so the cut moves to 1 and keeps just "a".
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

// The caller must make sure i is below s.size(). Each call advances i by at least one, which is
// what ends the loops built on it.
char32_t decodeRune(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    // min is the smallest value that needs this many bytes. It exposes overlong forms: C0 80
    // decodes to 0, below 0x80, and is refused.
    char32_t min = 0, r = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, min = 0x80, r = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, min = 0x800, r = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, r = b0 & 0x07;
    } else {
        ++i;
        return replacement;
    }
    // A sequence cut off by the end of the text gives up only its first byte; the bytes after it
    // are then decoded on their own.
    if (i + len > s.size()) {
        ++i;
        return replacement;
    }
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is still read:
            // C3 41 yields U+FFFD and then 'A'.
            ++i;
            return replacement;
        }
        r = (r << 6) | (b & 0x3F);
    }
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
        ++i;
        return replacement;
    }
    i += len;
    return r;
}

void appendRune(std::string& out, char32_t r) {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = replacement;
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        // U+20AC splits into 2, 02 and 2C, giving E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

void appendUtf16(std::string_view s, std::u16string& out) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t r = decodeRune(s, i);
        if (r >= 0x10000) {
            // U+1F600 leaves 0xF600; its upper bits 0x3D and lower ten bits 0x200 give the pair
            // D83D DE00.
            r -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(r));
        }
    }
}

std::u16string toUtf16(std::string_view s) {
    std::u16string out;
    // UTF-16 never needs more units than UTF-8 has bytes, so this room suffices and out does not
    // reallocate.
    out.reserve(s.size());
    appendUtf16(s, out);
    return out;
}

std::string fromUtf16(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // The bound is tested before the next unit is read, so a high surrogate at the very end
        // falls through to the replacement.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = replacement;
        }
        appendRune(out, c);
    }
    return out;
}

bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        char32_t r = decodeRune(s, i);
        // A real U+FFFD takes three bytes; a replaced byte advances one.
        if (r == replacement && i - at != 3) return false;
    }
    return true;
}

std::string sanitizeUtf8(std::string_view s) {
    if (validUtf8(s)) return std::string(s);
    std::string out;
    // Each bad byte grows from one byte to three, so this is only a starting size.
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) appendRune(out, decodeRune(s, i));
    return out;
}

std::size_t utf16Length(std::string_view s) {
    std::size_t n = 0;
    // Code points from 0x10000 up take a surrogate pair, hence two units.
    for (std::size_t i = 0; i < s.size();) n += decodeRune(s, i) >= 0x10000 ? 2 : 1;
    return n;
}

std::size_t runeCount(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) decodeRune(s, i);
    return n;
}

#ifdef _WIN32
std::wstring widen(std::string_view s) {
    auto u = toUtf16(s);
    return std::wstring(u.begin(), u.end());
}
std::string narrow(std::wstring_view s) {
    return fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}
#endif

} // namespace orv
