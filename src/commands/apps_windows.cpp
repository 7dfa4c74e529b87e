// The visible top-level windows, switching to one, and the foreground watcher.
#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/win.h"
#include "commands/apps.h"
#include "typing/ports.h"

#include <dwmapi.h>

namespace orv {

namespace {

HWND hwndOf(std::uintptr_t h) {
    return reinterpret_cast<HWND>(h);
}

using DwmGetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, PVOID, DWORD);
const SysProc<DwmGetWindowAttributeFn> dwmGetWindowAttribute{L"dwmapi.dll", "DwmGetWindowAttribute"};

// On another virtual desktop, or a suspended store app's: shown to nobody.
bool cloaked(HWND h) {
    auto fn = dwmGetWindowAttribute.get();
    if (!fn) return false;
    DWORD v = 0;
    return SUCCEEDED(fn(h, DWMWA_CLOAKED, &v, sizeof v)) && v != 0;
}

bool ownWindow(HWND h) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(h, &pid);
    return pid == ::GetCurrentProcessId();
}

class WinWindows final : public WindowSwitch {
public:
    std::vector<TopWindow> topLevelWindows() override {
        std::vector<HWND> hs;
        ::EnumWindows(
            [](HWND h, LPARAM p) -> BOOL {
                if (::IsWindowVisible(h)) reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&hs));
        Desktop& desk = systemDesktop();
        std::vector<TopWindow> out;
        out.reserve(hs.size());
        for (HWND h : hs) {
            auto id = reinterpret_cast<std::uintptr_t>(h);
            TopWindow w{.id = id, .title = desk.windowTitle(id)};
            w.owner = reinterpret_cast<std::uintptr_t>(::GetWindow(h, GW_OWNER));
            w.owned = w.owner != 0;
            w.ownProcess = ownWindow(h);
            // The costly reads only for windows that can still be picked.
            if (!w.owned && !w.ownProcess && !w.title.empty()) {
                w.exe = desk.windowExe(id);
                w.cloaked = cloaked(h);
            }
            out.push_back(std::move(w));
        }
        return out;
    }
    void restoreIfIconic(std::uintptr_t id) override {
        // Posted, not sent: a hung program's window must not hold up the phone's next commands.
        if (::IsIconic(hwndOf(id))) ::ShowWindowAsync(hwndOf(id), SW_RESTORE);
    }
    bool activate(std::uintptr_t id) override { return appPorts().activate(id); }
};

class WinForeground final : public ForegroundPort {
public:
    std::uintptr_t foreground() override { return reinterpret_cast<std::uintptr_t>(::GetForegroundWindow()); }
    std::string title(std::uintptr_t h) override { return systemDesktop().windowTitle(h); }
    std::string windowClass(std::uintptr_t h) override { return systemDesktop().windowClass(h); }
    std::string windowExe(std::uintptr_t h) override { return systemDesktop().windowExe(h); }
    bool ownProcess(std::uintptr_t h) override { return ownWindow(hwndOf(h)); }
};

} // namespace

bool ownWindow(std::uintptr_t h) { return ownWindow(hwndOf(h)); }

WindowSwitch& systemSwitch() {
    static WinWindows w;
    return w;
}

void watchForeground() {
    // Looks from the timer thread, so the watch holds no thread of its own; what a change sets
    // off (sending to the phones, the tips) runs in order on a task that lives only while there is
    // such work. A fault ends the watch, as it would end a task of its own.
    static WinForeground desk;
    static ForegroundWatch watch(desk);
    static SerialQueue changes("foreground watcher");
    static std::shared_ptr<Timer> ticker;
    if (ticker) return;
    ticker = everyFunc(systemClock(), foregroundEvery, [] {
        bool ok = guard("foreground watcher", [] {
            if (auto name = watch.step()) changes.post([n = *name] { foregroundChanged(n); });
        });
        if (!ok) ticker->stop();
    });
}

} // namespace orv
