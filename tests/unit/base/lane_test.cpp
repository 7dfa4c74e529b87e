/*
 * Checks Lanes, which queues work per key and has one task serve each key through a
 * caller-supplied start function. The fixture's start only records the label and function, so
 * nothing runs until a test calls started[i].second() on its own thread. That lets queue limits
 * and byte counts be checked between posting and running.
 */
#include "base/lane.h"

#include "unit/fakes/log_capture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace orv {
namespace {

struct LaneTest : ::testing::Test {
    test::LogCapture log;
    std::vector<std::pair<std::string, std::function<void()>>> started;
    Lanes::Start start = [this](std::string label, std::function<void()> fn) {
        started.emplace_back(std::move(label), std::move(fn));
    };
};

TEST_F(LaneTest, EachKeyIsServedInOrderByOneTaskAndItsQueueIsBounded) {
    Lanes lanes(3, "requests");
    // Both ints are 0; only their addresses tell the two lanes apart.
    int a = 0, b = 0;
    std::vector<std::string> ran;
    // With a limit of 3 and nothing served yet, items 0 to 2 stay queued at 3 * 10 = 30 bytes, and
    // 3 to 5 are dropped with a log line each.
    for (int i = 0; i < 6; ++i)
        lanes.post(&a, "otp", [&ran, i] { ran.push_back("a" + std::to_string(i)); }, 10, start);
    EXPECT_TRUE(lanes.post(&b, "clip", [&ran] { ran.push_back("b"); }, 1, start, "phone"));
    ASSERT_EQ(started.size(), 2u); // one task a key
    EXPECT_EQ(started[0].first, "otp");
    EXPECT_EQ(started[1].first, "phone");
    EXPECT_EQ(lanes.queuedBytes(&a), 30u);
    EXPECT_EQ(log.count("otp: 3 requests of this phone are waiting; dropped"), 3);

    started[0].second();
    EXPECT_EQ(ran, (std::vector<std::string>{"a0", "a1", "a2"}));
    EXPECT_EQ(lanes.queuedBytes(&a), 0u);
    // A served lane is gone: the next post starts a task again.
    lanes.post(&a, "otp", [&ran] { ran.push_back("a6"); }, 0, start);
    ASSERT_EQ(started.size(), 3u);
    started[2].second();
    started[1].second();
    EXPECT_EQ(ran.back(), "b");
}

TEST_F(LaneTest, AFaultEndsOnlyItsItem) {
    Lanes lanes(4, "requests");
    int key = 0;
    bool second = false;
    lanes.post(&key, "transcript", [] { throw std::runtime_error("boom"); }, 0, start);
    lanes.post(&key, "transcript", [&] { second = true; }, 0, start);
    ASSERT_EQ(started.size(), 1u);
    started[0].second();
    EXPECT_TRUE(second);
    EXPECT_TRUE(log.has("panic in transcript: boom"));
}

TEST_F(LaneTest, ATaskThatCannotStartLeavesNoLaneBehind) {
    Lanes lanes(4, "requests");
    int key = 0;
    Lanes::Start refuse = [](std::string, std::function<void()>) { throw std::runtime_error("no threads"); };
    // The exception reaches the poster and the 5 bytes are given back. If the lane stayed, the
    // next post would join a task that never started.
    EXPECT_THROW(lanes.post(&key, "otp", [] {}, 5, refuse), std::runtime_error);
    EXPECT_EQ(lanes.queuedBytes(&key), 0u);
    lanes.post(&key, "otp", [] {}, 0, start);
    EXPECT_EQ(started.size(), 1u);
}

} // namespace
} // namespace orv
