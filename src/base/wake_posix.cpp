/*
 * A single-slot wake-up: notify raises a flag under the mutex, and waitFor sleeps until the flag
 * is up or the time is out, then lowers it, so several notifies before one wait count once.
 */
#include "base/wake.h"

#include <condition_variable>
#include <mutex>

namespace orv {

struct Wake::Impl {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false; // under mu
};

Wake::Wake() : impl_(std::make_unique<Impl>()) {}
Wake::~Wake() = default;

void Wake::notify() {
    std::lock_guard lk(impl_->mu);
    impl_->set = true;
    impl_->cv.notify_one();
}

bool Wake::waitFor(std::chrono::nanoseconds d) {
    std::unique_lock lk(impl_->mu);
    if (d == std::chrono::nanoseconds::max())
        impl_->cv.wait(lk, [&] { return impl_->set; });
    else
        impl_->cv.wait_for(lk, d, [&] { return impl_->set; });
    bool was = impl_->set;
    impl_->set = false;
    return was;
}

} // namespace orv
