// The primary screen captured by GDI into a DIB section, scaled down with HALFTONE.
#include "base/win.h"
#include "commands/shot.h"

namespace orv {

namespace {

struct ScreenDc {
    HDC dc = ::GetDC(nullptr);
    ~ScreenDc() {
        if (dc) ::ReleaseDC(nullptr, dc);
    }
};

struct MemDc {
    HDC dc;
    explicit MemDc(HDC screen) : dc(::CreateCompatibleDC(screen)) {}
    ~MemDc() {
        if (dc) ::DeleteDC(dc);
    }
};

} // namespace

Result<std::string> screenshotPNG() {
    int sw = ::GetSystemMetrics(SM_CXSCREEN), sh = ::GetSystemMetrics(SM_CYSCREEN);
    if (sw <= 0 || sh <= 0) return fail("no screen");
    ShotSize size = shotSize(static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh));
    ScreenDc screen;
    if (!screen.dc) return fail(lastError("GetDC"));
    MemDc mem(screen.dc);
    if (!mem.dc) return fail(lastError("CreateCompatibleDC"));

    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = static_cast<LONG>(size.w);
    bi.bmiHeader.biHeight = -static_cast<LONG>(size.h); // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    UniqueGdiObj dib(::CreateDIBSection(screen.dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!dib || !bits) return fail(lastError("CreateDIBSection"));
    HGDIOBJ old = ::SelectObject(mem.dc, dib.get());

    BOOL ok = FALSE;
    if (size.w == static_cast<std::uint32_t>(sw)) {
        ok = ::BitBlt(mem.dc, 0, 0, sw, sh, screen.dc, 0, 0, SRCCOPY | CAPTUREBLT);
    } else {
        ::SetStretchBltMode(mem.dc, HALFTONE);
        ::SetBrushOrgEx(mem.dc, 0, 0, nullptr);
        ok = ::StretchBlt(mem.dc, 0, 0, static_cast<int>(size.w), static_cast<int>(size.h), screen.dc, 0, 0, sw, sh,
                          SRCCOPY | CAPTUREBLT);
    }
    ::GdiFlush();
    Error err = ok ? Error() : lastError("screen copy");
    ::SelectObject(mem.dc, old);
    if (err) return fail(err);
    std::span<const std::uint8_t> pixels(static_cast<const std::uint8_t*>(bits),
                                         static_cast<std::size_t>(size.w) * size.h * 4);
    return pngBase64FromBgrx(pixels, size.w, size.h);
}

} // namespace orv
