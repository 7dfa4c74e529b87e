#pragma once
// The window the user works in: the last top-level window that may receive text, and its
// focused child, recorded from the user's clicks and keys, and the focus given back to it when
// dictation starts from the tray, the bubble or the main window.
#include "typing/focus.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace orv {

// Never work windows: the taskbar, the notification area, the Start menu, menus and the desktop.
inline constexpr std::array<std::string_view, 12> shellClasses = {
    "Shell_TrayWnd",        "Shell_SecondaryTrayWnd",        "NotifyIconOverflowWindow",
    "TopLevelWindowForOverflowXamlIsland", "XamlExplorerHostIslandWindow", "Windows.UI.Core.CoreWindow",
    "TaskListThumbnailWnd", "MultitaskingViewFrame",          "ForegroundStaging",
    "#32768",               "Progman",                        "WorkerW"};

class WorkWindows {
public:
    struct Facts {
        std::function<bool(WindowId)> ownWindow; // a window of this program's process
        std::function<WindowId()> mainHwnd;      // the main window, 0 when closed
    };
    WorkWindows(FocusControl& focus, Facts facts) : f_(focus), facts_(std::move(facts)) {}

    bool workWindow(WindowId h);
    void noteWorkWindow(WindowId root);
    void noteWorkKey(WindowId fg);
    std::pair<WindowId, WindowId> lastWork();
    std::pair<WindowId, WindowId> toWork(const std::string& from);
    void backToWork(const std::string& from, bool leaveMain);

private:
    FocusControl& f_;
    Facts facts_;
    std::mutex workMu;
    WindowId workFg = 0;    // under workMu
    WindowId workFocus = 0; // under workMu
};

} // namespace orv
