/*
 * Connects the unlock logic to Windows, for the service that answers on the unlock pipe and for
 * the programs that call it. On the service side runUnlockPipe builds the file access and the
 * state, and serveUnlockPipe hands each connection to serveUnlock together with a way to identify
 * the caller. On the calling side ulCall opens the pipe, checks who serves it and only then sends
 * the request. The system functions the logic needs, such as data protection and the logon test,
 * travel in the UnlockPorts bundle, which borrows the file object and so must not outlive it.
 */
#include "signin/pipe.h"
#include "signin/unlock.h"
#include "signin/unlock_service.h"

#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/secret.h"
#include "base/utf.h"
#include "base/win.h"

#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>

#include <algorithm>
#include <memory>

namespace orv {
namespace {

using namespace std::chrono_literals;

// A password as UTF-16 for LogonUserW, converted in place: the general conversion goes through a
// temporary copy that would be freed unwiped.
std::wstring widenSecret(std::string_view s) {
    // Empty text and a failed conversion both give an empty string. The first call only measures,
    // so the buffer is allocated once at its final size and no outgrown block with part of the
    // password is left behind. With an explicit input length n counts no terminator: "pä" is 3
    // bytes and gives n = 2.
    if (s.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// File access confined to one folder, with names taken relative to it. Each public operation
// passes folderUsable before it touches a file, and a new operation has to do the same.
class WinUnlockFiles final : public UnlockFiles {
public:
    WinUnlockFiles(std::wstring dir, bool ensureDir) : dir_(std::move(dir)), ensureDir_(ensureDir) {}

    // The limit is passed on to readFile, so the caller decides how large a file it is willing to
    // take.
    Result<std::string> read(std::string_view name, std::size_t limit) override {
        if (auto st = folderUsable(); !st) return fail(st.error());
        return readFile(std::filesystem::path(path(name)), limit);
    }

    Status writeProtected(std::string_view name, std::string_view bytes) override {
        // The folder is set up before it is judged, so the check below sees it in the state the
        // write will use.
        if (ensureDir_) {
            if (auto st = ensureSigninDataDir(); !st) return st;
        }
        if (auto st = folderUsable(); !st) return st;
        PSECURITY_DESCRIPTOR made = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(unlockFileSddl).c_str(), SDDL_REVISION_1,
                                                                    &made, nullptr))
            return fail(lastError("file security"));
        // Must stay alive to the end of the method: sa points into this descriptor, and so does
        // the dacl taken from it further down.
        UniqueLocal sd(made);
        SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
        std::wstring target = path(name);
        // Made with its DACL, so not even the temporary file is ever readable by users.
        std::wstring tmp = target + L"." + widen(randomHex(8)) + L".tmp";
        {
            // CREATE_NEW fails on an existing name instead of reusing a file that would keep its
            // own DACL. Share mode 0 keeps others out while the content is incomplete. It would
            // also block the rename, so the inner block closes the handle before the move.
            FileHandle f(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!f) return fail(lastError("create"));
            DWORD n = 0;
            // A write that stores fewer bytes than asked counts as failed. Empty content skips the
            // write and leaves an empty file.
            bool ok = bytes.empty() ||
                      (::WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) &&
                       n == bytes.size());
            // Flushed before the rename, so the final name does not come to stand for content that
            // is not on the disk yet.
            if (!ok || !::FlushFileBuffers(f.get())) {
                // The error is taken first because closing and deleting can overwrite the thread's
                // last error. The handle is closed next, since a file opened without sharing
                // cannot be deleted while it is held.
                Error e = lastError("write");
                f.reset();
                ::DeleteFileW(tmp.c_str());
                return fail(e);
            }
        }
        // Until this succeeds the target keeps its old content, so a failure costs only the
        // temporary file.
        if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            Error e = lastError("replace");
            ::DeleteFileW(tmp.c_str());
            return fail(e);
        }
        // The DACL again on the file in place; a failure here leaves the one it was made with.
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        if (::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted) && present)
            ::SetNamedSecurityInfoW(target.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    dacl, nullptr);
        return {};
    }

    Status remove(std::string_view name) override {
        if (auto st = folderUsable(); !st) return st;
        std::wstring p = path(name);
        if (::DeleteFileW(p.c_str())) return {};
        DWORD err = ::GetLastError();
        // A file that is already gone is what the caller wanted, so removing twice succeeds both
        // times.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
        return fail(winError("delete", err));
    }

    Status stat(std::string_view name) override {
        if (auto st = folderUsable(); !st) return st;
        std::wstring p = path(name);
        if (::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) return {};
        // A missing file gets its own error, errNotFound, which lets callers tell "not there" from
        // "could not look".
        DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return fail(errNotFound);
        return fail(winError("look", err));
    }

    Result<std::string> tail(std::string_view name, std::size_t n) override {
        if (auto st = folderUsable(); !st) return fail(st.error());
        std::wstring p = path(name);
        // Shared every way: the service and the tile keep appending while this reads.
        FileHandle f(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f) return fail(lastError("open"));
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(f.get(), &size)) return fail(lastError("size"));
        auto total = static_cast<std::uint64_t>(size.QuadPart);
        // For a file of 1000 bytes and n = 300 reading starts at 700. A file shorter than n is
        // read from 0, where the plain subtraction would wrap.
        std::uint64_t from = total > n ? total - n : 0;
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(from);
        if (!::SetFilePointerEx(f.get(), at, nullptr, FILE_BEGIN)) return fail(lastError("seek"));
        std::string out(static_cast<std::size_t>(total - from), '\0');
        DWORD got = 0;
        if (!out.empty() && !::ReadFile(f.get(), out.data(), static_cast<DWORD>(out.size()), &got, nullptr))
            return fail(lastError("read"));
        // The file may have shrunk since its size was taken, so the text is cut to what was really
        // read.
        out.resize(got);
        return out;
    }

