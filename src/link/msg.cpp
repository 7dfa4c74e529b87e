/*
 * Turns a Msg into one line of JSON and back, and picks out the few kinds of line accepted before
 * sign-in. One macro list of fields drives the writer, the key table, the reader and the
 * comparison, so the four cannot drift apart. Encoding walks the list in order and leaves out
 * empty values. Decoding runs a Scanner along the bytes: a key is hashed to a Field, whose typed
 * reader fills the member, while unknown keys are checked and skipped. The first false from a step
 * abandons the line, so a caller gets a whole record or nothing.
 */
#include "link/msg.h"

#include "base/quoted.h"
#include "base/utf.h"

#include <array>
#include <charconv>
#include <cstring>

namespace orv {

// Every serialised field but `t` (always first) and `guide` (raw, always last), in key order.
#define ORV_MSG_FIELDS(F)                                                                                              \
    F(Text, text)                                                                                                      \
    F(Key, key)                                                                                                        \
    F(N, n)                                                                                                            \
    F(Del, del)                                                                                                        \
    F(Device, device)                                                                                                  \
    F(Token, token)                                                                                                    \
    F(Code, code)                                                                                                      \
    F(Name, name)                                                                                                      \
    F(ID, id)                                                                                                          \
    F(Port, port)                                                                                                      \
    F(Paused, paused)                                                                                                  \
    F(Error, error)                                                                                                    \
    F(Sig, sig)                                                                                                        \
    F(K, k)                                                                                                            \
    F(Mon, mon)                                                                                                        \
    F(R, r)                                                                                                            \
    F(Fin, fin)                                                                                                        \
    F(Cur, cur)                                                                                                        \
    F(Mons, mons)                                                                                                      \
    F(Nl, nl)                                                                                                          \
    F(Fp, fp)                                                                                                          \
    F(Lang, lang)                                                                                                      \
    F(Ok, ok)                                                                                                          \
    F(Png, png)                                                                                                        \
    F(Secret, secret)                                                                                                  \
    F(On, on)                                                                                                          \
    F(Live, live)                                                                                                      \
    F(V, v)                                                                                                            \
    F(Dx, dx)                                                                                                          \
    F(Dy, dy)                                                                                                          \
    F(Btn, btn)                                                                                                        \
    F(Bt, bt)                                                                                                          \
    F(Sw, sw)                                                                                                          \
    F(Sh, sh)                                                                                                          \
    F(X, x)                                                                                                            \
    F(Y, y)                                                                                                            \
    F(All, all)                                                                                                        \
    F(Src, src)                                                                                                        \
    F(Items, items)                                                                                                    \
    F(Pid, pid)                                                                                                        \
    F(Keep, keep)                                                                                                      \
    F(Cap, cap)                                                                                                        \
    F(Want, want)                                                                                                      \
    F(Age, age)                                                                                                        \
    F(IPs, ips)                                                                                                        \
    F(Wake, wake)                                                                                                      \
    F(Speak, speak)                                                                                                    \
    F(End, end)                                                                                                        \
    F(Fix, fix)                                                                                                        \
    F(Steps, steps)                                                                                                    \
    F(Look, look)                                                                                                      \
    F(Au, au)                                                                                                          \
    F(Ready, ready)                                                                                                    \
    F(Rate, rate)                                                                                                      \
    F(Ch, ch)                                                                                                          \
    F(Size, size)

namespace {

// ---------------------------------------------------------------------------------------------
// Encoding

const char hexDigits[] = "0123456789abcdef";

// The isEmpty overloads decide what appendMsg leaves out: an empty string or list, 0 and false are
// not written as top-level fields.
bool isEmpty(const std::string& s) {
    return s.empty();
}
bool isEmpty(std::int64_t v) {
    return v == 0;
}
bool isEmpty(bool b) {
    return !b;
}
// An optional that holds false counts as present and is written as false, which a plain bool
// cannot express.
bool isEmpty(const std::optional<bool>& b) {
    return !b.has_value();
}
template <class T> bool isEmpty(const std::vector<T>& v) {
    return v.empty();
}

// Writes s as a JSON string. Bytes that need no change are not copied one by one: run marks where
// the pending stretch begins, and it is flushed before an escape or a replacement and at the end.
void writeString(std::string& out, std::string_view s) {
    out.push_back('"');
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    while (p < end) {
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            // decodeRune advances i past what it read. U+FFFD over three bytes is a genuine
            // replacement character in the text and stays; any other U+FFFD marks a bad byte.
            std::size_t i = static_cast<std::size_t>(p - s.data());
            std::size_t at = i;
            char32_t r = decodeRune(s, i);
            if (r != 0xFFFD || i - at == 3) {
                p = s.data() + i;
                continue;
            }
            // Only the one bad byte is replaced and scanning resumes at the next, so the output
            // stays valid UTF-8 whatever s held.
            out.append(run, p);
            out.append("\xef\xbf\xbd");
            run = ++p;
            continue;
        }
        out.append(run, p);
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default: {
            char u[6] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 15]};
            out.append(u, sizeof u);
        }
        }
        run = ++p;
    }
    out.append(run, p);
    out.push_back('"');
}

