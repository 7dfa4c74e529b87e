#include "base/task.h"

#include "base/log.h"

#include <exception>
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

} // namespace orv
