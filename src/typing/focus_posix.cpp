/*
 * Stands in for the window port on a host without windows: queries answer with zero, false or
 * nothing, and actions do nothing. FocusControl then fails in its normal way; activate on a
 * nonzero window, for instance, polls its 15 times and returns false.
 */
#include "typing/focus.h"

#include <thread>

namespace orv {

namespace {

// The host has no windows: there is never a foreground window to leave or to come back to.
class NoWindows final : public WindowPort {
public:
    WindowId foreground() override { return 0; }
    bool isWindow(WindowId) override { return false; }
    bool isIconic(WindowId) override { return false; }
    std::uint32_t threadOf(WindowId) override { return 0; }
    std::uint32_t currentThread() override { return 0; }
    bool attachInput(std::uint32_t, std::uint32_t, bool) override { return false; }
    void setForegroundWindow(WindowId) override {}
    void bringWindowToTop(WindowId) override {}
    void setFocus(WindowId) override {}
    std::optional<std::pair<WindowId, WindowId>> guiThreadInfo(std::uint32_t) override { return std::nullopt; }
    bool isChild(WindowId, WindowId) override { return false; }
    std::string className(WindowId) override { return {}; }
    std::string text(WindowId) override { return {}; }
    // Really sleeps, so the polling loops built on this port keep their pace instead of spinning.
    void sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

} // namespace

WindowPort& systemWindows() {
    static NoWindows& w = *new NoWindows;
    return w;
}

} // namespace orv