void writeValue(std::string& out, const std::string& s) {
    writeString(out, s);
}
void writeValue(std::string& out, std::int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code needs no look.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}
void writeValue(std::string& out, bool b) {
    out.append(b ? "true" : "false");
}
// Needs an optional that holds a value; appendMsg makes sure by testing isEmpty first.
void writeValue(std::string& out, const std::optional<bool>& b) {
    writeValue(out, *b);
}

// The four numbers are written even when 0; only p is left out when false.
void writeValue(std::string& out, const ScreenMon& s) {
    out.append("{\"x\":");
    writeValue(out, s.X);
    out.append(",\"y\":");
    writeValue(out, s.Y);
    out.append(",\"w\":");
    writeValue(out, s.W);
    out.append(",\"h\":");
    writeValue(out, s.H);
    if (s.P) out.append(",\"p\":true");
    out.push_back('}');
}

// n, name and kind are written even when empty, area and hot only when set.
void writeValue(std::string& out, const Target& t) {
    out.append("{\"n\":");
    writeValue(out, t.N);
    out.append(",\"name\":");
    writeString(out, t.Name);
    out.append(",\"kind\":");
    writeString(out, t.Kind);
    if (!t.Area.empty()) {
        out.append(",\"area\":");
        writeString(out, t.Area);
    }
    if (t.Hot) out.append(",\"hot\":true");
    out.push_back('}');
}

// The overloads for strings and integers must stand above this template: for such elements the
// call inside it sees only what was declared earlier.
template <class T> void writeValue(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        writeValue(out, v[i]);
    }
    out.push_back(']');
}

// ---------------------------------------------------------------------------------------------
// Decoding: a strict scanner over the line's bytes; every function returns false on bad input.

struct Scanner {
    // p moves through bytes the Scanner does not own, so the line must outlive it and the key
    // views it hands out.
    const char* p;
    const char* end;
    std::string scratch; // keys that need unescaping

