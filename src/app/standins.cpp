#include "app/standins.h"

#include "base/log.h"
#include "base/task.h"
#include "link/listen.h"
#include "ui/i18n.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace orv::standin {

namespace {

// Never destroyed: a detached task may reach a stand-in while the process exits.
struct Early {
    std::mutex mu;
    std::vector<const char*> names;
    bool logReady = false;
};
Early& early = *new Early;

void logNotBuilt(const char* name) {
    {
        std::lock_guard lk(early.mu);
        if (!early.logReady) {
            early.names.push_back(name);
            return;
        }
    }
    // Hooks and the UI thread reach stand-ins too: they never write the log themselves.
    startTask("not built", [name] { logf("not built yet: {}", name); });
}

template <std::size_t N> struct Name {
    char s[N];
    constexpr Name(const char (&v)[N]) { std::copy_n(v, N, s); }
};

template <Name name> void notBuilt() {
    static std::atomic<bool> reached{false};
    if (!reached.exchange(true)) logNotBuilt(name.s);
}

} // namespace

void logOpened() {
    std::vector<const char*> names;
    {
        std::lock_guard lk(early.mu);
        early.logReady = true;
        names.swap(early.names);
    }
    for (const char* n : names)
        logf("not built yet: {}", n);
}


} // namespace orv::standin
