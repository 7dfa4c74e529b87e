/*
 * Parses and writes the small part of JSON that the unlock records need. Reader moves one cursor
 * through text it does not own: object() and strings() hand their list handling to items(), and
 * the callback given to object() must consume exactly one value for each key. A false from any
 * step travels up and refuses the whole text, with the cursor left where it stopped. Writer
 * appends to the caller's string, and begin(), the members and end() have to be called in that
 * order. Both check UTF-8 with validRune, but Reader refuses bad bytes where Writer replaces them.
 */
#include "signin/unlock_json.h"

#include "base/secret.h"
#include "base/utf.h"

#include <cstring>

namespace orv::uljson {

namespace {

// Bounds the recursion of skipValue, which a long run of opening brackets could otherwise drive as
// deep as the line is long. A number inside 16 arrays is at depth 16 and passes; inside 17 it is
// refused.
constexpr int maxDepth = 16;
const char hexDigits[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// The UTF-8 sequence at s[i], or false when it is not one.
bool validRune(std::string_view s, std::size_t& i) {
    std::size_t at = i;
    char32_t r = decodeRune(s, i);
    // U+FFFD can be the mark of a failed decoding or a character really present in the text. The
    // real one is encoded in three bytes, EF BF BD, so it is accepted only when three were
    // consumed.
    return r != 0xFFFD || i - at == 3;
}

} // namespace

void Reader::ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
        ++p_;
}

// The cursor moves only on a match, so callers can try one word after another. What follows is not
// checked here: in "nullx" the word matches, and items() then refuses the "x".
bool Reader::literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
        return false;
    p_ += word.size();
    return true;
}

bool Reader::items(char close, const std::function<bool()>& item) {
    ws();
    if (p_ < end_ && *p_ == close) {
        ++p_;
        return true;
    }
    for (;;) {
        // After a comma another item is required, so "[1,]" fails; the empty list was dealt with
        // before the loop.
        if (!item()) return false;
        ws();
        if (p_ < end_ && *p_ == ',') {
            ++p_;
            continue;
        }
        if (p_ < end_ && *p_ == close) {
            ++p_;
            return true;
        }
        return false;
    }
}

bool Reader::colon() {
    ws();
    if (p_ >= end_ || *p_ != ':') return false;
    ++p_;
    ws();
    return true;
}

bool Reader::object(const std::function<bool(std::string_view, Reader&)>& member) {
    ws();
    if (p_ >= end_ || *p_ != '{') return false;
    ++p_;
    std::string key;
    bool ok = items('}', [&] {
        ws();
        // The key is compared after decoding, so an escaped spelling counts as the same key. Its
        // buffer is reused for the next member: the view is good only during the callback.
        return p_ < end_ && *p_ == '"' && stringToken(key) && colon() && member(key, *this);
    });
    ws();
    return ok && p_ == end_;
}

// The cursor must stand on the opening quote, which the callers test. A first pass finds the
// closing quote and a second decodes; on failure out may hold a part of the value.
bool Reader::stringToken(std::string& out) {
    // Decoded, a string is never longer than its token: reserving that once means no growth.
    const char* q = p_ + 1;
    while (q < end_ && *q != '"') {
        // Escapes are stepped over in pairs so that \" does not end the token; this test keeps q
        // from passing the end.
        if (*q == '\\' && end_ - q < 2) return false;
        q += *q == '\\' ? 2 : 1;
    }
    if (q >= end_) return false;
    out.clear();
    // For "ab" with its quotes q - p_ is 3, enough for the two bytes decoded.
    out.reserve(static_cast<std::size_t>(q - p_));
    ++p_;
    while (p_ < end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return true;
        }
        // Raw control bytes are not allowed inside a JSON string; they must come as escapes.
        if (c < 0x20) return false;
        if (c >= 0x80) {
            std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
            std::size_t i = 0;
            if (!validRune(rest, i)) return false;
            out.append(p_, i);
            p_ += i;
            continue;
        }
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            ++p_;
            continue;
        }
        if (++p_ >= end_) return false;
        char e = *p_++;
        switch (e) {
        case '"':
        case '\\':
        case '/':
            out.push_back(e);
            continue;
        case 'b':
            out.push_back('\b');
            continue;
        case 'f':
            out.push_back('\f');
            continue;
        case 'n':
            out.push_back('\n');
            continue;
        case 'r':
            out.push_back('\r');
            continue;
        case 't':
            out.push_back('\t');
            continue;
        case 'u':
            break;
        default:
            return false;
        }
        // Each digit shifts the value by four bits, so "00e9" gives 0xE9. The cursor advances only
        // after all four digits proved good.
        auto hex4 = [&](char32_t& v) {
            if (end_ - p_ < 4) return false;
            v = 0;
            for (int k = 0; k < 4; ++k) {
                int h = hexValue(p_[k]);
                if (h < 0) return false;
                v = (v << 4) | static_cast<char32_t>(h);
            }
            p_ += 4;
            return true;
        };
        char32_t u = 0;
        if (!hex4(u)) return false;
        // A low surrogate is valid only as the second half of a pair, and that case is consumed
        // below.
        if (u >= 0xDC00 && u <= 0xDFFF) return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
            char32_t lo = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        }
        // An escape of six bytes or twelve never decodes to more than four.
        appendRune(out, u);
    }
    return false;
}

