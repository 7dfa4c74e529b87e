#include "commands/targets.h"

#include <thread>

namespace orv {

// The host has no UI Automation and no windows: a scan finds nothing.
TargetEnv systemTargetEnv() {
    TargetEnv e;
    e.makeUia = [](long& hr) -> std::unique_ptr<TargetUia> {
        hr = 0x80040154; // class not registered
        return nullptr;
    };
    e.foreground = [] { return std::uintptr_t{0}; };
    e.title = [](std::uintptr_t) { return std::string(); };
    e.windowRect = [](std::uintptr_t) -> std::optional<TargetRect> { return std::nullopt; };
    e.virtualScreen = [] { return TargetRect{}; };
    e.taskbar = [] { return std::uintptr_t{0}; };
    e.topLevelWindows = [] { return std::vector<TopWin>{}; };
    e.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
    return e;
}

} // namespace orv
