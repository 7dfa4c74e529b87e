#pragma once
// The EDIT controls of the typing helpers: made with room for any text, and put in front with
// the focus, empty, when a test asks for one.
#include <windows.h>

inline HWND makeEdit(HWND parent, int id, bool multiLine, RECT r) {
    DWORD style = WS_CHILD | WS_VISIBLE | WS_BORDER |
                  (multiLine ? WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN : ES_AUTOHSCROLL);
    HWND e = ::CreateWindowExW(0, L"EDIT", L"", style, r.left, r.top, r.right - r.left, r.bottom - r.top, parent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr), nullptr);
    // Room for the long texts of the selection tests.
    if (e) ::SendMessageW(e, EM_SETLIMITTEXT, 0, 0);
    return e;
}

// Empties the control, brings its window to the front and gives the control the focus.
inline void frontEdit(HWND top, HWND edit) {
    ::SetWindowTextW(edit, L"");
    ::ShowWindow(top, SW_RESTORE);
    ::SetForegroundWindow(top);
    ::SetActiveWindow(top);
    ::SetFocus(edit);
}
