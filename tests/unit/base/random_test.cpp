#include "base/random.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <set>

namespace orv {
namespace {

TEST(Random, HexHasTwoLowerCaseDigitsPerByte) {
    for (std::size_t n : {0u, 1u, 8u, 24u, 1000u}) {
        auto h = randomHex(n);
        ASSERT_EQ(h.size(), 2 * n) << n;
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    }
}

TEST(Random, SuccessiveValuesDiffer) {
    // 64-bit values: a repeat among 200 means the source is not random at all.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(seen.insert(randomHex(8)).second);
    EXPECT_NE(randomBytes(32), randomBytes(32));
}

TEST(Random, BytesAreBalanced) {
    // 4 MiB of bits: a fair source lands within a tiny fraction of half; a stuck or
    // partly filled buffer (a short read left as zeros) does not.
    const std::size_t n = 512 * 1024;
    auto b = randomBytes(n);
    ASSERT_EQ(b.size(), n);
    std::uint64_t ones = 0;
    std::size_t zeroBytes = 0;
    for (unsigned char c : b) {
        ones += static_cast<std::uint64_t>(std::popcount(c));
        zeroBytes += c == 0;
    }
    double frac = static_cast<double>(ones) / (8.0 * n);
    EXPECT_NEAR(frac, 0.5, 0.005);
    EXPECT_LT(zeroBytes, n / 128); // about n/256 expected
}

TEST(Random, CodeSampleRejectsTheUnevenTop) {
    struct Case {
        std::uint32_t sample;
        std::optional<std::uint32_t> code;
    } cases[] = {
        {0, 0u},
        {999999, 999999u},
        {1000000, 0u},
        {1234567, 234567u},
        {4293999999u, 999999u},
        {4294000000u, std::nullopt},
        {0xffffffffu, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codeFromSample(c.sample), c.code) << c.sample;
}

TEST(Random, CodesAreSixDigitsAndSpreadOverTheRange) {
    int firstDigit[10] = {};
    for (int i = 0; i < 5000; ++i) {
        auto c = randomCode();
        ASSERT_EQ(c.size(), 6u) << c;
        ASSERT_EQ(c.find_first_not_of("0123456789"), std::string::npos) << c;
        ++firstDigit[c[0] - '0'];
    }
    // 500 expected per leading digit (leading zeros included); 300 is far outside chance.
    for (int d = 0; d < 10; ++d)
        EXPECT_GT(firstDigit[d], 300) << d;
}

} // namespace
} // namespace orv
