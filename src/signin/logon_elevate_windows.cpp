// The set-up's runs as an administrator, started from the tray; a packaged app runs a copy of
// itself from outside its package.
#include "signin/logon.h"
#include "signin/logon_windows.h"
#include "signin/pipe.h"

#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"

#include <shellapi.h>

namespace orv {
namespace logonwin {
namespace {

// Starts the program again with administrator rights and turns its exit code into true or false.
// runElevated picks the file: the running executable or, for a packaged app, the copy
// unpackagedCopy makes under the local application-data folder, with the package family added to
// the arguments. It then waits up to the caller's limit, so true means the elevated process ended
// in time with code 0.
std::wstring envOr(const wchar_t* name, std::wstring_view fallback) {
    wchar_t buf[MAX_PATH];
    DWORD n = ::GetEnvironmentVariableW(name, buf, MAX_PATH);
    // Zero means unset or empty. At MAX_PATH or more the value did not fit and n is the size
    // needed, so buf must not be used.
    if (n == 0 || n >= MAX_PATH) return std::wstring(fallback);
    return std::wstring(buf, n);
}

std::string packageFamily() {
    using Fn = LONG(WINAPI*)(UINT32*, PWSTR);
    static SysProc<Fn> get(L"kernel32.dll", "GetCurrentPackageFamilyName");
    if (!get) return {};
    wchar_t buf[256];
    UINT32 n = 256;
    if (get.get()(&n, buf) != ERROR_SUCCESS) return {};
    // The returned length counts the closing null, which is dropped here.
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
    // Windows may redirect a packaged app's writes under AppData into the package's own
    // LocalCache. The elevated process needs the real path, so the redirected file is preferred
    // when it exists.
    if (::GetFileAttributesW(redirected.c_str()) != INVALID_FILE_ATTRIBUTES) return redirected;
    return target;
}

} // namespace
} // namespace logonwin

bool runElevated(std::string arg, std::chrono::milliseconds wait) {
    std::wstring file = exePath();
    if (signinPorts().isPackaged()) {
        auto copy = logonwin::unpackagedCopy(file);
        if (!copy) {
            logf("sign-in: no copy outside the package: {}", copy.error().message());
            return false;
        }
        file = *copy;
        arg += " --store=" + logonwin::packageFamily();
    }
    std::wstring params = logonwin::wide(arg);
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
    // On a timeout the elevated process is not ended: false then means only that no result came in
    // time.
    if (::WaitForSingleObject(proc.get(), static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) return false;
    // Starts as a failure, so an exit code that can't be read doesn't count as success.
    DWORD code = 1;
    ::GetExitCodeProcess(proc.get(), &code);
    return code == 0;
}

} // namespace orv