    void ws() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    }
    // Skips whitespace even when c is not there, so after a failed eat p stands on the next token.
    bool eat(char c) {
        ws();
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
    // After ws(): the next byte, or 0 at the end.
    char peek() {
        ws();
        // A real NUL byte also gives 0, so callers that test for the end of the line compare p
        // with end as well.
        return p < end ? *p : '\0';
    }
    // Does not look at what follows the word: nullx matches here, and the caller's next eat or
    // peek rejects the x.
    bool literal(const char* word, std::size_t n) {
        if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return false;
        p += n;
        return true;
    }
    // Even when this fails, p has moved past the whitespace, which the typed readers below rely on
    // when they go on to string or integer.
    bool null() { return peek() == 'n' && literal("null", 4); }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Needs exactly four hex digits and moves p only when all are good: 00e9 gives 0xE9.
    bool hex4(char32_t& v) {
        if (end - p < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hexValue(p[i]);
            if (h < 0) return false;
            v = (v << 4) | static_cast<char32_t>(h);
        }
        p += 4;
        return true;
    }

    // p just past a backslash.
    bool escape(std::string& out) {
        if (p >= end) return false;
        char c = *p++;
        switch (c) {
        case '"':
            out.push_back('"');
            return true;
        case '\\':
            out.push_back('\\');
            return true;
        case '/':
            out.push_back('/');
            return true;
        case 'b':
            out.push_back('\b');
            return true;
        case 'f':
            out.push_back('\f');
            return true;
        case 'n':
            out.push_back('\n');
            return true;
        case 'r':
            out.push_back('\r');
            return true;
        case 't':
            out.push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        char32_t u;
        if (!hex4(u)) return false;
        if (u >= 0xD800 && u <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const char* save = p;
            p += 2;
            char32_t lo;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                appendRune(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                return true;
            }
            p = save; // a lone high surrogate; the next escape stands on its own
        }
        appendRune(out, u); // lone surrogates come out as U+FFFD
        return true;
    }

    // p at the opening quote; the decoded text replaces out.
    bool string(std::string& out) {
        // As in writeString, run marks text not yet copied, so a string without escapes is
        // appended in one go at the closing quote.
        out.clear();
        ++p;
        const char* run = p;
        while (p < end) {
            auto c = static_cast<unsigned char>(*p);
            if (c == '"') {
                out.append(run, p);
                ++p;
                return true;
            }
            // JSON forbids raw control characters in a string, so a raw line break here fails the
            // line.
            if (c < 0x20) return false;
            if (c == '\\') {
                out.append(run, p);
                ++p;
                if (!escape(out)) return false;
                run = p;
                continue;
            }
            if (c >= 0x80) {
                // A well-formed sequence stays in the run; a bad byte is swapped for U+FFFD
                // instead of failing the line.
                std::string_view rest(p, static_cast<std::size_t>(end - p));
                std::size_t i = 0;
                char32_t r = decodeRune(rest, i);
                if (r == 0xFFFD && i != 3) {
                    out.append(run, p);
                    out.append("\xef\xbf\xbd");
                    run = ++p;
                } else {
                    p += i;
                }
                continue;
            }
            ++p;
        }
        return false;
    }

    // A key: a view into the line when it holds no escape, else into scratch.
    bool key(std::string_view& k) {
        if (peek() != '"') return false;
        const char* start = p + 1;
        // This quick pass leaves p on the opening quote until it succeeds, so after a backslash
        // string can start again from there.
        for (const char* q = start; q < end; ++q) {
            auto c = static_cast<unsigned char>(*q);
            if (c == '"') {
                k = std::string_view(start, static_cast<std::size_t>(q - start));
                p = q + 1;
                return true;
            }
            if (c == '\\') break;
            if (c < 0x20) return false;
        }
        // scratch is shared with nested objects and the next escaped key overwrites it, so a
        // member callback must finish with k before it reads a value.
        if (!string(scratch)) return false;
        k = scratch;
        return true;
    }

    // Validates a string without keeping it.
    bool skipString() {
        // Holds to the same rules as string for quotes, escapes and control characters. Bad UTF-8
        // passes, since string would only replace it.
        ++p;
        while (p < end) {
            auto c = static_cast<unsigned char>(*p++);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (p >= end) return false;
                // strchr also finds the terminating zero of its list, so a backslash followed by a
                // NUL byte needs the separate test below.
                char e = *p++;
                if (e == 'u') {
                    char32_t u;
                    if (!hex4(u)) return false;
                } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
                    return false;
                }
            }
        }
        return false;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Validates a JSON number; isInteger tells whether it had neither fraction nor exponent.
    bool number(bool& isInteger) {
        // Works on the copy q, so a malformed number leaves p where it was.
        const char* q = p;
        if (q < end && *q == '-') ++q;
        if (q >= end || !digit(*q)) return false;
        // JSON allows no leading zeros: of 01 only the 0 is taken, and the 1 left behind fails the
        // caller's next step.
        if (*q == '0') {
            ++q;
        } else {
            while (q < end && digit(*q))
                ++q;
        }
        isInteger = true;
        if (q < end && *q == '.') {
            isInteger = false;
            ++q;
            if (q >= end || !digit(*q)) return false;
            while (q < end && digit(*q))
                ++q;
        }
        if (q < end && (*q == 'e' || *q == 'E')) {
            isInteger = false;
            ++q;
            if (q < end && (*q == '+' || *q == '-')) ++q;
            if (q >= end || !digit(*q)) return false;
            while (q < end && digit(*q))
                ++q;
        }
        p = q;
        return true;
    }

    // Refuses 1.0 and 1e3, although both are whole numbers, and anything outside 64 bits:
    // 9223372036854775808 makes from_chars report out of range.
    bool integer(std::int64_t& v) {
        const char* start = p;
        bool isInteger;
        if (!number(isInteger) || !isInteger) return false;
        // Grammar checked above, so from_chars sees only an optional minus and digits.
        auto res = std::from_chars(start, p, v);
        return res.ec == std::errc() && res.ptr == p;
    }

    // Checks one value of any type without storing it. depth counts the open levels, and its limit
    // bounds the recursion, so a line of endless opening brackets fails instead of exhausting the
    // stack.
    bool skipValue(int depth) {
        switch (peek()) {
        case '"':
            return skipString();
        case 't':
            return literal("true", 4);
        case 'f':
            return literal("false", 5);
        case 'n':
            return literal("null", 4);
        case '{': {
            if (depth > maxJsonDepth) return false;
            ++p;
            if (eat('}')) return true;
            do {
                // After a comma another key must follow, so a trailing comma as in {"a":1,} fails.
                if (peek() != '"' || !skipString() || !eat(':') || !skipValue(depth + 1)) return false;
            } while (eat(','));
            return eat('}');
        }
        case '[': {
            if (depth > maxJsonDepth) return false;
            ++p;
            if (eat(']')) return true;
            do {
                if (!skipValue(depth + 1)) return false;
            } while (eat(','));
            return eat(']');
        }
        default: {
            bool isInteger;
            // The end of the line also lands here, because peek gives 0 for it.
            return p < end && number(isInteger);
        }
        }
    }

    // Walks the members of an object; p before '{'. member(key) reads the value after the colon.
    template <class Member> bool object(int depth, Member&& member) {
        // Members are read in text order and duplicates are not detected. The readers replace what
        // they find, so the last of several equal keys wins.
        if (depth > maxJsonDepth || !eat('{')) return false;
        if (eat('}')) return true;
        do {
            std::string_view k;
            if (!key(k) || !eat(':') || !member(k)) return false;
        } while (eat(','));
        return eat('}');
    }

    // elem must consume one whole value. It is also what rejects [1,], since it meets the closing
    // bracket where a value should start.
    template <class Elem> bool array(int depth, Elem&& elem) {
        if (depth > maxJsonDepth || !eat('[')) return false;
        if (eat(']')) return true;
        do {
            if (!elem()) return false;
        } while (eat(','));
        return eat(']');
    }

    // Typed values; null reads as the empty value.
    bool read(std::string& s, int) {
        if (null()) {
            s.clear();
            return true;
        }
        // string steps over its first character without looking at it, so the quote has to be
        // checked here.
        return peek() == '"' && string(s);
    }
    bool read(std::int64_t& v, int) {
        if (null()) {
            v = 0;
            return true;
        }
        return peek() != '\0' && integer(v);
    }
    bool read(bool& b, int) {
        if (null()) {
            b = false;
            return true;
        }
        char c = peek();
        if (c == 't' && literal("true", 4)) {
            b = true;
            return true;
        }
        if (c == 'f' && literal("false", 5)) {
            b = false;
            return true;
        }
        return false;
    }
    bool read(std::optional<bool>& b, int depth) {
        // null leaves the optional empty while false fills it, so the two stay distinct.
        if (null()) {
            b.reset();
            return true;
        }
        bool v;
        if (!read(v, depth)) return false;
        b = v;
        return true;
    }
    bool read(ScreenMon& s, int depth) {
        // The reset matters because list elements past the cap share one spare object: without it,
        // a key missing from this element would keep the previous one's value.
        s = {};
        if (null()) return true;
        return object(depth, [&](std::string_view k) {
            if (k == "x") return read(s.X, depth + 1);
            if (k == "y") return read(s.Y, depth + 1);
            if (k == "w") return read(s.W, depth + 1);
            if (k == "h") return read(s.H, depth + 1);
            if (k == "p") return read(s.P, depth + 1);
            return skipValue(depth + 1);
        });
    }
    bool read(Target& t, int depth) {
        // Reset for the same reason as ScreenMon. Keys not named below are checked and ignored.
        t = {};
        if (null()) return true;
        return object(depth, [&](std::string_view k) {
            if (k == "n") return read(t.N, depth + 1);
            if (k == "name") return read(t.Name, depth + 1);
            if (k == "kind") return read(t.Kind, depth + 1);
            if (k == "area") return read(t.Area, depth + 1);
            if (k == "hot") return read(t.Hot, depth + 1);
            return skipValue(depth + 1);
        });
    }
    // A field that is no list ignores the cap.
    template <class T> bool read(T& v, int depth, std::size_t) { return read(v, depth); }
    // Elements past the cap are checked like the kept ones (a wrong type still drops the line)
    // but read into one spare element, so what a line can make stays bounded.
    template <class T> bool read(std::vector<T>& v, int depth, std::size_t cap) {
        v.clear();
        if (null()) return true;
        T spare;
        return array(depth, [&] {
            // With a cap of 3, a list of five keeps its first three elements and reads the other
            // two into spare.
            if (v.size() < cap) return read(v.emplace_back(), depth + 1);
            return read(spare, depth + 1);
        });
    }

    // The exact bytes of any one JSON value.
    bool raw(std::string& out, int depth) {
        // Leading whitespace has to go first, or the span would not compare equal to null. An
        // explicit null becomes an empty string, which appendMsg leaves out.
        ws();
        const char* start = p;
        if (!skipValue(depth)) return false;
        std::string_view span(start, static_cast<std::size_t>(p - start));
        if (span == "null")
            out.clear();
        else
            out = sanitizeUtf8(span);
        // A raw line break is whitespace between tokens: kept as a blank, the record is what
        // its own line will say.
        for (char& c : out)
            if (c == '\n' || c == '\r') c = ' ';
        return true;
    }
};

