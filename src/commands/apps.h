#pragma once
// Applications as the user names them and as Windows shows them: the friendly name of a window's
// program, the canonical word of a spoken name, the open window a spoken name means and the
// switch to it, and the watcher that tells the phones which application is in front ("fg").
#include "base/error.h"
#include "base/port.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

constexpr auto foregroundEvery = std::chrono::milliseconds(400);

// One candidate window for matching: the full image path of its process and its title.
struct winInfo {
    std::string exe;
    std::string title;
};

std::string appName(std::string_view exe, std::string_view title);
std::string cleanSpoken(std::string_view spoken);
// The index of the best window for the spoken name, or -1.
int matchWindow(std::string_view spoken, const std::vector<winInfo>& windows);
// A window's match score for a query already through cleanSpoken: 4, 3, 2 or 0.
int matchScore(std::string_view query, const winInfo& w);

// One visible top-level window as the switch sees it.
struct TopWindow {
    std::uintptr_t id = 0;
    std::string exe;
    std::string title;
    bool owned = false;      // has an owner window
    std::uintptr_t owner = 0; // that window
    bool ownProcess = false; // belongs to this program
    bool cloaked = false;    // on another virtual desktop, or a suspended app's
};
// The windows "go to" may switch to, in z-order.
std::vector<TopWindow> switchTargets(const std::vector<TopWindow>& all);

// What "go to" does on the desktop.
class WindowSwitch {
public:
    virtual ~WindowSwitch() = default;
    // The visible top-level windows, topmost first.
    virtual std::vector<TopWindow> topLevelWindows() = 0;
    // Restores a minimised window.
    virtual void restoreIfIconic(std::uintptr_t id) = 0;
    // Makes it the foreground window; true when it is.
    virtual bool activate(std::uintptr_t id) = 0;
};

struct AppPorts {
    // Opens an application by spoken name: a reply or an error.
    Port<Result<std::string>(const std::string&)> openApp{"apps.openApp"};
    // Makes a window the foreground one; true when it is.
    Port<bool(std::uintptr_t)> activate{"apps.activate"};
    Port<void(const std::string&)> maybeTip{"apps.maybeTip"};
};
AppPorts& appPorts();

Result<std::string> gotoApp(WindowSwitch& desk, std::string_view spoken);

// The application in front, as the foreground watcher last saw it.
struct Foreground {
    std::string exe;
    std::string cls;
    std::string name;
};
extern std::mutex& fgMu;
Foreground foregroundApp();
// Tests: forgets what the watcher saw.
void resetForeground();

// What the foreground watcher reads of the desktop.
class ForegroundPort {
public:
    virtual ~ForegroundPort() = default;
    virtual std::uintptr_t foreground() = 0;
    virtual std::string title(std::uintptr_t h) = 0;
    virtual std::string windowClass(std::uintptr_t h) = 0;
    virtual std::string windowExe(std::uintptr_t h) = 0;
    virtual bool ownProcess(std::uintptr_t h) = 0;
};

// One look of the watcher: the new friendly name when the application in front changed.
class ForegroundWatch {
public:
    explicit ForegroundWatch(ForegroundPort& desk) : desk_(desk) {}
    std::optional<std::string> step();

private:
    ForegroundPort& desk_;
    std::uintptr_t lastWin_ = 0;
    std::string lastTitle_;
};

// Announces a change: "fg" to every signed-in phone, then the tips.
void foregroundChanged(const std::string& name);

// The platform's windows: Windows', or on the host a desktop without any.
WindowSwitch& systemSwitch();
// Whether the window belongs to this program's process (never on the host).
bool ownWindow(std::uintptr_t h);
// The foreground watch, every 400 ms from the timer thread; returns at once (Windows build only).
void watchForeground();

} // namespace orv
