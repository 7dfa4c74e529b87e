// The island on the screen: a per-pixel-alpha layered window painted in software into a DIB
// section and pushed with UpdateLayeredWindow. The frames (island_frames) decide; this file
// performs. UI thread only, except islandHwnd and the tasks it starts.
#include "ui/island_windows.h"

#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "core/config.h"
#include "link/listen.h"
#include "ui/halostate.h"
#include "ui/island_frames.h"
#include "ui/overlay_windows.h"
#include "ui/overlays.h"
#include "ui/ports.h"
#include "ui/uiclock.h"

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace orv {

namespace {

constexpr UINT wmCopyGlobalData = 73;
constexpr int maxDropped = 10;

// Null until createIslandWindow has nearly finished; atomic because islandHwnd may be called off
// the UI thread.
std::atomic<HWND> islandWnd{nullptr};
HDC islandDC = nullptr;
// Points at the pixels of the bitmap selected into islandDC, so it is good only while that bitmap
// lives.
std::uint8_t* islandBits = nullptr;
int islandMaxW = 0, islandMaxH = 0;
double islandScale = 1;
HFONT islandFont = nullptr, islandSmall = nullptr;

// measure and render both choose the font through this, which keeps the drawn text the size it was
// measured at.
bool smallFont(int kind) {
    return kind == islandCompact || kind == islandListen || kind == islandThink;
}

int widest(int kind) {
    int w = kind == islandCompact                        ? 180
            : kind == islandAsk || kind == islandText    ? 520
            : kind == islandDictate                      ? 560
                                                         : 420;
    return static_cast<int>(w * islandScale);
}

// Measures with whatever font is selected into islandDC, so the caller selects first; DT_CALCRECT
// draws nothing. For wrapped text the width sets where lines break.
SIZE measureText(const std::wstring& t, int width, bool single) {
    if (t.empty()) return {0, 0};
    RECT r{0, 0, width, 0};
    DrawTextW(islandDC, t.c_str(), -1, &r, DT_CALCRECT | DT_NOPREFIX | (single ? DT_SINGLELINE : DT_WORDBREAK));
    return {r.right - r.left, r.bottom - r.top};
}

class WinIslandEnv final : public IslandEnv {
public:
    islandIn input(WallTime now) override { return islandInput(now); }
    bool lookOn() override { return islandOn(); }
    bool listeningNow() override { return listening.load(); }

    IslandScreen screen() override {
        IslandScreen s;
        RECT work{}, mon{};
        HWND fg = GetForegroundWindow();
        MONITORINFO mi{.cbSize = sizeof(MONITORINFO)};
        // With no foreground window the null handle leads to the primary monitor.
        if (GetMonitorInfoW(MonitorFromWindow(fg, MONITOR_DEFAULTTOPRIMARY), &mi)) {
            work = mi.rcWork;
            mon = mi.rcMonitor;
        } else {
            work = mon = primaryWorkArea();
        }
        s.work = {work.left, work.top, work.right, work.bottom};
        // A maximized window is left out, as it may cover the monitor too, for instance with a
        // taskbar that hides itself.
        if (fg != nullptr && !IsZoomed(fg)) {
            wchar_t cls[96] = {};
            GetClassNameW(fg, cls, 96);
            std::wstring c = cls;
            RECT r;
            // The desktop and the taskbar are excluded by class, because the desktop spans the
            // monitor without being a full-screen program. The comparisons accept a window that
            // reaches beyond the monitor.
            if (c != L"Progman" && c != L"WorkerW" && c != L"Shell_TrayWnd" && GetWindowRect(fg, &r))
                s.full = r.left <= mon.left && r.top <= mon.top && r.right >= mon.right && r.bottom >= mon.bottom;
        }
        return s;
    }

    IslandMeasured measure(const islandView& v, const std::string& aux) override {
        IslandMeasured m;
        HGDIOBJ old = SelectObject(islandDC, smallFont(v.kind) ? islandSmall : islandFont);
        int auxW = 0;
        if (!aux.empty()) {
            SelectObject(islandDC, islandSmall);
            // A fixed sample instead of the real time keeps the width steady while the seconds
            // run; otherwise the island would resize with the digits.
            auxW = measureText(L"00:00", widest(v.kind), true).cx;
            SelectObject(islandDC, smallFont(v.kind) ? islandSmall : islandFont);
        }
        // The text gives way to the button and the timer: all of them stay inside the window.
        int wide = std::min(widest(v.kind), islandTextRoom(v, auxW, islandScale, islandMaxW));
        bool single = v.lines < 2;
        std::string shown = v.text;
        // Dictation keeps its end, where the newest words are; other texts lose theirs to the
        // ellipsis in render.
        if (v.kind == islandDictate)
            shown = islandTail(v.text, [&](std::string_view t) { return measureText(widen(t), wide, true).cx <= wide; });
        SIZE sz = measureText(widen(shown), wide, single);
        if (!single) {
            SIZE ag = measureText(L"Ag", wide, true);
            // Caps the box at v.lines lines: with a line height of 20, a text of five lines and a
            // limit of 3 gets 60, and render cuts the rest.
            sz.cy = std::min<LONG>(sz.cy, ag.cy * v.lines);
        }
        SelectObject(islandDC, old);
        m.shown = shown;
        // The direction comes from the text after the cut, since that is what is drawn.
        m.rtl = rtlFirst(shown);
        // The window's text is what it shows, for accessibility tools (and the tests) to read.
        SetWindowTextW(islandWnd.load(), widen(shown).c_str());
        m.lay = islandLayout(v, std::min<int>(sz.cx, wide), sz.cy, auxW, islandScale, m.rtl, islandMaxW);
        return m;
    }

    Point cursor() override {
        POINT p{};
        GetCursorPos(&p);
        return {p.x, p.y};
    }
    bool leftDown() override {
        // GetAsyncKeyState reads the physical button: with the buttons swapped, the primary is the right.
        int primary = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
        // The high bit means held down now; the low bit, a press since an earlier call, is masked
        // out.
        return (GetAsyncKeyState(primary) & 0x8000) != 0;
    }
    int opacity() override { return bubbleAlpha(); }
    double level(const islandView& v) override {
        // The speaker view shares islandListen's bars with the microphone, so its button tells
        // which level moves them.
        if (v.btn == btnSpeakerOff) return uiPorts().speakerLevel();
        std::lock_guard lk(haloMu);
        return haloState.level;
    }
    void showWindow() override {
        HWND w = islandWnd.load();
        // Raises the window among the topmost ones without taking the keyboard focus.
        SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        ShowWindow(w, SW_SHOWNOACTIVATE);
    }
    void hideWindow() override {
        ShowWindow(islandWnd.load(), SW_HIDE);
        SetWindowTextW(islandWnd.load(), L"");
    }
    // SetTimer with an identifier already in use replaces that timer, so a change of rate needs no
    // KillTimer.
    void frameTimer(int ms) override {
        if (ms == 0)
            KillTimer(islandWnd.load(), islandTimerID);
        else
            SetTimer(islandWnd.load(), islandTimerID, ms, nullptr);
    }
    void watchTimer(bool on) override {
        if (on)
            SetTimer(islandWnd.load(), islandWatchID, 1000, nullptr);
        else
            KillTimer(islandWnd.load(), islandWatchID);
    }
    void render(int w, int h, int dx) override;
    void blit(int x, int y, int w, int h, double alpha) override {
        // The frames' fade and the bubble's opacity multiply: 0.18 at 255 gives 46.
        int a = static_cast<int>(std::lround(alpha * bubbleAlpha()));
        BLENDFUNCTION bf{AC_SRC_OVER, 0, static_cast<BYTE>(std::clamp(a, 0, 255)), AC_SRC_ALPHA};
        POINT pos{x, y}, src{0, 0};
        SIZE size{w, h};
        HDC screen = GetDC(nullptr);
        // Position, size, pixels and opacity change in one call; only the w by h corner of the
        // large bitmap is sent.
        UpdateLayeredWindow(islandWnd.load(), screen, &pos, &size, islandDC, &src, 0, &bf, ULW_ALPHA);
        ReleaseDC(nullptr, screen);
    }
    void setStyle(bool clickThrough, bool acceptFiles) override {
        HWND w = islandWnd.load();
        LONG_PTR ex = GetWindowLongPtrW(w, GWL_EXSTYLE);
        // WS_EX_TRANSPARENT lets the mouse through to the window below. The other style bits are
        // kept as read.
        ex = clickThrough ? ex | WS_EX_TRANSPARENT : ex & ~static_cast<LONG_PTR>(WS_EX_TRANSPARENT);
        ex = acceptFiles ? ex | WS_EX_ACCEPTFILES : ex & ~static_cast<LONG_PTR>(WS_EX_ACCEPTFILES);
        SetWindowLongPtrW(w, GWL_EXSTYLE, ex);
    }
    void dropMode(bool on) override {
        HWND w = islandWnd.load();
        // Drops from less-privileged processes (Explorer, when the program runs elevated) pass the
        // message filter only while a drop is awaited.
        DWORD action = on ? MSGFLT_ALLOW : MSGFLT_RESET;
        for (UINT m : {static_cast<UINT>(WM_DROPFILES), static_cast<UINT>(WM_COPYDATA), wmCopyGlobalData})
            ChangeWindowMessageFilterEx(w, m, action, nullptr);
        DragAcceptFiles(w, on);
        if (on) {
            startTask("drop prompt", [] { previewSet(uiPorts().vnText("drop"), true, 4000); });
            return;
        }
        // The prompt is cleared only if it is still the line on display, so a text that replaced
        // it survives. The lock is released before previewSet is called.
        startTask("drop prompt", [] {
            if (uiPorts().vnBusy()) return;
            std::string prompt = uiPorts().vnText("drop");
            bool still;
            {
                std::lock_guard lk(previewMu);
                still = previewLine.text == prompt;
            }
            if (still) previewSet("", false, 4000);
        });
    }
    void button(int btn) override {
        // btn is captured by value, since the view may have changed by the time the task runs.
        startTask("island button", [btn] {
            if (btn == btnSpeakerOff)
                uiPorts().speakerSet(false, "island");
            else
                setListening(btn == btnStart);
        });
    }
    void wheel(int notches) override { queueWheel(notches); }
};

WinIslandEnv env;
IslandFrames* frames = nullptr; // UI thread only; made once the window exists

void WinIslandEnv::render(int w, int h, int dx) {
    // Rows are as wide as the whole bitmap, not as the island of this frame.
    const std::size_t stride = 4 * static_cast<std::size_t>(islandMaxW);
    const std::uint8_t bg[4] = {static_cast<std::uint8_t>(islandBg.b), static_cast<std::uint8_t>(islandBg.g),
                                static_cast<std::uint8_t>(islandBg.r), 255};
    // Clearing just w by h is enough, because blit sends no more than that.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            std::copy_n(bg, 4, islandBits + y * stride + 4 * x);
    const islandView& v = frames->current();
    const islandLay& l = frames->layout();
    bool rtl = frames->rtl();
    UINT rtlFlags = rtl ? DT_RTLREADING | DT_RIGHT : 0;
    bool small = smallFont(v.kind);
    HGDIOBJ old = SelectObject(islandDC, small ? islandSmall : islandFont);
    SetTextColor(islandDC, small ? RGB(201, 208, 220) : RGB(255, 255, 255));
    std::wstring text = widen(frames->shown());
    RECT tr{l.text.x0 + dx, l.text.y0, l.text.x1 + dx, l.text.y1};
    // DT_VCENTER works only with DT_SINGLELINE; for wrapped text DT_EDITCONTROL drops a last line
    // that would show in part.
    UINT flags = v.lines < 2 ? DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS
                             : DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX | DT_END_ELLIPSIS;
    if (!text.empty()) DrawTextW(islandDC, text.c_str(), -1, &tr, flags | rtlFlags);
    if (!frames->aux().empty()) {
        std::wstring aux = widen(frames->aux());
        SelectObject(islandDC, islandSmall);
        SetTextColor(islandDC, RGB(138, 147, 161));
        RECT ar{l.aux.x0 + dx, l.aux.y0, l.aux.x1 + dx, l.aux.y1};
        DrawTextW(islandDC, aux.c_str(), -1, &ar, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | rtlFlags);
    }
    SelectObject(islandDC, old);
    // GDI may still hold the text in its batch; it must reach the bitmap before the code below
    // works on the bits directly.
    GdiFlush();
    islandBuf b{islandBits, static_cast<int>(stride), stride * static_cast<std::size_t>(islandMaxH)};
    islandPaint(b, frames->anim(), dx, islandScale, v, l);
    // Last, because it multiplies the finished colours, text included, and restores alpha.
    islandShape(b, w, h, l.radius, islandScale);
}

bool isFolderOrMissing(const std::string& path, bool* missing) {
    DWORD a = GetFileAttributesW(widen(path).c_str());
    *missing = a == INVALID_FILE_ATTRIBUTES;
    return *missing || (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void islandDroppedFiles(const std::vector<std::string>& paths) {
    std::vector<std::string> voice, other;
    for (const std::string& p : paths) {
        bool missing;
        // Folders and missing paths skip the voice test and go to the phone with the other files;
        // a mixed drop feeds both.
        if (!isFolderOrMissing(p, &missing) && uiPorts().isVoiceFile(p))
            voice.push_back(p);
        else
            other.push_back(p);
    }
    if (!voice.empty()) uiPorts().transcribeFiles(voice);
    if (!other.empty()) uiPorts().sendFilesToPhone(other);
}

void islandDropped(HDROP drop) {
    UINT n = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    std::vector<std::string> paths;
    for (UINT i = 0; i < n && i < maxDropped; ++i) {
        UINT len = DragQueryFileW(drop, i, nullptr, 0);
        // The length excludes the terminating null, so one more is reserved for the call and cut
        // off again by resize; a failed query gives 0 and an empty path, which is dropped.
        std::wstring p(len + 1, L'\0');
        UINT got = DragQueryFileW(drop, i, p.data(), len + 1);
        p.resize(got);
        if (!p.empty()) paths.push_back(narrow(p));
    }
    // Freed before the test below, so an ignored drop releases its memory too.
    DragFinish(drop);
    // Only a drop the island asked for is acted on: a file posted at it at another time is not.
    if (!frames || !frames->dropArrived()) {
        overlayLog("island: a drop outside drop mode was ignored");
        return;
    }
    overlayLog(fmt::format("dropped on the island: {} file(s)", paths.size()));
    startTask("island drop", [paths = std::move(paths)] { islandDroppedFiles(paths); });
}

LRESULT CALLBACK islandProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) noexcept {
    // The catch keeps exceptions from leaving a function the system calls; with noexcept, one that
    // escaped would end the program. After a caught one the message goes on to DefWindowProcW.
    try {
        switch (msg) {
        case WM_SETCURSOR: SetCursor(LoadCursorW(nullptr, IDC_HAND)); return 1;
        // frames is tested because messages already arrive while CreateWindowExW runs, before it
        // exists.
        case WM_NCHITTEST: return frames && frames->takesClicks() ? HTCLIENT : HTTRANSPARENT;
        case WM_TIMER:
            if (!frames) break;
            if (wp == islandTimerID) frames->tick(uiClock().now());
            if (wp == islandWatchID) frames->watch(uiClock().now());
            return 0;
        case WM_LBUTTONUP:
            if (frames) frames->buttonUp();
            return 0;
        case WM_DROPFILES: islandDropped(reinterpret_cast<HDROP>(wp)); return 0;
        default: break;
        }
    } catch (...) {
        overlayLog("island window: " + currentExceptionText());
    }
    return DefWindowProcW(w, msg, wp, lp);
}

} // namespace

void islandLine(const std::string& text, int btn, bool timerLine) {
    // Without a window the line is dropped, not kept for later.
    if (!frames) return;
    frames->preText = text;
    frames->preBtn = btn;
    frames->preTimer = timerLine;
    islandRefresh();
}

std::uintptr_t islandHwnd() {
    return reinterpret_cast<std::uintptr_t>(islandWnd.load());
}

void createIslandWindow() {
    static const wchar_t* cls = L"OrvalescaIsland";
    WNDCLASSEXW wc{.cbSize = sizeof(WNDCLASSEXW),
                   .lpfnWndProc = islandProc,
                   .hInstance = GetModuleHandleW(nullptr),
                   .lpszClassName = cls};
    if (!RegisterClassExW(&wc)) {
        overlayLog("island window class: " + lastError("RegisterClassExW").message());
        return;
    }
    // scaled(100) turns the display scale into a factor: 150 gives 1.5.
    islandScale = scaled(100) / 100.0;
    islandMaxW = scaled(islandMaxLayout);
    islandMaxH = scaled(160);
    // Starts click-through to match hot_ and drop_ both false: setHot calls setStyle only on a
    // change, so a different start would last until the first hover.
    HWND w = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE | WS_EX_TRANSPARENT,
                             cls, L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (w == nullptr) {
        overlayLog("island window: not created");
        return;
    }
    HDC screen = GetDC(nullptr);
    islandDC = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    BITMAPINFO bi{};
    // The negative height makes the rows run top-down, as islandBuf and the drawing loops assume;
    // 32-bit rows need no padding, so the stride is 4 * islandMaxW.
    bi.bmiHeader = {.biSize = sizeof(BITMAPINFOHEADER),
                    .biWidth = islandMaxW,
                    .biHeight = -islandMaxH,
                    .biPlanes = 1,
                    .biBitCount = 32,
                    .biCompression = BI_RGB};
    void* bits = nullptr;
    HBITMAP bmp = islandDC ? CreateDIBSection(islandDC, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    if (bmp == nullptr || bits == nullptr) {
        overlayLog("island bitmap: not created");
        if (islandDC) DeleteDC(islandDC);
        islandDC = nullptr;
        DestroyWindow(w);
        return;
    }
    SelectObject(islandDC, bmp);
    islandBits = static_cast<std::uint8_t*>(bits);
    islandFont = overlayFont(scaled(15), 500);
    islandSmall = overlayFont(scaled(13), 500);
    // Otherwise each text would paint a filled background box over the island.
    SetBkMode(islandDC, TRANSPARENT);
    frames = new IslandFrames(env, islandScale, islandMaxW, islandMaxH);
    // Stored before the first refresh, which may show the window and start timers through this
    // handle.
    islandWnd.store(w);
    islandRefresh();
}

void islandRefresh() {
    if (frames) frames->refresh(uiClock().now());
}

void lookChanged() {
    // The look being left is stopped first, then the preview, the halo and the island are brought
    // in line with the new one.
    if (islandOn())
        uiPorts().haloStop();
    else if (frames)
        frames->stop();
    updatePreviewWindow();
    uiPorts().haloChanged();
    islandRefresh();
}

bool islandWheelAt(std::int32_t x, std::int32_t y, int delta) {
    return frames && frames->wheelAt(x, y, delta);
}

} // namespace orv
