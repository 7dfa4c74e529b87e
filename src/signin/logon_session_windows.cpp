// Session facts: who runs a process, who is signed in to a session, and this process's session.
#include "signin/logon_windows.h"
#include "signin/pipe.h"

#include "base/win.h"

namespace orv {
namespace logonwin {
namespace {

using WtsUserTokenFn = BOOL(WINAPI*)(ULONG, PHANDLE);
// Looked up in the DLL at run time, so sessionUserSid has to test it before the call.
SysProc<WtsUserTokenFn> wtsUserToken(L"wtsapi32.dll", "WTSQueryUserToken");

} // namespace

std::uint32_t ownSession() {
    DWORD s = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &s);
    // Stays 0 if the lookup fails.
    return s;
}

} // namespace logonwin

// Gives nothing when the process or its token can't be opened. A failed session lookup still gives
// the user, with sessionKnown unset, so session 0 and an unknown session stay apart.
std::optional<ProcFacts> processFacts(std::uint32_t pid) {
    UniqueHandle proc(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!proc) return std::nullopt;
    HANDLE t = nullptr;
    if (!::OpenProcessToken(proc.get(), TOKEN_QUERY, &t)) return std::nullopt;
    UniqueHandle token(t);
    ProcFacts f;
    f.userSid = tokenUserSid(token.get());
    DWORD s = 0;
    if (::ProcessIdToSessionId(pid, &s)) {
        f.session = s;
        f.sessionKnown = true;
    }
    return f;
}

// Empty when nobody is signed in to the session, and also when the caller lacks the right to ask:
// Windows grants WTSQueryUserToken to LocalSystem, not to ordinary users.
std::string sessionUserSid(std::uint32_t session) {
    if (!logonwin::wtsUserToken) return {};
    HANDLE t = nullptr;
    if (!logonwin::wtsUserToken.get()(session, &t)) return {};
    UniqueHandle token(t);
    return tokenUserSid(token.get());
}

std::string currentUserSid() {
    return processUserSid(::GetCurrentProcess());
}

Status ensureSigninDataDir() {
    return logonwin::ensureDataDir();
}

Status prepareSigninDataFolder(const std::wstring& dir, bool takeOver) {
    return logonwin::prepareDataFolder(dir, takeOver);
}

} // namespace orv
