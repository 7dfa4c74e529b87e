/*
 * Checks that wipe empties a string and zeroes its memory, and that WipeOnExit empties one when
 * its scope ends.
 */
#include "base/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace orv {
namespace {

TEST(Wipe, ZeroesTheWholeBufferSpareCapacityIncluded) {
    std::string s(100, 'p');
    s.resize(10); // the other 90 characters still sit in the buffer
    const char* buf = s.data();
    std::size_t cap = s.capacity();
    wipe(s);
    EXPECT_TRUE(s.empty());
    // Must stop the test on a mismatch: after a reallocation buf would point to freed memory,
    // which the next check reads.
    ASSERT_EQ(s.data(), buf) << "the buffer was reallocated before it was zeroed";
    EXPECT_TRUE(std::all_of(buf, buf + cap, [](char c) { return c == 0; }));
}

TEST(Wipe, ShortStringsAndWideStrings) {
    std::string small = "pw";
    {
        WipeOnExit w(small);
    }
    EXPECT_TRUE(small.empty());
    std::wstring wide(40, L'x');
    const wchar_t* wb = wide.data();
    wipe(wide);
    EXPECT_TRUE(wide.empty());
    EXPECT_TRUE(std::all_of(wb, wb + 40, [](wchar_t c) { return c == 0; }));
}

} // namespace
} // namespace orv
