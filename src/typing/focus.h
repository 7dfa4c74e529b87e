#pragma once
// Bringing a window to the front and putting the keyboard focus back on one of its controls.
// Windows restricts which process may change the foreground and the focus, so the calling
// thread's input is attached to the target thread while it acts, and every result is checked by
// polling rather than trusted from a return value.
#include "base/clock.h"
#include "typing/caret.h"
#include "typing/ports.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace orv {

// The window calls these routines make, one per platform call.
class WindowPort {
public:
    virtual ~WindowPort() = default;
    virtual WindowId foreground() = 0;
    virtual bool isWindow(WindowId h) = 0;
    virtual bool isIconic(WindowId h) = 0;
    // GetWindowThreadProcessId; 0 when the window has no thread.
    virtual std::uint32_t threadOf(WindowId h) = 0;
    virtual std::uint32_t currentThread() = 0;
    virtual bool attachInput(std::uint32_t from, std::uint32_t to, bool attach) = 0;
    virtual void setForegroundWindow(WindowId h) = 0;
    virtual void bringWindowToTop(WindowId h) = 0;
    virtual void setFocus(WindowId h) = 0;
    // GetGUIThreadInfo of a thread: (active, focus); nothing when it cannot be read.
    virtual std::optional<std::pair<WindowId, WindowId>> guiThreadInfo(std::uint32_t thread) = 0;
    virtual bool isChild(WindowId parent, WindowId h) = 0;
    // The class name read into 96 characters, the window text into 128.
    virtual std::string className(WindowId h) = 0;
    virtual std::string text(WindowId h) = 0;
    virtual void sleep(Duration d) = 0;
};

constexpr auto waitFocusLimit = std::chrono::milliseconds(600);

class FocusControl {
public:
    FocusControl(WindowPort& w, Uia& uia, Clock& clock) : w_(w), uia_(uia), clock_(clock) {}

    // Makes h the foreground window; true when it is afterwards.
    bool activate(WindowId h);
    // Puts the keyboard focus on child h of top and checks that it stays; true for h 0.
    bool restoreFocus(WindowId top, WindowId h);
    // (active, focus) of top's thread; focus only when it is top or a child of top.
    std::pair<WindowId, WindowId> guiFocus(WindowId top);
    void setFocusWindow(WindowId h);
    // True when the focus inside top stopped moving within 500 ms.
    bool settle(WindowId top);
    bool focusHolds(WindowId top, WindowId h, Duration d);
    // Until UI Automation reports el focused, at most limit.
    bool waitFocus(UiaElement el, Duration limit = waitFocusLimit);
    // "(none)" for window 0.
    std::string windowClass(WindowId h);
    std::string windowTitle(WindowId h);

    WindowPort& windows() { return w_; }

private:
    WindowPort& w_;
    Uia& uia_;
    Clock& clock_;
};

// A duration as the log shows it: "600ms", "3s", "1.5s".
std::string shortDuration(Duration d);

// The process's own, on the real windows (none on the host).
WindowPort& systemWindows();
FocusControl& focusControl();

// For every module that moves the focus (commands, the work window, the tray pin, the island).
bool activate(WindowId h);
bool restoreFocus(WindowId top, WindowId h);
std::pair<WindowId, WindowId> guiFocus(WindowId top);

} // namespace orv
