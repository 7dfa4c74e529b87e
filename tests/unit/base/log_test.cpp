/*
 * Checks the layout of a log record and its way to the file sink. The sink and the stderr switch
 * are global, so tests that change them put them back at the end. Their sink lambdas capture
 * locals by reference and must be removed before those locals die.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv {
namespace {

// A wall time that is the given local calendar time, whatever the machine's zone.
WallTime localWall(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2027 is stored as 127 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime work out whether daylight saving time applies; a fixed 0 or 1
    // could shift the hour in some zones.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

struct LogLineCase {
    const char* name;
    WallTime at;
    std::string message;
    std::string line;
};

TEST(LogLine, Format) {
    const LogLineCase cases[] = {
        {"padded fields", localWall(2027, 3, 4, 5, 6, 7), "hello", "2027/03/04 05:06:07 hello\n"},
        {"two-digit fields, 24-hour clock", localWall(2026, 12, 31, 23, 59, 58), "late", "2026/12/31 23:59:58 late\n"},
        {"midnight", localWall(2027, 1, 1, 0, 0, 0), "new year", "2027/01/01 00:00:00 new year\n"},
        {"one line feed only", localWall(2027, 3, 4, 5, 6, 7), "ends\n", "2027/03/04 05:06:07 ends\n"},
        {"several lines stay one record", localWall(2027, 3, 4, 5, 6, 7), "panic in x: boom\n  a.exe+0x10\n  b",
         "2027/03/04 05:06:07 panic in x: boom\n  a.exe+0x10\n  b\n"},
        {"empty message", localWall(2027, 3, 4, 5, 6, 7), "", "2027/03/04 05:06:07 \n"},
        {"UTF-8 as is", localWall(2027, 3, 4, 5, 6, 7), "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d",
         "2027/03/04 05:06:07 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatLogLine(c.at, c.message), c.line);
    }
    // Sub-second parts never show.
    EXPECT_EQ(formatLogLine(localWall(2027, 3, 4, 5, 6, 7) + std::chrono::milliseconds(999), "x"),
              "2027/03/04 05:06:07 x\n");
}

TEST(LogLine, EachLineReachesTheSinkWholeFromManyThreads) {
    std::mutex mu;
    std::vector<std::string> got;
    setLogToStderr(false);
    setLogFileSink([&](std::string_view line) {
        // Guards got even if the sink is entered by several workers at once.
        std::lock_guard lk(mu);
        got.emplace_back(line);
    });
    constexpr int threads = 8, perThread = 200;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([t] {
            // The line feed inside the message makes a record that was split between sink calls
            // visible.
            for (int i = 0; i < perThread; ++i)
                logf("worker {} line {}\nsecond part {}", t, i, i);
        });
    // Joining first means that no worker still logs when the sink is removed, and that got can
    // then be read without the lock.
    for (auto& t : ts)
        t.join();
    setLogFileSink(nullptr);
    setLogToStderr(true);

    ASSERT_EQ(got.size(), static_cast<std::size_t>(threads * perThread));
    // The expression must match the whole string, so two records joined in one call fail as well
    // as a torn one. One digit is enough for the worker, as they run from 0 to 7.
    for (const auto& line : got)
        ASSERT_THAT(line, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                                  "worker [0-9] line [0-9]+\nsecond part [0-9]+\n"));
}

TEST(LogLine, NoSinkAfterReset) {
    int calls = 0;
    setLogToStderr(false);
    setLogFileSink([&](std::string_view) { ++calls; });
    logLine("one");
    setLogFileSink(nullptr);
    logLine("two");
    setLogToStderr(true);
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace orv
