// Processes and the shell link of the install. Every tool starts by its full path in the system
// folder, so a netsh.exe or cmd.exe beside the program never runs.
#include "core/install.h"

#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <thread>
#include <vector>

namespace orv {

namespace {

// On success the count excludes the terminator; a count of MAX_PATH or more is the size that would
// have been needed, with no usable path in dir. The usual folder then stands in.
std::wstring systemFolder() {
    wchar_t dir[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32";
    return std::wstring(dir, n);
}

} // namespace

// Starts the tool, then alternates between emptying the pipe and waiting up to 50 ms for the
// process, until it ends or the limit passes. A non-zero exit code is not an error here: status
// stays good and the caller judges exitCode.
HiddenRun systemRunHidden(const std::filesystem::path& exePath, const std::string& args, bool capture,
                          std::chrono::milliseconds limit) {
    HiddenRun res;
    const std::wstring exe = exePath.wstring();
    // TRUE makes both pipe ends inheritable; the read end loses the flag straight after creation,
    // leaving just the write end for the child.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (capture) {
        if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
            res.status = fail(lastError("pipe"));
            return res;
        }
        ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    }
    UniqueHandle readOwner(readEnd), writeOwner(writeEnd);

    // The first call is expected to fail: with no buffer it only reports the size the list needs.
    SIZE_T attrSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    bool haveAttrs = capture && ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
    // Only the pipe is inherited, nothing else this process holds open.
    if (haveAttrs && !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &writeEnd,
                                                  sizeof writeEnd, nullptr, nullptr)) {
        ::DeleteProcThreadAttributeList(attrs);
        haveAttrs = false;
    }
    // Without the list, the child would inherit every inheritable handle of this process, so the
    // run is given up instead.
    if (capture && !haveAttrs) {
        res.status = fail("couldn't limit what " + narrow(exe) + " inherits");
        return res;
    }
    STARTUPINFOEXW si{};
    // The size of the extended structure, which EXTENDED_STARTUPINFO_PRESENT calls for.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    if (capture) {
        si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        si.StartupInfo.hStdOutput = writeEnd;
        si.StartupInfo.hStdError = writeEnd;
        si.lpAttributeList = attrs;
    }
    // CreateProcessW may write into the command line, so it needs a modifiable string. The quotes
    // keep a path with spaces together as the first argument.
    std::wstring cmd = L"\"" + exe + L"\" " + widen(args);
    std::wstring cwd = systemFolder();
    PROCESS_INFORMATION pi{};
    DWORD flags = CREATE_NO_WINDOW | (capture ? EXTENDED_STARTUPINFO_PRESENT : 0);
    BOOL ok = ::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, capture, flags, nullptr, cwd.c_str(),
                               &si.StartupInfo, &pi);
    // The list had to live until CreateProcessW returned; it is freed whether or not the start
    // worked.
    if (haveAttrs) ::DeleteProcThreadAttributeList(attrs);
    if (!ok) {
        res.status = fail(lastError(narrow(exe)));
        return res;
    }
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    writeOwner.reset(); // the child holds the only write end now
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    bool ended = false;
    while (true) {
        if (capture) {
            DWORD avail = 0;
            // ReadFile on an empty pipe would block past the deadline, so it is called only when
            // PeekNamedPipe reports waiting bytes.
            while (::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
                DWORD got = 0;
                if (!::ReadFile(readEnd, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) || got == 0) break;
                // Output past the cap is still read but dropped, because a full pipe would stall
                // the child. With 65000 bytes kept and 4096 read, 536 are added.
                if (res.output.size() < 65536)
                    res.output.append(buf, std::min<std::size_t>(got, 65536 - res.output.size()));
            }
        }
        if (ended) break;
        if (::WaitForSingleObject(process.get(), 50) == WAIT_OBJECT_0) {
            ended = true; // one more look at the pipe for the last output
            continue;
        }
        // Checked only after the wait, so a process that has just ended counts as finished. On a
        // timeout, the output gathered so far stays in the result.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::TerminateProcess(process.get(), 1);
            res.status = fail(narrow(exe) + ": no answer within " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
            return res;
        }
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    res.exitCode = code;
    return res;
}