private:
    std::wstring path(std::string_view name) const { return dir_ + L"\\" + widen(name); }
    // Checked before every file operation: a junction in the folder's place would lead LocalSystem's
    // reads, deletes and tails anywhere, a user's folder would let its owner plant files. A folder
    // that is missing is no refusal (its files are just not found).
    Status folderUsable() {
        // The facts are gathered before the lock is taken, so the disk access does not hold up
        // other threads.
        auto facts = folderFactsAt(dir_);
        std::optional<std::string> why = facts ? folderRefusal(*facts) : std::nullopt;
        std::lock_guard lk(mu_);
        if (!why) {
            lastRefusal_.clear();
            return {};
        }
        // A refusal is logged when its reason changes, not on each call. Once the folder is usable
        // again the memory is cleared, so the same reason coming back later is logged again.
        if (*why != lastRefusal_) logf("unlock: the sign-in data folder is refused: {}", *why);
        lastRefusal_ = *why;
        return fail("data folder: " + *why);
    }
    std::wstring dir_;
    bool ensureDir_;
    // Guards lastRefusal_; the folder and the flag are set in the constructor and then only read.
    std::mutex mu_;
    std::string lastRefusal_;
};

using ProtectFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using UnprotectFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                  DATA_BLOB*);
// Looked up by name at run time, so either may turn out null; dpapi tests both before it uses one.
SysProc<ProtectFn> cryptProtect(L"crypt32.dll", "CryptProtectData");
SysProc<UnprotectFn> cryptUnprotect(L"crypt32.dll", "CryptUnprotectData");

// Tries the password with a real interactive logon and closes the resulting token at once, since
// only the yes or no matters. An empty domain becomes null, which LogonUserW takes together with a
// name in the user@domain form.
bool logonUserOK(const std::string& user, const std::string& domain, const std::string& pw) {
    std::wstring u = widen(user), d = widen(domain), p = widenSecret(pw);
    HANDLE token = nullptr;
    BOOL ok = ::LogonUserW(u.c_str(), d.empty() ? nullptr : d.c_str(), p.c_str(), LOGON32_LOGON_INTERACTIVE,
                           LOGON32_PROVIDER_DEFAULT, &token);
    // Read right after the logon call, before the wipe or the logging can change it. The wide copy
    // of the password is then wiped whichever way the logon went.
    DWORD err = ::GetLastError();
    wipe(p);
    if (ok) {
        UniqueHandle held(token);
        return true;
    }
    logLine(logonRefusalLine(domain, user, err, winErrorText(err)));
    return false;
}

std::string computerName() {
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
    // Goes in as the room including the terminator and comes back as the length without it, so
    // "PC-7" returns 4.
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(buf, &n)) return {};
    return narrow(std::wstring_view(buf, n));
}

// The presence of the provider's key under HKEY_LOCAL_MACHINE is the whole test; nothing below the
// key is read.
bool providerRegistered() {
    std::wstring key =
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\" + widen(credProvClsid);
    HKEY k = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return false;
    UniqueHkey held(k);
    return true;
}

} // namespace

