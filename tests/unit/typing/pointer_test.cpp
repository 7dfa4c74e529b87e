/*
 * Drives Pointer with messages and screen points and compares the mouse events that reach a fake
 * injector. Every Pointer here is built from an injector and a callback that returns the desktop
 * rectangle, and events() turns the recorded inputs into values that can be compared. Relative
 * input goes through mouseInput; absolute input goes through moveTo and clickAt, which round
 * differently. The injector accumulates what is sent, so a test that checks two calls separately
 * has to clear it in between.
 */
#include "typing/pointer.h"

#include "typing/inject.h"
#include "unit/fakes/keyboard.h"

#include <gtest/gtest.h>

#include <limits>

namespace orv {
namespace {

// Holds only the fields that differ between cases; the defaulted comparison lets a whole sequence
// be checked in one expectation, order included.
struct Ev {
    std::int32_t dx, dy;
    std::uint32_t data, flags;
    bool operator==(const Ev&) const = default;
};

// Checks the type and tag that must be the same on every event here, then returns the remaining
// fields in sending order.
std::vector<Ev> events(fake::FakeInjector& inj) {
    std::vector<Ev> out;
    for (const Input& e : inj.all()) {
        EXPECT_EQ(e.typ, Input::mouse);
        EXPECT_EQ(e.dwExtraInfo, injectedTag);
        out.push_back({e.dx, e.dy, e.mouseData, e.dwFlags});
    }
    return out;
}

// The largest value is used for both directions because its negation still fits in 64 bits, while
// the smallest value could not be negated.
constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();
// Flags shared by all absolute events; a button event adds its own bit on top of them.
constexpr std::uint32_t at = mouseMove | mouseAbsolute | mouseVirtualDesk;

TEST(Pointer, TouchpadMessages) {
    struct Case {
        const char* name;
        Msg m;
        std::vector<Ev> want;
    };
    // mouseData is unsigned, so a negative wheel amount is stored as its 32-bit two's complement:
    // -50 becomes 4294967246.
    auto u = [](std::int64_t v) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(v)); };
    // The expected values show the limits: 7 clicks become 3 down/up pairs, -4 becomes one, and an
    // unknown button name means left. Moves stop at 2000 per axis. Notches stop at 10 before being
    // multiplied by 120, so 20 gives 1200, and pixel scrolling stops at the same 1200. A zero axis
    // sends no event.
    const Case cases[] = {
        {"right double click",
         Msg{.T = "click", .N = 2, .Btn = "right"},
         {{0, 0, 0, mouseRightDown}, {0, 0, 0, mouseRightUp}, {0, 0, 0, mouseRightDown}, {0, 0, 0, mouseRightUp}}},
        {"seven clicks are three",
         Msg{.T = "click", .N = 7},
         {{0, 0, 0, 2}, {0, 0, 0, 4}, {0, 0, 0, 2}, {0, 0, 0, 4}, {0, 0, 0, 2}, {0, 0, 0, 4}}},
        {"no count is one", Msg{.T = "click", .N = -4, .Btn = "bogus"}, {{0, 0, 0, 2}, {0, 0, 0, 4}}},
        {"middle down", Msg{.T = "mdown", .Btn = "middle"}, {{0, 0, 0, mouseMiddleDown}}},
        {"left up", Msg{.T = "mup"}, {{0, 0, 0, mouseLeftUp}}},
        {"move clamped", Msg{.T = "mouse", .Dx = 5000, .Dy = -3}, {{2000, -3, 0, mouseMove}}},
        {"huge move", Msg{.T = "mouse", .Dx = -huge, .Dy = huge}, {{-2000, 2000, 0, mouseMove}}},
        {"no move", Msg{.T = "mouse"}, {}},
        {"three notches", Msg{.T = "scroll", .Dy = 3}, {{0, 0, 360, mouseWheel}}},
        {"twenty notches", Msg{.T = "scroll", .Dy = 20}, {{0, 0, 1200, mouseWheel}}},
        {"pixels", Msg{.T = "scroll", .Key = "px", .Dy = -50}, {{0, 0, u(-50), mouseWheel}}},
        {"vertical then horizontal",
         Msg{.T = "scroll", .Dx = -1, .Dy = 1},
         {{0, 0, 120, mouseWheel}, {0, 0, u(-120), mouseHWheel}}},
        // A value times 120 would overflow without the clamp first.
        {"huge notches", Msg{.T = "scroll", .Dx = huge / 100, .Dy = -huge / 100},
         {{0, 0, u(-1200), mouseWheel}, {0, 0, 1200, mouseHWheel}}},
        {"huge pixels", Msg{.T = "scroll", .Key = "px", .Dy = huge}, {{0, 0, 1200, mouseWheel}}},
        {"other kind", Msg{.T = "mto", .X = 3, .Y = 4}, {}},
    };
    for (const Case& c : cases) {
        fake::FakeInjector inj;
        Pointer p(inj, [] { return DeskRect{0, 0, 1920, 1080}; });
        p.mouseInput(c.m);
        EXPECT_EQ(events(inj), c.want) << c.name;
    }
}

