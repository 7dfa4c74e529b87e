// The service's files: the set-up installs the service, the credential provider and the data
// folder, and removes them again.
#include "signin/logon.h"
#include "signin/logon_windows.h"
#include "signin/pipe.h"
#include "signin/unlock_store.h"

#include "base/folder.h"
#include "base/file.h"
#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <span>
#include <thread>

// The credential provider DLL's bytes (credprov_dll_windows.cpp).
extern "C" const std::uint8_t orvCredProvDll[], orvCredProvDllEnd[];

namespace orv::logonwin {
namespace {

using namespace std::chrono_literals;

// Installs and removes a Windows service together with its credential provider DLL, registry keys
// and data folder. installLogonService stops a running service, swaps in the new executable,
// creates or updates the service entry, writes the marker and the provider, and starts the service
// last. removeLogonService goes the other way: service first, then provider, marker and program
// folder. Files that may be in use are renamed out of the way and, if they can't be deleted at
// once, left for the next restart. Names in the data folder are deleted only after dataDirUsable
// has accepted the folder.
const std::span<const std::uint8_t> credProvDLL{orvCredProvDll, orvCredProvDllEnd};

// With no new name, the delayed move is a delete at the next start. Windows keeps these requests
// in a machine-wide list, so the caller must be an administrator; a folder goes only if it is
// empty by then.
void deleteAtRestart(const std::wstring& path) {
    ::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

// A running service's image cannot be overwritten while it is mapped, but it can be renamed:
// the old one is moved aside first, then the new one takes its name.
Status replaceFile(const std::wstring& target, const std::function<Status(const std::wstring&)>& writeTo) {
    std::wstring fresh = target + L".new", old = target + L".old";
    ::DeleteFileW(fresh.c_str());
    // The new content goes to the .new file first, so a failed write leaves the target as it was.
    if (auto st = writeTo(fresh); !st) {
        ::DeleteFileW(fresh.c_str());
        return st;
    }
    if (::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
        ::DeleteFileW(old.c_str());
        if (::MoveFileExW(target.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            // The delete fails while a process still runs from the renamed image; the restart then
            // clears it.
            if (!::DeleteFileW(old.c_str())) deleteAtRestart(old);
        }
    }
    // Write-through makes the call return only once the move has reached the disk.
    if (!::MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        Error e = lastError("replace");
        ::DeleteFileW(fresh.c_str());
        return fail(e);
    }
    return {};
}

// Replaces whatever the file held, and opens it without sharing, so it fails while another process
// has the file open. A short write counts as an error; an empty span leaves an empty file.
Status writeBytes(const std::wstring& path, std::span<const std::uint8_t> bytes) {
    FileHandle f(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return fail(lastError("create"));
    DWORD n = 0;
    if (!bytes.empty() &&
        (!::WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n != bytes.size()))
        return fail(lastError("write"));
    return {};
}

// The data folder must exist already: installCredProv calls this only after ensureDataDir
// succeeds. Failures here are not reported.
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
// Built from clsidKey, so it must stay below it: these constants are initialised in the order they
// are written.
const std::wstring inprocKey = clsidKey + L"\\InprocServer32";
const std::wstring providerKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\" + widen(credProvClsid);

// A null name sets the key's default value. The size is in bytes and includes the closing null:
// "Apartment" has 9 characters, so (9 + 1) * 2 = 20 bytes.
void setString(HKEY k, const wchar_t* name, const std::wstring& v) {
    ::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                     static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
}

// Puts the DLL in place before the registry names it, so a failed write never leaves a new
// registration pointing at a missing file. The program folder must exist already.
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
    // The provider key comes last: the sign-in screen finds providers through it, and by then the
    // class it names is fully registered.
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
    // A data folder that can't be prepared is only logged; the provider stays registered without
    // the note and the log file.
    if (auto st = ensureDataDir(true); st)
        writeRecoveryNote();
    else
        logf("sign-in: {}", st.error().message());
    logf("sign-in: credential provider registered ({})", narrow(path));
    return {};
}

} // namespace

// Whether files of the data folder may be read or deleted by name: never through a junction or in
// a folder a user made, where the name could lead anywhere.
bool dataDirUsable() {
    // Shared by all callers, so a refused folder is logged once per process, not at each check.
    static std::atomic<bool> logged{false};
    auto facts = folderFactsAt(dataDir());
    // A folder that isn't there is not a refusal: there is nothing to read or delete, and nothing
    // is logged.
    if (!facts) return false;
    if (auto why = folderRefusal(*facts)) {
        if (!logged.exchange(true)) logf("sign-in: the data folder's files are left alone: {}", *why);
        return false;
    }
    return true;
}

namespace {

void removeCredProv() {
    // inprocKey goes before clsidKey because RegDeleteKeyW does not delete a key that still has
    // subkeys. The provider key goes first, so the sign-in screen stops finding the class before
    // it is taken apart.
    for (const auto& k : {providerKey, inprocKey, clsidKey})
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, k.c_str());
    if (dataDirUsable()) {
        for (const wchar_t* name : {L"\\unlock.dat", L"\\unlock.sid"})
            ::DeleteFileW((dataDir() + name).c_str());
    }
    std::wstring path = credProvPath();
    // A DLL that is still loaded can't be deleted but can be renamed, which frees its name now and
    // leaves the file for the restart.
    if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        std::wstring old = path + L".old";
        ::DeleteFileW(old.c_str());
        if (::MoveFileExW(path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING)) deleteAtRestart(old);
    }
    logLine("sign-in: credential provider removed");
}

// Records the package family that runElevated passed on as --store=. Without one, a marker left by
// an earlier packaged install is deleted, so the marker always follows the latest set-up.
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

// Returns at once if the stop request is refused, as it is for a service that isn't running.
// Otherwise it polls for up to 40 * 250 ms = 10 s, and returns without a result even if the
// service has not stopped by then.
void stopService(SC_HANDLE svc) {
    SERVICE_STATUS st{};
    if (!::ControlService(svc, SERVICE_CONTROL_STOP, &st)) return;
    for (int i = 0; i < 40; ++i) {
        if (!::QueryServiceStatus(svc, &st) || st.dwCurrentState == SERVICE_STOPPED) return;
        std::this_thread::sleep_for(250ms);
    }
}

} // namespace

Status installLogonService(const std::vector<std::string>& args) {
    std::wstring self = exePath();
    if (self.empty()) return fail(lastError("program path"));
    UniqueScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return fail(wrap("service manager", lastError("open")));
    std::wstring name = wide(logonServiceName);
    {
        // The service is stopped before its executable is replaced. The scope closes this handle;
        // the service is opened again below.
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
    // An existing service is changed in place, so a repeated set-up renews its command line, start
    // type and account instead of failing on the name.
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
    // Delays are in milliseconds: restart after 5 s at the first failure, then after 30 s. Later
    // failures repeat the last action, until a day (86400 s) without one resets the count.
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 30000}};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = 86400;
    fa.cActions = 3;
    fa.lpsaActions = actions;
    ::ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa);

    // The marker and the provider are handled before the start, so the service finds them settled
    // when it runs. A provider that fails to register is logged but does not fail the install.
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
            // A service already marked for deletion counts as deleted. It disappears once it has
            // stopped and its last open handle is closed, hence the scope around this one.
            if (!::DeleteService(svc.get()) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
                return fail(lastError("delete service"));
        }
    }
    removeCredProv();
    if (dataDirUsable()) ::DeleteFileW(storeMarkerPath().c_str());
    std::wstring dir = logonDir();
    std::error_code ec;
    // The executable can stay locked briefly while the service's process ends, so the removal is
    // tried for about 20 * 250 ms = 5 s. The error code overload keeps a locked file from
    // throwing.
    for (int i = 0; i < 20; ++i) {
        std::filesystem::remove_all(std::filesystem::path(dir), ec);
        if (!std::filesystem::exists(std::filesystem::path(dir), ec)) break;
        std::this_thread::sleep_for(250ms);
    }
    if (std::filesystem::exists(std::filesystem::path(dir), ec)) {
        // The executable is queued before its folder: the requests run in order, and the folder
        // can only go once it is empty.
        deleteAtRestart(logonExe());
        deleteAtRestart(dir);
    }
    logLine("sign-in: service removed");
    return {};
}


} // namespace orv::logonwin
