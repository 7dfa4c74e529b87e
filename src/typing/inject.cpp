/*
 * Keeps the counters that compare keyboard events sent with those the hook has seen, and lets a
 * caller wait for the hook or write off what is outstanding.
 */
#include "typing/inject.h"

#include <thread>

namespace orv {

std::atomic<std::int64_t> injectedSent{0};
std::atomic<void (*)()> injectedListener{nullptr};
std::atomic<std::int64_t> injectedSeen{0};

bool waitInjectedSeen(std::int64_t mark, Duration max) {
    auto deadline = std::chrono::steady_clock::now() + max;
    while (injectedSeen.load() < mark) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::int64_t creditUnseen(std::atomic<std::int64_t>& seen, const std::atomic<std::int64_t>& sent) {
    const std::int64_t target = sent.load();
    std::int64_t now = seen.load();
    // A hook still counting meanwhile makes the exchange fail and the credit smaller.
    while (now < target)
        if (seen.compare_exchange_weak(now, target)) return target - now;
    return 0;
}

} // namespace orv
