/*
 * Checks the conversions between UTF-8 and UTF-16 and the handling of malformed input, with tables
 * of literal byte strings and the results they must give.
 */
#include "base/utf.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(Utf, RoundTripsThroughUtf16) {
    struct Case {
        std::string utf8;
        std::size_t units;
    } cases[] = {
        {"", 0}, {"Hello", 5}, {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", 4}, {"\xf0\x9f\x98\x80", 2}, {"a\xe2\x82\xac" "b", 3},
    };
    for (const auto& c : cases) {
        auto u = toUtf16(c.utf8);
        EXPECT_EQ(u.size(), c.units) << c.utf8;
        // The length computed straight from UTF-8 must agree with the real conversion. It counts
        // code units, not characters: the four-byte emoji is a surrogate pair, so 2.
        EXPECT_EQ(utf16Length(c.utf8), c.units) << c.utf8;
        EXPECT_EQ(fromUtf16(u), c.utf8);
    }
}

TEST(Utf, InvalidInputBecomesReplacementWithoutThrowing) {
    struct Case {
        std::string in;
        std::string sanitized;
    } cases[] = {
        {"\xff", "\xef\xbf\xbd"},
        {"a\xc3", "a\xef\xbf\xbd"},                          // truncated sequence
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},             // overlong
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // encoded surrogate
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},                     // a real U+FFFD is valid
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizeUtf8(c.in), c.sanitized);
        // A string is valid exactly when sanitizing leaves it unchanged.
        EXPECT_EQ(validUtf8(c.in), c.in == c.sanitized);
    }
    EXPECT_EQ(fromUtf16(u"\xd800x"), "\xef\xbf\xbdx"); // lone surrogate
}

} // namespace
} // namespace orv
