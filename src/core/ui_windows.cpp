#include "core/ui.h"

#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"

namespace orv {

std::atomic<bool> signalled{false};

namespace {

constexpr UINT infoStyle = MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST; // 0x50040
constexpr UINT warnStyle = MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST;     // 0x50030
static_assert(infoStyle == 0x50040 && warnStyle == 0x50030);

constexpr DWORD pairBoxMs = 120'000;
constexpr wchar_t instanceMutex[] = L"Local\\OrvalescaCompanion";
constexpr wchar_t showEvent[] = L"Local\\OrvalescaShowWindow";

using MessageBoxTimeoutFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT, WORD, DWORD);
SysProc<MessageBoxTimeoutFn> messageBoxTimeout(L"user32.dll", "MessageBoxTimeoutW");

void box(std::string_view title, std::string_view text, UINT style) {
    ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), style);
}

} // namespace

void messageBox(std::string_view title, std::string_view text) {
    box(title, text, infoStyle);
}
void warnBox(std::string_view title, std::string_view text) {
    box(title, text, warnStyle);
}

void showPairCode(const std::string& device, const std::string& code) {
    auto& p = shellPorts();
    p.setPairing(PairingCard{pairDeviceName(device), code});
    p.openWindow();
    if (p.mainWindowExists()) return;
    auto text = widen(pairCodeText(device, code));
    auto title = widen(pairTitle);
    if (auto f = messageBoxTimeout.get()) {
        f(nullptr, text.c_str(), title.c_str(), infoStyle, 0, pairBoxMs);
    } else {
        // Without the timed box the code still reaches the user; the box then waits for a click.
        ::MessageBoxW(nullptr, text.c_str(), title.c_str(), infoStyle);
    }
}

void closePairCode() {
    shellPorts().setPairing(std::nullopt);
    HWND w = ::FindWindowW(nullptr, widen(pairTitle).c_str());
    if (!w) return;
    // Only our own box: another program's window of that title is none of our business.
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    if (pid == ::GetCurrentProcessId()) ::PostMessageW(w, WM_CLOSE, 0, 0);
}

bool singleInstance() {
    // Held, never closed, for the life of the process.
    ::SetLastError(ERROR_SUCCESS); // a stale ERROR_ALREADY_EXISTS must not make this start a second one
    HANDLE m = ::CreateMutexW(nullptr, FALSE, instanceMutex);
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return true;
    if (m) ::CloseHandle(m);
    UniqueHandle ev(::OpenEventW(EVENT_MODIFY_STATE, FALSE, showEvent));
    if (!ev) return false;
    ::SetEvent(ev.get());
    signalled = true;
    return false;
}

void showEventLoop() {
    UniqueHandle ev(::CreateEventW(nullptr, FALSE, FALSE, showEvent));
    if (!ev) {
        logf("show event: {}", winErrorText(::GetLastError()));
        return;
    }
    for (;;) {
        DWORD r = ::WaitForSingleObject(ev.get(), INFINITE);
        if (r == WAIT_FAILED) ::Sleep(1000); // never spin on a wait that keeps failing
        if (r != WAIT_OBJECT_0) continue;
        logLine("show event: opening the window");
        shellPorts().openWindow();
    }
}

} // namespace orv
