/*
 * Remembers the last window the user worked in and gives it the focus back. Clicks and keys record
 * a window and its focused child as a pair under workMu; toWork and backToWork read the pair
 * through lastWork. Desktop calls are made outside the lock.
 */
#include "commands/work.h"

#include "base/log.h"
#include "base/quoted.h"

#include <algorithm>

namespace orv {

bool WorkWindows::workWindow(WindowId h) {
    if (h == 0) return false;
    // Of this program's own windows only the main one takes text.
    if (facts_.ownWindow(h)) return h == facts_.mainHwnd();
    std::string cls = f_.windowClass(h);
    return std::find(shellClasses.begin(), shellClasses.end(), cls) == shellClasses.end();
}

void WorkWindows::noteWorkWindow(WindowId root) {
    if (!workWindow(root)) return;
    // A click in the background: the child that will have the focus is not known yet.
    WindowId child = f_.windows().foreground() == root ? f_.guiFocus(root).second : 0;
    std::lock_guard lk(workMu);
    workFg = root;
    workFocus = child;
}

void WorkWindows::noteWorkKey(WindowId fg) {
    if (!workWindow(fg)) return;
    {
        std::lock_guard lk(workMu);
        // Keys in the same window stop here, so the focused child is looked up only when the
        // window changes.
        if (workFg == fg) return;
    }
    WindowId child = f_.guiFocus(fg).second;
    std::lock_guard lk(workMu);
    workFg = fg;
    workFocus = child;
}

std::pair<WindowId, WindowId> WorkWindows::lastWork() {
    std::pair<WindowId, WindowId> w;
    {
        std::lock_guard lk(workMu);
        w = {workFg, workFocus};
    }
    auto& win = f_.windows();
    // A window since closed or minimised counts as none.
    if (w.first == 0 || !win.isWindow(w.first) || win.isIconic(w.first)) return {0, 0};
    return w;
}

std::pair<WindowId, WindowId> WorkWindows::toWork(const std::string& from) {
    auto w = lastWork();
    if (w.first == 0 || f_.windows().foreground() == w.first) return w;
    const std::string title = f_.windowTitle(w.first);
    if (!f_.activate(w.first)) {
        logf("{}: couldn't give the focus back to {}", from, quoted(title));
        return w;
    }
    f_.restoreFocus(w.first, w.second);
    logf("{}: the focus is back in {}, where the text goes", from, quoted(title));
    return w;
}

void WorkWindows::backToWork(const std::string& from, bool leaveMain) {
    WindowId fg = f_.windows().foreground();
    bool isMain = fg != 0 && fg == facts_.mainHwnd();
    // Already in a work window, so the focus stays, unless that is the main window and leaveMain
    // asks to go.
    if (workWindow(fg) && !(leaveMain && isMain)) return;
    toWork(from);
}

} // namespace orv
