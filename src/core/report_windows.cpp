// The Windows facts of the report and the diagnostics, and the tools they start (always by their
// full path in the system folder, so nothing planted beside the program runs).
#include "core/install.h"
#include "core/report.h"

#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"
#include "core/report.h"

#include <shellapi.h>
#include <shlobj.h>

#include <chrono>
#include <thread>
#include <vector>

namespace orv {

namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
// Looked up in ntdll at run time. It gives the real build, whereas GetVersionEx can report an
// older Windows to a program whose manifest doesn't name the current one.
const SysProc<RtlGetVersionFn> pRtlGetVersion(L"ntdll.dll", "RtlGetVersion");

// Returns 0 when the lookup or the call fails, which isWindows11Build then counts as not Windows
// 11.
std::uint32_t buildNumber() {
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (!pRtlGetVersion || pRtlGetVersion.get()(&v) != 0) return 0;
    return v.dwBuildNumber;
}

std::wstring regString(HKEY root, const std::wstring& key, const wchar_t* value) {
    wchar_t buf[512] = {};
    // One character less than the buffer is offered, 1022 of 1024 bytes, so the last zero stays as
    // terminator. A longer value makes the call fail and gives an empty string.
    DWORD size = sizeof buf - sizeof(wchar_t);
    if (::RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size) !=
        ERROR_SUCCESS)
        return {};
    return buf;
}

} // namespace

bool isWindows11() {
    return isWindows11Build(buildNumber());
}

std::string windowsName() {
    // Stays empty when the value can't be read, so that an unknown revision is not shown as
    // revision 0.
    std::optional<std::uint32_t> ubr;
    DWORD v = 0, size = sizeof v;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"UBR",
                       RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &v, &size) == ERROR_SUCCESS)
        ubr = v;
    return windowsNameFor(buildNumber(), ubr);
}

std::string webView2Version() {
    const std::wstring client = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    struct Where {
        HKEY root;
        std::wstring key;
    } where[] = {
        {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + client},
        {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\" + client},
        {HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate\\Clients\\" + client},
    };
    for (const auto& w : where) {
        std::wstring pv = regString(w.root, w.key, L"pv");
        if (!pv.empty() && pv != L"0.0.0.0") return narrow(pv);
    }
    return "";
}

std::optional<std::filesystem::path> desktopFolder() {
    PWSTR p = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &p);
    // Copied before the shell's buffer is freed; the free runs on failure too, as CoTaskMemFree
    // accepts null.
    std::wstring out = SUCCEEDED(hr) && p ? std::wstring(p) : std::wstring();
    ::CoTaskMemFree(p);
    if (out.empty()) return std::nullopt;
    return std::filesystem::path(out);
}

Status openMailLink(const std::string& link) {
    auto rc = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", widen(link).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success as a value above 32; lower ones are error codes, such as 2 for
    // a file not found.
    if (rc <= 32) return fail(winError("ShellExecute", static_cast<DWORD>(rc)));
    return {};
}

void showInExplorer(const std::filesystem::path& file) {
    wchar_t windir[MAX_PATH] = {};
    UINT n = ::GetWindowsDirectoryW(windir, MAX_PATH);
    // A result of MAX_PATH or more is the size needed, not a length written, so the buffer holds
    // no usable path.
    if (n == 0 || n >= MAX_PATH) return;
    std::wstring explorer = std::wstring(windir, n) + L"\\explorer.exe";
    // Kept in a string that can be written to, because CreateProcessW may change its command line.
    // The quotes hold a path with spaces together.
    std::wstring cmd = L"explorer.exe /select,\"" + file.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(explorer.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        logf("report: {}", lastError("explorer").message());
        return;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
}

std::pair<std::string, Status> runPowerShell(const std::string& script) {
    HiddenRun r =
        systemRunHidden(systemPath(L"WindowsPowerShell\\v1.0\\powershell.exe"),
                        "-NoProfile -NonInteractive -Command \"" + script + "\"", true, std::chrono::seconds(30));
    // Only a run that otherwise succeeded gets the exit code as its error, so an earlier failure
    // such as the time limit keeps its own message. The output is returned either way.
    if (r.status && r.exitCode != 0)
        r.status = fail("powershell: exit status " + std::to_string(static_cast<unsigned long>(r.exitCode)));
    return {std::move(r.output), std::move(r.status)};
}

} // namespace orv
