#pragma once
// The text of a message box or our own box windows: their static controls, joined.
#include <windows.h>

#include <string>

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

} // namespace orv::test