bool Reader::string(std::string& out) {
    ws();
    if (p_ < end_ && *p_ == 'n') {
        out.clear();
        return literal("null");
    }
    if (p_ >= end_ || *p_ != '"') return false;
    return stringToken(out);
}

bool Reader::boolean(bool& out) {
    ws();
    if (literal("true")) {
        out = true;
        return true;
    }
    if (literal("false") || literal("null")) {
        out = false;
        return true;
    }
    return false;
}

bool Reader::strings(std::vector<std::string>& out, std::size_t max) {
    out.clear();
    ws();
    if (literal("null")) return true;
    if (p_ >= end_ || *p_ != '[') return false;
    ++p_;
    return items(']', [&] {
        ws();
        // With max at 8 a ninth element refuses the whole array instead of being dropped.
        if (out.size() >= max || p_ >= end_ || *p_ != '"') return false;
        out.emplace_back();
        return stringToken(out.back());
    });
}

bool Reader::skip() {
    return skipValue(0);
}

bool Reader::skipString() {
    // Checked as strictly as a string that is kept; an unknown key may still hold a secret.
    std::string scratch;
    bool ok = stringToken(scratch);
    // The result is kept first, so the scratch copy is wiped after a failed token too.
    wipe(scratch);
    return ok;
}

// Checks the form only and converts nothing, so no size of number can overflow. The cursor is set
// at the end, once the whole form is good.
bool Reader::number() {
    const char* q = p_;
    if (q < end_ && *q == '-') ++q;
    if (q >= end_ || !digit(*q)) return false;
    // A leading zero stands alone: of "012" only the "0" is taken, and the list around it refuses
    // the "1".
    if (*q == '0')
        ++q;
    else
        while (q < end_ && digit(*q))
            ++q;
    if (q < end_ && *q == '.') {
        ++q;
        if (q >= end_ || !digit(*q)) return false;
        while (q < end_ && digit(*q))
            ++q;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q < end_ && (*q == '+' || *q == '-')) ++q;
        if (q >= end_ || !digit(*q)) return false;
        while (q < end_ && digit(*q))
            ++q;
    }
    p_ = q;
    return true;
}

bool Reader::skipValue(int depth) {
    if (depth > maxDepth) return false;
    ws();
    if (p_ >= end_) return false;
    switch (*p_) {
    case '"':
        return skipString();
    case 't':
        return literal("true");
    case 'f':
        return literal("false");
    case 'n':
        return literal("null");
    case '[':
        ++p_;
        return items(']', [&] { return skipValue(depth + 1); });
    case '{':
        ++p_;
        // Unlike object(), this accepts more text after the closing brace, since the value sits
        // inside another one.
        return items('}', [&] {
            ws();
            return p_ < end_ && *p_ == '"' && skipString() && colon() && skipValue(depth + 1);
        });
    default:
        // Any other byte lands here too, and number() refuses it unless it is a digit or a minus
        // sign.
        return number();
    }
}

// ---- Writing ----

void Writer::text(std::string_view v) {
    out_.push_back('"');
    std::size_t i = 0;
    while (i < v.size()) {
        auto c = static_cast<unsigned char>(v[i]);
        if (c >= 0x80) {
            std::size_t at = i;
            if (validRune(v, i)) {
                out_.append(v.data() + at, i - at);
            } else {
                out_.append("\xef\xbf\xbd"); // a log tail may begin inside a character
                // Only one byte is given up, however many validRune went over, so the next is
                // examined afresh.
                i = at + 1;
            }
            continue;
        }
        ++i;
        switch (c) {
        case '"':
            out_.append("\\\"");
            break;
        case '\\':
            out_.append("\\\\");
            break;
        case '\n':
            out_.append("\\n");
            break;
        case '\r':
            out_.append("\\r");
            break;
        case '\t':
            out_.append("\\t");
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char u[6] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 15]};
                out_.append(u, sizeof u);
            } else {
                out_.push_back(static_cast<char>(c));
            }
        }
    }
    out_.push_back('"');
}

void Writer::key(std::string_view k) {
    // The comma goes before each member but the first, so members can be left out freely.
    if (!first_) out_.push_back(',');
    first_ = false;
    text(k);
    out_.push_back(':');
}

void Writer::string(std::string_view k, std::string_view v) {
    key(k);
    text(v);
}

void Writer::boolean(std::string_view k, bool v) {
    key(k);
    out_.append(v ? "true" : "false");
}

// An empty list is written as []. memberBound does not cover arrays: the caller adds up the
// brackets, commas and elements.
void Writer::strings(std::string_view k, const std::vector<std::string>& v) {
    key(k);
    out_.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out_.push_back(',');
        text(v[i]);
    }
    out_.push_back(']');
}

} // namespace orv::uljson
