// The screen stream's adapters under Wine: the monitor list, the pointer, GDI capture into a
// DIB section at the output size, and the streamer on them sending only the tiles around a
// window that changed colour.
#include "base/win.h"
#include "link/client.h"
#include "media/screencap.h"
#include "media/stream.h"
#include "unit/fakes/fake_conn.h"
#include "unit/media/stream_jpeg.h"
#include "windows/stream_paint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;

// Checks screen capture and streaming against a real desktop: a Box puts a square of known colour
// at a known place, and the tests look for it in captured pixels or in the JPEG pieces sent to a
// fake connection. The Box paints on its own thread and shares its colour, handle and shown flag
// through atomics. The streamer test plays the phone, asking for the stream, acknowledging
// finished frames and collecting their pieces. The polling helper calls its predicate at least
// once and stops at the first success, so a predicate may consume messages as it goes.
bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds most = 10s) {
    auto end = std::chrono::steady_clock::now() + most;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A square of one colour on top, on a thread of its own that pumps its messages.
class Box {
public:
    // The lambda copies the position and size, because the thread outlives the constructor's
    // arguments. Construction ends only after the window has been shown, so a capture may follow
    // at once.
    Box(int x, int y, int side, COLORREF c) : colour_(c) {
        thread_ = std::thread([=, this] { run(x, y, side); });
        EXPECT_TRUE(waitFor([&] { return shown_.load(); }));
        std::this_thread::sleep_for(300ms); // Wine draws it on the X server a little later
    }
    ~Box() {
        // A window can be destroyed only by the thread that made it, so a close message is posted.
        // It leads to WM_DESTROY, the quit message and the end of the loop, after which the join
        // returns.
        if (HWND h = hwnd_.load()) ::PostMessageW(h, WM_CLOSE, 0, 0);
        thread_.join();
    }
    void paint(COLORREF c) {
        // Set before the window is invalidated, since the other thread reads it when it handles
        // WM_PAINT.
        colour_ = c;
        ::InvalidateRect(hwnd_.load(), nullptr, FALSE);
        std::this_thread::sleep_for(300ms);
    }

private:
    static LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
        auto* self = reinterpret_cast<Box*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
        // The pointer is still null for messages that arrive during CreateWindowExW; those get the
        // default handling.
        if (m == WM_PAINT && self) {
            test::paintSolid(h, self->colour_.load());
            return 0;
        }
        if (m == WM_DESTROY) ::PostQuitMessage(0);
        return ::DefWindowProcW(h, m, w, l);
    }
    void run(int x, int y, int side) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        // The class stays registered after the first Box. Later registrations fail and are
        // ignored, as the existing class has the same procedure.
        wc.lpszClassName = L"OrvStreamTestBox";
        ::RegisterClassW(&wc);
        // A popup without a frame makes the client area exactly side by side pixels. Topmost keeps
        // other windows from covering it, and it takes no focus.
        HWND h = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, wc.lpszClassName, L"box",
                                   WS_POPUP, x, y, side, side, nullptr, nullptr, wc.hInstance, nullptr);
        ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        ::ShowWindow(h, SW_SHOWNOACTIVATE);
        ::UpdateWindow(h);
        // Stored before the flag, because the constructor waits for the flag and paint() then uses
        // the handle.
        hwnd_ = h;
        shown_ = true;
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    }

    std::atomic<COLORREF> colour_;
    std::atomic<HWND> hwnd_{nullptr};
    std::atomic<bool> shown_{false};
    std::thread thread_;
};

// Compares in memory order blue, green, red and ignores the fourth byte. The slack applies to each
// channel: with 12, a red of 220 accepts 208 to 232.
bool sameColour(const std::uint8_t* bgrx, COLORREF c, int slack) {
    return std::abs(bgrx[0] - GetBValue(c)) <= slack && std::abs(bgrx[1] - GetGValue(c)) <= slack &&
           std::abs(bgrx[2] - GetRValue(c)) <= slack;
}

TEST(StreamScreen, MonitorsDesktopAndPointer) {
    auto mons = listMonitors();
    ASSERT_FALSE(mons.empty());
    EXPECT_EQ(std::count_if(mons.begin(), mons.end(), [](const ScreenMon& m) { return m.P; }), 1);
    SourceRect desk = virtualScreen();
    EXPECT_GT(desk.w, 0);
    EXPECT_GT(desk.h, 0);
    // Bounds are measured from the desktop's own origin, as a virtual screen can begin at negative
    // coordinates.
    for (const auto& m : mons) {
        EXPECT_GE(m.X, desk.x);
        EXPECT_LE(m.X + m.W, desk.x + desk.w);
        EXPECT_GT(m.W, 0);
    }
    ASSERT_TRUE(::SetCursorPos(321, 234));
    EXPECT_TRUE(waitFor([] {
        CursorPos p = cursorAt();
        return p.x == 321 && p.y == 234;
    })) << "the pointer where it was put";
}

