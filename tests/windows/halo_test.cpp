// The halo look's windows on the UI thread, and hold-to-talk's tray facts, under Wine.
#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"
#include "core/config.h"
#include "ui/halo_frames.h"
#include "ui/halostate.h"
#include "ui/hold.h"
#include "ui/tray.h"
#include "ui/uithread.h"
#include "ui/window.h"
#include "windows/uihook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;
using namespace wintest;

// Reads at most 511 characters; a window without text gives an empty string. For a window of this
// process the text is asked for by message, so its thread must be running its loop.
std::wstring textOf(HWND w) {
    wchar_t buf[512] = {};
    GetWindowTextW(w, buf, 512);
    return buf;
}

// Stays all zero if the window is gone.
RECT rectOf(HWND w) {
    RECT r{};
    GetWindowRect(w, &r);
    return r;
}

// Reads what is really on the screen, with layered windows blended in, rather than what a window
// meant to draw.
COLORREF screenPixel(int x, int y) {
    HDC screen = GetDC(nullptr);
    COLORREF c = GetPixel(screen, x, y);
    ReleaseDC(nullptr, screen);
    return c;
}

// Changes the settings in memory only; the UI thread has to be told with wmLook. Clearing both
// moved flags gives the tests a known starting place.
void setHaloLook() {
    std::lock_guard l(cfgMu);
    cfg.Look = "halo";
    cfg.HideBubble = false;
    cfg.HaloMoved = false;
    cfg.BubbleMoved = false;
}

struct Halo : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(uiThreadWithHooks());
        // The windows are made on the UI thread, so they may not exist yet when the test's thread
        // looks for them by class name. The tests use all three handles without checking them
        // again.
        ASSERT_TRUE(waitFor([&] {
            halo = FindWindowW(L"OrvalescaHalo", nullptr);
            grip = FindWindowW(L"OrvalescaHaloGrip", nullptr);
            cap = FindWindowW(L"OrvalescaHaloCaption", nullptr);
            return halo && grip && cap;
        }));
        // Written before the message is posted, so the UI thread finds the new look when it
        // handles it.
        setHaloLook();
        postUI(wmLook);
    }
    void TearDown() override {
        // The UI thread and its windows outlive a test. Waiting until the halo is hidden lets the
        // next test start from a hidden one, which the style test expects.
        haloSet("off", 0);
        waitFor([&] { return !IsWindowVisible(halo); }, 3000ms);
        // Taken after the wait, not before it: the UI thread may need the settings to finish
        // hiding.
        std::lock_guard l(cfgMu);
        cfg.Look = "island";
    }
    // Where the halo goes with the settings as they are now.
    Point expectedAt() {
        // Asks haloPlace for the answer, so the tests check that the window follows the rule and
        // not the rule itself. The settings are read afresh on each call, so a test that moves the
        // halo must take the old place first.
        RECT w{};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &w, 0);
        HaloSettings s;
        {
            // Held just for the copy; the placing works on the copy alone.
            std::lock_guard l(cfgMu);
            s = {.hideBubble = cfg.HideBubble,
                 .haloMoved = cfg.HaloMoved,
                 .bubbleMoved = cfg.BubbleMoved,
                 .haloX = cfg.HaloX,
                 .haloY = cfg.HaloY,
                 .bubbleX = cfg.BubbleX,
                 .bubbleY = cfg.BubbleY};
        }
        return haloPlace({w.left, w.top, w.right, w.bottom}, scaled(232), s, scaled(28), scaled(54), scaled(18));
    }
    HWND halo = nullptr, grip = nullptr, cap = nullptr;
};

