// What "open" reads of Windows (the shortcut folders, the Start-menu apps, the search path and
// App Paths) and the shell launch itself.
#include "base/task.h"
#include "base/utf.h"
#include "base/win.h"
#include "commands/open.h"
#include "core/install.h"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace orv {

namespace {

std::string knownFolder(REFKNOWNFOLDERID id) {
    PWSTR p = nullptr;
    std::string out;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &p)) && p) out = narrow(p);
    ::CoTaskMemFree(p);
    return out;
}

std::vector<std::wstring_view> splitList(std::wstring_view s) {
    std::vector<std::wstring_view> out;
    while (!s.empty()) {
        auto semi = s.find(L';');
        std::wstring_view part = s.substr(0, semi);
        if (part.size() >= 2 && part.front() == L'"' && part.back() == L'"') part = part.substr(1, part.size() - 2);
        if (!part.empty()) out.push_back(part);
        if (semi == std::wstring_view::npos) break;
        s.remove_prefix(semi + 1);
    }
    return out;
}

bool isFile(const std::wstring& p) {
    DWORD a = ::GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The outcome of one shell launch, shared by the launching task and a waiter that may give up.
struct LaunchState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    DWORD code = 0;
};

class WinOpenDesk final : public OpenDesk {
public:
    std::vector<std::string> shortcutRoots() override {
        constexpr std::string_view programs = "\\Microsoft\\Windows\\Start Menu\\Programs";
        std::vector<std::string> roots;
        for (REFKNOWNFOLDERID id : {std::cref(FOLDERID_RoamingAppData), std::cref(FOLDERID_ProgramData)}) {
            std::string base = knownFolder(id);
            roots.push_back(base.empty() ? std::string() : base + std::string(programs));
        }
        roots.push_back(knownFolder(FOLDERID_Desktop));
        return roots;
    }

    std::vector<FolderEntry> listFolder(const std::string& path) override {
        std::vector<FolderEntry> out;
        std::wstring pattern = widen(path) + L"\\*";
        WIN32_FIND_DATAW fd;
        HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                      FIND_FIRST_EX_LARGE_FETCH);
        if (h == INVALID_HANDLE_VALUE) return out;
        do {
            std::wstring_view n = fd.cFileName;
            if (n == L"." || n == L"..") continue;
            // Junctions and symbolic links are name surrogates; cloud placeholders (a Desktop kept
            // in OneDrive) are reparse points too, and are walked.
            bool link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(fd.dwReserved0);
            std::string name = narrow(n);
            out.push_back({.name = name,
                           .path = path + "\\" + name,
                           .folder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                           .link = link});
        } while (::FindNextFileW(h, &fd));
        ::FindClose(h);
        return out;
    }

    std::optional<std::string> powershell(const std::string& command) override {
        std::filesystem::path exe(systemPath(L"WindowsPowerShell\\v1.0\\powershell.exe"));
        HiddenRun r = systemRunHidden(exe, "-NoProfile -NonInteractive -Command \"" + command + "\"", true,
                                      std::chrono::seconds(15));
        if (!r.status || r.exitCode != 0) return std::nullopt;
        return r.output;
    }

    bool onSearchPath(const std::string& name) override {
        // The folders of PATH only, as a command line looks a program up: never this program's
        // own folder or the working folder, which SearchPathW would try first.
        std::wstring path = envValue(L"PATH"), exts = envValue(L"PATHEXT");
        if (exts.empty()) exts = L".COM;.EXE;.BAT;.CMD";
        std::wstring file = widen(name);
        for (std::wstring_view dir : splitList(path)) {
            if (dir.size() < 3 || dir[1] != L':' || (dir[2] != L'\\' && dir[2] != L'/')) continue; // absolute only
            std::wstring base = std::wstring(dir) + (dir.ends_with(L'\\') ? L"" : L"\\") + file;
            if (isFile(base) && file.find(L'.') != std::wstring::npos) return true;
            for (std::wstring_view ext : splitList(exts))
                if (!ext.empty() && isFile(base + std::wstring(ext))) return true;
        }
        return false;
    }

    bool appPathKnown(const std::string& exe) override {
        std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + widen(exe);
        for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
            HKEY k = nullptr;
            if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE, &k) == ERROR_SUCCESS) {
                ::RegCloseKey(k);
                return true;
            }
        }
        return false;
    }

    Status startShell(const std::string& target) override {
        // On a task of its own: the shell may show a dialog and hold the launch up, and the
        // command is not kept waiting beyond a few seconds for it. The task owns its copy of the
        // target and the shared outcome.
        auto st = std::make_shared<LaunchState>();
        startTask("open: launch", [st, file = widen(target)] {
            HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
            SHELLEXECUTEINFOW sei{};
            sei.cbSize = sizeof sei;
            sei.fMask = SEE_MASK_NOASYNC;
            sei.lpVerb = L"open";
            sei.lpFile = file.c_str();
            sei.nShow = SW_SHOWNORMAL;
            DWORD code = ::ShellExecuteExW(&sei) ? 0 : ::GetLastError();
            if (SUCCEEDED(com)) ::CoUninitialize();
            std::lock_guard lk(st->mu);
            st->done = true;
            st->code = code;
            st->cv.notify_all();
        });
        std::unique_lock lk(st->mu);
        if (!st->cv.wait_for(lk, launchWait, [&] { return st->done; }) || st->code == 0) return {};
        return fail(winErrorText(st->code));
    }
};

} // namespace

OpenDesk& systemOpenDesk() {
    static WinOpenDesk desk;
    return desk;
}

} // namespace orv
