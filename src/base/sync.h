#pragma once
// A text read and written by many threads.
#include <mutex>
#include <string>
#include <utility>

namespace orv {

class AtomicText {
public:
    AtomicText() = default;
    explicit AtomicText(std::string v) : v_(std::move(v)) {}
    std::string load() const {
        std::lock_guard lk(mu_);
        return v_;
    }
    void store(std::string v) {
        std::lock_guard lk(mu_);
        v_ = std::move(v);
    }

private:
    mutable std::mutex mu_;
    std::string v_;
};

} // namespace orv
