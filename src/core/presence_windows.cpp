#include "core/presence.h"

#include "base/log.h"
#include "base/win.h"

#include <shellapi.h>

#include <cstdint>
#include <cstring>

namespace orv {

namespace {

// wtsapi32 is not a KnownDLL: resolved from the system folder by name. mingw-w64 lacks the
// WTSSessionInfoEx class and its record, so only what is read here is declared.
using WTSQuerySessionInformationWFn = BOOL(WINAPI*)(HANDLE, DWORD, int, LPWSTR*, DWORD*);
using WTSFreeMemoryFn = void(WINAPI*)(PVOID);
const SysProc<WTSQuerySessionInformationWFn> wtsQuery(L"wtsapi32.dll", "WTSQuerySessionInformationW");
const SysProc<WTSFreeMemoryFn> wtsFree(L"wtsapi32.dll", "WTSFreeMemory");

constexpr int wtsSessionInfoEx = 25;
// WTSINFOEXW: a DWORD level, then the level-1 record at offset 8 (it holds 64-bit members):
// SessionId, SessionState, then SessionFlags.
constexpr std::size_t sessionFlagsAt = 16;
constexpr std::size_t wtsInfoExMin = 20;
constexpr LONG wtsSessionStateLock = 0;

} // namespace

Result<bool> sessionLocked() {
    // A process never changes session: asked once, not once a second.
    static const Result<DWORD> ownSession = []() -> Result<DWORD> {
        DWORD id = 0;
        if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &id)) return fail(lastError("ProcessIdToSessionId"));
        return id;
    }();
    if (!ownSession) return fail(ownSession.error());
    DWORD session = *ownSession;
    auto query = wtsQuery.get();
    auto freeMem = wtsFree.get();
    if (!query || !freeMem) return fail("WTSQuerySessionInformationW is missing");
    LPWSTR buf = nullptr;
    DWORD bytes = 0;
    if (!query(nullptr, session, wtsSessionInfoEx, &buf, &bytes)) {
        // Wine refuses this class without setting an error code.
        DWORD code = ::GetLastError();
        if (code == ERROR_SUCCESS) return fail("WTSQuerySessionInformationW: no session record");
        return fail(winError("WTSQuerySessionInformationW", code));
    }
    bool locked = false;
    bool shortRecord = !buf || bytes < wtsInfoExMin;
    if (!shortRecord) {
        LONG flags = 0;
        std::memcpy(&flags, reinterpret_cast<const unsigned char*>(buf) + sessionFlagsAt, sizeof flags);
        locked = flags == wtsSessionStateLock;
    }
    if (buf) freeMem(buf);
    if (shortRecord) return fail("short WTSINFOEX");
    return locked;
}

bool screenSaverRunning() {
    std::uint32_t running = 0;
    return ::SystemParametersInfoW(SPI_GETSCREENSAVERRUNNING, 0, &running, 0) && running != 0;
}

void openBluetoothSettings() {
    auto rc = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, nullptr, L"ms-settings:bluetooth", nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecute reports success as a value above 32.
    if (rc <= 32) logf("bluetooth settings: {}", winErrorText(static_cast<DWORD>(::GetLastError())));
}

} // namespace orv
