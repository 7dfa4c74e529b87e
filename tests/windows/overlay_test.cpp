// The preview bubble and the island as real windows on the UI thread under Wine.
#include "base/utf.h"
#include "base/win.h"
#include "core/config.h"
#include "ui/island.h"
#include "ui/overlays.h"
#include "ui/ports.h"
#include "ui/preview.h"
#include "ui/uithread.h"
#include "ui/uiclock.h"
#include "windows/uihook.h"

#include <gtest/gtest.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;
using namespace wintest;

// Changes the configuration only, under its lock. The windows take up the new look when wmLook is
// posted, so callers post it afterwards.
void setLookNow(const char* look) {
    std::lock_guard l(cfgMu);
    cfg.Look = look;
    cfg.HideBubble = false;
}

// For a window of this process the call sends WM_GETTEXT to the thread that owns it, so it returns
// once the UI thread answers. Text beyond 511 characters is cut.
std::wstring textOf(HWND w) {
    wchar_t buf[512] = {};
    GetWindowTextW(w, buf, 512);
    return buf;
}

LONG_PTR exStyle(HWND w) {
    return GetWindowLongPtrW(w, GWL_EXSTYLE);
}

// The tests share one UI thread and its two windows, so each test leaves its line and look behind
// for the next unless TearDown clears them.
struct Overlays : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(uiThreadWithHooks());
        // The handles read as 0 until the windows have been made, so they are fetched only after
        // both are there.
        ASSERT_TRUE(waitFor([&] { return previewHwnd() != 0 && islandHwnd() != 0; }));
        bubble = reinterpret_cast<HWND>(previewHwnd());
        island = reinterpret_cast<HWND>(islandHwnd());
    }
    void TearDown() override {
        previewSet("", false, 0);
        setLookNow("island");
        postUI(wmLook);
    }
    HWND bubble = nullptr, island = nullptr;
};

TEST_F(Overlays, WindowsExistWithTheirStyles) {
    wchar_t cls[64];
    GetClassNameW(bubble, cls, 64);
    EXPECT_STREQ(cls, L"OrvalescaPreview");
    GetClassNameW(island, cls, 64);
    EXPECT_STREQ(cls, L"OrvalescaIsland");
    // Comparing the masked value with the whole mask demands all four bits; a plain non-zero test
    // would pass with one.
    const LONG_PTR both = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE;
    EXPECT_EQ(exStyle(bubble) & both, both);
    // The island alone is also checked for WS_EX_TRANSPARENT, which lets mouse clicks through to
    // what lies below.
    EXPECT_EQ(exStyle(island) & (both | WS_EX_TRANSPARENT), both | WS_EX_TRANSPARENT);
    EXPECT_EQ(GetWindowLongPtrW(island, GWL_STYLE) & WS_POPUP, WS_POPUP);
}

TEST_F(Overlays, TheLineGoesToTheBubbleOrTheIslandByLook) {
    setLookNow("halo");
    postUI(wmLook);
    showPreviewSticky("in the bubble");
    // Posted work runs later on the UI thread, so visibility and text are polled together; either
    // could still be from before.
    ASSERT_TRUE(waitFor([&] { return IsWindowVisible(bubble) && textOf(bubble) == L"in the bubble"; }));
    RECT r;
    GetWindowRect(bubble, &r);
    EXPECT_GE(r.right - r.left, 120);

    setLookNow("island");
    postUI(wmLook);
    showPreviewSticky("on the island");
    ASSERT_TRUE(waitFor([&] { return IsWindowVisible(island) && textOf(island) == L"on the island"; }));
    EXPECT_FALSE(IsWindowVisible(bubble));

    previewSet("", false, 0);
    EXPECT_TRUE(waitFor([&] { return !IsWindowVisible(island); }, 3000ms)); // faded out and stopped
}

// A line whose hide time is under a millisecond away still gets its timer, and goes.
TEST_F(Overlays, ALineWithUnderAMillisecondLeftStillGoes) {
    VirtualClock clock;
    setUiClock(&clock);
    // Declared after the clock, so it is destroyed first: the UI clock no longer points at the
    // local when that goes, even if an assertion ends the test early.
    struct Restore {
        ~Restore() { setUiClock(nullptr); }
    } restore;
    setLookNow("halo");
    postUI(wmLook);
    previewSet("going soon", false, 1000);
    ASSERT_TRUE(waitFor([&] { return IsWindowVisible(bubble) && textOf(bubble) == L"going soon"; }));
    // Of the 1000 ms, 999.5 are now gone. The 0.5 ms left would be 0 if cut to whole milliseconds,
    // which is the case this test is after.
    clock.advance(999ms + 500us);
    postUI(wmPreview);
    // Real time, not the virtual clock: the UI thread gets to handle wmPreview while the half
    // millisecond is still left.
    std::this_thread::sleep_for(200ms);
    // This makes 1000.5 ms, past the hide time. Nothing more is posted, so the line can go only if
    // a timer was left running.
    clock.advance(1ms);
    EXPECT_TRUE(waitFor([&] { return !IsWindowVisible(bubble); }, 2000ms)) << "the line stayed up";
}