// Key lookup: a small open-addressing table built at compile time.
enum class Field : std::uint8_t {
    T,
// Each entry of the field list becomes an enumerator here and, through the macros further down, a
// table row, a writer step, a reader case and a comparison.
#define ORV_ENUM(name, key) name,
    ORV_MSG_FIELDS(ORV_ENUM)
#undef ORV_ENUM
        Guide,
    None
};

struct KeyName {
    std::string_view key;
    Field field;
};

// keyTable stores positions in this array as int8_t, so it can hold at most 128 entries.
constexpr KeyName keyNames[] = {
    {"t", Field::T},
#define ORV_KEYNAME(name, key) {#key, Field::name},
    ORV_MSG_FIELDS(ORV_KEYNAME)
#undef ORV_KEYNAME
        {"guide", Field::Guide},
};
// The list gives 56 entries, t and guide the other two. Adding or removing a field means changing
// this number too.
static_assert(std::size(keyNames) == 58, "the record has 58 serialised fields");

// Must stay larger than the number of keys, since free slots are what end a search. 58 keys in 256
// slots also keep the chains short.
constexpr std::size_t tableSize = 256;

// Used at build time to fill the table and at run time to search it. The cast keeps bytes from
// 0x80 up from being sign-extended, and the product wraps modulo 2^32.
constexpr std::uint32_t keyHash(std::string_view k) {
    std::uint32_t h = 2166136261u;
    for (char c : k)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

constexpr std::array<std::int8_t, tableSize> buildTable() {
    std::array<std::int8_t, tableSize> t{};
    // 0 is a valid position, that of t, so a free slot needs -1.
    for (auto& e : t)
        e = -1;
    for (std::size_t i = 0; i < std::size(keyNames); ++i) {
        std::size_t h = keyHash(keyNames[i].key) % tableSize;
        // On a collision the key takes the next free slot, wrapping from 255 to 0; lookup walks
        // the same way.
        while (t[h] >= 0)
            h = (h + 1) % tableSize;
        t[h] = static_cast<std::int8_t>(i);
    }
    return t;
}
constexpr auto keyTable = buildTable();

Field lookup(std::string_view k) {
    // The longest keys, such as device and secret, have six letters. A longer key added to the
    // list would not be found until this bound grows with it.
    if (k.empty() || k.size() > 6) return Field::None;
    for (std::size_t h = keyHash(k) % tableSize;; h = (h + 1) % tableSize) {
        int i = keyTable[h];
        if (i < 0) return Field::None;
        // Different keys can meet in one chain, so the text decides. The match is case-sensitive.
        if (keyNames[i].key == k) return keyNames[i].field;
    }
}

// A list field left to the default would get a cap of 0: its elements would be checked and none
// kept. Fields that are no lists ignore the number.
constexpr std::size_t listCap(Field f) {
    switch (f) {
    case Field::R:
        return maxRectNumbers;
    case Field::Cur:
        return maxCursorNumbers;
    case Field::Mons:
        return maxMonitors;
    case Field::Items:
        return maxTargetItems;
    case Field::IPs:
        return maxAddresses;
    case Field::Steps:
        return maxSteps;
    default:
        return 0;
    }
}

// Order counts: the same targets in another sequence are not the same.
bool sameItems(const std::vector<Target>& a, const std::vector<Target>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Target &x = a[i], &y = b[i];
        if (x.N != y.N || x.Name != y.Name || x.Kind != y.Kind || x.Area != y.Area || x.Hot != y.Hot) return false;
    }
    return true;
}