Status systemStartHidden(const std::filesystem::path& exePath, const std::string& args) {
    const std::wstring exe = exePath.wstring();
    std::wstring cmd = L"\"" + exe + L"\" " + widen(args);
    // A process keeps its working folder from being deleted. The system folder lets the
    // uninstall's cmd remove the install folder.
    std::wstring cwd = systemFolder();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, cwd.c_str(), &si,
                          &pi))
        return fail(lastError(narrow(exe)));
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
}

// Success means the elevated program was started, not that it finished or worked. A declined
// prompt makes ShellExecuteExW fail and comes back as an error.
Status systemRunAsAdmin(const std::filesystem::path& exe, const std::string& params) {
    std::wstring file = exe.wstring(), args = widen(params), cwd = systemFolder();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOASYNC completes the launch before the call returns, so the calling thread needs no message
    // loop and may end soon after. FLAG_NO_UI leaves the reporting of errors to the caller.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = args.c_str();
    info.lpDirectory = cwd.c_str();
    info.nShow = SW_HIDE;
    if (!::ShellExecuteExW(&info)) return fail(lastError("ShellExecuteEx"));
    return {};
}

Status systemStartProgram(const std::filesystem::path& exePath) {
    const std::wstring exe = exePath.wstring();
    std::wstring cmd = L"\"" + exe + L"\"";
    std::wstring cwd = exePath.parent_path().wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si, &pi))
        return fail(lastError(narrow(exe)));
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
}

void systemCreateShortcut(const std::filesystem::path& target, const std::filesystem::path& link) {
    // The shell link wants a single-threaded apartment of its own; the caller waits for it.
    std::thread([target, link] {
        // A new thread has no apartment yet, so the mode chosen here can't clash with one the
        // caller's thread already uses.
        HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        {
            IShellLinkW* sl = nullptr;
            HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                            reinterpret_cast<void**>(&sl));
            // Failures are logged and go no further: the caller gets no result, and the install
            // carries on without a shortcut.
            if (FAILED(hr) || !sl) {
                logf("shortcut: CoCreateInstance {:#x}", static_cast<unsigned long>(hr));
            } else {
                sl->SetPath(target.wstring().c_str());
                sl->SetWorkingDirectory(target.parent_path().wstring().c_str());
                sl->SetDescription(L"Orvalesca - dictate from your phone");
                IPersistFile* pf = nullptr;
                if (FAILED(sl->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf))) || !pf) {
                    logf("shortcut: no IPersistFile");
                } else {
                    std::error_code ec;
                    // The error is not looked at, because Save fails and is logged if the folder
                    // is missing.
                    std::filesystem::create_directories(link.parent_path(), ec);
                    hr = pf->Save(link.wstring().c_str(), TRUE);
                    if (FAILED(hr)) logf("shortcut: save {:#x}", static_cast<unsigned long>(hr));
                    pf->Release();
                }
                sl->Release();
            }
        }
        // Each successful CoInitializeEx needs its own CoUninitialize, and a failed one must have
        // none. The interfaces were released in the block above, before COM shuts down on this
        // thread.
        if (SUCCEEDED(init)) ::CoUninitialize();
    }).join();
}

std::filesystem::path systemToolPath(std::string_view tool) {
    return std::filesystem::path(systemPath(widen(tool)));
}

// Empty on failure, never a relative path; ensureFirewallRule then falls back to the path it was
// given.
std::filesystem::path runningExePath() {
    std::wstring p = exePath();
    if (p.empty()) return {};
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(p), ec);
    return ec ? std::filesystem::path() : abs;
}

std::uint32_t currentProcessId() {
    return ::GetCurrentProcessId();
}

} // namespace orv