TEST_F(Halo, ThreeLayeredPopupsWithTheirStyles) {
    // On top, without a taskbar button, blended, and not activated by a click.
    const LONG_PTR common = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE;
    // ex lists the bits that must be set, notEx those that must not be. A plain comparison of the
    // whole style would fail on bits the system adds.
    struct Case {
        HWND w;
        LONG_PTR ex;
        LONG_PTR notEx;
    } cases[] = {
        {halo, common | WS_EX_TRANSPARENT, 0},
        {grip, common, WS_EX_TRANSPARENT}, // the grip takes the mouse
        {cap, common | WS_EX_TRANSPARENT, 0},
    };
    for (const auto& c : cases) {
        LONG_PTR ex = GetWindowLongPtrW(c.w, GWL_EXSTYLE);
        EXPECT_EQ(ex & c.ex, c.ex) << std::hex << ex;
        EXPECT_EQ(ex & c.notEx, 0) << std::hex << ex;
        EXPECT_EQ(GetWindowLongPtrW(c.w, GWL_STYLE) & WS_POPUP, WS_POPUP);
        EXPECT_FALSE(IsWindowVisible(c.w));
    }
    EXPECT_EQ(rectOf(halo).right - rectOf(halo).left, scaled(232));
    // The size is multiplied as a fraction and then cut, which need not equal scaled(50): if
    // scaled(100) is 125, 62.5 becomes 62.
    EXPECT_EQ(rectOf(grip).right - rectOf(grip).left, static_cast<int>(50 * (scaled(100) / 100.0)));
    // The caption is ready a moment after its window exists: the halo's frames come first.
    EXPECT_TRUE(waitFor([] { return haloCaptionShown(); }));
    // The mouse goes through the halo and the caption; the grip is dragged by its caption area.
    POINT p{rectOf(grip).left + 2, rectOf(grip).top + 2};
    // SendMessage waits for the window's own thread to answer, so the result is there at once. The
    // coordinates are screen coordinates, as WM_NCHITTEST expects.
    EXPECT_EQ(SendMessageW(halo, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y)), HTTRANSPARENT);
    EXPECT_EQ(SendMessageW(cap, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y)), HTTRANSPARENT);
    EXPECT_EQ(SendMessageW(grip, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y)), HTCAPTION);
}

TEST_F(Halo, ShowsOverTheBubbleWithItsPixelsAndTheCaptionBelow) {
    // The text is set before the state, so the caption has it when it appears.
    haloCaption("Added milk");
    haloSet("done", 0);
    ASSERT_TRUE(waitFor([&] { return IsWindowVisible(halo) && IsWindowVisible(cap); }));
    std::this_thread::sleep_for(600ms); // faded in
    RECT h = rectOf(halo), g = rectOf(grip), c = rectOf(cap);
    Point want = expectedAt();
    EXPECT_EQ(h.left, want.x);
    EXPECT_EQ(h.top, want.y);
    EXPECT_TRUE(IsWindowVisible(grip));
    // Centres are compared because the grip is much smaller than the halo.
    EXPECT_EQ((g.left + g.right) / 2, (h.left + h.right) / 2);
    EXPECT_EQ((g.top + g.bottom) / 2, (h.top + h.bottom) / 2);
    EXPECT_EQ(textOf(cap), L"Added milk");
    // One pixel of slack: a caption whose width is odd when the halo's is even cannot share its
    // centre exactly.
    EXPECT_NEAR((c.left + c.right) / 2, (h.left + h.right) / 2, 1);
    // The caption's top is 80 units below the halo's centre, so 120 pixels if scaled(100) is 150.
    EXPECT_EQ(c.top, (h.top + h.bottom) / 2 + static_cast<int>(80 * (scaled(100) / 100.0)));

    // The screen: the check mark in mint at the centre, the ring's glow inside the halo, the
    // desktop beside it, and the pill's navy below.
    int cx = (h.left + h.right) / 2, cy = (h.top + h.bottom) / 2;
    // Three pixels outside the left edge, at the same height: the desktop to compare the ring
    // with.
    COLORREF beside = screenPixel(h.left - 3, cy);
    COLORREF ringPx = screenPixel(cx + scaled(66), cy); // the arcs' radius, or their glow
    // Close to the pill's left end, to read its background rather than the text.
    COLORREF pill = screenPixel(c.left + scaled(4), (c.top + c.bottom) / 2);
    COLORREF pillBeside = screenPixel(c.left - 3, (c.top + c.bottom) / 2);
    EXPECT_NE(ringPx, beside) << std::hex << ringPx;
    // Tests the tint, not an exact colour, as the glow is blended with the desktop. A grey of 100,
    // 100, 100 fails, as 200 is not more than 200; 40, 120, 110 passes with 230 against 80.
    EXPECT_GT(GetGValue(ringPx) + GetBValue(ringPx), 2 * GetRValue(ringPx)) << std::hex << ringPx;
    EXPECT_NE(pill, pillBeside) << std::hex << pill;
    EXPECT_GT(GetBValue(pill), GetRValue(pill)) << std::hex << pill;
    bool markSeen = false;
    // Looks through a block of 21 by 17 pixels, as the stroke is thin and need not cross the
    // centre itself. One pixel with high green and low red is enough; white fails on its red.
    for (int dx = -10; dx <= 10 && !markSeen; ++dx)
        for (int dy = -8; dy <= 8 && !markSeen; ++dy) {
            COLORREF px = screenPixel(cx + dx, cy + dy);
            markSeen = GetGValue(px) > 150 && GetRValue(px) < 150;
        }
    EXPECT_TRUE(markSeen) << "no mint check mark near the centre";

    // "off": both fade and hide.
    haloSet("off", 0);
    // Looked at right after the call, while the fade should still be running: a caption gone by
    // now would have vanished without one.
    EXPECT_TRUE(IsWindowVisible(cap));
    EXPECT_TRUE(
        waitFor([&] { return !IsWindowVisible(halo) && !IsWindowVisible(cap) && !IsWindowVisible(grip); }, 3000ms));
}

