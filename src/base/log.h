#pragma once
// The process log: one plain line per event, "YYYY/MM/DD HH:MM:SS message", written whole,
// first to the log file (once one is set) and then to the standard error stream.
#include "base/clock.h"

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace orv {

// The line for a message at wall time t, in local time, with the final line break.
std::string formatLogLine(WallTime t, std::string_view message);

void logLine(std::string_view message);

template <class... A> void logf(fmt::format_string<A...> f, A&&... args) {
    logLine(fmt::format(f, std::forward<A>(args)...));
}

// Receives each whole line before it goes to the standard error stream.
using LogSink = std::function<void(std::string_view line)>;
void setLogFileSink(LogSink sink);
// Tests: keeps the standard error stream quiet.
void setLogToStderr(bool on);

// Local calendar time of a wall time.
struct LocalTime {
    int year, month, day, hour, minute, second;
};
LocalTime localTime(WallTime t);

} // namespace orv