template <class T> bool sameField(const T& a, const T& b) {
    return a == b;
}
// For a list of targets this overload wins over the template, which would use == on the elements.
bool sameField(const std::vector<Target>& a, const std::vector<Target>& b) {
    return sameItems(a, b);
}

} // namespace

// Appends to out without clearing it. t is written even when empty, so the fields after it can
// simply start with a comma.
void appendMsg(std::string& out, const Msg& m) {
    out.append("{\"t\":");
    writeString(out, m.T);
#define ORV_WRITE(name, key)                                                                                           \
    if (!isEmpty(m.name)) {                                                                                            \
        out.append(",\"" #key "\":");                                                                                  \
        writeValue(out, m.name);                                                                                       \
    }
    ORV_MSG_FIELDS(ORV_WRITE)
#undef ORV_WRITE
    if (!m.Guide.empty()) {
        // The guide is spliced in as raw JSON, so it must first prove to be exactly one value;
        // otherwise the field is dropped and the rest of the message still goes out. Depth 2 is
        // its level inside the record, the same that decodeMsg reads it at.
        Scanner s{m.Guide.data(), m.Guide.data() + m.Guide.size(), {}};
        if (s.skipValue(2) && s.peek() == '\0' && s.p == s.end) {
            out.append(",\"guide\":");
            // Marks where the guide starts, so the loop below touches nothing written before it.
            std::size_t at = out.size();
            if (validUtf8(m.Guide))
                out.append(m.Guide);
            else
                out.append(sanitizeUtf8(m.Guide));
            // A raw line break can only be whitespace between tokens (no string may hold one):
            // as a blank it keeps the value and the line whole.
            for (std::size_t i = at; i < out.size(); ++i)
                if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
        }
    }
    out.push_back('}');
}

std::string encodeMsg(const Msg& m) {
    std::string out;
    // Only a hint: the long texts count in full, with a rough allowance for everything else. Too
    // low a guess costs a reallocation, not a wrong result.
    out.reserve(64 + m.Text.size() + m.Png.size() + m.Au.size() + m.Guide.size() + m.Items.size() * 48);
    appendMsg(out, m);
    return out;
}

// The line break added here is the only raw one in the result, since strings escape theirs and the
// guide's become blanks, so a receiver can split on it.
std::string encodeLine(const Msg& m) {
    std::string out;
    out.reserve(65 + m.Text.size() + m.Png.size() + m.Au.size() + m.Guide.size() + m.Items.size() * 48);
    appendMsg(out, m);
    out.push_back('\n');
    return out;
}

// Keys missing from the line leave their members as Msg initialises them, and none is required,
// not even t: {} decodes. A wrong type in a known field, or bad syntax or too deep nesting
// anywhere, gives nullopt.
std::optional<Msg> decodeMsg(std::string_view line) {
    Scanner s{line.data(), line.data() + line.size(), {}};
    Msg m;
    bool ok = s.object(1, [&](std::string_view k) {
        switch (lookup(k)) {
        case Field::T:
            return s.read(m.T, 2);
// Each list entry becomes a case that passes its cap along; the member's type picks the reader.
#define ORV_READ(name, key)                                                                                            \
    case Field::name:                                                                                                  \
        return s.read(m.name, 2, listCap(Field::name));
            ORV_MSG_FIELDS(ORV_READ)
#undef ORV_READ
        case Field::Guide:
            return s.raw(m.Guide, 2);
        case Field::None:
            break;
        }
        return s.skipValue(2);
    });
    // Whitespace, such as the line's own break, may follow the object; anything else, as in {}x,
    // rejects the line.
    if (!ok || s.peek() != '\0' || s.p != s.end) return std::nullopt;
    return m;
}

// One line end is taken off before measuring, so a body of exactly maxPreAuthLine bytes passes
// with or without \r\n. A longer one sets close before anything is parsed.
PreAuthLine preAuthLine(std::string_view line) {
    std::string_view body = line;
    if (body.ends_with('\n')) body.remove_suffix(1);
    if (body.ends_with('\r')) body.remove_suffix(1);
    if (body.size() > maxPreAuthLine) return {.close = true};
    // One pass that keeps nothing but the kind, so a line of another kind costs no record.
    Scanner s{line.data(), line.data() + line.size(), {}};
    std::string kind;
    bool ok = s.object(1, [&](std::string_view k) {
        // A repeated t replaces the kind, just as it does in decodeMsg, so both passes judge the
        // same one.
        if (lookup(k) == Field::T) return s.read(kind, 2);
        return s.skipValue(2);
    });
    if (!ok || s.peek() != '\0' || s.p != s.end) return {};
    // Other kinds end here like malformed lines do: no message, and close is not set.
    if (kind != "ping" && kind != "pair_request" && kind != "pair" && kind != "hello") return {};
    // msg can still be empty: the first pass checks syntax only, so {"t":"ping","n":"x"} gets
    // through it and fails here on the type of n.
    return {.msg = decodeMsg(line)};
}

std::string phoneText(std::string_view s) {
    // abc quotes to five characters, two more than its length, and comes back bare; text with
    // something to escape comes back in its quoted form.
    std::string q = quoted(s);
    // Every escape is longer than what it stands for: the same length means nothing was escaped.
    if (q.size() == s.size() + 2) return std::string(s);
    return q;
}

// t and guide are not in the field list, so they are compared by hand. The guide is compared as
// text: the same JSON with other spacing counts as different.
bool Msg::sameFields(const Msg& o) const {
    if (T != o.T || Guide != o.Guide) return false;
#define ORV_SAME(name, key)                                                                                            \
    if (!sameField(name, o.name)) return false;
    ORV_MSG_FIELDS(ORV_SAME)
#undef ORV_SAME
    return true;
}

} // namespace orv
