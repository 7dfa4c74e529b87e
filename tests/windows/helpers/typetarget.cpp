// A window with a single-line and a multi-line EDIT control for the typing tests. The test
// sends wmFocusEdit with the control's id: the control is emptied, the window comes to the
// front and the control takes the focus; the reply is the control's window.
#include "editwindow.h"

namespace {

constexpr UINT wmFocusEdit = WM_APP + 1;
constexpr int singleLine = 1, multiLine = 2;

LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    switch (m) {
    case WM_CREATE:
        makeEdit(h, singleLine, false, {10, 10, 510, 34});
        makeEdit(h, multiLine, true, {10, 44, 510, 244});
        return 0;
    case wmFocusEdit: {
        HWND e = ::GetDlgItem(h, static_cast<int>(w));
        if (!e) return 0;
        frontEdit(h, e);
        return reinterpret_cast<LRESULT>(e);
    }
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(h, m, w, l);
    }
}

} // namespace

int main() {
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = inst;
    wc.lpszClassName = L"OrvTypeTarget";
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    ::RegisterClassW(&wc);
    HWND h = ::CreateWindowExW(0, L"OrvTypeTarget", L"Type target", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 560, 300,
                               nullptr, nullptr, inst, nullptr);
    if (!h) return 1;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}
