// The preview bubble: a small topmost, no-activate, layered window near the bottom of the screen
// with one line of text and perhaps a circular stop or start button. UI thread only.
#include "ui/preview.h"

#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "core/config.h"
#include "link/listen.h"
#include "ui/island.h"
#include "ui/island_windows.h"
#include "ui/overlay_windows.h"
#include "ui/overlays.h"
#include "ui/uiclock.h"

#include <mmsystem.h>

#include <algorithm>
#include <atomic>

namespace orv {

namespace {

constexpr COLORREF bubbleBg = RGB(32, 35, 41);
constexpr COLORREF stopCol = RGB(229, 57, 53);
constexpr COLORREF startCol = RGB(67, 160, 71);

// Atomic because previewHwnd may be called from any thread; null until creation has succeeded.
std::atomic<HWND> previewWnd{nullptr};
HFONT previewFont = nullptr;
HBRUSH previewBrush = nullptr, stopBrush = nullptr, startBrush = nullptr;
// What is on screen now. updatePreviewWindow and hideBubble set these, painting and hit testing
// read them; they need no lock because all of that runs on the UI thread.
std::string previewShown;
int previewButton = btnNone;
bool previewRTL = false;
// Set by the first click and cleared when a line is next shown, so repeated clicks on one line
// start one task.
bool previewClicked = false;

Rect toRect(RECT r) {
    return {r.left, r.top, r.right, r.bottom};
}
RECT toRECT(Rect r) {
    return {r.left, r.top, r.right, r.bottom};
}

// Painting and hit testing both take their boxes from here, so the clickable area follows the
// drawn button.
PreviewBoxes boxes(HWND w) {
    RECT rc;
    GetClientRect(w, &rc);
    return previewLayout(toRect(rc), previewButton != btnNone, previewRTL, scaled(bubbleMargin),
                         scaled(bubbleButton), scaled(bubbleButtonGap));
}

void hideBubble(HWND w) {
    ShowWindow(w, SW_HIDE);
    SetWindowTextW(w, L"");
    previewShown.clear();
    previewButton = btnNone;
}

void paintButton(HDC dc, Rect box, int kind) {
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
    HGDIOBJ oldBrush = SelectObject(dc, kind == btnStart ? startBrush : stopBrush);
    // The null pen draws no outline and leaves the shape a pixel short at the right and bottom,
    // hence the + 1.
    Ellipse(dc, box.left, box.top, box.right + 1, box.bottom + 1);
    int d = box.right - box.left;
    int cx = box.left + d / 2, cy = box.top + d / 2;
    SelectObject(dc, GetStockObject(WHITE_BRUSH));
    if (kind == btnStart) {
        // For d 30, t is 12: the corners lie 4 left of the centre and 6 above and below it, the
        // tip 7 to the right. The longer right side balances the triangle's weight around the
        // centre.
        int t = 2 * d / 5;
        POINT p[3] = {{cx - 2 * t / 5, cy - t / 2}, {cx - 2 * t / 5, cy + t / 2}, {cx + 3 * t / 5, cy}};
        Polygon(dc, p, 3);
    } else {
        // For d 30, s is 9 and the square runs from 4 before the centre to 5 after it. Adding s to
        // the first edge keeps the full width when s is odd.
        int s = 3 * d / 10;
        RECT sq{cx - s / 2, cy - s / 2, cx - s / 2 + s, cy - s / 2 + s};
        FillRect(dc, &sq, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    }
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
}

void paint(HWND w) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    RECT rc;
    GetClientRect(w, &rc);
    FillRect(dc, &rc, previewBrush);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    HGDIOBJ oldFont = SelectObject(dc, previewFont);
    PreviewBoxes b = boxes(w);
    if (previewButton != btnNone) paintButton(dc, b.button, previewButton);
    std::wstring text = widen(previewShown);
    UINT flags = DT_WORDBREAK | DT_NOPREFIX | (previewRTL ? DT_RTLREADING | DT_RIGHT : 0);
    RECT tr = toRECT(b.text);
    if (previewButton != btnNone) {
        // DrawTextW cannot centre wrapped text vertically, so it is measured first, in a copy
        // because DT_CALCRECT changes the rectangle. Text taller than the box starts at its top.
        RECT m = tr;
        DrawTextW(dc, text.c_str(), -1, &m, flags | DT_CALCRECT);
        int th = m.bottom - m.top, box = tr.bottom - tr.top;
        if (th < box) tr.top += (box - th) / 2;
    }
    DrawTextW(dc, text.c_str(), -1, &tr, flags);
    SelectObject(dc, oldFont);
    EndPaint(w, &ps);
}

bool onButton(HWND w, LPARAM lp) {
    if (previewButton == btnNone) return false;
    // The hit-test message carries screen coordinates, which are negative on a monitor left of or
    // above the primary one; the cast to short keeps the sign.
    POINT p{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
    ScreenToClient(w, &p);
    Rect b = boxes(w).button;
    int m = 4;
    return p.x >= b.left - m && p.x < b.right + m && p.y >= b.top - m && p.y < b.bottom + m;
}

// No exception may pass through Windows' own frames, so each is caught and logged, and the message
// then gets the default handling.
LRESULT CALLBACK previewProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) noexcept {
    try {
        switch (msg) {
        case WM_PAINT: paint(w); return 0;
        // HTCAPTION lets Windows drag the bubble by any point outside the button. Only the button
        // counts as client area, which brings the hand cursor and WM_LBUTTONUP.
        case WM_NCHITTEST: return onButton(w, lp) ? HTCLIENT : HTCAPTION;
        case WM_SETCURSOR:
            if (LOWORD(lp) == HTCLIENT) {
                SetCursor(LoadCursorW(nullptr, IDC_HAND));
                return TRUE;
            }
            break;
        case WM_TIMER:
            if (wp == previewTimerID) {
                // A window timer repeats until it is killed, and this one is meant to fire once.
                KillTimer(w, previewTimerID);
                updatePreviewWindow();
                return 0;
            }
            if (wp == countdownTimerID) {
                // The step comes before the update, so a countdown that has just rung shows its
                // time's-up line in this same tick.
                CountdownStep st = countdownStep(uiClock().now());
                if (st.stop) KillTimer(w, countdownTimerID);
                if (st.rang) startTask("cue", [] { playCue(true); });
                updatePreviewWindow();
                return 0;
            }
            break;
        case WM_LBUTTONUP:
            if (previewButton != btnNone && !previewClicked) {
                previewClicked = true;
                // Copied now, because the shown button may have changed by the time the task runs.
                bool on = previewButton == btnStart;
                startTask("bubble button", [on] { setListening(on); });
            }
            return 0;
        case WM_EXITSIZEMOVE: {
            RECT r;
            GetWindowRect(w, &r);
            // The bottom centre, as bubblePlace expects it: edges 100 and 400 give x 250, and a
            // width of 300 later leads back to 100.
            std::int64_t x = (r.left + r.right) / 2, y = r.bottom;
            // Settings are written to disk: not on the UI thread.
            startTask("bubble moved", [x, y] {
                withConfig([&](Config& c) {
                    c.BubbleX = x;
                    c.BubbleY = y;
                    c.BubbleMoved = true;
                });
            });
            return 0;
        }
        default: break;
        }
    } catch (...) {
        overlayLog("preview window: " + currentExceptionText());
    }
    return DefWindowProcW(w, msg, wp, lp);
}

} // namespace

std::uintptr_t previewHwnd() {
    return reinterpret_cast<std::uintptr_t>(previewWnd.load());
}

// On failure previewWnd stays null, and the update, opacity and countdown functions then return
// without doing anything.
void createPreviewWindow() {
    static const wchar_t* cls = L"OrvalescaPreview";
    WNDCLASSEXW wc{.cbSize = sizeof(WNDCLASSEXW),
                   .lpfnWndProc = previewProc,
                   .hInstance = GetModuleHandleW(nullptr),
                   .hCursor = LoadCursorW(nullptr, IDC_ARROW),
                   .lpszClassName = cls};
    if (!RegisterClassExW(&wc)) {
        overlayLog("preview window class: " + lastError("RegisterClassExW").message());
        return;
    }
    HWND w = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE, cls, L"", WS_POPUP, 0,
                             0, 10, 10, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (w == nullptr) {
        overlayLog("preview window: " + lastError("CreateWindowExW").message());
        return;
    }
    // A layered window stays invisible until its attributes have been set once.
    SetLayeredWindowAttributes(w, 0, static_cast<BYTE>(bubbleAlpha()), LWA_ALPHA);
    previewBrush = CreateSolidBrush(bubbleBg);
    stopBrush = CreateSolidBrush(stopCol);
    startBrush = CreateSolidBrush(startCol);
    previewFont = overlayFont(scaled(22), 500);
    // Stored last, so whoever sees the handle finds the font and brushes ready.
    previewWnd.store(w);
}

void applyBubbleOpacity() {
    if (HWND w = previewWnd.load()) SetLayeredWindowAttributes(w, 0, static_cast<BYTE>(bubbleAlpha()), LWA_ALPHA);
}

void countdownChanged() {
    HWND w = previewWnd.load();
    if (w == nullptr) return;
    bool running;
    {
        // The lock ends before updatePreviewWindow, whose previewPick takes previewMu itself;
        // holding it here would deadlock.
        std::lock_guard lk(previewMu);
        running = previewLine.timerEnd != WallTime{};
    }
    if (running)
        SetTimer(w, countdownTimerID, 1000, nullptr);
    else
        KillTimer(w, countdownTimerID);
    updatePreviewWindow();
}

void updatePreviewWindow() {
    HWND w = previewWnd.load();
    if (w == nullptr) return;
    WallTime now = uiClock().now();
    PreviewPick p = previewPick(now);
    // Rounded up: a line with under a millisecond left still gets its timer.
    auto hideMs = std::chrono::ceil<std::chrono::milliseconds>(p.hideIn).count();
    // Set before the island check, because this window's timer also ends a line that the island
    // shows. Sticky lines and countdowns have no hide time and clear any older timer.
    if (!p.text.empty() && hideMs > 0)
        SetTimer(w, previewTimerID, static_cast<UINT>(std::min<std::int64_t>(hideMs, 0x7FFFFFFF)), nullptr);
    else
        KillTimer(w, previewTimerID);
    if (islandOn()) {
        hideBubble(w);
        islandLine(p.text, p.btn, p.timerLine);
        return;
    }
    if (p.text.empty()) {
        hideBubble(w);
        return;
    }
    previewShown = p.text;
    previewButton = p.btn;
    previewClicked = false;
    previewRTL = rtlFirst(p.text);
    // The window's text is its line, for accessibility tools (and the tests) to read.
    SetWindowTextW(w, widen(p.text).c_str());

    RECT work = primaryWorkArea();
    int margin = scaled(bubbleMargin);
    // 40 is bubbleButton plus bubbleButtonGap, the width previewLayout takes from the text; change
    // them together.
    int btnSpace = p.btn != btnNone ? scaled(40) : 0;
    std::wstring text = widen(p.text);
    // The text may wrap at 55 percent of the work area less the margins: 1920 wide at 96 dpi gives
    // 1056 - 32 = 1024, or 984 with a button.
    RECT m{0, 0, (work.right - work.left) * 55 / 100 - 2 * margin - btnSpace, 0};
    HDC dc = GetDC(w);
    HGDIOBJ old = SelectObject(dc, previewFont);
    // Uses the font and wrapping flags of paint; a difference would break lines elsewhere and cut
    // off text. The call shrinks m to the size needed.
    DrawTextW(dc, text.c_str(), -1, &m, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | (previewRTL ? DT_RTLREADING : 0));
    SelectObject(dc, old);
    ReleaseDC(w, dc);

    int h = (m.bottom - m.top) + 2 * margin;
    // One short line can be lower than the button, so at 96 dpi the height is at least 30 + 32 =
    // 62.
    if (p.btn != btnNone) h = std::max(h, scaled(bubbleButton) + 2 * margin);
    int wd = std::max<int>((m.right - m.left) + 2 * margin + btnSpace, scaled(bubbleMinWidth));
    bool moved;
    std::int64_t bx, by;
    {
        std::lock_guard lk(cfgMu);
        moved = cfg.BubbleMoved;
        bx = cfg.BubbleX;
        by = cfg.BubbleY;
    }
    Point at = bubblePlace(Rect{work.left, work.top, work.right, work.bottom}, wd, h, moved, bx, by,
                           scaled(bubbleBottomGap));
    SetWindowPos(w, HWND_TOPMOST, at.x, at.y, wd, h, SWP_NOACTIVATE | SWP_SHOWWINDOW);
    // The window owns the region after this call, so it must not be deleted here.
    SetWindowRgn(w, CreateRoundRectRgn(0, 0, wd, h, scaled(22), scaled(22)), TRUE);
    // A new line of the same size would not cause a repaint by itself.
    InvalidateRect(w, nullptr, TRUE);
}

void playCue(bool on) {
    {
        std::lock_guard lk(cfgMu);
        if (cfg.NoSound) return;
    }
    // Static, so later cues reuse the function found by the first.
    static SysProc<BOOL(WINAPI*)(LPCWSTR, HMODULE, DWORD)> playSound(L"winmm.dll", "PlaySoundW");
    if (!playSound) return;
    // The Windows folder the system reports: it need not be C:\Windows.
    wchar_t dir[MAX_PATH];
    UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
    // A result of MAX_PATH or more is the size needed, not a length, and dir then holds no usable
    // path.
    if (n == 0 || n >= MAX_PATH) return;
    std::wstring file = std::wstring(dir, n) + (on ? L"\\Media\\Speech On.wav" : L"\\Media\\Speech Off.wav");
    // SND_NODEFAULT keeps a missing file silent instead of playing the default sound; SND_ASYNC
    // returns without waiting for the end.
    playSound.get()(file.c_str(), nullptr, SND_FILENAME | SND_NODEFAULT | SND_ASYNC);
}

} // namespace orv
