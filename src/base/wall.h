#pragma once
// The wall around an entry point the system calls: a thread start, a window, hook or service
// procedure, an enumeration or notification callback, a COM method. Nothing escapes it.
#include <string_view>
#include <utility>

namespace orv {

// The panic line of guard (base/task.h) for the exception in flight; never throws: a line that
// cannot be written is dropped.
void logPanic(std::string_view label) noexcept;

// fn's result, or fallback when fn throws, the exception logged as guard logs it.
template <class R, class F> R wall(std::string_view label, R fallback, F&& fn) noexcept {
    try {
        return std::forward<F>(fn)();
    } catch (...) {
        logPanic(label);
        return fallback;
    }
}

// For an entry point without a result: false when fn threw.
template <class F> bool wall(std::string_view label, F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
        return true;
    } catch (...) {
        logPanic(label);
        return false;
    }
}

} // namespace orv