TEST_F(Overlays, TheIslandsPixelsAreAtTheTopCentre) {
    setLookNow("island");
    postUI(wmLook);
    showPreviewSticky("pixels");
    ASSERT_TRUE(waitFor([&] { return IsWindowVisible(island); }));
    std::this_thread::sleep_for(800ms); // faded in and grown to its layout
    RECT r;
    ASSERT_TRUE(GetWindowRect(island, &r));
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    EXPECT_EQ(r.top, work.top);
    // Halving whole pixels can round the two centres differently, hence the tolerance of 1.
    EXPECT_NEAR((r.left + r.right) / 2, (work.left + work.right) / 2, 1);
    // Read the screen back: inside the island the background is dark, beside it the desktop.
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    int w = r.right - r.left, h = r.bottom - r.top;
    HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
    SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    // Three samples come from the one copy and so show the same moment; only the pixel beside the
    // island is read from the screen itself.
    COLORREF inside = GetPixel(mem, w - 6, h / 2); // the background, right of the text
    COLORREF text = GetPixel(mem, w / 2, h / 2 - 3);
    COLORREF corner = GetPixel(mem, 0, h - 1);     // outside the rounded corner
    COLORREF beside = GetPixel(screen, r.left - 2, r.bottom - 1);
    // The bitmap is still selected into this context and can't be deleted while it is, so the
    // context goes first.
    DeleteDC(mem);
    DeleteObject(bmp);
    ReleaseDC(nullptr, screen);
    // The three channels are summed: below 180 means an average under 60 for the background, and
    // the text must pass 360, an average of 120.
    EXPECT_LT(GetRValue(inside) + GetGValue(inside) + GetBValue(inside), 3 * 60)
        << std::hex << inside;
    EXPECT_GT(GetRValue(text) + GetGValue(text) + GetBValue(text), 3 * 120) << std::hex << text;
    EXPECT_NE(inside, corner);
    // Holds only where the desktop has the same colour at both points, two pixels apart on the
    // bottom row.
    EXPECT_EQ(corner, beside) << "the corner shows what lies beside the island";
}

// A drop of one file, as Explorer posts it.
HGLOBAL dropOf(const std::wstring& path) {
    // The two extra characters are the zero that ends the path and the one that ends the list;
    // GMEM_ZEROINIT supplies both. A path of 10 characters takes 12 wide characters after the
    // header.
    std::size_t bytes = sizeof(DROPFILES) + (path.size() + 2) * sizeof(wchar_t);
    HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    auto* d = static_cast<DROPFILES*>(GlobalLock(g));
    // The offset of the names from the start of the block: they follow the header directly, where
    // d + 1 points.
    d->pFiles = sizeof(DROPFILES);
    d->fWide = TRUE;
    std::copy(path.begin(), path.end(), reinterpret_cast<wchar_t*>(d + 1));
    GlobalUnlock(g);
    return g;
}

// Wine on a display without a window manager ignores injected absolute moves: the pointer is
// placed with SetCursorPos, the button pressed with SendInput.
void mouse(DWORD flags, int x, int y) {
    SetCursorPos(x, y);
    if (flags == 0) return;
    // No movement flag or coordinates are given, so the button acts wherever SetCursorPos has just
    // put the pointer. Flags of 0 move the pointer only.
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    SendInput(1, &in, sizeof(INPUT));
}