// Collects what can be learned about the pipe's server without judging it; checkUnlockServer does
// that. A query that fails leaves its field at the default and the others are still filled in.
UnlockServerFacts unlockServerFacts(std::uintptr_t pipe) {
    HANDLE h = reinterpret_cast<HANDLE>(pipe);
    UnlockServerFacts f;
    f.ownerSid = pipeOwnerSid(pipe).value_or(std::string());
    ULONG pid = 0;
    if (::GetNamedPipeServerProcessId(h, &pid)) {
        f.serverPid = pid;
        // The kernel's record of the pipe: a standard user may not query a LocalSystem process.
        ULONG session = 0;
        if (::GetNamedPipeServerSessionId(h, &session)) f.serverSession = session;
    }
    UniqueScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return f;
    UniqueScHandle svc(::OpenServiceW(scm.get(), widen(logonServiceName).c_str(), SERVICE_QUERY_STATUS));
    if (!svc) return f;
    SERVICE_STATUS_PROCESS st{};
    DWORD n = 0;
    // The process id is taken only from a running service, to be held against the pipe's own
    // server process.
    if (::QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &n) &&
        st.dwCurrentState == SERVICE_RUNNING)
        f.servicePid = st.dwProcessId;
    return f;
}

namespace {

// Has to run on the connection's own thread, because pipeCallerSid acts as the client for a
// moment. Facts that cannot be had keep their defaults, and 0xFFFFFFFF is Windows' answer when no
// session is attached to the console.
UnlockCaller identifyCaller(std::uintptr_t pipe) {
    UnlockCaller who{.sid = pipeCallerSid(pipe)};
    ULONG pid = 0, session = 0;
    if (::GetNamedPipeClientProcessId(reinterpret_cast<HANDLE>(pipe), &pid)) who.pid = pid;
    if (::GetNamedPipeClientSessionId(reinterpret_cast<HANDLE>(pipe), &session)) who.session = session;
    if (DWORD console = ::WTSGetActiveConsoleSessionId(); console != 0xFFFFFFFF) who.consoleSession = console;
    return who;
}

} // namespace

// Returns 0 on failure and leaves the reason in the thread's last error, which ulCallOn reads. The
// identification level lets the server see who is calling without being able to act as the caller.
std::uintptr_t openPipeClient(const std::wstring& name) {
    auto open = [&] {
        return ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    };
    HANDLE h = open();
    // Between one client and its next instance the server has none free: wait for it, once.
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PIPE_BUSY && ::WaitNamedPipeW(name.c_str(), 2000))
        h = open();
    return h == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<std::uintptr_t>(h);
}

