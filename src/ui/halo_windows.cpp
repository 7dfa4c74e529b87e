// The halo look's windows: the click-through layered halo, the grip in its centre that drags it
// through the system's move loop, and the caption pill below it. UI thread only; what to show
// and when is HaloFrames' decision.
#include "ui/halo_frames.h"

#include "base/task.h"
#include "base/utf.h"
#include "core/config.h"
#include "ui/halostate.h"
#include "ui/overlay_windows.h"
#include "ui/ports.h"
#include "ui/uiclock.h"

#include <algorithm>
#include <cmath>

namespace orv {

namespace {

constexpr UINT wmHaloPlace = WM_APP + 20; // the settings task saved a change: place the halo again

// haloHwnd is set only once its bitmap exists. The grip and the caption may stay null, and the
// halo then runs without them.
HWND haloHwnd = nullptr, haloGrip = nullptr, haloCapHwnd = nullptr;
HDC haloDC = nullptr, haloGripDC = nullptr;
std::uint8_t* haloBits = nullptr;
std::uint8_t* haloGripBits = nullptr;
int haloSize = 0, haloGripSize = 0;
double haloScale = 1;
bool haloDragging = false;
HFONT haloCapFont = nullptr;
HBRUSH haloCapBrush = nullptr;
std::wstring haloCapText;
COLORREF haloCapInk = 0;
bool haloCapRTL = false;
// Stays null when the halo window could not be made, which turns haloChanged and haloStop into
// no-ops.
HaloFrames* frames = nullptr;

RECT windowRect(HWND w) {
    RECT r{};
    GetWindowRect(w, &r);
    return r;
}

void updateLayered(HWND w, HDC dc, int side, const POINT* at) {
    SIZE sz{side, side};
    POINT src{0, 0};
    BLENDFUNCTION bf{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // A null at leaves the window where it is. AC_SRC_ALPHA expects premultiplied pixels, which is
    // what renderHalo writes. The cast is there because the call takes a non-const pointer.
    UpdateLayeredWindow(w, nullptr, const_cast<POINT*>(at), &sz, dc, &src, 0, &bf, ULW_ALPHA);
}

// The methods use haloHwnd unchecked: the HaloFrames that calls them is created only after that
// window. The grip is checked in each place, and HaloFrames asks hasCaption before it touches the
// caption.
class WinHaloEnv final : public HaloEnv {
public:
    HaloSettings settings() override {
        // Copies all fields under one lock, so a position is never read half changed.
        std::lock_guard lk(cfgMu);
        return {.hideBubble = cfg.HideBubble,
                .haloMoved = cfg.HaloMoved,
                .bubbleMoved = cfg.BubbleMoved,
                .haloX = cfg.HaloX,
                .haloY = cfg.HaloY,
                .bubbleX = cfg.BubbleX,
                .bubbleY = cfg.BubbleY};
    }
    bool away() override { return uiPorts().pcAway(); }
    Rect workArea() override {
        RECT r = primaryWorkArea();
        return {r.left, r.top, r.right, r.bottom};
    }
    int scaled(int px) override { return orv::scaled(px); }
    void frameTimer(bool on) override {
        if (on)
            SetTimer(haloHwnd, haloTimerID, haloFrameMs, nullptr);
        else
            KillTimer(haloHwnd, haloTimerID);
    }
    void place(int x, int y) override {
        SetWindowPos(haloHwnd, HWND_TOPMOST, x, y, haloSize, haloSize, SWP_NOACTIVATE | SWP_SHOWWINDOW);
        if (haloGrip) {
            // Keeps both centres together: with a halo of 232 and a grip of 50 the offset is 91.
            int d = (haloSize - haloGripSize) / 2;
            SetWindowPos(haloGrip, HWND_TOPMOST, x + d, y + d, haloGripSize, haloGripSize,
                         SWP_NOACTIVATE | SWP_SHOWWINDOW);
        }
    }
    void hide() override {
        ShowWindow(haloHwnd, SW_HIDE);
        if (haloGrip) ShowWindow(haloGrip, SW_HIDE);
    }
    Point haloAt() override {
        RECT r = windowRect(haloHwnd);
        return {r.left, r.top};
    }
    void render(haloFrame& f) override {
        // Draws straight into the bitmap selected into haloDC, so updateLayered needs no copy in
        // between. The grip is cut from the same pixels and must come after it.
        renderHalo(haloBits, haloSize, f, haloScale);
        updateLayered(haloHwnd, haloDC, haloSize, nullptr);
        if (!haloGrip) return;
        // Just past the outer edge of the disc's ring, 22 + 1.2. The corners get alpha 0, and the
        // system passes the mouse through such pixels of a layered window, so only the disc can be
        // grabbed.
        gripDisc(haloGripBits, haloGripSize, haloBits, haloSize, 23.5 * haloScale);
        RECT r = windowRect(haloHwnd);
        int d = (haloSize - haloGripSize) / 2;
        POINT at{r.left + d, r.top + d};
        // While dragged the move loop places the grip.
        updateLayered(haloGrip, haloGripDC, haloGripSize, haloDragging ? nullptr : &at);
    }
    bool hasCaption() override { return haloCapHwnd != nullptr; }
    int capWidth(const std::string& text) override {
        std::wstring w = widen(text);
        int maxW = orv::scaled(420), pad = orv::scaled(14);
        RECT m{0, 0, maxW, 0};
        HDC dc = GetDC(haloCapHwnd);
        // The measuring font must be the one WM_PAINT draws with, or the pill would not fit its
        // text.
        HGDIOBJ old = SelectObject(dc, haloCapFont);
        DrawTextW(dc, w.c_str(), -1, &m, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
        SelectObject(dc, old);
        ReleaseDC(haloCapHwnd, dc);
        // DT_CALCRECT widens a single line past maxW, hence the cap; WM_PAINT then ends the text
        // with an ellipsis. The padding of 14 here against 12 there leaves a little slack, so a
        // text that fits is not cut by rounding.
        return std::min<int>(maxW + 2 * pad, (m.right - m.left) + 2 * pad);
    }
    void capText(const std::string& text, std::uint32_t ink, bool rtl) override {
        haloCapText = widen(text);
        haloCapInk = ink;
        haloCapRTL = rtl;
        // The window's text is the caption, for screen readers (and the tests).
        SetWindowTextW(haloCapHwnd, haloCapText.c_str());
        InvalidateRect(haloCapHwnd, nullptr, TRUE);
    }
    void capAlpha(int alpha) override {
        // One alpha for the whole window, which leaves the drawing to WM_PAINT, unlike the halo
        // and the grip. A layered window stays invisible until this has been called; capTick does
        // so before it places the caption.
        SetLayeredWindowAttributes(haloCapHwnd, 0, static_cast<BYTE>(alpha), LWA_ALPHA);
    }
    void capPlace(Rect r) override {
        int w = r.right - r.left, h = r.bottom - r.top;
        SetWindowPos(haloCapHwnd, HWND_TOPMOST, r.left, r.top, w, h, SWP_NOACTIVATE | SWP_SHOWWINDOW);
        // The region excludes its right and bottom edges, hence the + 1. A corner size of h makes
        // the ends half circles. The system owns the region after this call, so it must not be
        // deleted here.
        SetWindowRgn(haloCapHwnd, CreateRoundRectRgn(0, 0, w + 1, h + 1, h, h), TRUE);
    }
    void capHide() override { ShowWindow(haloCapHwnd, SW_HIDE); }
};

WinHaloEnv env;

// Settings are written to disk: never on the UI thread, which runs the hooks.
void saveThenPlace(std::function<void(Config&)> change, bool place) {
    // change runs later on another thread, so it must carry its values by copy and not refer to
    // the caller's locals.
    startTask("halo moved", [change = std::move(change), place] {
        withConfig(change);
        // Posted only after the change is in, as placeHalo reads the settings again. The message
        // also brings the placing back to the UI thread.
        if (place && haloGrip) PostMessageW(haloGrip, wmHaloPlace, 0, 0);
    });
}

// No exception may pass through the system's message dispatch, so it is logged here and the
// message gets its default handling.
LRESULT CALLBACK haloProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) noexcept {
    try {
        switch (msg) {
        case WM_NCHITTEST:
            return HTTRANSPARENT;
        case WM_TIMER:
            if (wp == haloTimerID && frames) {
                frames->tick(uiClock().now());
                return 0;
            }
            break;
        default:
            break;
        }
    } catch (...) {
        overlayLog("halo window: " + currentExceptionText());
    }
    return DefWindowProcW(w, msg, wp, lp);
}

LRESULT CALLBACK haloGripProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) noexcept {
    try {
        switch (msg) {
        case WM_SETCURSOR:
            SetCursor(LoadCursorW(nullptr, IDC_SIZEALL));
            return TRUE;
        case WM_NCHITTEST:
            // Calling the whole disc a title bar makes the system run its own move loop, which
            // sends the size-move messages and WM_MOVING below. It is also why a double click
            // arrives as a non-client message.
            return HTCAPTION;
        case WM_ENTERSIZEMOVE:
            haloDragging = true;
            // While set, tick shows at least the plain ring, so the halo does not fade away under
            // the user's hand.
            if (frames) frames->dragging(true);
            return 0;
        case WM_MOVING: {
            auto* r = reinterpret_cast<RECT*>(lp);
            if (r != nullptr && haloHwnd) {
                // lp holds the grip's proposed place; the halo is moved so that its centre
                // matches. The caption catches up on the next tick.
                int cx = (r->left + r->right) / 2, cy = (r->top + r->bottom) / 2;
                SetWindowPos(haloHwnd, nullptr, cx - haloSize / 2, cy - haloSize / 2, 0, 0,
                             SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            }
            return TRUE;
        }
        case WM_EXITSIZEMOVE: {
            haloDragging = false;
            if (frames) frames->dragging(false);
            RECT r = windowRect(w);
            // The centre is saved, not the corner, since haloPlace subtracts half the size from
            // it; it stays right if the halo's size changes. No placing is needed, as the window
            // is already there.
            std::int64_t x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
            saveThenPlace(
                [x, y](Config& c) {
                    c.HaloX = x;
                    c.HaloY = y;
                    c.HaloMoved = true;
                },
                false);
            return 0;
        }
        case WM_NCLBUTTONDBLCLK:
            // Clearing the flag is enough: haloPlace then ignores the saved point and goes back to
            // the bubble's anchor.
            saveThenPlace([](Config& c) { c.HaloMoved = false; }, true);
            return 0;
        case wmHaloPlace:
            // Placing also shows the windows, so a halo that is off must be left alone.
            if (frames && frames->on()) frames->placeHalo();
            return 0;
        default:
            break;
        }
    } catch (...) {
        overlayLog("halo grip: " + currentExceptionText());
    }
    return DefWindowProcW(w, msg, wp, lp);
}

LRESULT CALLBACK haloCapProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) noexcept {
    try {
        switch (msg) {
        case WM_NCHITTEST:
            return HTTRANSPARENT;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(w, &ps);
            RECT rc;
            GetClientRect(w, &rc);
            FillRect(dc, &rc, haloCapBrush);
            int pad = orv::scaled(12);
            rc.left += pad;
            rc.right -= pad;
            HGDIOBJ old = SelectObject(dc, haloCapFont);
            SetBkMode(dc, TRANSPARENT);
            SetTextColor(dc, haloCapInk);
            DrawTextW(dc, haloCapText.c_str(), -1, &rc,
                      DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS |
                          (haloCapRTL ? DT_RTLREADING : 0));
            // The font outlives this paint and the context does not, so the old object goes back
            // before EndPaint.
            SelectObject(dc, old);
            EndPaint(w, &ps);
            return 0;
        }
        default:
            break;
        }
    } catch (...) {
        overlayLog("halo caption: " + currentExceptionText());
    }
    return DefWindowProcW(w, msg, wp, lp);
}

// A class name can be registered only once, so a second createHaloWindows stops at its first step
// and leaves the existing windows as they are.
bool registerClass(const wchar_t* cls, WNDPROC proc, const char* what) {
    WNDCLASSEXW wc{.cbSize = sizeof(WNDCLASSEXW),
                   .lpfnWndProc = proc,
                   .hInstance = GetModuleHandleW(nullptr),
                   .hCursor = LoadCursorW(nullptr, IDC_ARROW),
                   .lpszClassName = cls};
    if (RegisterClassExW(&wc)) return true;
    overlayLog(std::string(what) + " class: " + lastError("RegisterClassExW").message());
    return false;
}

// A memory device context with a 32-bit top-down DIB section of side x side selected into it.
bool makeBitmap(int side, HDC& dc, std::uint8_t*& bits) {
    HDC screen = GetDC(nullptr);
    dc = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    if (dc == nullptr) return false;
    BITMAPINFO bi{};
    // The negative height puts the top row first, matching the byte offsets 4 * (x + size * y)
    // that the renderer uses. Rows of 32-bit pixels need no padding.
    bi.bmiHeader = {.biSize = sizeof(BITMAPINFOHEADER),
                    .biWidth = side,
                    .biHeight = -side,
                    .biPlanes = 1,
                    .biBitCount = 32,
                    .biCompression = BI_RGB};
    void* p = nullptr;
    HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &p, nullptr, 0);
    if (bmp == nullptr || p == nullptr) {
        DeleteDC(dc);
        dc = nullptr;
        return false;
    }
    // On success the bitmap stays selected for the life of the context, and bits points into it;
    // deleting either would leave the renderer writing to freed memory.
    SelectObject(dc, bmp);
    bits = static_cast<std::uint8_t*>(p);
    return true;
}

