/*
 * Runs each peer's jobs in order on a task that post starts when it makes the peer's lane and that
 * ends when the lane is empty. The map, the queues and the byte counts share one mutex, which is
 * released while a job runs, so a job may itself post. The task also holds the shared state, so it
 * can outlast the Lanes object.
 */
#include "base/lanes.h"

#include "base/log.h"
#include "base/task.h"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace orv {

namespace {

struct Job {
    // Kept as a pointer, not copied: the text must live until the job has run.
    const char* label = "";
    std::function<void()> fn;
    std::size_t bytes = 0;
};
struct Lane {
    std::deque<Job> jobs;
    std::size_t bytes = 0;
};

} // namespace

struct Lanes::State {
    std::size_t limit;
    std::string what, taskLabel;
    StartTask start;
    std::mutex mu;
    std::unordered_map<const void*, Lane> lanes;

    void serve(const void* key) {
        for (;;) {
            Job job;
            {
                std::lock_guard lk(mu);
                auto it = lanes.find(key);
                // The lane goes under the same lock that found it empty, so no job can slip in
                // between and be left without a task.
                if (it->second.jobs.empty()) {
                    lanes.erase(it);
                    return;
                }
                job = std::move(it->second.jobs.front());
                it->second.jobs.pop_front();
                // Taken off before the run, so the count covers only what still waits.
                it->second.bytes -= job.bytes;
            }
            // A fault in one job ends only that job, not the peer's later ones.
            guard(job.label, job.fn);
        }
    }
};

Lanes::Lanes(std::size_t limit, std::string what, std::string taskLabel, StartTask start)
    : state_(std::make_shared<State>()) {
    state_->limit = limit;
    state_->what = std::move(what);
    state_->taskLabel = std::move(taskLabel);
    state_->start = std::move(start);
}

bool Lanes::post(const std::shared_ptr<const void>& peer, const char* label, std::function<void()> fn,
                 std::size_t bytes) {
    const void* key = peer.get();
    {
        std::lock_guard lk(state_->mu);
        auto [it, fresh] = state_->lanes.try_emplace(key);
        // A new lane takes its first job whatever the limit.
        if (!fresh && it->second.jobs.size() >= state_->limit) {
            logf("{}: {} {} of this phone are waiting; dropped", label, it->second.jobs.size(), state_->what);
            return false;
        }
        it->second.jobs.push_back({label, std::move(fn), bytes});
        it->second.bytes += bytes;
        if (!fresh) return true;
    }
    try {
        // Called outside the lock, because serve takes mu itself. Capturing peer keeps its address
        // from being given to another object while the lane is keyed by it.
        state_->start(state_->taskLabel.empty() ? std::string(label) : state_->taskLabel, [s = state_, peer, key] { s->serve(key); });
    } catch (...) {
        std::lock_guard lk(state_->mu);
        // A lane left behind would make later posts count on a task that never started.
        state_->lanes.erase(key);
        throw;
    }
    return true;
}

std::size_t Lanes::waitingBytes(const void* peer) {
    std::lock_guard lk(state_->mu);
    auto it = state_->lanes.find(peer);
    return it == state_->lanes.end() ? 0 : it->second.bytes;
}

std::size_t Lanes::waiting(const void* peer) {
    std::lock_guard lk(state_->mu);
    auto it = state_->lanes.find(peer);
    return it == state_->lanes.end() ? 0 : it->second.jobs.size();
}

} // namespace orv
