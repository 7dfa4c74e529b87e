// The host carries none of the actions out: each fails as one that cannot be.
#include "commands/actions.h"

#include <thread>

namespace orv {

namespace {

class NoSystem final : public SystemActions {
public:
    bool lockWorkStation() override { return false; }
    Status suspend() override { return fail("not on this system"); }
    Status shutdown(bool, std::chrono::seconds, const std::string&) override { return fail("not on this system"); }
    Status abortShutdown() override { return fail("not on this system"); }
    bool minimize(WindowId) override { return false; }
    void sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

} // namespace

SystemActions& systemActions() {
    static NoSystem none;
    return none;
}

} // namespace orv
