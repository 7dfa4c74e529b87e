#pragma once
// The window calls of focus control on the simulated desktop: each top-level window is its own
// thread, a window in the background remembers its focused child, and the test can make a window
// refuse the foreground or a child refuse to keep the focus. Sleeping advances the virtual clock.
#include "base/clock.h"
#include "typing/focus.h"
#include "unit/fakes/desktop.h"

#include <functional>
#include <map>
#include <set>
#include <vector>

namespace orv::fake {

class FakeWindows final : public WindowPort {
public:
    FakeWindows(FakeDesktop& desk, VirtualClock& clock) : desk_(desk), clock_(clock) {}

    // The user brings top to the front with the focus on child (or on top itself).
    void user(WindowId top, WindowId child = 0) {
        leave();
        desk_.focus(top, child);
    }
    void close(WindowId h) {
        std::lock_guard lk(desk_.mu);
        desk_.windows.erase(h);
        if (desk_.fg == h) desk_.fg = desk_.focused = 0;
    }
    WindowId topOf(WindowId h) {
        std::lock_guard lk(desk_.mu);
        auto it = desk_.windows.find(h);
        if (it == desk_.windows.end()) return 0;
        return it->second.parent ? it->second.parent : h;
    }

    WindowId foreground() override { return desk_.fg; }
    bool isWindow(WindowId h) override { return topOf(h) != 0; }
    bool isIconic(WindowId h) override { return iconic.count(h) != 0; }
    std::uint32_t threadOf(WindowId h) override { return static_cast<std::uint32_t>(topOf(h)); }
    std::uint32_t currentThread() override { return me; }
    bool attachInput(std::uint32_t from, std::uint32_t to, bool attach) override {
        if (attach && !attachWorks) return false;
        attached += attach ? 1 : -1;
        log.push_back((attach ? "attach " : "detach ") + std::to_string(from) + "->" + std::to_string(to));
        return true;
    }
    void setForegroundWindow(WindowId h) override {
        log.push_back("setForeground " + std::to_string(h));
        if (!refuse.count(h) && isWindow(h)) {
            leave();
            desk_.focus(h, remembered.count(h) ? remembered[h] : 0);
        }
        // After the switch, as a phrase arriving while the mover still waits for it to settle.
        if (onSetForeground) onSetForeground(h);
    }
    void bringWindowToTop(WindowId) override {}
    void setFocus(WindowId h) override {
        log.push_back("setFocus " + std::to_string(h));
        if (losesFocus.count(h)) return;
        WindowId top = topOf(h);
        if (top != 0 && top == desk_.fg) desk_.focus(top, h);
    }
    std::optional<std::pair<WindowId, WindowId>> guiThreadInfo(std::uint32_t thread) override {
        WindowId top = thread;
        if (!isWindow(top)) return std::nullopt;
        if (top == desk_.fg) return std::pair{top, desk_.focused};
        return std::pair{top, remembered.count(top) ? remembered[top] : top};
    }
    bool isChild(WindowId parent, WindowId h) override {
        std::lock_guard lk(desk_.mu);
        auto it = desk_.windows.find(h);
        return it != desk_.windows.end() && it->second.parent == parent;
    }
    std::string className(WindowId h) override { return desk_.windowClass(h); }
    std::string text(WindowId h) override { return desk_.windowTitle(h); }
    void sleep(Duration d) override {
        slept += d;
        clock_.advance(d);
    }

    std::uint32_t me = 1; // the calling thread: no window's
    bool attachWorks = true;
    int attached = 0;
    std::set<WindowId> refuse, losesFocus, iconic;
    std::map<WindowId, WindowId> remembered; // focused child of a window in the background
    std::function<void(WindowId)> onSetForeground; // called once the foreground has moved
    std::vector<std::string> log;
    Duration slept{0};

private:
    void leave() {
        if (desk_.fg) remembered[desk_.fg] = desk_.focused;
    }
    FakeDesktop& desk_;
    VirtualClock& clock_;
};

} // namespace orv::fake
