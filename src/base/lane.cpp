/*
 * Runs the work of each key in order on a task started on demand. post queues a job and starts
 * serve only when it has just made the lane; serve takes jobs one by one and erases the lane when
 * none is left. A lane in the map therefore means that a task is running or being started, and the
 * one mutex keeps that true.
 */
#include "base/lane.h"

#include "base/log.h"
#include "base/task.h"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace orv {

struct Lanes::State {
    struct Job {
        std::string label;
        std::function<void()> fn;
        std::size_t bytes = 0;
    };
    struct Lane {
        std::deque<Job> jobs;
        std::size_t bytes = 0;
    };
    std::size_t max = 0;
    std::string what;
    std::mutex mu;
    // A lane lives while its task runs.
    std::unordered_map<const void*, Lane> lanes;

    void serve(const void* key) {
        for (;;) {
            Job job;
            {
                std::lock_guard lk(mu);
                auto it = lanes.find(key);
                // Looking and erasing under one lock leaves no gap: a concurrent post either adds
                // its job before this look or makes a new lane and starts a new task.
                if (it->second.jobs.empty()) {
                    lanes.erase(it);
                    return;
                }
                job = std::move(it->second.jobs.front());
                it->second.jobs.pop_front();
                it->second.bytes -= job.bytes;
            }
            // A fault in one item ends only that item, not the peer's later ones.
            guard(job.label, job.fn);
        }
    }
};

Lanes::Lanes(std::size_t maxQueued, std::string what) : state_(std::make_shared<State>()) {
    state_->max = maxQueued;
    state_->what = std::move(what);
}

bool Lanes::post(const void* key, const std::string& label, std::function<void()> fn, std::size_t bytes,
                 const Start& start, const std::string& taskLabel) {
    auto& s = *state_;
    {
        std::lock_guard lk(s.mu);
        auto [it, fresh] = s.lanes.try_emplace(key);
        // Only waiting jobs count, since serve takes a job out before running it. With max 2, one
        // running and two waiting, the next is dropped.
        if (!fresh && it->second.jobs.size() >= s.max) {
            logf("{}: {} {} of this phone are waiting; dropped", label, it->second.jobs.size(), s.what);
            return false;
        }
        it->second.jobs.push_back({label, std::move(fn), bytes});
        it->second.bytes += bytes;
        if (!fresh) return true;
    }
    try {
        start(taskLabel.empty() ? label : taskLabel, [st = state_, key] { st->serve(key); });
    } catch (...) {
        std::lock_guard lk(s.mu);
        // Without this the lane would look served, and later posts would queue with no task to run
        // them.
        s.lanes.erase(key);
        throw;
    }
    return true;
}

std::size_t Lanes::queuedBytes(const void* key) {
    std::lock_guard lk(state_->mu);
    auto it = state_->lanes.find(key);
    return it == state_->lanes.end() ? 0 : it->second.bytes;
}

} // namespace orv