// Xvfb has no window manager and Wine does not run the system move loop of an unmanaged popup
// from injected mouse events: the loop's messages are sent as the loop would send them.
TEST_F(Halo, DraggingTheGripMovesTheHaloAndADoubleClickPutsItBack) {
    haloSet("think", 40);
    ASSERT_TRUE(waitFor([&] { return IsWindowVisible(halo); }));
    // Taken while HaloMoved is still false; the double-click at the end must lead back here.
    Point home = expectedAt();
    RECT g = rectOf(grip);
    int gs = g.right - g.left;
    SendMessageW(grip, WM_ENTERSIZEMOVE, 0, 0);
    // The rectangle the system would propose: the grip's own size with its corner at 400, 300. Its
    // centre is where the halo's centre must go.
    RECT to{400, 300, 400 + gs, 300 + gs};
    // The message carries a pointer to a local, which is fine because SendMessage returns only
    // after the window has handled it.
    SendMessageW(grip, WM_MOVING, WMSZ_TOPLEFT, reinterpret_cast<LPARAM>(&to));
    RECT h = rectOf(halo);
    EXPECT_EQ((h.left + h.right) / 2, 400 + gs / 2);
    EXPECT_EQ((h.top + h.bottom) / 2, 300 + gs / 2);
    // WM_MOVING only proposes a place. The system's loop would move the grip next, so the test
    // does it before ending the drag.
    MoveWindow(grip, to.left, to.top, gs, gs, FALSE);
    // While dragged the halo stays although the phone said "off".
    haloSet("off", 0);
    // Time for a wrong fade to show itself; without the wait the check would pass too early.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(IsWindowVisible(halo));
    // Ends the drag, which has two effects to check: the place is stored, and the "off" that came
    // meanwhile now hides the halo.
    SendMessageW(grip, WM_EXITSIZEMOVE, 0, 0);
    ASSERT_TRUE(waitFor([] {
        std::lock_guard l(cfgMu);
        return cfg.HaloMoved;
    }));
    {
        std::lock_guard l(cfgMu);
        // What is stored is the centre, not the corner: a grip of 50 pixels gives 425 and 325.
        EXPECT_EQ(cfg.HaloX, 400 + gs / 2);
        EXPECT_EQ(cfg.HaloY, 300 + gs / 2);
    }
    EXPECT_TRUE(waitFor([&] { return !IsWindowVisible(halo); }, 3000ms));

    // The next start places it at the stored centre.
    haloSet("wake", 0);
    ASSERT_TRUE(waitFor([&] { return IsWindowVisible(halo); }));
    h = rectOf(halo);
    // From the centre back to the corner: with a grip of 50 and a halo of 232 pixels, 425 - 116 =
    // 309 across and 325 - 116 = 209 down.
    EXPECT_EQ(h.left, 400 + gs / 2 - scaled(232) / 2);
    EXPECT_EQ(h.top, 300 + gs / 2 - scaled(232) / 2);

    // A double-click on the grip: back over the bubble.
    g = rectOf(grip);
    // The grip answers HTCAPTION to hit tests, so the system reports its double-clicks as
    // non-client ones.
    SendMessageW(grip, WM_NCLBUTTONDBLCLK, HTCAPTION, MAKELPARAM(g.left + 2, g.top + 2));
    EXPECT_TRUE(waitFor([&] {
        RECT r = rectOf(halo);
        return r.left == home.x && r.top == home.y;
    }));
    // Held to the end of the test body and released before TearDown, which takes the same mutex.
    std::lock_guard l(cfgMu);
    EXPECT_FALSE(cfg.HaloMoved);
}