TEST_F(Overlays, ADroppedFileReachesTheSenderOnlyInDropMode) {
    UiPorts saved = uiPorts();
    std::mutex mu;
    std::vector<std::string> sent;
    uiPorts().sendFilesToPhone = [&](const std::vector<std::string>& p) {
        // The sender may be called on another thread than the test's, so the list is written and
        // copied out under the lock.
        std::lock_guard l(mu);
        sent.insert(sent.end(), p.begin(), p.end());
    };
    uiPorts().isVoiceFile = [](const std::string&) { return false; };
    auto sentNow = [&] {
        std::lock_guard l(mu);
        return sent;
    };
    auto file = std::filesystem::temp_directory_path() / L"orv-drop.pdf";
    std::ofstream(file) << "x";

    setLookNow("island");
    postUI(wmLook);
    showPreviewSticky("drop here");
    ASSERT_TRUE(waitFor([&] { return IsWindowVisible(island); }));
    std::this_thread::sleep_for(600ms);

    // Outside drop mode a posted drop is ignored.
    PostMessageW(island, WM_DROPFILES, reinterpret_cast<WPARAM>(dropOf(file.wstring())), 0);
    // That nothing happens can't be waited for, so the drop gets half a second to arrive wrongly.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(sentNow().empty());

    // A drag from elsewhere that hovers over the island turns drop mode on.
    RECT r;
    GetWindowRect(island, &r);
    // The button goes down 200 pixels below the island, so the drag starts outside it and only
    // then moves in.
    mouse(0, r.left + (r.right - r.left) / 2, r.bottom + 200);
    mouse(MOUSEEVENTF_LEFTDOWN, r.left + (r.right - r.left) / 2, r.bottom + 200);
    // Leaves time for the pressed button to be noticed before the pointer reaches the island.
    std::this_thread::sleep_for(100ms);
    mouse(0, r.left + (r.right - r.left) / 2, r.top + (r.bottom - r.top) / 2);
    // WS_EX_ACCEPTFILES on the window is the sign of drop mode that can be seen from outside.
    bool on = waitFor([&] { return (exStyle(island) & WS_EX_ACCEPTFILES) != 0; }, 3000ms);
    POINT at{};
    GetCursorPos(&at);
    EXPECT_TRUE(on) << "cursor " << at.x << "," << at.y << " island " << r.left << "," << r.top << "-" << r.right
                    << "," << r.bottom << " button " << (GetAsyncKeyState(VK_LBUTTON) & 0x8000);
    PostMessageW(island, WM_DROPFILES, reinterpret_cast<WPARAM>(dropOf(file.wstring())), 0);
    // Exactly one: had the drop posted before drop mode been kept for later, there would be two.
    EXPECT_TRUE(waitFor([&] { return sentNow().size() == 1; }, 3000ms));
    if (!sentNow().empty()) {
        EXPECT_EQ(widen(sentNow()[0]), file.wstring());
    }
    mouse(MOUSEEVENTF_LEFTUP, r.left + (r.right - r.left) / 2, r.bottom + 200);
    EXPECT_TRUE(waitFor([&] { return (exStyle(island) & WS_EX_ACCEPTFILES) == 0; }, 3000ms));

    std::this_thread::sleep_for(200ms);
    uiPorts() = saved;
    std::filesystem::remove(file);
}

// With the buttons swapped the primary button is the physical right one: a drag with it over the
// island opens drop mode, and one with the other button does not.
TEST_F(Overlays, WithSwappedButtonsTheDragThatCountsIsThePrimaryButtons) {
    // The swap applies to the whole desktop session, so the destructor undoes it even when an
    // assertion leaves the test.
    struct Unswap {
        ~Unswap() { SwapMouseButton(FALSE); }
    } unswap;
    SwapMouseButton(TRUE);
    ASSERT_TRUE(GetSystemMetrics(SM_SWAPBUTTON));
    setLookNow("island");
    postUI(wmLook);
    showPreviewSticky("drop here");
    ASSERT_TRUE(waitFor([&] { return IsWindowVisible(island); }));
    std::this_thread::sleep_for(600ms);
    RECT r;
    GetWindowRect(island, &r);
    const int cx = r.left + (r.right - r.left) / 2, below = r.bottom + 200, mid = r.top + (r.bottom - r.top) / 2;
    // Makes one whole drag, from below the island to its middle, and tells whether drop mode came
    // on. The button is named by its physical side.
    auto dragOver = [&](DWORD down, DWORD up) {
        mouse(0, cx, below);
        mouse(down, cx, below);
        std::this_thread::sleep_for(100ms);
        mouse(0, cx, mid);
        bool on = waitFor([&] { return (exStyle(island) & WS_EX_ACCEPTFILES) != 0; }, 2000ms);
        mouse(up, cx, below);
        // Waits for drop mode to end, so that the next drag can't take the flag of this one for
        // its own. Where it never came on, this returns at once.
        waitFor([&] { return (exStyle(island) & WS_EX_ACCEPTFILES) == 0; }, 3000ms);
        std::this_thread::sleep_for(200ms);
        return on;
    };
    // The refused drag goes first and uses up its full two seconds of waiting; the accepted one
    // then shows that the same movement does work with the other button.
    EXPECT_FALSE(dragOver(MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP)) << "the physical left is the secondary";
    EXPECT_TRUE(dragOver(MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP)) << "the physical right is the primary";
}

} // namespace
} // namespace orv
