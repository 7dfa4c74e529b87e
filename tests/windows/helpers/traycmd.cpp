// Clicks a tray menu item of the running Orvalesca.exe as the menu does: posts the item's
// command to the tray facility's window. With "quit" it then waits for that process to end.
// With "icon" it posts the icon's own mouse message instead, as the shell does.
//   traycmd.exe quit|mic|lang|pause|speaker [--wait MS]
//   traycmd.exe icon move|down|up|dblclk
// Exit codes: 0 posted (and, for quit, the process ended), 1 no tray window of Orvalesca.exe,
// 2 bad arguments, 4 the process was still running after the wait.
#include "base/win.h"
#include "ui/tray.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr UINT cmdBase = 1000; // the tray facility's first command id

struct Found {
    HWND w = nullptr;
    DWORD pid = 0;
};

bool isOrvalesca(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return false;
    wchar_t path[MAX_PATH];
    DWORD n = MAX_PATH;
    bool ok = QueryFullProcessImageNameW(h, 0, path, &n) != 0;
    CloseHandle(h);
    if (!ok) return false;
    std::wstring p(path, n);
    std::wstring base = p.substr(p.find_last_of(L"\\/") + 1);
    for (auto& c : base)
        c = static_cast<wchar_t>(towlower(c));
    return base == L"orvalesca.exe";
}

Found trayWindow() {
    Found f;
    EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
            auto* f = reinterpret_cast<Found*>(lp);
            wchar_t cls[64];
            if (!GetClassNameW(w, cls, 64) || std::wstring(cls) != L"SystrayClass") return TRUE;
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (!isOrvalesca(pid)) return TRUE;
            f->w = w;
            f->pid = pid;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&f));
    return f;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: traycmd quit|mic|lang|pause|speaker [--wait MS]\n");
        return 2;
    }
    std::string what = argv[1];
    if (what == "icon") {
        if (argc != 3) return 2;
        std::string m = argv[2];
        UINT msg = m == "move" ? WM_MOUSEMOVE
                   : m == "down" ? WM_LBUTTONDOWN
                   : m == "up" ? WM_LBUTTONUP
                   : m == "dblclk" ? WM_LBUTTONDBLCLK
                               : 0;
        if (msg == 0) return 2;
        Found f;
        for (int i = 0; i < 100 && (f = trayWindow()).w == nullptr; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (f.w == nullptr) {
            std::fprintf(stderr, "traycmd: no tray window of orvalesca.exe\n");
            return 1;
        }
        // The icon's callback message (WM_USER + 1) with its id and the mouse message.
        if (!PostMessageW(f.w, WM_USER + 1, 100, msg)) {
            std::fprintf(stderr, "traycmd: PostMessageW: error %lu\n", GetLastError());
            return 1;
        }
        std::printf("posted icon %s to pid %lu\n", m.c_str(), f.pid);
        return 0;
    }
    int waitMs = 15000;
    if (argc == 4 && std::string(argv[2]) == "--wait") waitMs = std::atoi(argv[3]);
    orv::TrayItem item;
    if (what == "quit")
        item = orv::TrayItem::quit;
    else if (what == "mic")
        item = orv::TrayItem::mic;
    else if (what == "lang")
        item = orv::TrayItem::lang;
    else if (what == "pause")
        item = orv::TrayItem::pause;
    else if (what == "speaker")
        item = orv::TrayItem::speaker;
    else
        return 2;

    Found f;
    for (int i = 0; i < 100 && (f = trayWindow()).w == nullptr; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (f.w == nullptr) {
        std::fprintf(stderr, "traycmd: no tray window of orvalesca.exe\n");
        return 1;
    }
    HANDLE proc = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, f.pid);
    if (!PostMessageW(f.w, WM_COMMAND, cmdBase + static_cast<UINT>(item), 0)) {
        std::fprintf(stderr, "traycmd: PostMessageW: error %lu\n", GetLastError());
        return 1;
    }
    std::printf("posted %s to pid %lu\n", what.c_str(), f.pid);
    if (item != orv::TrayItem::quit) return 0;
    if (proc == nullptr) {
        std::fprintf(stderr, "traycmd: OpenProcess: error %lu\n", GetLastError());
        return 4;
    }
    DWORD r = WaitForSingleObject(proc, static_cast<DWORD>(waitMs));
    DWORD code = 0;
    GetExitCodeProcess(proc, &code);
    CloseHandle(proc);
    if (r != WAIT_OBJECT_0) return 4;
    std::printf("ended with exit code %lu\n", code);
    return 0;
}
