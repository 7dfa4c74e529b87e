/*
 * Gathers log lines in memory for as long as the object lives and lets a test search them or wait
 * for them. The constructor puts in a sink that appends under the mutex and wakes waiters; the
 * readers work on a copy taken under that mutex.
 */
#pragma once
// Collects the process log of one test, keeping the standard error stream quiet meanwhile.
#include "base/log.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orv::test {

class LogCapture {
public:
    LogCapture() {
        setLogToStderr(false);
        setLogFileSink([this](std::string_view line) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(line);
            cv_.notify_all();
        });
    }
    ~LogCapture() {
        // The sink holds this pointer, so it is taken out while the mutex and the lines still
        // exist.
        setLogFileSink(nullptr);
        setLogToStderr(true);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lk(mu_);
        return lines_;
    }
    std::string text() const {
        std::string all;
        // lines() locks by itself, so this method must not hold mu_ when calling it.
        for (const auto& l : lines()) all += l;
        return all;
    }
    int count(std::string_view part) const {
        int n = 0;
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }
    bool has(std::string_view part) const { return count(part) > 0; }
    void clear() {
        std::lock_guard lk(mu_);
        lines_.clear();
    }
    // Waits until at least n lines were logged; false on time-out.
    bool waitForLines(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        // Counts the lines kept since the last clear(), including those logged before this call.
        return cv_.wait_for(lk, timeout, [&] { return lines_.size() >= n; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

} // namespace orv::test
