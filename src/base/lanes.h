#pragma once
// Per-peer lanes: one peer's jobs run in arrival order, one at a time, on a task that exists only
// while the peer has work waiting; at most a bounded number wait, and a job past that is dropped
// and logged. The task holds the peer's owner, so a key is never reused while its lane lives.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace orv {

class Lanes {
public:
    using StartTask = std::function<void(std::string, std::function<void()>)>;
    // what names the jobs in the drop line ("commands"); taskLabel is the serving task's label (empty:
    // the label of the job that started it).
    Lanes(std::size_t limit, std::string what, std::string taskLabel, StartTask start);
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    // Queues fn for the peer; false when its lane is full (logged with label). bytes is what the
    // job holds, counted while it waits.
    bool post(const std::shared_ptr<const void>& peer, const char* label, std::function<void()> fn,
              std::size_t bytes = 0);
    std::size_t waitingBytes(const void* peer);
    std::size_t waiting(const void* peer);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orv
