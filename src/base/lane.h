#pragma once
// A SerialQueue with a bound: work from a phone runs in arrival order on one task, and at most
// capacity items wait behind the running one; more is refused (the caller logs it).
#include "base/task.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace orv {

class BoundedLane {
public:
    BoundedLane(std::string label, std::size_t capacity)
        : queue_(std::move(label)), waiting_(std::make_shared<std::atomic<std::size_t>>(0)), capacity_(capacity) {}
    BoundedLane(const BoundedLane&) = delete;
    BoundedLane& operator=(const BoundedLane&) = delete;
    // False when the lane is full and fn was dropped.
    bool post(std::function<void()> fn) {
        if (waiting_->fetch_add(1) >= capacity_) {
            waiting_->fetch_sub(1);
            return false;
        }
        // Counted until it starts: the running item takes no place.
        queue_.post([w = waiting_, fn = std::move(fn)] {
            w->fetch_sub(1);
            fn();
        });
        return true;
    }

private:
    SerialQueue queue_;
    std::shared_ptr<std::atomic<std::size_t>> waiting_;
    std::size_t capacity_;
};

} // namespace orv
