/*
 * Takes over the process-wide log sink for as long as the object lives and keeps the lines for
 * later searching. The destructor removes the sink before the buffer and mutex it captured are
 * gone, then turns stderr output back on.
 */
#pragma once
// Collects the process log of one test.
#include "base/log.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orv::testing_log {

class LogCapture {
public:
    LogCapture() {
        setLogToStderr(false);
        setLogFileSink([this](std::string_view line) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() {
        setLogFileSink(nullptr);
        setLogToStderr(true);
    }
    // Returns a copy, so callers can loop over it without holding the lock.
    std::vector<std::string> lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    // Counts matching lines, not occurrences within a line. It must not hold mu_ itself, because
    // lines() locks it and the mutex is not recursive.
    int count(std::string_view part) {
        int n = 0;
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }
    bool has(std::string_view part) { return count(part) > 0; }
    void clear() {
        std::lock_guard lk(mu_);
        lines_.clear();
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

} // namespace orv::testing_log
