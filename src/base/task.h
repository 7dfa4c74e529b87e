#pragma once
// Background tasks. Every task runs under guard: a fault is logged with its label and a
// stack trace, and ends only that task.
#include <functional>
#include <string>
#include <string_view>

namespace orv {

// Runs fn; an exception is logged as "panic in <label>: <what>\n<stack>" and swallowed.
// False when fn ended that way.
bool guard(std::string_view label, const std::function<void()>& fn) noexcept;

// Runs fn under guard(label) on a new, named, detached thread.
void startTask(std::string label, std::function<void()> fn);

// The calling thread's stack, one frame a line.
std::string stackTrace();
void setThreadName(const std::string& name);

// The text a panic line carries for the exception in flight.
std::string currentExceptionText();

} // namespace orv
