#include "signin/logon.h"
#include "signin/pipe.h"
#include "signin/unlock_store.h"

#include "base/clock.h"
#include "base/file.h"
#include "base/log.h"
#include "base/quoted.h"
#include "base/random.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/win.h"
#include "core/config.h"
#include "core/presence.h"
#include "core/ui.h"
#include "link/dispatch.h"
#include "link/pair.h"
#include "link/status.h"
#include "typing/ports.h"

#include <aclapi.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <sddl.h>
#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <span>
#include <thread>

// The credential provider DLL's bytes (credprov_dll_windows.cpp).
extern "C" const std::uint8_t orvCredProvDll[], orvCredProvDllEnd[];

namespace orv {
namespace {

using namespace std::chrono_literals;

const std::span<const std::uint8_t> credProvDLL{orvCredProvDll, orvCredProvDllEnd};

constexpr std::wstring_view pipeName = L"\\\\.\\pipe\\OrvalescaLogon";

std::wstring envOr(const wchar_t* name, std::wstring_view fallback) {
    wchar_t buf[MAX_PATH];
    DWORD n = ::GetEnvironmentVariableW(name, buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::wstring(fallback);
    return std::wstring(buf, n);
}

std::wstring wide(std::string_view s) {
    return widen(s);
}

// From the system's known folders, never the environment: a user can set that for an elevation
// of their own, and steer what the set-up writes and the service runs.
std::wstring knownFolder(REFKNOWNFOLDERID id, std::wstring_view fallback) {
    PWSTR known = nullptr;
    std::wstring dir;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &known)) && known) dir = known;
    ::CoTaskMemFree(known);
    return dir.empty() ? std::wstring(fallback) : dir;
}

std::wstring programFiles() {
    return knownFolder(FOLDERID_ProgramFiles, L"C:\\Program Files");
}
std::wstring logonDir() {
    return programFiles() + L"\\" + wide(logonDirName);
}
std::wstring logonExe() {
    return logonDir() + L"\\" + wide(logonExeName);
}
std::wstring credProvPath() {
    return logonDir() + L"\\" + wide(credProvFileName);
}
std::wstring programData() {
    return knownFolder(FOLDERID_ProgramData, L"C:\\ProgramData");
}
std::wstring dataDir() {
    return programData() + L"\\" + wide(logonDirName);
}
std::wstring storeMarkerPath() {
    return dataDir() + L"\\" + wide(storeMarkerName);
}

std::uint32_t ownSession() {
    DWORD s = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &s);
    return s;
}

// ---- The sign-in data folder ----

// Empties a folder moved aside, one level deep and never through a link: a junction or a link is
// removed itself, a folder inside only when empty. What cannot go stays there, out of the way.
void clearAside(const std::wstring& aside) {
    WIN32_FIND_DATAW fd{};
    if (UniqueFind f(::FindFirstFileW((aside + L"\\*").c_str(), &fd)); f) {
        do {
            std::wstring_view name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring p = aside + L"\\" + fd.cFileName;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                ::RemoveDirectoryW(p.c_str());
            else
                ::DeleteFileW(p.c_str());
        } while (::FindNextFileW(f.get(), &fd));
    }
    if (!::RemoveDirectoryW(aside.c_str())) logf("sign-in: {} left in place", narrow(aside));
}

// Any user may create folders under ProgramData, so whatever stands at the data folder's place may
// be a user's: a folder of theirs (its owner may rewrite its DACL; a handle they opened with
// WRITE_DAC survives a reset; files they planted keep their own DACLs), or a junction that would
// lead LocalSystem's reads, writes and deletes anywhere. The set-up (takeOver) moves such a thing
// aside and makes the folder anew; the service refuses it. A folder that is ours gets the
// protected DACL again, with Administrators as its owner.
Status prepareDataFolder(const std::wstring& dir, bool takeOver) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(dataDirSddl).c_str(), SDDL_REVISION_1, &sd,
                                                                nullptr))
        return fail(lastError("data folder security"));
    UniqueLocal heldSd(sd);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    auto facts = folderFactsAt(dir);
    switch (folderStep(facts)) {
    case FolderStep::create:
        break;
    case FolderStep::keep:
        break;
    case FolderStep::takeOver: {
        if (!takeOver) {
            if (auto why = folderRefusal(*facts)) return fail("data folder: " + *why);
            break; // usable, if looser than it should be: reset below
        }
        std::wstring aside = dir + L".taken-" + wide(randomHex(4));
        if (!::MoveFileExW(dir.c_str(), aside.c_str(), 0)) return fail(lastError("data folder: can't move it aside"));
        logf("sign-in: the data folder was not ours ({}): moved aside as {}",
             folderRefusal(*facts).value_or("open to other users"), narrow(aside));
        clearAside(aside);
        facts.reset();
        break;
    }
    }
    if (!facts && !::CreateDirectoryW(dir.c_str(), &sa)) return fail(lastError("data folder"));
    FileHandle h(::CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return fail(lastError("data folder"));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return fail(lastError("data folder"));
    // Made or kept a moment ago: something that took its place meanwhile is refused.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail("data folder: is a link, not a folder");
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail("data folder: not a folder");
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD adminsSize = sizeof admins;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize))
        return fail(lastError("data folder owner"));
    DWORD rc =
        ::SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          admins, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) return fail(winError("data folder security", rc));
    return {};
}

