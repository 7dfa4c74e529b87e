/*
 * Implements the window port with one Win32 call or so per method, converting between WindowId and
 * HWND at the edge. It keeps no state and does no retrying; FocusControl does the attaching,
 * polling and checking on top of it. Failures come back as zero, false, nothing or an empty
 * string.
 */
#include "typing/focus.h"

#include "base/utf.h"
#include "base/win.h"

#include <thread>

namespace orv {

namespace {

HWND hwnd(WindowId h) {
    return reinterpret_cast<HWND>(h);
}
WindowId id(HWND h) {
    return reinterpret_cast<WindowId>(h);
}

class WinWindows final : public WindowPort {
public:
    WindowId foreground() override { return id(GetForegroundWindow()); }
    bool isWindow(WindowId h) override { return h != 0 && IsWindow(hwnd(h)); }
    bool isIconic(WindowId h) override { return h != 0 && IsIconic(hwnd(h)); }
    std::uint32_t threadOf(WindowId h) override { return h ? GetWindowThreadProcessId(hwnd(h), nullptr) : 0; }
    std::uint32_t currentThread() override { return GetCurrentThreadId(); }
    bool attachInput(std::uint32_t from, std::uint32_t to, bool attach) override {
        return AttachThreadInput(from, to, attach ? TRUE : FALSE) != FALSE;
    }
    void setForegroundWindow(WindowId h) override { SetForegroundWindow(hwnd(h)); }
    void bringWindowToTop(WindowId h) override { BringWindowToTop(hwnd(h)); }
    void setFocus(WindowId h) override { SetFocus(hwnd(h)); }
    std::optional<std::pair<WindowId, WindowId>> guiThreadInfo(std::uint32_t thread) override {
        // GetGUIThreadInfo fails unless cbSize holds the structure's size. The assertion pins the
        // 64-bit layout, so a 32-bit build stops here.
        GUITHREADINFO gi{};
        gi.cbSize = sizeof gi;
        static_assert(sizeof(GUITHREADINFO) == 72);
        if (!GetGUIThreadInfo(thread, &gi)) return std::nullopt;
        return std::pair{id(gi.hwndActive), id(gi.hwndFocus)};
    }
    bool isChild(WindowId parent, WindowId h) override { return IsChild(hwnd(parent), hwnd(h)) != FALSE; }
    std::string className(WindowId h) override {
        wchar_t buf[96];
        // The returned count leaves out the terminating null, so at most 95 characters come back,
        // and a longer name is cut.
        int n = GetClassNameW(hwnd(h), buf, 96);
        return n > 0 ? narrow(std::wstring_view(buf, static_cast<std::size_t>(n))) : std::string();
    }
    std::string text(WindowId h) override {
        wchar_t buf[128];
        // Zero means an empty title as well as a failure; both give an empty string.
        int n = GetWindowTextW(hwnd(h), buf, 128);
        return n > 0 ? narrow(std::wstring_view(buf, static_cast<std::size_t>(n))) : std::string();
    }
    void sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

} // namespace

WindowPort& systemWindows() {
    static WinWindows& w = *new WinWindows;
    return w;
}

} // namespace orv
