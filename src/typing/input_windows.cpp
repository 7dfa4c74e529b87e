// SendInput, keyboard layouts and key state, windows and EDIT controls.
#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"
#include "typing/inject.h"
#include "typing/input.h"
#include "typing/ports.h"

#include <vector>

namespace orv {

namespace {

HWND hwndOf(WindowId h) {
    return reinterpret_cast<HWND>(h);
}

// A message to a window of any process that cannot hang the caller.
bool ask(HWND h, UINT msg, WPARAM w, LPARAM l, DWORD_PTR* result) {
    // Waits at most 1000 ms. False covers a timeout as well as a failed send, so callers use the
    // result only after true.
    return ::SendMessageTimeoutW(h, msg, w, l, SMTO_ABORTIFHUNG | SMTO_BLOCK, 1000, result) != 0;
}

class WinInjector final : public Injector {
public:
    std::size_t sendInput(std::span<const Input> events, std::string& err) override {
        std::vector<INPUT> in(events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            const Input& e = events[i];
            INPUT& x = in[i];
            if (e.typ == Input::keyboard) {
                x.type = INPUT_KEYBOARD;
                x.ki.wVk = e.wVk;
                x.ki.wScan = e.wScan;
                x.ki.dwFlags = e.dwFlags;
                x.ki.time = 0;
                // The tag comes from the constant, not from the event's own dwExtraInfo, so input
                // built without it is still marked.
                x.ki.dwExtraInfo = injectedTag;
            } else {
                x.type = INPUT_MOUSE;
                x.mi.dx = e.dx;
                x.mi.dy = e.dy;
                x.mi.mouseData = e.mouseData;
                x.mi.dwFlags = e.dwFlags;
                x.mi.time = 0;
                x.mi.dwExtraInfo = injectedTag;
            }
        }
        UINT sent = ::SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
        // The error is read straight after SendInput, before another call can overwrite it. An
        // empty span sends 0 of 0 and leaves err untouched.
        if (sent < in.size()) err = lastError("SendInput").message();
        return sent;
    }
    void sleep(Duration d) override {
        ::Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    }
};

class WinKeyboard final : public Keyboard {
public:
    // The orv:: prefix is needed: inside the class the plain name finds this method, which takes
    // no arguments.
    LayoutId inputLayout() override { return orv::inputLayout(systemDesktop(), *this); }
    LayoutId windowLayout(WindowId h) override {
        // Layouts belong to threads, not windows, so the window is first mapped to the thread that
        // created it.
        return reinterpret_cast<LayoutId>(::GetKeyboardLayout(::GetWindowThreadProcessId(hwndOf(h), nullptr)));
    }
    std::int16_t vkKeyScan(char16_t ch, LayoutId hkl) override {
        // The low byte of the result is the virtual key and the high byte the shift state; -1
        // means the layout has no key for the character. On a US layout 'A' gives 0x0141: key 0x41
        // with Shift.
        return static_cast<std::int16_t>(::VkKeyScanExW(static_cast<WCHAR>(ch), reinterpret_cast<HKL>(hkl)));
    }
    std::uint32_t mapVirtualKey(std::uint32_t code, std::uint32_t type, LayoutId hkl) override {
        return ::MapVirtualKeyExW(code, type, reinterpret_cast<HKL>(hkl));
    }
    // The low bit is the toggle state; the high bit would tell whether the key is held down.
    bool capsLock() override { return (::GetKeyState(VK_CAPITAL) & 1) != 0; }
    unsigned currentMods() override {
        unsigned m = 0;
        if (keyDown(VK_MENU)) m |= modAlt;
        if (keyDown(VK_CONTROL)) m |= modCtrl;
        if (keyDown(VK_SHIFT)) m |= modShift;
        // Alt, Ctrl and Shift have codes that cover both sides, but the Windows key has none, so
        // left and right are tested separately.
        if (keyDown(VK_LWIN) || keyDown(VK_RWIN)) m |= modWin;
        return m;
    }
    // Reads the state at the moment of the call, not as of this thread's last message, so it also
    // works while another program has the focus.
    bool keyDown(std::uint16_t vk) override { return (::GetAsyncKeyState(vk) & 0x8000) != 0; }
};

// With deniedMeansElevated, a refused token is itself taken as the sign of higher rights. Other
// failures report false.
bool tokenElevated(HANDLE process, bool deniedMeansElevated) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw))
        return deniedMeansElevated && ::GetLastError() == ERROR_ACCESS_DENIED;
    UniqueHandle token(raw);
    TOKEN_ELEVATION el{};
    DWORD n = 0;
    if (!::GetTokenInformation(token.get(), TokenElevation, &el, sizeof el, &n)) return false;
    return el.TokenIsElevated != 0;
}