TEST_F(Halo, HiddenBubbleHidesARunningHalo) {
    haloSet("think", 40);
    ASSERT_TRUE(waitFor([&] { return IsWindowVisible(halo); }));
    {
        std::lock_guard l(cfgMu);
        cfg.HideBubble = true;
    }
    // Follows the setting straight away, before the window itself has gone.
    EXPECT_FALSE(haloCaptionShown());
    bool hidden = waitFor(
        [&] {
            // No wmLook is posted here, so the state is sent again on each try. This also shows
            // that a running state does not bring the hidden halo back.
            haloSet("think", 40);
            return !IsWindowVisible(halo);
        },
        3000ms);
    EXPECT_TRUE(hidden);
    std::lock_guard l(cfgMu);
    cfg.HideBubble = false;
}

// Our own tray window records its icon's mouse messages; Wine's Shell_NotifyIconGetRect is a
// stub, so a press is never found on the icon's rectangle here.
TEST(HoldWine, TrayWindowRecordsItsIconsMessages) {
    // runTrayLoop keeps its thread busy with the loop, so it gets a thread of its own.
    std::thread loop([] { runTrayLoop(nullptr); });
    loop.detach(); // the tray lives as long as the test program
    ASSERT_TRUE(waitFor([] { return trayIconWindow() != 0; }));
    HWND tray = reinterpret_cast<HWND>(trayIconWindow());
    ASSERT_TRUE(waitFor([] { return trayTold().view().hooked; }));
    // The checks compare with this snapshot, because the tray's record lasts as long as the
    // process and need not start empty.
    TrayTold::View before = trayTold().view();
    // The message posted below carries no position, so 123 and 456 can reach the record only
    // through the cursor.
    SetCursorPos(123, 456);
    PostMessageW(tray, trayCallbackMsg, trayIconID, WM_MOUSEMOVE);
    ASSERT_TRUE(waitFor([&] { return trayTold().view().moveAt != before.moveAt; }));
    TrayTold::View v = trayTold().view();
    EXPECT_EQ(v.moveX, 123);
    EXPECT_EQ(v.moveY, 456);
    // A move must not count as a press.
    EXPECT_EQ(v.downAt, before.downAt);
    PostMessageW(tray, trayCallbackMsg, trayIconID, WM_LBUTTONDOWN);
    ASSERT_TRUE(waitFor([&] { return trayTold().view().downAt != before.downAt; }));
    WallTime first = trayTold().view().downAt;
    // Keeps the two presses apart in time, as the next check can see the second one only by a
    // different time.
    std::this_thread::sleep_for(20ms);
    // Windows sends the second press of a double-click as this message in place of WM_LBUTTONDOWN,
    // so it has to count as a press too.
    PostMessageW(tray, trayCallbackMsg, trayIconID, WM_LBUTTONDBLCLK);
    EXPECT_TRUE(waitFor([&] { return trayTold().view().downAt != first; }));
    // Watching again must leave the record hooked.
    watchTrayIcon();
    EXPECT_TRUE(trayTold().view().hooked);
    EXPECT_FALSE(trayHit(123, 456)) << "Shell_NotifyIconGetRect answered under Wine";
}

