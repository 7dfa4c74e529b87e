#pragma once
// The one paint of the screen stream's test squares: the whole client area in one colour.
#include "base/win.h"

namespace orv::test {

inline void paintSolid(HWND h, COLORREF colour) {
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(h, &ps);
    HBRUSH b = ::CreateSolidBrush(colour);
    RECT r;
    ::GetClientRect(h, &r);
    ::FillRect(dc, &r, b);
    ::DeleteObject(b);
    ::EndPaint(h, &ps);
}

} // namespace orv::test