TEST(Pointer, AbsoluteMovesAndClicks) {
    struct Case {
        const char* name;
        DeskRect screen;
        std::int64_t x, y;
        std::int32_t moveX, moveY;   // moveTo: scaled by width - 1
        std::int32_t clickX, clickY; // clickAt: scaled by width
    };
    // Coordinates are taken relative to the desktop's left and top, held to its last pixel, scaled
    // to 65535 and truncated. For x = 0 on the desktop starting at -1920, the offset is 1920:
    // moveTo gives 1920 * 65535 / 3839 = 32776, clickAt gives 1920 * 65535 / 3840 = 32767. Only
    // moveTo reaches 65535 at the far edge.
    const Case cases[] = {
        {"top left", {0, 0, 1920, 1080}, 0, 0, 0, 0, 0, 0},
        {"bottom right", {0, 0, 1920, 1080}, 1919, 1079, 65535, 65535, 65500, 65474},
        {"monitor at -1920, its left edge", {-1920, 0, 3840, 1080}, -1920, 0, 0, 0, 0, 0},
        {"monitor at -1920, primary's corner", {-1920, 0, 3840, 1080}, 0, 0, 32776, 0, 32767, 0},
        {"huge point is the corner", {-1920, -200, 3840, 1280}, huge, huge, 65535, 65535, 65517, 65483},
        {"huge negative point", {-1920, -200, 3840, 1280}, -huge, -huge, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        fake::FakeInjector inj;
        Pointer p(inj, [&] { return c.screen; });
        p.moveTo(c.x, c.y);
        EXPECT_EQ(events(inj), (std::vector<Ev>{{c.moveX, c.moveY, 0, at}})) << c.name;
        // Drops the moveTo event so that the next comparison sees the click alone.
        inj.clear();
        // An empty button name clicks the left button, after a move to the same point.
        ASSERT_TRUE(p.clickAt(c.x, c.y, "", 1)) << c.name;
        EXPECT_EQ(events(inj), (std::vector<Ev>{{c.clickX, c.clickY, 0, at},
                                                {c.clickX, c.clickY, 0, at | mouseLeftDown},
                                                {c.clickX, c.clickY, 0, at | mouseLeftUp}}))
            << c.name;
    }
}

TEST(Pointer, ClickCountsAndPauses) {
    fake::FakeInjector inj;
    Pointer p(inj, [] { return DeskRect{0, 0, 100, 100}; });
    ASSERT_TRUE(p.clickAt(50, 50, "right", 7));
    // The pointer moves first and rests 30 ms before the first press. The 60 ms pauses fall only
    // between clicks, so three clicks have two of them. Seven requested clicks are cut to three,
    // giving 1 move + 3 * 2 button events = 7.
    EXPECT_EQ(inj.timeline, (std::vector<std::string>{"send 1", "sleep 30", "send 1", "send 1", "sleep 60", "send 1",
                                                      "send 1", "sleep 60", "send 1", "send 1"}));
    auto ev = events(inj);
    ASSERT_EQ(ev.size(), 7u);
    EXPECT_EQ(ev[1].flags, at | mouseRightDown);
    EXPECT_EQ(ev[2].flags, at | mouseRightUp);
}

TEST(Pointer, NoDesktopNoEvents) {
    fake::FakeInjector inj;
    // One zero dimension is enough to count as no desktop, even with a height of 1080; clickAt
    // reports this by returning false.
    Pointer none(inj, [] { return DeskRect{0, 0, 0, 1080}; });
    EXPECT_FALSE(none.clickAt(1, 1, "", 1));
    none.moveTo(1, 1);
    Pointer thin(inj, [] { return DeskRect{0, 0, 1, 1}; });
    thin.moveTo(0, 0); // width - 1 would divide by zero
    EXPECT_TRUE(inj.all().empty());
}

} // namespace
} // namespace orv
