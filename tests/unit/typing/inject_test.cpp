/*
 * Checks the sum that brings the hook's count of seen events level with the number sent when the
 * hook is replaced.
 */
#include "typing/inject.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orv {
namespace {

TEST(CreditUnseen, CreditsWhatIsOutstandingWhenTheHookIsReplaced) {
    struct Case {
        const char* name;
        std::int64_t sent, seenAtStall, seenSince; // seenSince: what the slow hook counted after the stall
        std::int64_t credit;
    } cases[] = {
        {"a hook that is gone", 100, 80, 0, 20},
        {"a hook that was only slow", 100, 80, 5, 15},
        {"a slow hook that caught up", 100, 80, 20, 0},
        {"a late one seen twice is not taken back", 100, 80, 21, 0},
    };
    for (const auto& c : cases) {
        std::atomic<std::int64_t> sent{c.sent}, seen{c.seenAtStall};
        // With 100 sent, 80 + 5 seen leave a credit of 15. At 80 + 21 the credit is 0 and the
        // counter stays at 101.
        seen += c.seenSince;
        std::int64_t before = seen.load();
        EXPECT_EQ(creditUnseen(seen, sent), c.credit) << c.name;
        EXPECT_EQ(seen.load(), std::max(c.sent, before)) << c.name;
    }
}

} // namespace
} // namespace orv
