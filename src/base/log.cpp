/*
 * Formats each message into one whole line and hands it to the file sink, then to stderr. One
 * mutex covers both outputs and their settings, so lines from different threads do not mix.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace orv {

namespace {
std::mutex logMu;
LogSink fileSink;
bool toStderr = true;
} // namespace

LocalTime localTime(WallTime t) {
    std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &secs);
#else
    localtime_r(&secs, &tm);
#endif
    // tm counts years from 1900 and months from 0, so 127 and 0 become 2027 and 1.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string formatLogLine(WallTime t, std::string_view message) {
    auto lt = localTime(t);
    std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", lt.year, lt.month, lt.day, lt.hour,
                                   lt.minute, lt.second);
    line.append(message);
    // A message that already ends in a line break gets no second one.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    return line;
}

void logLine(std::string_view message) {
    std::string line = formatLogLine(std::chrono::system_clock::now(), message);
    std::lock_guard lk(logMu);
    // Runs under logMu, so a sink must not log itself: the mutex is not recursive.
    if (fileSink) fileSink(line);
    if (toStderr) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

void setLogFileSink(LogSink sink) {
    std::lock_guard lk(logMu);
    fileSink = std::move(sink);
}

void setLogToStderr(bool on) {
    std::lock_guard lk(logMu);
    toStderr = on;
}

} // namespace orv