// One function for both directions: seal true protects, false opens. Sealing uses machine scope,
// so another account on the same machine can open the result; the blob records its scope, so
// opening needs no such flag.
Result<std::string> dpapi(std::string_view data, bool seal) {
    if (data.empty()) return fail("empty");
    // The blob's length is a 32-bit field, so a longer input would be cut by the cast.
    if (data.size() > 0x7FFFFFFF) return fail("too long");
    auto protect = cryptProtect.get();
    auto unprotect = cryptUnprotect.get();
    if (!protect || !unprotect) return fail("no data protection on this system");
    DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
    DATA_BLOB out{};
    BOOL ok = seal ? protect(&in, nullptr, nullptr, nullptr, nullptr,
                             CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out)
                   : unprotect(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!ok) return fail(lastError(seal ? "CryptProtectData" : "CryptUnprotectData"));
    UniqueLocal held(out.pbData);
    std::string r(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // When opening, Windows' buffer holds the clear data, so it is wiped before held frees it.
    wipe(out.pbData, out.cbData);
    return r;
}

// Returns the zero time when the process cannot be opened or queried, so callers have to treat
// that value as unknown.
WallTime processStart(std::uint32_t pid) {
    UniqueHandle proc(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!proc) return {};
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(proc.get(), &created, &exited, &kernel, &user)) return {};
    // 100-ns units since 1601 to nanoseconds since 1970.
    std::uint64_t t = (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    // The 100-ns units between the two starting years. A creation time 10,000,000 units past it
    // becomes 1,000,000,000 ns, one second after 1970. Anything at or below it is turned away, as
    // the unsigned subtraction would wrap.
    constexpr std::uint64_t epoch = 116444736000000000ULL;
    if (t <= epoch) return {};
    return WallTime(std::chrono::nanoseconds((t - epoch) * 100));
}

std::unique_ptr<UnlockFiles> unlockFilesIn(std::wstring dir, bool ensureDir) {
    return std::make_unique<WinUnlockFiles>(std::move(dir), ensureDir);
}

// Holds a plain pointer to files, so the caller keeps that object alive as long as the ports are
// in use.
UnlockPorts windowsUnlockPorts(UnlockFiles& files) {
    return UnlockPorts{.clock = &systemClock(),
                       .files = &files,
                       .dpapi = dpapi,
                       .logonUserOK = logonUserOK,
                       .processStart = processStart,
                       .computerName = computerName,
                       .credProvRegistered = providerRegistered};
}

std::string pipeCallerSid(std::uintptr_t pipe) {
    // The connection's own task thread: nothing else runs on it while it acts as the client.
    if (!::ImpersonateNamedPipeClient(reinterpret_cast<HANDLE>(pipe))) return {};
    // From here on each path must reach RevertToSelf, so failures below leave sid empty instead of
    // returning early.
    std::string sid;
    HANDLE t = nullptr;
    // Opened as the service: the client's identification-level token can be read, not used.
    if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &t)) {
        UniqueHandle token(t);
        sid = tokenUserSid(reinterpret_cast<std::uintptr_t>(token.get()));
    }
    if (!::RevertToSelf()) {
        // Going on as the client would be worse than stopping: the service restarts by itself.
        logLine("unlock pipe: can't stop acting as the client: the service ends");
        ::TerminateProcess(::GetCurrentProcess(), 1);
    }
    return sid;
}

Status serveUnlockPipe(const std::wstring& name, std::shared_ptr<UnlockState> ul, std::atomic<bool>* stop,
                       std::function<void()> ready, std::string_view sddl) {
    // The handler holds its own reference to the state, so the state outlives a connection still
    // being served. The caller is identified through a function, which leaves serveUnlock to
    // decide when to ask.
    PipeServerOptions o{
        .name = name,
        .sddl = std::string(sddl),
        .serve = [ul](const std::shared_ptr<Conn>& c,
                      std::uintptr_t pipe) { serveUnlock(*c, *ul, [pipe] { return identifyCaller(pipe); }); },
        .label = "unlock pipe",
        .what = "unlock pipe",
        .outBuffer = 0x10000,
        .retryFirst = true,
        .retryWait = 5s,
        .ready = std::move(ready),
        .stop = stop};
    return runPipeServer(o);
}

void runUnlockPipe() {
    // Released on purpose: the ports keep a pointer to this object, so it has to live as long as
    // the state in the next line, which is built from it.
    static auto* files = unlockFilesIn(signinDataDir(), true).release();
    static auto ul = std::make_shared<UnlockState>(windowsUnlockPorts(*files));
    // Only a descriptor that cannot be built ends it; the service runs on without the pipe.
    if (auto st = serveUnlockPipe(std::wstring(widen(unlockPipeName)), ul); !st)
        logf("unlock {}", st.error().message());
}

// The check is a parameter, so the same path can run against another pipe name and rule. The
// caller gets the general errNotTheService on a refusal, while the exact reason goes to the log.
Result<ulResp> ulCallOn(const std::wstring& name, const std::function<Status(std::uintptr_t pipe)>& check,
                        const ulReq& req) {
    std::uintptr_t h = openPipeClient(name);
    if (!h) return fail(lastError("unlock pipe"));
    auto conn = pipeConnection(h);
    // Nothing is written to a pipe that another account serves: it may carry the password.
    if (auto st = check(h); !st) {
        logf("unlock: refusing the pipe: {}", st.error().message());
        return fail(std::string(errNotTheService));
    }
    auto r = ulExchange(*conn, req, systemClock());
    conn->close();
    return r;
}

// The rule for the real pipe: the facts are gathered from the open handle, so they describe the
// very server about to get the request.
Status checkUnlockPipe(std::uintptr_t pipe) {
    return checkUnlockServer(unlockServerFacts(pipe));
}

Result<ulResp> ulCall(const ulReq& req) {
    return ulCallOn(widen(unlockPipeName), checkUnlockPipe, req);
}

// Makes the test from the unnamed namespace reachable for the set-up flow.
bool credProvRegistered() {
    return providerRegistered();
}

} // namespace orv
