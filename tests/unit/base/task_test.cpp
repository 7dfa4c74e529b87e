#include "base/log.h"
#include "base/task.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace orv {
namespace {

struct LogCapture {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    LogCapture() {
        setLogToStderr(false);
        setLogFileSink([this](std::string_view l) {
            std::lock_guard lk(mu);
            lines.emplace_back(l);
            cv.notify_all();
        });
    }
    ~LogCapture() {
        setLogFileSink(nullptr);
        setLogToStderr(true);
    }
};

TEST(Task, GuardLogsThePanicWithLabelAndStackAndReturns) {
    LogCapture cap;
    bool after = false;
    guard("typing", [] { throw std::runtime_error("index out of range"); });
    after = true;
    EXPECT_TRUE(after);
    std::lock_guard lk(cap.mu);
    ASSERT_EQ(cap.lines.size(), 1u);
    const std::string& l = cap.lines[0];
    EXPECT_NE(l.find(" panic in typing: index out of range\n"), std::string::npos) << l;
    // The stack follows on further lines of the same entry.
    EXPECT_GT(std::count(l.begin(), l.end(), '\n'), 2);
}

TEST(Task, StartTaskRunsOnAnotherThreadAndSurvivesAFault) {
    LogCapture cap;
    startTask("presence", [] { throw 42; });
    std::unique_lock lk(cap.mu);
    ASSERT_TRUE(cap.cv.wait_for(lk, std::chrono::seconds(5), [&] { return !cap.lines.empty(); }));
    EXPECT_NE(cap.lines[0].find("panic in presence: unknown exception"), std::string::npos);
}

} // namespace
} // namespace orv
