// Lock, sleep, shutdown and restart, and minimising a window.
#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/win.h"
#include "commands/actions.h"

#include <reason.h>

namespace orv {

namespace {

// The shutdown privilege of this process's token, which sleep and shutdown need.
bool enableShutdownPrivilege() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return false;
    UniqueHandle token(raw);
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid)) return false;
    return ::AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr) && ::GetLastError() == ERROR_SUCCESS;
}

using SetSuspendStateFn = BOOLEAN(WINAPI*)(BOOLEAN, BOOLEAN, BOOLEAN);
const SysProc<SetSuspendStateFn> setSuspendState{L"powrprof.dll", "SetSuspendState"};

class WinSystem final : public SystemActions {
public:
    bool lockWorkStation() override {
        if (::LockWorkStation()) return true;
        logLine(lastError("LockWorkStation").message());
        return false;
    }

    Status suspend() override {
        auto fn = setSuspendState.get();
        if (!fn) return fail("powrprof.dll has no SetSuspendState");
        if (!enableShutdownPrivilege()) logLine("sleep: the shutdown privilege could not be enabled");
        // The call returns only after the PC wakes again: the reply goes first.
        startTask("sleep", [fn] {
            ::Sleep(500);
            // Sleep, not hibernation, with wake-up events left on.
            if (!fn(FALSE, FALSE, FALSE)) logLine(lastError("sleep: SetSuspendState").message());
        });
        return {};
    }

    Status shutdown(bool restart, std::chrono::seconds delay, const std::string& comment) override {
        if (!enableShutdownPrivilege()) logLine("shutdown: the shutdown privilege could not be enabled");
        std::wstring msg = widen(comment);
        // No SHUTDOWN_FORCE_OTHERS: applications may ask to save, and the user can still cancel.
        DWORD flags = restart ? SHUTDOWN_RESTART : SHUTDOWN_POWEROFF;
        DWORD reason = SHTDN_REASON_MAJOR_OTHER | SHTDN_REASON_MINOR_OTHER | SHTDN_REASON_FLAG_PLANNED;
        DWORD rc = ::InitiateShutdownW(nullptr, msg.data(), static_cast<DWORD>(delay.count()), flags, reason);
        if (rc != ERROR_SUCCESS) return fail(winError(restart ? "restart" : "shutdown", rc));
        return {};
    }

    Status abortShutdown() override {
        if (!enableShutdownPrivilege()) logLine("shutdown: the shutdown privilege could not be enabled");
        if (!::AbortSystemShutdownW(nullptr)) return fail(lastError("AbortSystemShutdown"));
        return {};
    }

    bool minimize(WindowId id) override {
        HWND h = reinterpret_cast<HWND>(id);
        if (!::IsWindow(h)) return false;
        // Async: a window whose thread hangs must not hold up the command.
        if (!::ShowWindowAsync(h, SW_MINIMIZE)) return false;
        for (int i = 0; i < 20 && !::IsIconic(h); ++i)
            ::Sleep(25);
        return ::IsIconic(h) != FALSE;
    }

    void sleep(Duration d) override {
        ::Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    }
};

} // namespace

SystemActions& systemActions() {
    static WinSystem sys;
    return sys;
}

} // namespace orv
