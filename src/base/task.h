#pragma once
// Background tasks. Every task runs under guard: a fault is logged with its label and a
// stack trace, and ends only that task.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orv {

// Runs fn; an exception is logged as "panic in <label>: <what>\n<stack>" and swallowed.
// False when fn ended that way.
bool guard(std::string_view label, const std::function<void()>& fn) noexcept;

// Runs fn under guard(label) on a new, named, detached thread.
void startTask(std::string label, std::function<void()> fn);

// Runs fn on a new thread that is detached from its start; fn must not throw. Never a joinable
// thread detached afterwards: MinGW's threads library can hand the record of a thread that ended
// before its detach to a new thread while the old one is still exiting, and one task then runs
// twice and another never.
void startDetached(std::function<void()> fn);

// Work run in order, one item at a time, each under guard(label), on a task that exists only
// while work waits: an idle queue holds no thread (under Wine every thread costs about 1 MB).
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    void post(std::function<void()> fn);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The calling thread's stack, one frame a line.
std::string stackTrace();
void setThreadName(const std::string& name);

// The text a panic line carries for the exception in flight.
std::string currentExceptionText();

} // namespace orv
