#pragma once
// The provider's worker: a thread that keeps asking the sign-in service for a checked password
// while the provider is advised, and hands what it gets to the core.
#ifndef _WIN32
#error "credprov/worker_windows.h is for the Windows build only"
#endif
#include "base/win.h"
#include "credprov/core_windows.h"

#include <windows.h>

namespace orv::credprov {

class Worker {
public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { stop(); }

    // The thread holds the core and this DLL, so neither goes while it runs, however late it ends.
    void start(Core* core);
    // Its pipe call ends at once on the stop event; it is waited for up to 3 s.
    void stop();

private:
    UniqueHandle thread_;
    UniqueHandle stop_;
};

} // namespace orv::credprov
