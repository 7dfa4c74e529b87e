#include "base/task.h"

#include "base/log.h"
#include "base/wall.h"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <pthread.h>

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

void logPanic(std::string_view label) noexcept {
    try {
        logf("panic in {}: {}\n{}", label, currentExceptionText(), stackTrace());
    } catch (...) {
        // Logging itself failed (no memory): nothing is left to report it with.
    }
}

bool guard(std::string_view label, const std::function<void()>& fn) noexcept {
    return wall(label, fn);
}

namespace {

void* runDetached(void* arg) noexcept {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

} // namespace

void startDetached(std::function<void()> fn) {
    auto box = std::make_unique<std::function<void()>>(std::move(fn));
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category(), "thread");
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &attr, runDetached, box.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "thread");
    box.release(); // the thread owns it now
}

void startTask(std::string label, std::function<void()> fn) {
    startDetached([label = std::move(label), fn = std::move(fn)] {
        setThreadName(label);
        guard(label, fn);
    });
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
    startTask(state_->label, [s = state_] {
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
            // Each item guarded on its own: one that throws must not leave the queue marked running.
            guard(s->label, next);
        }
    });
}

} // namespace orv
