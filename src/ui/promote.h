#pragma once
// Asking Windows to show the tray icon in the taskbar rather than in the overflow, once.
#include "base/clock.h"

#include <functional>
#include <string>
#include <string_view>

namespace orv {

struct PromoteResult {
    bool found = false;
    bool changed = false;
};

// The notification-icon entry of exe in the user's settings: sets its promotion flag.
PromoteResult setPromoted(const std::string& exe);
// Whether a stored "ExecutablePath" names exe: equal ignoring case, or a known-folder id in
// braces followed by a rest of the path that exe ends with.
bool sameExe(std::string_view stored, std::string_view exe);

// The promotion's steps: up to 12 tries, each after wait(); true when an entry was found.
bool promoteWith(const std::function<PromoteResult()>& tryOnce, const std::function<void()>& wait);
// The same tries, 5 s apart on the clock's timers; returns at once.
void promoteTrayIcon(Clock& clock);

} // namespace orv
