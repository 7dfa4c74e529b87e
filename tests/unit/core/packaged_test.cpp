/*
 * Runs packagedFromAnswer over a table of return codes, where an absent code stands for a missing
 * procedure and 122, ERROR_INSUFFICIENT_BUFFER in Windows, is the one answer that counts as
 * packaged.
 */
#include "core/packaged.h"

#include <gtest/gtest.h>

namespace orv::test {
namespace {

TEST(Packaged, OnlyABufferTooSmallMeansAPackage) {
    struct Case {
        const char* name;
        std::optional<long> rc;
        bool packaged;
    } cases[] = {
        {"no such procedure", std::nullopt, false}, {"no package", 15700, false},
        {"a package name to give", 122, true},      {"another failure", 87, false},
        {"success with no buffer", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(packagedFromAnswer(c.rc), c.packaged);
    }
}

} // namespace
} // namespace orv::test
