#pragma once
// What the typing and clipboard tests share: the target program with its two EDIT controls, and
// a low-level keyboard hook of the test's own that counts the program's events as the UI
// thread's hook does.
#include "base/utf.h"
#include "base/win.h"
#include "typing/inject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace orv::wintest {

constexpr int singleLine = 1, multiLine = 2;

inline std::atomic<std::int64_t> untaggedInjected{0};

class CountingHook {
public:
    CountingHook() {
        thread_ = std::thread([this] { run(); });
        while (!ready_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~CountingHook() {
        ::PostThreadMessageW(tid_.load(), WM_QUIT, 0, 0);
        thread_.join();
    }
    bool installed() const { return installed_; }

private:
    static LRESULT CALLBACK proc(int code, WPARAM w, LPARAM l) {
        if (code == HC_ACTION) {
            auto* k = reinterpret_cast<KBDLLHOOKSTRUCT*>(l);
            if (k->dwExtraInfo == injectedTag)
                ++injectedSeen;
            else if (k->flags & LLKHF_INJECTED)
                ++untaggedInjected;
        }
        return ::CallNextHookEx(nullptr, code, w, l);
    }
    void run() {
        MSG m;
        ::PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
        tid_ = ::GetCurrentThreadId();
        HHOOK hook = ::SetWindowsHookExW(WH_KEYBOARD_LL, proc, ::GetModuleHandleW(nullptr), 0);
        installed_ = hook != nullptr;
        ready_ = true;
        while (::GetMessageW(&m, nullptr, 0, 0) > 0)
            ::DispatchMessageW(&m);
        if (hook) ::UnhookWindowsHookEx(hook);
    }
    std::thread thread_;
    std::atomic<DWORD> tid_{0};
    std::atomic<bool> ready_{false};
    bool installed_ = false;
};

inline std::wstring exeDir() {
    wchar_t buf[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring p(buf, n);
    return p.substr(0, p.find_last_of(L"\\/"));
}

inline std::wstring windowText(HWND h) {
    int n = static_cast<int>(::SendMessageW(h, WM_GETTEXTLENGTH, 0, 0));
    std::wstring s(static_cast<std::size_t>(n) + 1, L'\0');
    int got = static_cast<int>(::SendMessageW(h, WM_GETTEXT, s.size(), reinterpret_cast<LPARAM>(s.data())));
    s.resize(static_cast<std::size_t>(got));
    return s;
}

// Polls until the text is want or the time runs out; the last text read.
inline std::wstring waitText(HWND h, const std::wstring& want, int ms = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::wstring s;
    while ((s = windowText(h)) != want && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return s;
}

inline bool waitAllSeen(int ms = 15000) {
    return waitInjectedSeen(injectedSent.load(), std::chrono::milliseconds(ms));
}

class TypeTarget {
public:
    TypeTarget() {
        ::AllowSetForegroundWindow(ASFW_ANY);
        std::wstring cmd = L"\"" + exeDir() + L"\\typetarget.exe\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) return;
        for (int i = 0; i < 500 && !top; ++i) {
            top = ::FindWindowW(L"OrvTypeTarget", nullptr);
            if (!top) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~TypeTarget() {
        if (top) ::PostMessageW(top, WM_CLOSE, 0, 0);
        if (pi_.hProcess) {
            if (::WaitForSingleObject(pi_.hProcess, 5000) != WAIT_OBJECT_0) ::TerminateProcess(pi_.hProcess, 1);
            ::CloseHandle(pi_.hProcess);
            ::CloseHandle(pi_.hThread);
        }
    }
    // Empties the control, brings the window to the front and focuses the control.
    HWND focus(int id) {
        DWORD_PTR r = 0;
        ::SendMessageTimeoutW(top, WM_APP + 1, static_cast<WPARAM>(id), 0, SMTO_BLOCK, 5000, &r);
        for (int i = 0; i < 100 && ::GetForegroundWindow() != top; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return reinterpret_cast<HWND>(r);
    }
    HWND top = nullptr;

private:
    PROCESS_INFORMATION pi_{};
};

// A test suite that types into the target: the counting hook and the target program are started
// once for the suite, and every test checks that both are there.
struct HookAndTarget : ::testing::Test {
    static inline CountingHook* hook = nullptr;
    static inline TypeTarget* target = nullptr;
    static void SetUpTestSuite() {
        hook = new CountingHook;
        target = new TypeTarget;
    }
    static void TearDownTestSuite() {
        delete target;
        delete hook;
        target = nullptr;
        hook = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(hook->installed());
        ASSERT_NE(target->top, nullptr) << "typetarget.exe did not start";
    }
};

} // namespace orv::wintest
