// A small square of one colour on top of everything, for the screen stream's end-to-end test:
// the test changes a known small area of the screen by asking it to repaint. Driven through
// files in a folder, so a test outside Wine needs no pipes:
//   shown   - written once the square is on the screen
//   flip-N  - polled for N = 1, 2, ...; when it appears the square takes colour N and
//             "flipped-N" is written after the paint
//   quit    - polled; ends the program
// Usage: stream_box FOLDER X Y SIDE
#include "base/win.h"
#include "windows/stream_paint.h"

#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

constexpr UINT_PTR pollTimer = 1;
std::wstring dir;
int flips = 0;

const COLORREF colours[] = {RGB(20, 160, 60), RGB(220, 40, 40), RGB(30, 60, 220), RGB(240, 200, 20)};

bool exists(const std::wstring& name) {
    return ::GetFileAttributesW((dir + L"\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void touch(const std::wstring& name) {
    HANDLE f = ::CreateFileW((dir + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) ::CloseHandle(f);
}

LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    switch (m) {
    case WM_PAINT:
        orv::test::paintSolid(h, colours[flips % 4]);
        return 0;
    case WM_TIMER:
        if (w != pollTimer) return 0;
        if (exists(L"quit")) {
            ::DestroyWindow(h);
        } else if (exists(L"flip-" + std::to_wstring(flips + 1))) {
            ++flips;
            ::InvalidateRect(h, nullptr, FALSE);
            ::UpdateWindow(h);
            ::GdiFlush();
            touch(L"flipped-" + std::to_wstring(flips));
        }
        return 0;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(h, m, w, l);
    }
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv || argc != 5) return 2;
    dir = argv[1];
    int x = _wtoi(argv[2]), y = _wtoi(argv[3]), side = _wtoi(argv[4]);
    ::LocalFree(argv);
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = inst;
    wc.lpszClassName = L"OrvStreamBox";
    ::RegisterClassW(&wc);
    HWND h = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, L"OrvStreamBox",
                               L"Orvalesca stream box", WS_POPUP | WS_VISIBLE, x, y, side, side, nullptr, nullptr,
                               inst, nullptr);
    if (!h) return 1;
    ::UpdateWindow(h);
    ::SetTimer(h, pollTimer, 20, nullptr);
    touch(L"shown");
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}