TEST(StreamScreen, GrabsAtTheOutputSizeIntoOneReusedSection) {
    const COLORREF red = RGB(220, 40, 40);
    Box box(200, 150, 128, red);
    SourceRect desk = virtualScreen();
    auto grab = makeScreenGrab();
    const int w = static_cast<int>(desk.w), h = static_cast<int>(desk.h);

    auto whole = grab->grab(desk, w, h);
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_EQ(whole->size(), static_cast<std::size_t>(w) * h * 4);
    auto at = [](const std::vector<std::uint8_t>& f, int fw, int x, int y) {
        return f.data() + (static_cast<std::size_t>(y) * fw + x) * 4;
    };
    // The middle of the box: 200 + 128 / 2 = 264 and 150 + 128 / 2 = 214.
    EXPECT_TRUE(sameColour(at(*whole, w, 264, 214), red, 0)) << "blue, green, red in memory, copied one to one";
    EXPECT_FALSE(sameColour(at(*whole, w, 100, 100), red, 30)) << "outside the box";

    // Handed back, the buffer holds the next frame of the same size.
    const std::uint8_t* before = whole->data();
    grab->giveBack(std::move(*whole));
    auto again = grab->grab(desk, w, h);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data(), before);

    // Scaled to half the width with HALFTONE: the box's middle keeps its colour.
    auto half = grab->grab(desk, w / 2, h / 2);
    ASSERT_TRUE(half) << half.error().message();
    ASSERT_EQ(half->size(), static_cast<std::size_t>(w / 2) * (h / 2) * 4);
    // The same middle at half size, 264 / 2 = 132 and 214 / 2 = 107, with some slack because
    // scaling mixes neighbouring pixels.
    EXPECT_TRUE(sameColour(at(*half, w / 2, 132, 107), red, 12));

    // Only the box, one to one.
    auto part = grab->grab({200, 150, 128, 128}, 128, 128);
    ASSERT_TRUE(part);
    // Two opposite corners with no slack would show a shift of even one pixel.
    EXPECT_TRUE(sameColour(at(*part, 128, 0, 0), red, 0));
    EXPECT_TRUE(sameColour(at(*part, 128, 127, 127), red, 0));

    auto none = grab->grab({0, 0, 0, 0}, 0, 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no screen to capture");
}

struct Seen {
    std::vector<Msg> smon, frames;
};

// Lines that do not decode or are of another kind are skipped; the order within each list is kept.
Seen seen(test::FakeConn& conn) {
    Seen s;
    for (const auto& line : conn.take()) {
        auto m = decodeMsg(line);
        if (!m) continue;
        if (m->T == "smon") s.smon.push_back(*m);
        if (m->T == "sframe") s.frames.push_back(*m);
    }
    return s;
}

// The tiles the frame's pieces cover, by their decoded sizes.
std::set<int> tilesOf(const std::vector<Msg>& parts) {
    std::set<int> out;
    for (const auto& p : parts) {
        test::Decoded d = test::decodeBase64Jpeg(p.Png);
        // Rounds up so that a partly filled last column counts: a width of 800 gives 863 / 64 =
        // 13.
        const int across = static_cast<int>((p.Sw + 63) / 64);
        // Tiles are numbered row by row. A piece that starts at x = 320 and is 128 wide gives
        // columns 5 and 6.
        for (auto y = p.Y; y < p.Y + d.h; y += 64)
            for (auto x = p.X; x < p.X + d.w; x += 64) out.insert(static_cast<int>(x / 64 + across * (y / 64)));
    }
    return out;
}

TEST(StreamScreen, TheStreamerSendsOnlyTheTilesAroundAChange) {
    // Over tiles 5 and 6 of the third tile row, one to one.
    Box box(360, 135, 50, RGB(20, 160, 60));
    auto [phone, conn] = test::fakeClient();
    phone->authed = true;
    SourceRect desk = virtualScreen();
    ASSERT_LE(desk.w, streamDefaultPix) << "this test wants the screen one to one";
    streamMsg(phone, Msg{.T = "stream", .N = 0, .On = true});

    std::vector<Msg> all;
    // Each piece is stored and, if it finishes a frame, acknowledged before f sees it, so the
    // accepted piece is the last one in all.
    auto until = [&](const std::function<bool(const Msg&)>& f, std::chrono::milliseconds most) {
        return waitFor(
            [&] {
                for (auto& m : seen(*conn).frames) {
                    all.push_back(m);
                    if (m.Fin) streamMsg(phone, Msg{.T = "sack", .N = m.N});
                    if (f(m)) return true;
                }
                return false;
            },
            most);
    };
    ASSERT_TRUE(until([](const Msg& m) { return m.Fin; }, 10s)) << "a first frame";
    EXPECT_EQ(all.front().Sw, desk.w);
    EXPECT_EQ(all.front().Sh, desk.h);
    std::set<int> everything;
    // On a screen of 800 by 600 this is 13 * 10 = 130 tiles.
    for (int i = 0; i < ((desk.w + 63) / 64) * ((desk.h + 63) / 64); ++i) everything.insert(i);
    EXPECT_EQ(tilesOf(all), everything) << "the first frame is complete";

    // Wait for a still screen: the sharp resend, then nothing for a second.
    until([](const Msg&) { return false; }, 1500ms);
    all.clear();
    // The predicate accepts anything, so a single piece within this second fails the test.
    ASSERT_FALSE(until([](const Msg&) { return true; }, 1000ms)) << "the screen does not stand still";

    box.paint(RGB(220, 40, 40));
    ASSERT_TRUE(until([](const Msg& m) { return m.Fin; }, 5s)) << "a frame after the change";
    std::vector<Msg> frame;
    // Keeps the pieces that share their N with the last one, in case others arrived before them.
    for (auto& m : all)
        if (m.N == all.back().N) frame.push_back(m);
    const int across = static_cast<int>((desk.w + 63) / 64);
    // The box covers x 360 to 409, across the tile edge at 384, and y 135 to 184, inside the row
    // from 128 to 191. With 13 tiles across, these are 31 and 32.
    EXPECT_EQ(tilesOf(frame), (std::set<int>{5 + 2 * across, 6 + 2 * across}));

    streamGone(phone);
    // Waits until no streaming task is left, so that none runs on after the test.
    EXPECT_TRUE(waitFor([] { return streamTasks() == 0; }));
}

} // namespace
} // namespace orv
