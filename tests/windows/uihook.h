#pragma once
// What the tests of the UI thread's hooks share: the UI thread with its hooks installed, a focused
// window that takes the keys sent (so they land nowhere else) and counts them, and a wait that
// serves this thread's windows meanwhile.
#include "base/win.h"
#include "ui/uithread.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace orv::wintest {

// Waits for pred while serving this thread's windows.
inline bool waitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Starts the UI thread once for the test program; true when it runs with both hooks.
inline bool uiThreadWithHooks() {
    static std::once_flag once;
    std::call_once(once, [] { startUIThread(); });
    return waitFor([] { return uiThreadID.load() != 0 && kbdHook.load() != 0 && mouseHook.load() != 0; });
}

// A focused window that counts the key-downs it receives, by virtual key.
class KeyWindow {
public:
    KeyWindow() {
        WNDCLASSEXW wc{.cbSize = sizeof(WNDCLASSEXW),
                       .lpfnWndProc = proc,
                       .hInstance = GetModuleHandleW(nullptr),
                       .lpszClassName = L"OrvTestKeys"};
        RegisterClassExW(&wc);
        hwnd_ = UniqueHwnd(CreateWindowExW(0, L"OrvTestKeys", L"keys", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 300,
                                           200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr));
        SetForegroundWindow(hwnd_.get());
        SetFocus(hwnd_.get());
        waitFor([&] { return GetForegroundWindow() == hwnd_.get(); }, std::chrono::milliseconds(2000));
    }
    static int downs(WORD vk) {
        std::lock_guard l(mu());
        return counts()[vk];
    }
    HWND get() const { return hwnd_.get(); }

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::map<WORD, int>& counts() {
        static std::map<WORD, int> c;
        return c;
    }
    static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN) {
            std::lock_guard l(mu());
            ++counts()[static_cast<WORD>(wp)];
            return 0;
        }
        return DefWindowProcW(w, msg, wp, lp);
    }
    UniqueHwnd hwnd_;
};

} // namespace orv::wintest
