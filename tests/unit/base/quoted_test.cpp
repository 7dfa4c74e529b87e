#include "base/quoted.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(Quoted, EscapesLikeTheLogFormat) {
    struct Case {
        // A std::string can hold the row with a zero byte, which is built with an explicit length.
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"hello", "\"hello\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
        {std::string("\0\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
        {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\""}, // Hebrew prints as is
        {"\xf0\x9f\x8e\xa4", "\"\xf0\x9f\x8e\xa4\""},                                 // emoji prints as is
        {"\xff", "\"\\xff\""},                                                        // bad byte
        {"\xe2\x80\x8b", "\"\\u200b\""},                                              // zero-width space
        {"\xc2\x85", "\"\\u0085\""},                                                  // C1 control
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
}

} // namespace
} // namespace orv