Status ensureDataDir(bool takeOver = false) {
    return prepareDataFolder(dataDir(), takeOver);
}

// ---- Role logs ----

// The role's log, bounded: past the limit it is moved aside as ".old" at the role's start and
// again while the role runs, so a service that runs for months keeps at most two limits on disk.
class RoleLog {
public:
    RoleLog(std::wstring path, std::string_view sddl) : path_(std::move(path)), sddl_(sddl) {}
    ~RoleLog() { closeFile(); }
    RoleLog(const RoleLog&) = delete;
    RoleLog& operator=(const RoleLog&) = delete;
    bool open() {
        WIN32_FILE_ATTRIBUTE_DATA a{};
        if (::GetFileAttributesExW(path_.c_str(), GetFileExInfoStandard, &a)) {
            std::uintmax_t size = (std::uintmax_t(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
            if (roleLogRotates(size))
                rotate();
            else
                size_ = size;
        }
        return reopen();
    }
    void write(std::string_view line) {
        std::lock_guard lk(mu_);
        if (size_ + line.size() > roleLogLimit) {
            closeFile();
            rotate();
            if (!reopen()) return;
        }
        DWORD n = 0;
        if (f_ && ::WriteFile(f_.get(), line.data(), static_cast<DWORD>(line.size()), &n, nullptr)) size_ += n;
    }

private:
    void closeFile() { f_.reset(); }
    void rotate() {
        std::wstring old = path_ + L".old";
        ::MoveFileExW(path_.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING);
        size_ = 0;
    }
    bool reopen() {
        if (sddl_.empty()) {
            f_.reset(::CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            return static_cast<bool>(f_);
        }
        // A log that only SYSTEM and Administrators may read: made with that DACL, and an older file
        // of that name given it again.
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl_).c_str(), SDDL_REVISION_1, &sd,
                                                                    nullptr))
            return false;
        UniqueLocal heldSd(sd);
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        HANDLE made = ::CreateFileW(path_.c_str(), FILE_APPEND_DATA | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
        f_.reset(made);
        if (f_ && existed) {
            BOOL present = FALSE, defaulted = FALSE;
            PACL dacl = nullptr;
            if (::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present)
                ::SetSecurityInfo(f_.get(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr);
        }
        return static_cast<bool>(f_);
    }
    std::mutex mu_;
    std::wstring path_;
    std::string sddl_;
    FileHandle f_;
    std::uintmax_t size_ = 0;
};

} // namespace

std::function<void(std::string_view)> boundedLogFile(const std::wstring& path, std::string_view sddl) {
    auto log = std::make_shared<RoleLog>(path, sddl);
    if (!log->open()) return {};
    return [log](std::string_view line) { log->write(line); };
}

namespace {

void logonToFile(std::string_view role) {
    std::wstring dir;
    if (role == "setup") {
        dir = configDir().native();
        if (!makeDirs(configDir())) return;
    } else {
        if (auto st = ensureDataDir(); !st) {
            logf("sign-in: {}", st.error().message());
            return;
        }
        dir = dataDir();
    }
    // The helper's log tells when typing happened on the sign-in screen: not for every user's eyes.
    auto sink = boundedLogFile(dir + L"\\" + wide(roleLogName(role)),
                               role == "helper" ? std::string_view(unlockFileSddl) : std::string_view());
    if (!sink) return;
    setLogFileSink(std::move(sink));
    setLogToStderr(false);
    logLine(roleBanner(ORV_VERSION, role, ::GetCurrentProcessId()));
}

// ---- Elevated set-up runs ----

std::string packageFamily() {
    using Fn = LONG(WINAPI*)(UINT32*, PWSTR);
    static SysProc<Fn> get(L"kernel32.dll", "GetCurrentPackageFamilyName");
    if (!get) return {};
    wchar_t buf[256];
    UINT32 n = 256;
    if (get.get()(&n, buf) != ERROR_SUCCESS) return {};
    return narrow(std::wstring_view(buf, n > 0 ? n - 1 : 0));
}

Result<std::wstring> unpackagedCopy(const std::wstring& self) {
    std::wstring local = envOr(L"LOCALAPPDATA", L"");
    if (local.empty()) return fail("no local application-data folder");
    std::wstring dir = local + L"\\" + wide(packagedCopyDirName);
    ::CreateDirectoryW(dir.c_str(), nullptr);
    std::wstring target = dir + L"\\" + wide(logonExeName);
    if (!::CopyFileW(self.c_str(), target.c_str(), FALSE)) return fail(lastError("copy"));
    std::wstring redirected = local + L"\\Packages\\" + wide(packageFamily()) + L"\\LocalCache\\Local\\" +
                              wide(packagedCopyDirName) + L"\\" + wide(logonExeName);
    if (::GetFileAttributesW(redirected.c_str()) != INVALID_FILE_ATTRIBUTES) return redirected;
    return target;
}

} // namespace

bool runElevated(std::string arg, std::chrono::milliseconds wait) {
    std::wstring file = exePath();
    if (signinPorts().isPackaged()) {
        auto copy = unpackagedCopy(file);
        if (!copy) {
            logf("sign-in: no copy outside the package: {}", copy.error().message());
            return false;
        }
        file = *copy;
        arg += " --store=" + packageFamily();
    }
    std::wstring params = wide(arg);
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    sei.fMask = SEE_MASK_NOCLOSEPROCESS;
    sei.lpVerb = L"runas";
    sei.lpFile = file.c_str();
    sei.lpParameters = params.c_str();
    sei.nShow = SW_HIDE;
    if (!::ShellExecuteExW(&sei)) {
        logf("sign-in: {} not run: {}", arg, lastError("ShellExecuteEx").message());
        return false;
    }
    if (!sei.hProcess) return false;
    UniqueHandle proc(sei.hProcess);
    if (::WaitForSingleObject(proc.get(), static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) return false;
    DWORD code = 1;
    ::GetExitCodeProcess(proc.get(), &code);
    return code == 0;
}

namespace {

// ---- The service's files ----

void deleteAtRestart(const std::wstring& path) {
    ::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

// A running service's image cannot be overwritten while it is mapped, but it can be renamed:
// the old one is moved aside first, then the new one takes its name.
Status replaceFile(const std::wstring& target, const std::function<Status(const std::wstring&)>& writeTo) {
    std::wstring fresh = target + L".new", old = target + L".old";
    ::DeleteFileW(fresh.c_str());
    if (auto st = writeTo(fresh); !st) {
        ::DeleteFileW(fresh.c_str());
        return st;
    }
    if (::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
        ::DeleteFileW(old.c_str());
        if (::MoveFileExW(target.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            if (!::DeleteFileW(old.c_str())) deleteAtRestart(old);
        }
    }
    if (!::MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        Error e = lastError("replace");
        ::DeleteFileW(fresh.c_str());
        return fail(e);
    }
    return {};
}

Status writeBytes(const std::wstring& path, std::span<const std::uint8_t> bytes) {
    FileHandle f(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return fail(lastError("create"));
    DWORD n = 0;
    if (!bytes.empty() &&
        (!::WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n != bytes.size()))
        return fail(lastError("write"));
    return {};
}

void writeRecoveryNote() {
    std::string note = recoveryNote();
    writeBytes(dataDir() + L"\\" + wide(recoveryNoteName),
               std::span(reinterpret_cast<const std::uint8_t*>(note.data()), note.size()));
    // The tile's log: LogonUI only ever appends to one that exists.
    FileHandle log(::CreateFileW((dataDir() + L"\\" + wide(credProvLogName)).c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
}

const std::wstring clsidKey = L"SOFTWARE\\Classes\\CLSID\\" + widen(credProvClsid);
const std::wstring inprocKey = clsidKey + L"\\InprocServer32";
const std::wstring providerKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\" + widen(credProvClsid);

void setString(HKEY k, const wchar_t* name, const std::wstring& v) {
    ::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                     static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
}

Status installCredProv() {
    std::wstring path = credProvPath();
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        std::wstring old = path + L".old";
        ::DeleteFileW(old.c_str());
        // Winlogon may hold the DLL loaded: renamed, it can be replaced; it goes at the next restart.
        if (::MoveFileExW(path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING)) deleteAtRestart(old);
    }
    if (auto st = writeBytes(path, credProvDLL); !st) return st;
    struct Row {
        const std::wstring& key;
        const wchar_t* name;
        std::wstring data;
    };
    const Row rows[] = {{clsidKey, nullptr, widen(credProvTitle)},
                        {inprocKey, nullptr, path},
                        {inprocKey, L"ThreadingModel", L"Apartment"},
                        {providerKey, nullptr, widen(credProvTitle)}};
    for (const auto& r : rows) {
        HKEY k = nullptr;
        LSTATUS rc =
            ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, r.key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
        if (rc != ERROR_SUCCESS) return fail(winError("registry", static_cast<DWORD>(rc)));
        UniqueHkey key(k);
        setString(k, r.name, r.data);
    }
    if (auto st = ensureDataDir(true); st)
        writeRecoveryNote();
    else
        logf("sign-in: {}", st.error().message());
    logf("sign-in: credential provider registered ({})", narrow(path));
    return {};
}

// Whether files of the data folder may be read or deleted by name: never through a junction or in
// a folder a user made, where the name could lead anywhere.
bool dataDirUsable() {
    static std::atomic<bool> logged{false};
    auto facts = folderFactsAt(dataDir());
    if (!facts) return false;
    if (auto why = folderRefusal(*facts)) {
        if (!logged.exchange(true)) logf("sign-in: the data folder's files are left alone: {}", *why);
        return false;
    }
    return true;
}

void removeCredProv() {
    for (const auto& k : {providerKey, inprocKey, clsidKey})
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, k.c_str());
    if (dataDirUsable()) {
        for (const wchar_t* name : {L"\\unlock.dat", L"\\unlock.sid"})
            ::DeleteFileW((dataDir() + name).c_str());
    }
    std::wstring path = credProvPath();
    if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        std::wstring old = path + L".old";
        ::DeleteFileW(old.c_str());
        if (::MoveFileExW(path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING)) deleteAtRestart(old);
    }
    logLine("sign-in: credential provider removed");
}

void storeMarker(const std::vector<std::string>& args) {
    std::string family = storeArg(args);
    if (family.empty()) {
        if (dataDirUsable()) ::DeleteFileW(storeMarkerPath().c_str());
        return;
    }
    if (auto st = ensureDataDir(true); !st) {
        logf("sign-in: {}", st.error().message());
        return;
    }
    writeBytes(storeMarkerPath(), std::span(reinterpret_cast<const std::uint8_t*>(family.data()), family.size()));
}

void stopService(SC_HANDLE svc) {
    SERVICE_STATUS st{};
    if (!::ControlService(svc, SERVICE_CONTROL_STOP, &st)) return;
    for (int i = 0; i < 40; ++i) {
        if (!::QueryServiceStatus(svc, &st) || st.dwCurrentState == SERVICE_STOPPED) return;
        std::this_thread::sleep_for(250ms);
    }
}

Status installLogonService(const std::vector<std::string>& args) {
    std::wstring self = exePath();
    if (self.empty()) return fail(lastError("program path"));
    UniqueScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return fail(wrap("service manager", lastError("open")));
    std::wstring name = wide(logonServiceName);
    {
        UniqueScHandle old(::OpenServiceW(scm.get(), name.c_str(), SERVICE_ALL_ACCESS));
        if (old) stopService(old.get());
    }
    std::wstring dir = logonDir(), exe = logonExe();
    if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(lastError("program folder"));
    auto copied = replaceFile(exe, [&](const std::wstring& to) -> Status {
        if (!::CopyFileW(self.c_str(), to.c_str(), FALSE)) return fail(lastError("copy file"));
        return {};
    });
    if (!copied) return fail(wrap("copy", copied.error()));

    std::wstring cmd = wide(serviceCommandLine(narrow(exe)));
    std::wstring display = wide(logonDisplayName);
    UniqueScHandle svc(::OpenServiceW(scm.get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (!svc) {
        svc.reset(::CreateServiceW(scm.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, cmd.c_str(),
                                   nullptr, nullptr, nullptr, nullptr, nullptr));
        if (!svc) return fail(wrap("service", lastError("create")));
    } else if (!::ChangeServiceConfigW(svc.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                       SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, L"\0", L"LocalSystem",
                                       L"", display.c_str())) {
        return fail(wrap("service", lastError("change")));
    }
    std::wstring desc = wide(logonDescription);
    SERVICE_DESCRIPTIONW sd{desc.data()};
    ::ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &sd);
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 30000}};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = 86400;
    fa.cActions = 3;
    fa.lpsaActions = actions;
    ::ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa);

    storeMarker(args);
    if (auto st = installCredProv(); !st) logf("sign-in: credential provider not registered: {}", st.error().message());
    if (!::StartServiceW(svc.get(), 0, nullptr) && ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        return fail(wrap("start", lastError("start")));
    logf("sign-in: service installed and started ({})", narrow(exe));
    return {};
}

Status removeLogonService() {
    UniqueScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return fail(lastError("service manager"));
    {
        UniqueScHandle svc(::OpenServiceW(scm.get(), wide(logonServiceName).c_str(), SERVICE_ALL_ACCESS));
        if (svc) {
            stopService(svc.get());
            if (!::DeleteService(svc.get()) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
                return fail(lastError("delete service"));
        }
    }
    removeCredProv();
    if (dataDirUsable()) ::DeleteFileW(storeMarkerPath().c_str());
    std::wstring dir = logonDir();
    std::error_code ec;
    for (int i = 0; i < 20; ++i) {
        std::filesystem::remove_all(std::filesystem::path(dir), ec);
        if (!std::filesystem::exists(std::filesystem::path(dir), ec)) break;
        std::this_thread::sleep_for(250ms);
    }
    if (std::filesystem::exists(std::filesystem::path(dir), ec)) {
        deleteAtRestart(logonExe());
        deleteAtRestart(dir);
    }
    logLine("sign-in: service removed");
    return {};
}

// ---- Session facts ----

using WtsUserTokenFn = BOOL(WINAPI*)(ULONG, PHANDLE);
SysProc<WtsUserTokenFn> wtsUserToken(L"wtsapi32.dll", "WTSQueryUserToken");

} // namespace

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

std::string sessionUserSid(std::uint32_t session) {
    if (!wtsUserToken) return {};
    HANDLE t = nullptr;
    if (!wtsUserToken.get()(session, &t)) return {};
    UniqueHandle token(t);
    return tokenUserSid(token.get());
}

std::string currentUserSid() {
    return processUserSid(::GetCurrentProcess());
}

Status ensureSigninDataDir() {
    return ensureDataDir();
}

Status prepareSigninDataFolder(const std::wstring& dir, bool takeOver) {
    return prepareDataFolder(dir, takeOver);
}

// ---- The pipe on Windows ----

namespace {

DWORD msUntil(WallTime t) {
    if (t == WallTime{}) return INFINITE;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - systemClock().now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<std::int64_t>(left, 0x7FFFFFFF));
}

// An overlapped pipe handle as a connection with deadlines: a read or write that misses its
// deadline is cancelled and fails.
class PipeConn final : public Conn {
public:
    explicit PipeConn(HANDLE h) : h_(h), ev_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    Result<std::size_t> read(char* buf, std::size_t n) override {
        if (closed_.load()) return fail("pipe closed");
        DWORD got = 0;
        Status st = io([&](OVERLAPPED* ov) { return ::ReadFile(h_.get(), buf, static_cast<DWORD>(n), nullptr, ov); },
                       readDeadline_.load(), got, "pipe read");
        if (!st) {
            if (st.error().message().ends_with("(code 109)")) return std::size_t(0); // ERROR_BROKEN_PIPE: the end
            return fail(st.error());
        }
        return std::size_t(got);
    }
    Status write(std::string_view bytes) override {
        while (!bytes.empty()) {
            if (closed_.load()) return fail("pipe closed");
            DWORD put = 0;
            Status st = io(
                [&](OVERLAPPED* ov) {
                    return ::WriteFile(h_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, ov);
                },
                writeDeadline_.load(), put, "pipe write");
            if (!st) {
                close();
                return st;
            }
            bytes.remove_prefix(put);
        }
        return {};
    }
    void close() override {
        if (!closed_.exchange(true)) ::CancelIoEx(h_.get(), nullptr);
    }
    std::string remoteAddr() const override { return "pipe"; }
    void setReadDeadline(WallTime t) override { readDeadline_.store(t); }
    void setWriteDeadline(WallTime t) override { writeDeadline_.store(t); }
    HANDLE handle() const { return h_.get(); }

private:
    template <class Start> Status io(Start start, WallTime deadline, DWORD& done, const char* what) {
        std::lock_guard lk(ioMu_);
        OVERLAPPED ov{};
        ov.hEvent = ev_.get();
        ::ResetEvent(ev_.get());
        if (!start(&ov) && ::GetLastError() != ERROR_IO_PENDING) return fail(lastError(what));
        if (::WaitForSingleObject(ev_.get(), msUntil(deadline)) != WAIT_OBJECT_0) {
            ::CancelIoEx(h_.get(), &ov);
            ::GetOverlappedResult(h_.get(), &ov, &done, TRUE);
            close();
            return fail(std::string(what) + ": timed out");
        }
        if (!::GetOverlappedResult(h_.get(), &ov, &done, FALSE)) return fail(lastError(what));
        return {};
    }

    UniqueHandle h_;
    UniqueHandle ev_;
    std::mutex ioMu_;
    std::atomic<bool> closed_{false};
    std::atomic<WallTime> readDeadline_{WallTime{}}, writeDeadline_{WallTime{}};
};

} // namespace

Result<std::string> pipeOwnerSid(std::uintptr_t pipe) {
    std::string text;
    if (DWORD rc = objectOwnerSid(reinterpret_cast<HANDLE>(pipe), text); rc != ERROR_SUCCESS)
        return fail(winError("pipe owner", rc));
    return text;
}

Status checkLogonPipe(std::uintptr_t pipe, const PipeTrust& trust) {
    HANDLE h = reinterpret_cast<HANDLE>(pipe);
    auto ownerSid = pipeOwnerSid(pipe);
    if (!ownerSid) return fail(ownerSid.error());
    // A standard user may open neither a LocalSystem process nor its token: the server's session
    // comes from the kernel's record of the pipe, and its user from the token only when readable
    // (the owner already proves it, since users may not create instances of the pipe).
    ULONG pid = 0, session = 0;
    std::optional<ProcFacts> server;
    if (::GetNamedPipeServerProcessId(h, &pid)) {
        server = processFacts(pid).value_or(ProcFacts{});
        server->sessionKnown = ::GetNamedPipeServerSessionId(h, &session) != FALSE;
        server->session = session;
    }
    return checkPipeServer(*ownerSid, server, trust);
}

Status checkPipeCaller(std::uintptr_t pipe, std::uint32_t helperSession) {
    return checkPipeCallerAs(pipe, helperSession, sessionUserSid(helperSession));
}

Status checkPipeCallerAs(std::uintptr_t pipe, std::uint32_t helperSession, const std::string& sessionUser) {
    HANDLE h = reinterpret_cast<HANDLE>(pipe);
    // The connection's own token, by impersonating it: a process id names whatever process has it
    // now, which need not be the one that opened the pipe.
    std::optional<ProcFacts> client = ProcFacts{.userSid = pipeCallerSid(pipe)};
    // The session the kernel recorded for the connection, not one the process could change.
    ULONG session = 0;
    if (::GetNamedPipeClientSessionId(h, &session)) {
        client->session = session;
        client->sessionKnown = true;
    }
    return checkPipeClient(client, helperSession, sessionUser);
}

PipeDialer pipeDialer(std::wstring name, PipeTrust trust) {
    return [name = std::move(name), trust = std::move(trust)]() -> Result<std::shared_ptr<Conn>> {
        HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h == INVALID_HANDLE_VALUE) return fail(lastError("open pipe"));
        auto conn = std::make_shared<PipeConn>(h);
        if (auto st = checkLogonPipe(reinterpret_cast<std::uintptr_t>(h), trust); !st) {
            logf("sign-in: refusing the pipe: {}", st.error().message());
            return fail(st.error());
        }
        return std::static_pointer_cast<Conn>(conn);
    };
}

Status runPipeServer(const PipeServerOptions& o) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(o.sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
        return fail(lastError("pipe security"));
    UniqueLocal heldSd(sd);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    bool first = true;
    std::string lastFailure;
    UniqueHandle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto stopped = [&] { return o.stop && o.stop->load(); };
    while (!stopped()) {
        DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        HANDLE h = ::CreateNamedPipeW(o.name.c_str(), mode,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 255,
                                      o.outBuffer, 0x10000, 0, &sa);
        if (h == INVALID_HANDLE_VALUE) {
            Error e = lastError(o.what);
            // A name another process holds fails every retry the same way: said once.
            if (e.message() != lastFailure) logf("{}", e.message());
            lastFailure = e.message();
            if (first && !o.retryFirst) return fail(e);
            for (auto left = o.retryWait; left > Duration::zero() && !stopped(); left -= std::chrono::milliseconds(100))
                std::this_thread::sleep_for(std::min<Duration>(left, std::chrono::milliseconds(100)));
            continue;
        }
        first = false;
        lastFailure.clear();
        if (o.ready) o.ready();
        auto conn = std::make_shared<PipeConn>(h);
        OVERLAPPED ov{};
        ov.hEvent = ev.get();
        ::ResetEvent(ev.get());
        bool ok = ::ConnectNamedPipe(h, &ov) != 0;
        if (!ok) {
            DWORD err = ::GetLastError();
            if (err == ERROR_PIPE_CONNECTED)
                ok = true;
            else if (err == ERROR_IO_PENDING) {
                while (::WaitForSingleObject(ev.get(), 500) == WAIT_TIMEOUT)
                    if (stopped()) {
                        ::CancelIoEx(h, &ov);
                        break;
                    }
                DWORD n = 0;
                ok = ::GetOverlappedResult(h, &ov, &n, TRUE) != 0;
            }
        }
        if (!ok) continue;
        auto pipe = reinterpret_cast<std::uintptr_t>(h);
        if (o.checkClient) {
            if (auto st = o.checkClient(pipe); !st) {
                logf("sign-in pipe: refusing a client: {}", st.error().message());
                conn->close();
                continue;
            }
        }
        if (o.serve) {
            auto serve = o.serve;
            startTask(o.label, [conn, serve, pipe] { serve(conn, pipe); });
            continue;
        }
        auto answer = o.answer;
        startTask(o.label, [conn, answer] { serveLogonPipe(*conn, systemClock(), answer); });
    }
    return {};
}

std::shared_ptr<Conn> pipeConnection(std::uintptr_t handle) {
    return std::make_shared<PipeConn>(reinterpret_cast<HANDLE>(handle));
}

std::string tokenUserSid(std::uintptr_t token) {
    return tokenUserSid(reinterpret_cast<HANDLE>(token));
}

std::wstring signinDataDir() {
    return dataDir();
}

std::wstring signinProgramDir() {
    return logonDir();
}

// ---- The helper ----

namespace {

class WinSecureDesk final : public SecureDesk {
public:
    void pressKey(const std::string& combo, std::int64_t n) override { signinPorts().pressKey(combo, n); }
    void typeKeys(const std::string& text, std::string_view nl) override { signinPorts().typeKeys(text, nl); }
    bool clickAt(std::int64_t x, std::int64_t y, const std::string& btn, std::int64_t n) override {
        return signinPorts().clickAt(x, y, btn, n);
    }
    void mouseInput(const Msg& m) override { signinPorts().mouseInput(m); }
    Result<Msg> captureScreen(std::int64_t width) override { return signinPorts().captureScreen(width); }
    // The worker thread's desktop while it is also the input desktop, else nothing: once the user
    // unlocks, input goes to another desktop, while the thread stays where it was attached.
    std::string desktopName() override {
        std::string thread = nameOf(::GetThreadDesktop(::GetCurrentThreadId()));
        UniqueHdesk in(::OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS));
        if (!in) return {};
        std::string input = nameOf(in.get());
        return thread == input ? thread : std::string();
    }

private:
    static std::string nameOf(HDESK d) {
        wchar_t name[64] = {};
        DWORD n = 0;
        if (!d || !::GetUserObjectInformationW(d, UOI_NAME, name, sizeof name - sizeof(wchar_t), &n)) return {};
        return narrow(name);
    }
};

SecureJobs& secureJobs() {
    static auto* j = new SecureJobs;
    return *j;
}

void secureWorker() {
    // The desktop this thread is attached to: held while it is, so for the thread's (the helper's)
    // life once it is set.
    UniqueHdesk held;
    secureJobs().serve([&held] {
        UniqueHdesk d(::OpenInputDesktop(0, FALSE, 0x1FF));
        if (!d) return;
        if (::SetThreadDesktop(d.get())) {
            if (held.get() == d.get())
                d.release();
            else
                held = std::move(d);
        }
    });
}

void runLogonHelper(const std::vector<std::string>& args) {
    if (auto pid = parentArg(args)) {
        // Held for the process's life: the helper ends when the service does.
        HANDLE parent = ::OpenProcess(SYNCHRONIZE, FALSE, *pid);
        if (parent) {
            startTask("parent watch", [parent] {
                ::WaitForSingleObject(parent, INFINITE);
                logLine("the service is gone: helper exits");
                ::ExitProcess(0);
            });
        }
    }
    // Its log is on disk: not even the lengths of PINs and passwords go there.
    signinPorts().quietTyping();
    startTask("secure worker", secureWorker);
    static WinSecureDesk desk;
    LogonDoPorts ports{.sessionLocked = sessionLocked,
                       .onInputDesktop = [](std::function<void()> job) { return secureJobs().run(std::move(job)); },
                       .desk = &desk};
    std::uint32_t session = ownSession();
    // A name a user took first is retried, and logged once, instead of the helper exiting and the
    // service starting it again every 2 s.
    PipeServerOptions o{.name = std::wstring(pipeName),
                        .sddl = std::string(pipeSddl),
                        .checkClient = [session](std::uintptr_t h) { return checkPipeCaller(h, session); },
                        .answer = [ports](const Msg& m) { return logonDo(m, ports); },
                        .retryFirst = true,
                        .retryWait = 5s};
    // Only a bad descriptor ends the server; it is logged here.
    if (auto st = runPipeServer(o); !st) logLine(st.error().message());
}

// ---- The service ----

// Both for the process's life: the system may call the control handler until the service ends,
// and a status handle is never closed.
SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopEvent = nullptr;

void report(DWORD state) {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    st.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 3000;
    ::SetServiceStatus(statusHandle, &st);
}

DWORD WINAPI serviceControl(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        report(SERVICE_STOP_PENDING);
        ::SetEvent(stopEvent);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

Result<UniqueHandle> startLogonHelper(std::uint32_t session) {
    HANDLE own = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) return fail(lastError("token"));
    UniqueHandle ownToken(own);
    HANDLE dup = nullptr;
    if (!::DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &dup))
        return fail(lastError("duplicate token"));
    UniqueHandle token(dup);
    DWORD s = session;
    if (!::SetTokenInformation(dup, TokenSessionId, &s, sizeof s)) return fail(wrap("session", lastError("set")));
    std::wstring exe = exePath();
    std::wstring cmd = widen(helperCommandLine(narrow(exe), ::GetCurrentProcessId()));
    std::wstring dir = exe.substr(0, exe.find_last_of(L'\\'));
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

void watchStorePackage() {
    int misses = 0;
    for (;;) {
        std::this_thread::sleep_for(30min);
        if (!dataDirUsable()) continue;
        auto text = readFile(std::filesystem::path(storeMarkerPath()), 4096);
        std::string family = text ? trimSpace(*text) : std::string();
        auto pattern = storePackagePattern(family);
        if (!pattern) {
            misses = 0;
            continue;
        }
        std::wstring apps = programFiles() + L"\\WindowsApps";
        WIN32_FIND_DATAW fd{};
        if (!UniqueFind(::FindFirstFileW((apps + L"\\*").c_str(), &fd))) continue;
        if (UniqueFind(::FindFirstFileW((apps + L"\\" + widen(*pattern)).c_str(), &fd))) {
            misses = 0;
            continue;
        }
        if (++misses < 3) continue;
        logf("the Store app {} is gone: removing the sign-in service", family);
        std::wstring exe = exePath();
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

void WINAPI serviceMain(DWORD, LPWSTR*) {
    statusHandle = ::RegisterServiceCtrlHandlerExW(widen(logonServiceName).c_str(), serviceControl, nullptr);
    if (!statusHandle) return;
    stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    report(SERVICE_START_PENDING);
    report(SERVICE_RUNNING);
    startTask("unlock pipe", [] { signinPorts().runUnlockPipe(); });
    startTask("store watch", watchStorePackage);
    UniqueHandle helper;
    std::uint32_t helperSession = 0;
    for (;;) {
        std::uint32_t console = ::WTSGetActiveConsoleSessionId();
        if (helper && (::WaitForSingleObject(helper.get(), 0) == WAIT_OBJECT_0 || console != helperSession)) {
            logf("helper gone or console session changed ({} -> {}): restarting it", helperSession, console);
            ::TerminateProcess(helper.get(), 0);
            helper.reset();
        }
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
        if (::WaitForSingleObject(stopEvent, 2000) == WAIT_OBJECT_0) break;
    }
    if (helper) ::TerminateProcess(helper.get(), 0);
    helper.reset();
    report(SERVICE_STOPPED);
}

// ---- The tray side ----

LogonConn& logonClient() {
    static auto* c =
        new LogonConn(pipeDialer(std::wstring(pipeName), PipeTrust{.session = ownSession()}), systemClock());
    return *c;
}

bool logonRouteWin(const ClientPtr& c, const Msg& m) {
    RoutePorts p{.locked =
                     [] {
                         if (desktopLocked()) return true;
                         auto l = sessionLocked();
                         return l && *l;
                     },
                 .call = [](const Msg& x) { return logonClient().call(x); },
                 .statusText = [](std::string_view k) { return uiText(k); }};
    return logonRouteWith(p, m, [c](const Msg& r) { c->send(r); });
}

} // namespace

bool logonMain(const std::vector<std::string>& args) {
    switch (logonRole(args)) {
    case LogonRole::none:
        return false;
    case LogonRole::service: {
        logonToFile("service");
        std::wstring name = widen(logonServiceName);
        SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
        if (!::StartServiceCtrlDispatcherW(table)) logf("sign-in service: {}", lastError("dispatcher").message());
        return true;
    }
    case LogonRole::helper:
        logonToFile("helper");
        runLogonHelper(args);
        return true;
    case LogonRole::install:
        logonToFile("setup");
        if (auto st = installLogonService(args); !st) {
            logf("sign-in: install failed: {}", st.error().message());
            messageBox("Orvalesca", "Couldn't turn on sign-in from the phone:\n" + st.error().message());
            ::ExitProcess(1);
        }
        return true;
    case LogonRole::remove:
        logonToFile("setup");
        if (auto st = removeLogonService(); !st) {
            logf("sign-in: remove failed: {}", st.error().message());
            ::ExitProcess(1);
        }
        return true;
    case LogonRole::uninstall:
        if (logonInstalled()) runElevated("--logon-remove", 60s);
        return true;
    }
    return false;
}

bool logonInstalled() {
    UniqueScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return false;
    UniqueScHandle svc(::OpenServiceW(scm.get(), widen(logonServiceName).c_str(), SERVICE_QUERY_STATUS));
    return static_cast<bool>(svc);
}

namespace {
bool changeLogonEnabled(bool on) {
    auto& p = signinPorts();
    if (on) {
        bool ok = runElevated("--logon-install", 120s) && logonInstalled();
        logf("sign-in from the phone: turned on={}", ok);
        if (ok)
            messageBox("Orvalesca", p.tr("Sign-in from the phone is on. When this PC is locked, open the PC screen on "
                                         "the phone, tap the sign-in screen and type your PIN or password with the "
                                         "phone's keyboard."));
        return ok;
    }
    runElevated("--logon-remove", 60s);
    logonClient().drop();
    bool still = logonInstalled();
    logf("sign-in from the phone: turned off (still installed={})", still);
    return still;
}
} // namespace

bool setLogonEnabled(bool on) {
    static std::atomic<bool> busy{false};
    return logonSwitchOnce(busy, on, changeLogonEnabled);
}

namespace {
void keepSigninStep() {
    bool installed = logonInstalled();
    Result<std::string> v = installed ? signinPorts().serviceVersion() : Result<std::string>(fail("not installed"));
    std::filesystem::path marker = configDir() / updateAskedName(ORV_VERSION);
    if (keepStep(installed, v, ORV_VERSION, fileExists(marker)) == KeepStep::end) return;
    (void)writeFileInPlace(marker, "");
    logf("sign-in: the service is {}, the app {}: updating it", quoted(v ? *v : std::string()), ORV_VERSION);
    messageBox("Orvalesca", signinPorts().tr("Orvalesca was updated. Approve the next Windows prompt once to update "
                                             "its sign-in part too (sign-in from the phone and fingerprint unlock)."));
    if (runElevated("--logon-install", 120s)) logLine("sign-in: service updated");
}
} // namespace

void keepSigninCurrent() {
    // Waits on the timer thread, not on a thread of its own.
    systemClock().afterFunc(15s, [] { startTask("sign-in keeper", keepSigninStep); });
}

void initLogonRoute() {
    setLogonRoute(logonRouteWin);
}

} // namespace orv
