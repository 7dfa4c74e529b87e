// The streamer's capture: GDI copies the source into a 32-bit top-down DIB section of the output
// size, scaling with HALFTONE, and the section lives from frame to frame.
#include "base/log.h"
#include "base/wall.h"
#include "base/win.h"
#include "media/screencap.h"

#include <cstring>

namespace orv {

namespace {

// Physical pixels for the capture, the monitors and the pointer alike, whatever the process
// was started with: mixed scales would put the pointer and the rectangles apart.
void perMonitorAware() {
    using SetCtx = HANDLE(WINAPI*)(HANDLE);
    static SysProc<SetCtx> setCtx(L"user32.dll", "SetThreadDpiAwarenessContext");
    if (auto f = setCtx.get()) f(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4))); // per monitor, v2
}

class GdiCapture final : public ScreenGrab {
public:
    GdiCapture() { perMonitorAware(); }
    ~GdiCapture() override { free(); }
    GdiCapture(const GdiCapture&) = delete;
    GdiCapture& operator=(const GdiCapture&) = delete;

    Result<std::vector<std::uint8_t>> grab(const SourceRect& s, int ow, int oh) override {
        if (ow < 1 || oh < 1 || s.w < 1 || s.h < 1) return noScreen("empty source");
        if (!mem_ || ow != w_ || oh != h_) {
            free();
            if (Error e = make(ow, oh)) {
                free();
                return noScreen(e.message());
            }
        }
        UniqueScreenDc screen(::GetDC(nullptr));
        if (!screen) return noScreen(lastError("GetDC").message());
        const int sx = static_cast<int>(s.x), sy = static_cast<int>(s.y);
        const int sw = static_cast<int>(s.w), sh = static_cast<int>(s.h);
        BOOL ok = sw == ow && sh == oh
                      ? ::BitBlt(mem_.get(), 0, 0, ow, oh, screen.get(), sx, sy, SRCCOPY | CAPTUREBLT)
                      : ::StretchBlt(mem_.get(), 0, 0, ow, oh, screen.get(), sx, sy, sw, sh, SRCCOPY | CAPTUREBLT);
        Error copyErr = ok ? Error() : lastError(sw == ow && sh == oh ? "BitBlt" : "StretchBlt");
        screen.reset();
        if (copyErr) return noScreen(copyErr.message());
        ::GdiFlush();
        const std::size_t n = static_cast<std::size_t>(ow) * static_cast<std::size_t>(oh) * 4;
        std::vector<std::uint8_t> out = spare_.size() == n ? std::move(spare_) : std::vector<std::uint8_t>(n);
        spare_ = {};
        std::memcpy(out.data(), bits_, n);
        return out;
    }

    void giveBack(std::vector<std::uint8_t> frame) override { spare_ = std::move(frame); }

private:
    // The phone hears only "no screen to capture"; the cause is logged once per capture.
    std::unexpected<Error> noScreen(const std::string& why) {
        if (!logged_) logf("stream: capture: {}", why);
        logged_ = true;
        return fail("no screen to capture");
    }

    Error make(int ow, int oh) {
        UniqueScreenDc screen(::GetDC(nullptr));
        if (!screen) return lastError("GetDC");
        mem_.reset(::CreateCompatibleDC(screen.get()));
        Error err = mem_ ? Error() : lastError("CreateCompatibleDC");
        if (!err) {
            BITMAPINFO bi{};
            bi.bmiHeader.biSize = sizeof bi.bmiHeader;
            bi.bmiHeader.biWidth = ow;
            bi.bmiHeader.biHeight = -oh; // top-down
            bi.bmiHeader.biPlanes = 1;
            bi.bmiHeader.biBitCount = 32;
            bi.bmiHeader.biCompression = BI_RGB;
            bmp_.reset(::CreateDIBSection(screen.get(), &bi, DIB_RGB_COLORS, &bits_, nullptr, 0));
            if (!bmp_ || !bits_) err = lastError("CreateDIBSection");
        }
        screen.reset();
        if (err) return err;
        old_ = ::SelectObject(mem_.get(), bmp_.get());
        if (!old_ || old_ == HGDI_ERROR) {
            old_ = nullptr;
            return Error("SelectObject failed");
        }
        ::SetStretchBltMode(mem_.get(), HALFTONE);
        ::SetBrushOrgEx(mem_.get(), 0, 0, nullptr);
        w_ = ow;
        h_ = oh;
        return {};
    }

    void free() {
        // The section out of the DC before either goes.
        if (mem_ && old_) ::SelectObject(mem_.get(), old_);
        bmp_.reset();
        mem_.reset();
        old_ = nullptr;
        bits_ = nullptr;
        w_ = h_ = 0;
    }

    UniqueMemDc mem_;
    UniqueGdiObj bmp_;
    HGDIOBJ old_ = nullptr; // what the section replaced in mem_: not ours to delete
    void* bits_ = nullptr;
    int w_ = 0, h_ = 0;
    std::vector<std::uint8_t> spare_;
    bool logged_ = false;
};

// A fault (no memory for the list) ends the enumeration with the monitors listed so far.
BOOL CALLBACK monCb(HMONITOR m, HDC, LPRECT, LPARAM into) noexcept {
    return wall("monitor list", FALSE, [&] {
        MONITORINFO mi{};
        mi.cbSize = sizeof mi;
        if (::GetMonitorInfoW(m, &mi)) {
            const RECT& r = mi.rcMonitor;
            reinterpret_cast<std::vector<ScreenMon>*>(into)->push_back(
                {r.left, r.top, r.right - r.left, r.bottom - r.top, (mi.dwFlags & MONITORINFOF_PRIMARY) != 0});
        }
        return TRUE;
    });
}

} // namespace

std::unique_ptr<ScreenGrab> makeScreenGrab() { return std::make_unique<GdiCapture>(); }

std::vector<ScreenMon> listMonitors() {
    std::vector<ScreenMon> out;
    ::EnumDisplayMonitors(nullptr, nullptr, monCb, reinterpret_cast<LPARAM>(&out));
    return out;
}

SourceRect virtualScreen() {
    return {::GetSystemMetrics(SM_XVIRTUALSCREEN), ::GetSystemMetrics(SM_YVIRTUALSCREEN),
            ::GetSystemMetrics(SM_CXVIRTUALSCREEN), ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

CursorPos cursorAt() {
    CURSORINFO ci{};
    ci.cbSize = sizeof ci;
    if (!::GetCursorInfo(&ci)) return {};
    return {ci.ptScreenPos.x, ci.ptScreenPos.y, (ci.flags & CURSOR_SHOWING) != 0};
}

} // namespace orv