class WinDesktop final : public Desktop {
public:
    WindowId foreground() override { return reinterpret_cast<WindowId>(::GetForegroundWindow()); }
    WindowId focusedChild() override {
        HWND fg = ::GetForegroundWindow();
        if (!fg) return 0;
        GUITHREADINFO gti{};
        gti.cbSize = sizeof gti;
        // GetFocus sees only the caller's own input queue, so the focus of another program's
        // thread is read this way. The call fails unless cbSize is set.
        if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(fg, nullptr), &gti)) return 0;
        return reinterpret_cast<WindowId>(gti.hwndFocus);
    }
    WindowId childOfClass(WindowId parent, std::string_view cls) override {
        std::wstring wcls = widen(cls);
        // Searches direct children only and returns the first match in Z order, or 0.
        return reinterpret_cast<WindowId>(::FindWindowExW(hwndOf(parent), nullptr, wcls.c_str(), nullptr));
    }
    std::string windowClass(WindowId h) override {
        // A class name has at most 256 characters, plus the terminator.
        wchar_t buf[257];
        int n = ::GetClassNameW(hwndOf(h), buf, 257);
        return n > 0 ? narrow(std::wstring_view(buf, static_cast<std::size_t>(n))) : std::string();
    }
    std::string windowTitle(WindowId h) override {
        wchar_t buf[512];
        int n = ::GetWindowTextW(hwndOf(h), buf, 512);
        return n > 0 ? narrow(std::wstring_view(buf, static_cast<std::size_t>(n))) : std::string();
    }
    std::string windowExe(WindowId h) override {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(hwndOf(h), &pid);
        if (!pid) return {};
        UniqueHandle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!p) return {};
        wchar_t buf[MAX_PATH * 4];
        // Goes in as the buffer size and comes back as the path length without the terminator. A
        // longer path makes the query fail and gives an empty string.
        DWORD n = MAX_PATH * 4;
        if (!::QueryFullProcessImageNameW(p.get(), 0, buf, &n)) return {};
        return narrow(std::wstring_view(buf, n));
    }
    bool windowElevated(WindowId h) override { return orv::windowElevated(h); }
    bool desktopLocked() override { return orv::desktopLocked(); }
    bool selfElevated() override {
        // Asked once and kept, since a running process does not change its elevation.
        static const bool self = tokenElevated(::GetCurrentProcess(), false);
        return self;
    }
    std::size_t textLength(WindowId h) override {
        DWORD_PTR n = 0;
        return ask(hwndOf(h), WM_GETTEXTLENGTH, 0, 0, &n) ? static_cast<std::size_t>(n) : 0;
    }
    std::u16string text(WindowId h, std::size_t n) override {
        if (n == 0) return {};
        std::wstring buf(n, L'\0');
        DWORD_PTR got = 0;
        if (!ask(hwndOf(h), WM_GETTEXT, n, reinterpret_cast<LPARAM>(buf.data()), &got)) return {};
        // n counts the terminator, so the whole of a 5-character text needs n = 6. The cap at n -
        // 1 drops the terminator and keeps a window's odd answer from growing the string; the
        // early return for 0 stops n - 1 from wrapping.
        buf.resize(std::min<std::size_t>(got, n - 1));
        return std::u16string(buf.begin(), buf.end());
    }
    std::optional<std::pair<std::size_t, std::size_t>> selection(WindowId h) override {
        // The packed result holds only 16 bits per end; the pointer form holds any length.
        DWORD start = 0, end = 0;
        DWORD_PTR r = 0;
        // No value means the window did not answer in time, not that nothing is selected. A bare
        // caret comes back as two equal ends.
        if (!ask(hwndOf(h), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end), &r))
            return std::nullopt;
        return std::pair<std::size_t, std::size_t>{start, end};
    }
    void select(WindowId h, std::size_t start, std::size_t end) override {
        DWORD_PTR r = 0;
        // The outcome is not reported; a caller that must know can read it back with selection().
        ask(hwndOf(h), EM_SETSEL, start, static_cast<LPARAM>(end), &r);
    }
};

} // namespace

bool windowElevated(WindowId h) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwndOf(h), &pid);
    if (!pid) return false;
    UniqueHandle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!p) return false;
    // For another process a refused token counts as elevated, whereas selfElevated passes false
    // for its own.
    return tokenElevated(p.get(), true);
}

bool desktopLocked() {
    HDESK d = ::OpenInputDesktop(0, FALSE, DESKTOP_SWITCHDESKTOP);
    // While the lock screen or a UAC prompt holds the input desktop, an ordinary process is
    // refused access to it. Any failure to open it counts as locked.
    if (!d) return true;
    ::CloseDesktop(d);
    return false;
}

// Built on first use and shared by all callers, as are the keyboard and desktop below, so no
// start-up order among them matters.
Injector& systemInjector() {
    static WinInjector inj;
    return inj;
}

Keyboard& systemKeyboard() {
    static WinKeyboard kb;
    return kb;
}

Desktop& systemDesktop() {
    static WinDesktop desk;
    return desk;
}

} // namespace orv
