#include "base/log.h"
#include "base/task.h"
#include "base/wall.h"
#include "unit/fakes/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>

namespace orv {
namespace {

TEST(Task, GuardLogsThePanicWithLabelAndStackAndReturns) {
    test::LogCapture cap;
    bool after = false;
    guard("typing", [] { throw std::runtime_error("index out of range"); });
    after = true;
    EXPECT_TRUE(after);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& l = lines[0];
    EXPECT_NE(l.find(" panic in typing: index out of range\n"), std::string::npos) << l;
    // The stack follows on further lines of the same entry.
    EXPECT_GT(std::count(l.begin(), l.end(), '\n'), 2);
}

// Every way out of an entry point's wall: its result, or the fallback with the panic line, and
// nothing out of it even when the log itself throws.
TEST(Task, WallReturnsTheResultOrTheFallbackAndLetsNothingOut) {
    struct Case {
        const char* name;
        std::function<int()> fn;
        bool logThrows;
        int want;
        const char* line; // in the one log entry, or null for no entry
    };
    const Case cases[] = {
        {"a result", [] { return 7; }, false, 7, nullptr},
        {"an exception", []() -> int { throw std::runtime_error("no monitor"); }, false, -1,
         " panic in entry: no monitor\n"},
        {"anything thrown", []() -> int { throw 42; }, false, -1, " panic in entry: unknown exception\n"},
        {"a log that throws", []() -> int { throw std::runtime_error("no monitor"); }, true, -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture cap;
        if (c.logThrows) setLogFileSink([](std::string_view) { throw std::runtime_error("disk full"); });
        EXPECT_EQ(wall("entry", -1, c.fn), c.want);
        auto lines = cap.lines();
        if (!c.line) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
    test::LogCapture cap;
    EXPECT_TRUE(wall("entry", [] {}));
    EXPECT_FALSE(wall("entry", [] { throw std::runtime_error("no monitor"); }));
    EXPECT_EQ(cap.lines().size(), 1u);
}

TEST(Task, StartTaskRunsOnAnotherThreadAndSurvivesAFault) {
    test::LogCapture cap;
    startTask("presence", [] { throw 42; });
    ASSERT_TRUE(cap.waitForLines(1, std::chrono::seconds(5)));
    EXPECT_NE(cap.lines()[0].find("panic in presence: unknown exception"), std::string::npos);
}

// Never joinable, not even for the instant before a detach: a thread that ends in that instant
// is what the Windows threads library mishandles.
TEST(Task, ATaskThreadIsDetachedFromItsFirstInstruction) {
    std::atomic<int> state{-1};
    std::atomic<bool> seen{false};
    startDetached([&] {
        pthread_attr_t attr;
        int s = -2;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getdetachstate(&attr, &s);
            pthread_attr_destroy(&attr);
        }
        state = s;
        seen = true;
    });
    for (int i = 0; i < 1000 && !seen; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(seen);
    EXPECT_EQ(state.load(), PTHREAD_CREATE_DETACHED);
}

std::atomic<int> workersEnded{0};
struct WorkerMark {
    void touch() {}
    ~WorkerMark() { ++workersEnded; }
};
thread_local WorkerMark workerMark;

// Work from many posters runs one item at a time, in each poster's order, a fault ends only its
// item, and once drained no thread is left waiting: a later post starts the task again.
TEST(SerialQueue, RunsOneAtATimeInOrderAndHoldsNoThreadWhenIdle) {
    test::LogCapture cap;
    SerialQueue q("serial");
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> ran;
    std::atomic<int> inside{0}, most{0};
    auto item = [&](int v) {
        return [&, v] {
            int now = ++inside;
            most = std::max(most.load(), now);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            --inside;
            std::lock_guard lk(mu);
            ran.push_back(v);
            cv.notify_all();
        };
    };
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; p++)
        posters.emplace_back([&, p] {
            for (int i = 0; i < 25; i++) q.post(item(p * 100 + i));
        });
    for (auto& t : posters) t.join();
    q.post([] { throw std::runtime_error("bad item"); });
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return ran.size() == 100; }));
    }
    EXPECT_EQ(most.load(), 1);
    for (int p = 0; p < 4; p++) {
        int last = -1;
        for (int v : ran)
            if (v / 100 == p) {
                EXPECT_GT(v, last) << "poster " << p << " out of order";
                last = v;
            }
    }
    ASSERT_TRUE(cap.waitForLines(1, std::chrono::seconds(5)));
    EXPECT_NE(cap.lines()[0].find("panic in serial: bad item"), std::string::npos);

    // Idle now: the worker thread ends (its thread-local record is destroyed), and the next item
    // starts a task again.
    auto waitFor = [](auto pred) {
        for (int i = 0; i < 2000 && !pred(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return pred();
    };
    int ended = workersEnded.load();
    q.post([] { workerMark.touch(); });
    EXPECT_TRUE(waitFor([&] { return workersEnded.load() == ended + 1; })) << "an idle queue kept its thread";
    std::atomic<bool> again{false};
    q.post([&] {
        workerMark.touch();
        again = true;
    });
    EXPECT_TRUE(waitFor([&] { return again.load(); }));
    EXPECT_TRUE(waitFor([&] { return workersEnded.load() == ended + 2; }));
}

} // namespace
} // namespace orv
