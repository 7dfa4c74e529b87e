#pragma once
// One peer's work, served in arrival order by one task at a time that exists only while work
// waits. Each peer's queue is bounded: what arrives while it is full is dropped and logged.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace orv {

class Lanes {
public:
    // How the serving task starts: a label and the work.
    using Start = std::function<void(std::string, std::function<void()>)>;
    // what: the queued items as the drop log line names them ("commands", "requests").
    Lanes(std::size_t maxQueued, std::string what);
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    // Queues fn behind key's earlier work; starts a serving task (labelled taskLabel, or label
    // when taskLabel is empty) when none runs for key. bytes counts toward queuedBytes. False
    // when dropped. The work must keep whatever key points to alive until it has run.
    bool post(const void* key, const std::string& label, std::function<void()> fn, std::size_t bytes,
              const Start& start, const std::string& taskLabel = {});
    std::size_t queuedBytes(const void* key);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orv
