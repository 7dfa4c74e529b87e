#include "base/log.h"
#include "base/task.h"
#include "unit/fakes/log_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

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

TEST(Task, StartTaskRunsOnAnotherThreadAndSurvivesAFault) {
    test::LogCapture cap;
    startTask("presence", [] { throw 42; });
    ASSERT_TRUE(cap.waitForLines(1, std::chrono::seconds(5)));
    EXPECT_NE(cap.lines()[0].find("panic in presence: unknown exception"), std::string::npos);
}

} // namespace
} // namespace orv
