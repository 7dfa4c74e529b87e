#pragma once
// Time and one-shot timers. The process uses systemClock(); tests pass a VirtualClock,
// whose timers fire only when the test advances it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace orv {

using Duration = std::chrono::nanoseconds;
// Nanoseconds everywhere (libc++ keeps system_clock in microseconds).
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

class Timer {
public:
    virtual ~Timer() = default;
    // True when the call kept the timer from firing.
    virtual bool stop() = 0;
    // Fires d from now (again, if it already fired); true when it was still pending.
    virtual bool reset(Duration d) = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual WallTime now() = 0;
    // fn runs once, d from now, on the clock's timer thread (the advancing thread of a VirtualClock).
    virtual std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) = 0;
};

// Real time; every timer of the process shares one timer thread.
Clock& systemClock();

// Runs fn on the clock's timer thread one period from now, then one period after each run ends,
// until the returned timer is stopped or dropped. A periodic look costs no thread of its own, so
// fn must be short: every timer of the process waits for it. reset(d) starts it again, d from now.
std::shared_ptr<Timer> everyFunc(Clock& clock, Duration period, std::function<void()> fn);

class VirtualClock final : public Clock {
public:
    explicit VirtualClock(WallTime start = WallTime(std::chrono::seconds(1798761600))); // 2027-01-01 UTC
    WallTime now() override;
    std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override;
    // Moves time forward, running every timer that falls due, in order, on this thread.
    void advance(Duration d);
    std::size_t pendingTimers();

private:
    struct Entry;
    class VTimer;
    std::mutex mu_;
    WallTime now_;
    std::uint64_t seq_ = 0;
    std::map<std::pair<WallTime, std::uint64_t>, std::shared_ptr<Entry>> queue_;
};

inline std::int64_t unixNanos(WallTime t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline std::int64_t unixMillis(WallTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline std::int64_t unixSeconds(WallTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

} // namespace orv
