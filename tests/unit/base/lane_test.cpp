#include "base/lane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace orv {
namespace {

// A bounded lane refuses what would wait past its capacity, and takes work again once drained.
TEST(BoundedLane, RefusesPastItsCapacityAndKeepsOrder) {
    BoundedLane q("bounded", 2);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false, started = false;
    std::vector<int> ran;
    ASSERT_TRUE(q.post([&] {
        std::unique_lock lk(mu);
        started = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        ran.push_back(0);
    }));
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return started; }));
    }
    std::vector<bool> taken;
    for (int i = 1; i <= 4; i++)
        taken.push_back(q.post([&, i] {
            std::lock_guard lk(mu);
            ran.push_back(i);
            cv.notify_all();
        }));
    EXPECT_EQ(taken, (std::vector<bool>{true, true, false, false})) << "the running item takes no place";
    {
        std::unique_lock lk(mu);
        release = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return ran.size() == 3; }));
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(q.post([&] {
        std::lock_guard lk(mu);
        ran.push_back(5);
        cv.notify_all();
    }));
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return ran.size() == 4; }));
    EXPECT_EQ(ran.back(), 5);
}

} // namespace
} // namespace orv
