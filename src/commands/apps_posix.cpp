// The host has no windows to switch to.
#include "commands/apps.h"

namespace orv {

namespace {

class NoWindows final : public WindowSwitch {
public:
    std::vector<TopWindow> topLevelWindows() override { return {}; }
    void restoreIfIconic(std::uintptr_t) override {}
    bool activate(std::uintptr_t) override { return false; }
};

} // namespace

bool ownWindow(std::uintptr_t) { return false; }

WindowSwitch& systemSwitch() {
    static NoWindows none;
    return none;
}

} // namespace orv
