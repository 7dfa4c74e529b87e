// The sign-in service: it keeps the helper running in the console session, serves the unlock
// pipe, and removes itself once the Store app it came with is gone.
#include "signin/logon.h"
#include "signin/logon_windows.h"
#include "signin/pipe.h"
#include "signin/unlock_store.h"

#include "base/file.h"
#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/wall.h"
#include "base/win.h"
#include "link/pair.h"

#include <filesystem>

namespace orv::logonwin {
namespace {

// Both for the process's life: the system may call the control handler until the service ends,
// and a status handle is never closed.
SERVICE_STATUS_HANDLE statusHandle = nullptr;
// Manual-reset and never reset, so one SetEvent ends both waits on it: the loop in runService and
// the one in watchStorePackage.
HANDLE stopEvent = nullptr;

// Each status is built from zero, so the exit codes and the checkpoint are always 0.
void report(DWORD state) {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    // Stop and shutdown are accepted in the running state alone: while starting or stopping, the
    // service manager sends neither.
    st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    // The pending states ask the service manager for 3000 ms of patience; running and stopped have
    // nothing to wait for.
    st.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 3000;
    ::SetServiceStatus(statusHandle, &st);
}

// Called by the service manager on the dispatcher's thread, so it must return quickly: it signals
// the stop and leaves the ending to runService, which reports SERVICE_STOPPED.
DWORD WINAPI serviceControl(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        // Reported before the event is set: the other way round, runService could report
        // SERVICE_STOPPED first and this late pending state would overwrite it.
        report(SERVICE_STOP_PENDING);
        ::SetEvent(stopEvent);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Starts the helper under the service's own account but in the given session, by moving a copy of
// the service's token there. The caller gets the process handle and with it the duty to end the
// helper.
Result<UniqueHandle> startLogonHelper(std::uint32_t session) {
    HANDLE own = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) return fail(lastError("token"));
    UniqueHandle ownToken(own);
    HANDLE dup = nullptr;
    // CreateProcessAsUserW needs a primary token, and the session is changed on this copy so that
    // the service's own token keeps its session.
    if (!::DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &dup))
        return fail(lastError("duplicate token"));
    UniqueHandle token(dup);
    DWORD s = session;
    // Windows allows this change only to a holder of the "act as part of the operating system"
    // privilege, which LocalSystem has.
    if (!::SetTokenInformation(dup, TokenSessionId, &s, sizeof s)) return fail(wrap("session", lastError("set")));
    std::wstring exe = exePath();
    // Kept in a string of its own because CreateProcessAsUserW may write into the command line
    // buffer. The service's process id travels in it to the helper.
    std::wstring cmd = widen(helperCommandLine(narrow(exe), ::GetCurrentProcessId()));
    std::wstring dir = exe.substr(0, exe.find_last_of(L'\\'));
    // The secure desktop that shows the sign-in screen; a process started on the default desktop
    // could not reach it. An array, since lpDesktop takes a writable pointer.
    wchar_t desktop[] = L"winsta0\\Winlogon";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessAsUserW(dup, exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                dir.c_str(), &si, &pi))
        return fail(lastError("CreateProcessAsUser"));
    UniqueHandle thread(pi.hThread);
    return UniqueHandle(pi.hProcess);
}

constexpr DWORD storeWatchEveryMs = 30 * 60 * 1000;

// Every 30 minutes until the service stops.
void watchStorePackage(HANDLE stop) {
    // Rounds in which the package was not found. A find sets it back to 0, as does a marker that
    // gives no pattern; a round skipped for an unusable folder leaves it as it is.
    int misses = 0;
    for (;;) {
        // The wait comes first, so nothing is looked up at the start; anything but a timeout, a
        // failed wait included, ends the watch.
        if (::WaitForSingleObject(stop, storeWatchEveryMs) != WAIT_TIMEOUT) return;
        if (!dataDirUsable()) continue;
        auto text = readFile(std::filesystem::path(storeMarkerPath()), 4096);
        // A marker that can't be read counts as an empty family name.
        std::string family = text ? trimSpace(*text) : std::string();
        auto pattern = storePackagePattern(family);
        if (!pattern) {
            misses = 0;
            continue;
        }
        std::wstring apps = programFiles() + L"\\WindowsApps";
        WIN32_FIND_DATAW fd{};
        // Lists the folder itself first: if even that fails, a package that isn't found proves
        // nothing, and the round doesn't count as a miss.
        if (!UniqueFind(::FindFirstFileW((apps + L"\\*").c_str(), &fd))) continue;
        if (UniqueFind(::FindFirstFileW((apps + L"\\" + widen(*pattern)).c_str(), &fd))) {
            misses = 0;
            continue;
        }
        // With a look every 30 minutes, the third miss in a row comes 90 minutes after the
        // service's start at the earliest, so a package briefly absent during an update doesn't
        // remove the service.
        if (++misses < 3) continue;
        logf("the Store app {} is gone: removing the sign-in service", family);
        std::wstring exe = exePath();
        // The path is quoted because it may contain spaces. The removal is a process of its own,
        // which logonMain takes up in its remove role.
        std::wstring cmd = L"\"" + exe + L"\" --logon-remove";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                             &pi)) {
            UniqueHandle thread(pi.hThread), process(pi.hProcess);
        }
        return;
    }
}

void runService() {
    statusHandle = ::RegisterServiceCtrlHandlerExW(widen(logonServiceName).c_str(), serviceControl, nullptr);
    if (!statusHandle) return;
    stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    report(SERVICE_START_PENDING);
    report(SERVICE_RUNNING);
    // Both run as tasks beside the loop below, which must stay free to watch the helper and the
    // stop event.
    startTask("unlock pipe", [] { signinPorts().runUnlockPipe(); });
    startTask("store watch", [] { watchStorePackage(stopEvent); });
    UniqueHandle helper;
    std::uint32_t helperSession = 0;
    for (;;) {
        std::uint32_t console = ::WTSGetActiveConsoleSessionId();
        // A wait of 0 ms just asks whether the helper has exited. A helper can't change its
        // session, so when the console goes from session 1 to 2, the one in 1 is ended and a new
        // one started in 2.
        if (helper && (::WaitForSingleObject(helper.get(), 0) == WAIT_OBJECT_0 || console != helperSession)) {
            logf("helper gone or console session changed ({} -> {}): restarting it", helperSession, console);
            ::TerminateProcess(helper.get(), 0);
            helper.reset();
        }
        // 0xFFFFFFFF means that no session is attached to the console at the moment, as during a
        // switch; the next round looks again.
        if (!helper && console != 0xFFFFFFFF) {
            auto h = startLogonHelper(console);
            if (!h) {
                logf("helper: not started in session {}: {}", console, h.error().message());
            } else {
                helper = std::move(*h);
                helperSession = console;
                logf("helper started in session {}", console);
            }
        }
        // Pause and stop check in one: a helper that died or failed to start is tried again after
        // about 2 seconds, while a stop is noticed at once.
        if (::WaitForSingleObject(stopEvent, 2000) == WAIT_OBJECT_0) break;
    }
    // Ended before SERVICE_STOPPED is reported, since the process may not live long after that
    // report.
    if (helper) ::TerminateProcess(helper.get(), 0);
    helper.reset();
    report(SERVICE_STOPPED);
}

} // namespace

void WINAPI serviceMain(DWORD, LPWSTR*) noexcept {
    // A fault ends the process as a failure, so the service manager starts the service again.
    if (!wall("sign-in service", runService)) ::TerminateProcess(::GetCurrentProcess(), 1);
}

} // namespace orv::logonwin
