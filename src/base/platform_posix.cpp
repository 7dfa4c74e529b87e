/*
 * Provides stack traces and thread names on POSIX systems.
 */
#include "base/task.h"

#include <execinfo.h>
#include <pthread.h>

namespace orv {

std::string stackTrace() {
    void* frames[48];
    int n = backtrace(frames, 48);
    std::string out;
    char** names = backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
        // The names are null if their allocation failed.
        out += names ? names[i] : "?";
        out += '\n';
    }
    // One block holds all the names.
    free(names);
    return out;
}

// Linux refuses names over 15 bytes plus the terminator.
void setThreadName(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

} // namespace orv
