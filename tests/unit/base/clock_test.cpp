/*
 * Exercises timers on two kinds of clock. A VirtualClock moves only when a test calls advance, so
 * the first four tests check exact firing times without sleeping; everyFunc is run on such a clock
 * too. The systemClock tests get their callbacks on a real background thread, so they share
 * results with it through a mutex or atomics and limit how long they wait. Both stop and reset
 * return whether the timer was still pending.
 */
#include "base/clock.h"

#include "unit/fakes/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <condition_variable>
#include <thread>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, TimersFireInOrderOnlyWhenAdvanced) {
    VirtualClock clock;
    auto start = clock.now();
    std::vector<int> fired;
    auto a = clock.afterFunc(5s, [&] { fired.push_back(5); });
    auto b = clock.afterFunc(2s, [&] { fired.push_back(2); });
    auto c = clock.afterFunc(9s, [&] { fired.push_back(9); });
    clock.advance(1s);
    EXPECT_TRUE(fired.empty());
    // The clock reaches 5 s: the 2 s timer fires first although it was armed second, and a timer
    // due exactly at the new time fires too.
    clock.advance(4s);
    EXPECT_EQ(fired, (std::vector<int>{2, 5}));
    EXPECT_TRUE(c->stop());
    EXPECT_FALSE(c->stop());
    EXPECT_FALSE(a->stop()); // already fired
    clock.advance(10s);
    EXPECT_EQ(fired, (std::vector<int>{2, 5}));
    EXPECT_EQ(clock.now() - start, 15s);
}

TEST(VirtualClock, ResetPushesTheTimerBackAndRearmsAFiredOne) {
    VirtualClock clock;
    int n = 0;
    auto t = clock.afterFunc(5s, [&] { ++n; });
    clock.advance(4s);
    EXPECT_TRUE(t->reset(5s)); // debounce: 5 s from now
    // Now at 8 s, past the first deadline of 5 s but short of the new one at 4 + 5 = 9 s.
    clock.advance(4s);
    EXPECT_EQ(n, 0);
    clock.advance(1s);
    EXPECT_EQ(n, 1);
    // False because the timer had already fired, yet it is armed again and runs a second time.
    EXPECT_FALSE(t->reset(1s));
    clock.advance(1s);
    EXPECT_EQ(n, 2);
}

TEST(VirtualClock, ATimerMayArmAnotherThatFallsDueInTheSameAdvance) {
    VirtualClock clock;
    std::vector<std::int64_t> at;
    std::shared_ptr<Timer> second;
    auto first = clock.afterFunc(1s, [&] {
        // Inside a callback the clock reads that timer's due time, not the end of the advance:
        // 1000 and 2000 ms here, never 3000.
        at.push_back(unixMillis(clock.now()));
        second = clock.afterFunc(1s, [&] { at.push_back(unixMillis(clock.now())); });
    });
    auto t0 = unixMillis(clock.now());
    clock.advance(3s);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(at[0] - t0, 1000);
    EXPECT_EQ(at[1] - t0, 2000);
}

// A periodic run is armed again only after it ends, stops for good when stopped (also from its own
// run), starts again on reset, and ends when nobody holds it any more.
TEST(EveryFunc, RepeatsAfterEachRunUntilStoppedResetOrDropped) {
    VirtualClock clock;
    auto start = clock.now();
    std::vector<Duration> at;
    std::shared_ptr<Timer> t;
    t = everyFunc(clock, 400ms, [&] {
        at.push_back(clock.now() - start);
        // Stops the repetition from within its third run, with over 4 s of the advance still to
        // go.
        if (at.size() == 3) t->stop();
    });
    clock.advance(399ms);
    EXPECT_TRUE(at.empty());
    clock.advance(5s);
    EXPECT_EQ(at, (std::vector<Duration>{400ms, 800ms, 1200ms}));
    EXPECT_EQ(clock.pendingTimers(), 0u);

    EXPECT_FALSE(t->reset(100ms)); // it was stopped
    clock.advance(100ms);
    ASSERT_EQ(at.size(), 4u);
    EXPECT_EQ(at.back(), 5499ms); // 100 ms after the reset at 5399 ms

    std::weak_ptr<Timer> weak = t;
    // Dot, not arrow: this releases the only shared_ptr while a next run is due, whereas t->reset
    // above rearms the timer.
    t.reset();
    EXPECT_TRUE(weak.expired());
    clock.advance(2s);
    EXPECT_EQ(at.size(), 4u) << "a dropped repetition still ran";
}

TEST(SystemClock, TimersRunOnOneThreadAndStopPreventsFiring) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::thread::id> threads;
    std::atomic<int> stopped{0};
    std::vector<std::shared_ptr<Timer>> timers;
    for (int i = 0; i < 5; ++i)
        timers.push_back(systemClock().afterFunc(std::chrono::milliseconds(10 + i), [&] {
            std::lock_guard lk(mu);
            threads.push_back(std::this_thread::get_id());
            cv.notify_all();
        }));
    auto never = systemClock().afterFunc(50ms, [&] { stopped++; });
    EXPECT_TRUE(never->stop());
    std::unique_lock lk(mu);
    // The wait gives up the mutex so callbacks can record themselves; the predicate also covers
    // those that finished before it began.
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return threads.size() == 5; }));
    for (auto& id : threads) EXPECT_EQ(id, threads[0]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    lk.unlock();
    // Outlasts the 50 ms deadline, so a timer that ignored stop would show up in the count.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(stopped.load(), 0);
}

TEST(SystemClock, ACallbackThatThrowsIsLoggedAndLaterTimersStillFire) {
    test::LogCapture cap;
    std::atomic<bool> later{false};
    auto bad = systemClock().afterFunc(1ms, [] { throw std::runtime_error("timer callback exploded"); });
    auto good = systemClock().afterFunc(20ms, [&] { later = true; });
    // Polls for at most 500 * 10 ms = 5 s and leaves early once the later timer has run.
    for (int i = 0; i < 500 && !later; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(later);
    EXPECT_TRUE(cap.has("panic in timer: timer callback exploded")) << cap.text();
}

} // namespace
} // namespace orv
