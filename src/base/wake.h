#pragma once
// A wake-up signal for one waiting thread: notify() before or during a wait ends it. The timer
// thread waits on it; on Windows it is a single event, so a wait is one system call rather than
// the several of a condition variable built on semaphores.
#include <chrono>
#include <memory>

namespace orv {

class Wake {
public:
    Wake();
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    void notify();
    // Waits until notified or the time has passed (nanoseconds::max() waits without limit);
    // true when notified. A notify that came before the wait ends it at once.
    bool waitFor(std::chrono::nanoseconds d);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace orv
