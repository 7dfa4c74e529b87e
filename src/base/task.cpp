#include "base/task.h"

#include "base/log.h"

#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orv {

std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

bool guard(std::string_view label, const std::function<void()>& fn) noexcept {
    try {
        fn();
        return true;
    } catch (...) {
        try {
            logf("panic in {}: {}\n{}", label, currentExceptionText(), stackTrace());
        } catch (...) {
            // Logging itself failed (no memory): nothing is left to report it with.
        }
        return false;
    }
}

void startTask(std::string label, std::function<void()> fn) {
    std::thread([label = std::move(label), fn = std::move(fn)] {
        setThreadName(label);
        guard(label, fn);
    }).detach();
}

struct SerialQueue::State {
    std::string label;
    std::mutex mu;
    std::deque<std::function<void()>> work; // under mu
    bool running = false;                   // under mu
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
}

void SerialQueue::post(std::function<void()> fn) {
    {
        std::lock_guard lk(state_->mu);
        state_->work.push_back(std::move(fn));
        if (state_->running) return;
        state_->running = true;
    }
    // The task keeps the state alive: a queue may be dropped while its last work still runs.
    std::thread([s = state_] {
        setThreadName(s->label);
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard lk(s->mu);
                if (s->work.empty()) {
                    s->running = false;
                    return;
                }
                next = std::move(s->work.front());
                s->work.pop_front();
            }
            guard(s->label, next);
        }
    }).detach();
}

} // namespace orv