// The focus handed back after a tray release, between two real windows.
class TwoWindows final : public HoldEnv {
public:
    // The real environment: window, focus, task and sleep calls go through to it, while the
    // microphone, the phone and the tray's rectangle are answered here.
    HoldEnv& sys = systemHoldEnv();
    // Set by the test before the first press; toWork gives them as the window and child to pin.
    std::uintptr_t work = 0, workChild = 0;
    // Counts requests to switch on; switching off adds 0. Atomic, like listen, because the tasks
    // may ask from other threads.
    std::atomic<int> micOn{0};
    std::atomic<bool> listen{false};
    bool listeningNow() override { return listen.load(); }
    void toggleListening() override {}
    void askMic(bool on) override {
        micOn += on;
        listen = on;
    }
    bool phoneSignedIn() override { return true; }
    bool trayHit(std::int32_t, std::int32_t) override { return true; }
    std::pair<std::uintptr_t, std::uintptr_t> toWork(const std::string&) override { return {work, workChild}; }
    bool isWindow(std::uintptr_t w) override { return sys.isWindow(w); }
    std::uintptr_t foreground() override { return sys.foreground(); }
    bool activate(std::uintptr_t w) override { return sys.activate(w); }
    bool restoreFocus(std::uintptr_t t, std::uintptr_t f) override { return sys.restoreFocus(t, f); }
    std::string windowTitle(std::uintptr_t w) override { return sys.windowTitle(w); }
    void startTask(std::string label, std::function<void()> fn) override { sys.startTask(label, fn); }
    void sleep(Duration d) override { sys.sleep(d); }
    void log(std::string line) override {
        std::lock_guard l(mu);
        logs.push_back(line);
    }
    // Guards logs, which the tasks write while the test reads.
    std::mutex mu;
    std::vector<std::string> logs;
};

HWND topWindow(const wchar_t* title, int x) {
    WNDCLASSEXW wc{.cbSize = sizeof(WNDCLASSEXW),
                   .lpfnWndProc = DefWindowProcW,
                   .hInstance = GetModuleHandleW(nullptr),
                   .lpszClassName = L"OrvHoldTop"};
    // Fails on the second call because the class exists by then; the window is made from the first
    // registration.
    RegisterClassExW(&wc);
    return CreateWindowExW(0, L"OrvHoldTop", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, 50, 300, 200, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

TEST(HoldWine, TrayReleaseHandsTheFocusBackToThePinnedWindow) {
    // The windows belong to the test's thread. This matters for GetFocus below, which sees the
    // focus of the calling thread's windows only.
    HWND work = topWindow(L"Work here", 50);
    HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE, 5, 5, 200, 30, work, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    HWND other = topWindow(L"Took the focus", 400);
    TwoWindows env;
    env.work = reinterpret_cast<std::uintptr_t>(work);
    env.workChild = reinterpret_cast<std::uintptr_t>(edit);
    TrayTold told; // not watched: every press on the rectangle counts
    HoldToTalk h(env, systemClock(), told);
    SetForegroundWindow(work);
    // The press pins the window that has the focus and asks for the microphone; the test waits for
    // that request before it takes the focus away.
    h.trayMouse(true, 10, 10);
    ASSERT_TRUE(waitFor([&] { return env.micOn.load() == 1; }));
    EXPECT_EQ(h.trayPinned().top, env.work);
    // Plays the part of a window that takes the focus while the button is held.
    SetForegroundWindow(other);
    ASSERT_TRUE(waitFor([&] { return GetForegroundWindow() == other; }));
    h.trayMouse(false, 10, 10);
    EXPECT_TRUE(waitFor([&] { return GetForegroundWindow() == work; }));
    // The window in front is not enough: the keyboard focus must be back in its edit control,
    // where typed text would go.
    EXPECT_TRUE(waitFor([&] { return GetFocus() == edit; }));
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard l(env.mu);
        // The line must name both windows by title, in that order, so it also shows which window
        // was found in front at the release.
        for (const auto& s : env.logs)
            if (s == "tray release: the focus went to \"Took the focus\"; back in \"Work here\"") return true;
        return false;
    }));
    std::this_thread::sleep_for(300ms); // the tasks are done with the windows
    DestroyWindow(other);
    // Destroys the edit control too, as its child.
    DestroyWindow(work);
}

} // namespace
} // namespace orv
