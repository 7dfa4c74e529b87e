// The badge windows: topmost, click-through, never activated, a rounded blue pill with the
// target's number in white.
#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"
#include "typing/pointer.h"
#include "ui/badges.h"
#include "ui/window.h"

#include <map>

namespace orv {

namespace {

constexpr wchar_t badgeClass[] = L"OrvalescaBadge";

// All of it is the UI thread's.
HBRUSH badgeBrush = nullptr;
HFONT badgeFont = nullptr;
// Stays false after a failed registration, so the next drawBadges tries again.
bool classMade = false;
// Windows are only ever appended, so an index in the pool keeps meaning the same window.
std::vector<HWND> badgeWnds;
std::map<HWND, std::wstring> badgeLabels;

// BeginPaint and EndPaint must both run for WM_PAINT: they validate the window, and without them
// Windows would keep sending the message.
LRESULT CALLBACK badgeProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg != WM_PAINT) return ::DefWindowProcW(h, msg, w, l);
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(h, &ps);
    RECT rc;
    ::GetClientRect(h, &rc);
    ::FillRect(dc, &rc, badgeBrush);
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, RGB(255, 255, 255));
    // The previous font is put back before EndPaint, so the shared badgeFont is not left selected
    // in a DC that is being given up.
    HGDIOBJ old = ::SelectObject(dc, badgeFont);
    if (auto it = badgeLabels.find(h); it != badgeLabels.end())
        ::DrawTextW(dc, it->second.c_str(), static_cast<int>(it->second.size()), &rc,
                    DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    ::SelectObject(dc, old);
    ::EndPaint(h, &ps);
    return 0;
}

// Brush, font and class are made on first use and kept for later redraws.
bool ensureBadgeClass() {
    if (!badgeBrush) badgeBrush = ::CreateSolidBrush(RGB(61, 122, 255));
    // The negative height asks for a character height; a positive one would be the cell height,
    // with its internal leading.
    if (!badgeFont)
        badgeFont = ::CreateFontW(-scaled(15), 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                  CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
    if (classMade) return true;
    WNDCLASSEXW wc{.cbSize = sizeof(WNDCLASSEXW),
                   .lpfnWndProc = badgeProc,
                   .hInstance = ::GetModuleHandleW(nullptr),
                   .lpszClassName = badgeClass};
    // A class that is already registered counts as success, since windows can be created from it
    // just the same.
    classMade = ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    if (!classMade) logf("targets: badge class: {}", lastError("RegisterClassExW").message());
    return classMade;
}

// Holds only the badge size for one redraw. The windows live in badgeWnds, so a new WinBadges on
// the next call finds the same pool.
class WinBadges final : public BadgeWindows {
public:
    WinBadges(int w, int h) : w_(w), h_(h) {}
    std::size_t count() override { return badgeWnds.size(); }
    bool create() override {
        // The 10 by 10 size is a placeholder: the window starts hidden, and show gives it its
        // place and size.
        HWND h = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE,
                                   badgeClass, L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                   ::GetModuleHandleW(nullptr), nullptr);
        if (!h) return false;
        ::SetLayeredWindowAttributes(h, 0, 235, LWA_ALPHA);
        badgeWnds.push_back(h);
        return true;
    }
    void show(std::size_t i, BadgePos at, const std::string& label) override {
        HWND h = badgeWnds[i];
        // The label is stored before the window is shown and invalidated, because badgeProc reads
        // it from the map when it paints.
        badgeLabels[h] = widen(label);
        ::SetWindowPos(h, HWND_TOPMOST, static_cast<int>(at.x), static_cast<int>(at.y), w_, h_,
                       SWP_NOACTIVATE | SWP_SHOWWINDOW);
        // The window owns the region once it is set.
        ::SetWindowRgn(h, ::CreateRoundRectRgn(0, 0, w_, h_, h_ / 2, h_ / 2), TRUE);
        ::InvalidateRect(h, nullptr, TRUE);
    }
    void hide(std::size_t i) override { ::ShowWindow(badgeWnds[i], SW_HIDE); }

private:
    int w_, h_;
};

} // namespace

// Call it on the UI thread only: a window belongs to the thread that creates it, and the globals
// above have no lock. With shown false no window is created and the existing ones are hidden.
void drawBadges(const std::vector<Target>& list, bool shown) {
    if (!ensureBadgeClass()) return;
    DeskRect s = virtualDesk();
    BadgeLook look{.width = scaled(30), .height = scaled(22), .screenLeft = s.left, .screenTop = s.top};
    WinBadges pool(look.width, look.height);
    placeBadges(pool, list, shown, look);
}

} // namespace orv
