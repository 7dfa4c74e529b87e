#pragma once
// The text of a message box or our own box windows: their static controls, joined.
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace orv::test {

inline std::wstring boxText(HWND box) {
    std::wstring text;
    ::EnumChildWindows(
        box,
        [](HWND child, LPARAM lp) -> BOOL {
            wchar_t cls[32] = {};
            ::GetClassNameW(child, cls, 32);
            if (::lstrcmpiW(cls, L"Static") == 0) {
                wchar_t buf[1024] = {};
                ::GetWindowTextW(child, buf, 1024);
                *reinterpret_cast<std::wstring*>(lp) += buf;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&text));
    return text;
}

// The top-level windows of this process that keep says yes to.
inline std::vector<HWND> ownTopWindows(const std::function<bool(HWND)>& keep) {
    struct Walk {
        const std::function<bool(HWND)>& keep;
        std::vector<HWND> found;
    } walk{keep, {}};
    ::EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
            auto* k = reinterpret_cast<Walk*>(lp);
            DWORD pid = 0;
            ::GetWindowThreadProcessId(w, &pid);
            if (pid == ::GetCurrentProcessId() && k->keep(w)) k->found.push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&walk));
    return walk.found;
}

} // namespace orv::test