HWND popup(const wchar_t* cls, DWORD ex, int side) {
    // Created hidden, at the origin; the place and capPlace calls position and show it.
    return CreateWindowExW(ex, cls, L"", WS_POPUP, 0, 0, side, side, nullptr, nullptr, GetModuleHandleW(nullptr),
                           nullptr);
}

} // namespace

void createHaloWindows() {
    if (!registerClass(L"OrvalescaHalo", haloProc, "halo window")) return;
    // The factor comes from scaled itself, so the drawing grows with the windows: a result of 150
    // gives 1.5 and a grip of 75 pixels.
    haloScale = scaled(100) / 100.0;
    haloSize = scaled(232);
    HWND w = popup(L"OrvalescaHalo",
                   WS_EX_TOPMOST | WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE, haloSize);
    if (w == nullptr) {
        overlayLog("halo window: not created");
        return;
    }
    if (!makeBitmap(haloSize, haloDC, haloBits)) {
        overlayLog("halo bitmap: not created");
        DestroyWindow(w);
        return;
    }
    haloHwnd = w;

    if (registerClass(L"OrvalescaHaloGrip", haloGripProc, "halo grip")) {
        haloGripSize = static_cast<int>(50 * haloScale);
        // Has no WS_EX_TRANSPARENT, unlike the other two windows, because it must receive the
        // mouse.
        HWND g = popup(L"OrvalescaHaloGrip", WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE,
                       haloGripSize);
        if (g != nullptr && makeBitmap(haloGripSize, haloGripDC, haloGripBits))
            haloGrip = g;
        else if (g != nullptr)
            DestroyWindow(g);
    }

    if (registerClass(L"OrvalescaHaloCaption", haloCapProc, "halo caption")) {
        haloCapHwnd =
            popup(L"OrvalescaHaloCaption",
                  WS_EX_TOPMOST | WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE, 10);
        if (haloCapHwnd) {
            haloCapBrush = CreateSolidBrush(RGB(20, 27, 43));
            haloCapFont = overlayFont(scaled(17), 600);
        }
    }
    // Comes after all three windows, so that the first call already finds whichever of them exist.
    frames = new HaloFrames(env, haloSize, haloScale);
    haloCaptionReady.store(haloCapHwnd != nullptr);
}

void haloChanged() {
    if (frames) frames->changed(uiClock().now());
}

void haloStop() {
    if (frames) frames->stop();
}

} // namespace orv
