// Where the tray icon is: our own tray window and the icon's rectangle on the screen.
#include "ui/hold.h"

#include "base/win.h"

#include <shellapi.h>

#include <atomic>

namespace orv {

namespace {
std::atomic<HWND> trayWnd{nullptr};
}

// Returns the cached window while it exists, otherwise searches again, so a recreated tray window
// is found. The search stops after 64 candidates.
std::uintptr_t trayIconWindow() {
    HWND cached = trayWnd.load();
    if (cached != nullptr && IsWindow(cached)) return reinterpret_cast<std::uintptr_t>(cached);
    HWND w = nullptr;
    for (int i = 0; i < 64; ++i) {
        // Each search continues after the previous window. Other programs may use the same class
        // name, hence the process check.
        w = FindWindowExW(nullptr, w, L"SystrayClass", nullptr);
        if (w == nullptr) break;
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == GetCurrentProcessId()) {
            trayWnd.store(w);
            return reinterpret_cast<std::uintptr_t>(w);
        }
    }
    return 0;
}

bool trayHit(std::int32_t x, std::int32_t y) {
    HWND w = reinterpret_cast<HWND>(trayIconWindow());
    if (w == nullptr) return false;
    NOTIFYICONIDENTIFIER id{};
    id.cbSize = sizeof id;
    id.hWnd = w;
    id.uID = trayIconID;
    RECT r{};
    if (FAILED(Shell_NotifyIconGetRect(&id, &r))) return false;
    // Right and bottom are exclusive: with left 10 and right 34, x = 33 hits and 34 does not.
    return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
}

} // namespace orv
