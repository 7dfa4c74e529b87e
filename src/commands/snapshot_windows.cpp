// The screen copied by GDI into one top-down 32-bit DIB section (layered windows included), the
// program's own shrink and JPEG after.
#include "base/win.h"
#include "commands/snapshot.h"
#include "typing/pointer.h"

namespace orv {

namespace {

struct ScreenDc {
    HDC dc = ::GetDC(nullptr);
    ~ScreenDc() {
        if (dc) ::ReleaseDC(nullptr, dc);
    }
};

// A null screen context is passed over, because CreateCompatibleDC(nullptr) would succeed and hide
// the earlier failure.
struct MemDc {
    HDC dc;
    explicit MemDc(HDC screen) : dc(screen ? ::CreateCompatibleDC(screen) : nullptr) {}
    ~MemDc() {
        if (dc) ::DeleteDC(dc);
    }
};

} // namespace

Result<std::string> captureArea(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::int64_t largest) {
    // A single GDI bitmap cannot be larger than this anyway.
    if (w <= 0 || h <= 0 || w > 32767 || h > 32767) return fail(screenErr);
    // Destruction runs in reverse: bitmap, memory context, then screen context, so nothing is
    // freed while another object still depends on it.
    ScreenDc screen;
    MemDc mem(screen.dc);
    if (!screen.dc || !mem.dc) return fail(screenErr);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = static_cast<LONG>(w);
    bi.bmiHeader.biHeight = -static_cast<LONG>(h); // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    UniqueGdiObj dib(::CreateDIBSection(screen.dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!dib || !bits) return fail(screenErr);
    // The old object is kept so that the DIB can be deselected before its owner deletes it: GDI
    // does not delete a bitmap that is still selected.
    HGDIOBJ old = ::SelectObject(mem.dc, dib.get());
    BOOL ok = ::BitBlt(mem.dc, 0, 0, static_cast<int>(w), static_cast<int>(h), screen.dc, static_cast<int>(x),
                       static_cast<int>(y), SRCCOPY | CAPTUREBLT);
    ::GdiFlush();
    ::SelectObject(mem.dc, old);
    if (!ok) return fail(screenErr);
    // px only views the bitmap's memory, so the JPEG must be made before dib goes. At 32 bits rows
    // have no padding: 1920 by 1080 gives 8,294,400 bytes.
    std::span<const std::uint8_t> px(static_cast<const std::uint8_t*>(bits), static_cast<std::size_t>(w) * h * 4);
    return snapshotJpeg(Frame{px, static_cast<int>(w), static_cast<int>(h)}, largest);
}

// The geometry stays in desktop pixels even when the picture is shrunk; x and y are negative when
// a monitor lies left of or above the primary one.
Result<ScreenImage> captureScreen(std::int64_t largest) {
    DeskRect s = virtualDesk();
    auto png = captureArea(s.left, s.top, s.width, s.height, largest);
    if (!png) return fail(png.error());
    return ScreenImage{.png = std::move(*png), .x = s.left, .y = s.top, .w = s.width, .h = s.height};
}

} // namespace orv
