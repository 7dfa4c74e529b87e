/*
 * Drives HaloFrames against a fake window layer and a virtual clock, so that fades, timeouts and
 * caption changes play out without real waiting. A test writes the shared haloState with
 * haloCaption() and then haloSet(), calls changed() to wake the frames, and lets run() feed them a
 * tick every 33 ms. What the frames did is then read from FakeHaloEnv and from frame(). The last
 * tests check plain functions by table: placement, easing, ink packing and whether a caption is
 * shown. haloState and cfg are global, so tests that change them put them back.
 */
#include "ui/halo_frames.h"

#include "core/config.h"
#include "ui/halostate.h"
#include "ui/uiclock.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;

// A 1920 x 1040 work area at 96 dpi, a caption font 10 pixels a character wide, and a record of
// what the frames did to the windows.
struct FakeHaloEnv final : HaloEnv {
    HaloSettings set;
    bool isAway = false, caption = true, timer = false, shown = false, capShown = false;
    // Keeps each place() call, so its size counts placements, while "at" is the current position,
    // which a test may change by hand to imitate a move.
    std::vector<Point> placed;
    Point at{};
    // The alpha starts at -1, a value no real fade gives, so "never set" differs from "fully
    // faded".
    int renders = 0, capPlaces = 0, capTexts = 0, capAlphaNow = -1;
    std::string capTextNow;
    std::uint32_t inkNow = 0;
    bool rtlNow = false;
    Rect capRect{};

    HaloSettings settings() override { return set; }
    bool away() override { return isAway; }
    Rect workArea() override { return {0, 0, 1920, 1040}; }
    int scaled(int px) override { return px; }
    void frameTimer(bool on) override { timer = on; }
    void place(int x, int y) override {
        placed.push_back({x, y});
        at = {x, y};
        shown = true;
    }
    void hide() override { shown = false; }
    Point haloAt() override { return at; }
    void render(haloFrame&) override { ++renders; }
    bool hasCaption() override { return caption; }
    // Counts bytes, not characters: "Added milk" gives 10 * 10 + 28 = 128.
    int capWidth(const std::string& text) override { return static_cast<int>(text.size()) * 10 + 28; }
    void capText(const std::string& text, std::uint32_t ink, bool rtl) override {
        ++capTexts;
        capTextNow = text;
        inkNow = ink;
        rtlNow = rtl;
    }
    void capAlpha(int a) override { capAlphaNow = a; }
    void capPlace(Rect r) override {
        ++capPlaces;
        capRect = r;
        capShown = true;
    }
    void capHide() override { capShown = false; }
};

// haloState is one global for all tests, so it is replaced whole; a leftover state or caption
// would otherwise start the next test's halo.
void resetHalo() {
    std::lock_guard lk(haloMu);
    haloState = HaloState{};
}

class HaloFramesTest : public ::testing::Test {
protected:
    HaloFramesTest() {
        setUiClock(&clock);
        resetHalo();
    }
    // The body runs before the members are destroyed, so the global clock pointer is dropped while
    // clock still exists.
    ~HaloFramesTest() override {
        resetHalo();
        setUiClock(nullptr);
    }
    // The 33 ms timer for d, while it runs.
    void run(Duration d) {
        WallTime end = clock.now() + d;
        // Stops as soon as the frames turn their timer off, or when another whole step would pass
        // the end. run(140ms) makes four ticks, at 33, 66, 99 and 132 ms.
        while (env.timer && clock.now() + 33ms <= end) {
            clock.advance(33ms);
            f.tick(clock.now());
        }
        // The rest, 8 ms in that example, passes without a tick, so the clock ends exactly d later
        // and the next tick sees a longer gap.
        if (clock.now() < end) clock.advance(end - clock.now());
    }
    // haloSet() writes the shared state; changed() is what starts idle frames, including their
    // first tick.
    void start(const std::string& state, std::int64_t level = 50) {
        haloSet(state, level);
        f.changed(clock.now());
    }

    VirtualClock clock;
    // Must be declared before f, which is built from it; members are initialised in order of
    // declaration.
    FakeHaloEnv env;
    HaloFrames f{env, 232, 1.0};
};

TEST_F(HaloFramesTest, FadesInThenOutAndStopsItsTimer) {
    start("think");
    EXPECT_TRUE(f.on());
    EXPECT_TRUE(env.timer);
    ASSERT_EQ(env.placed.size(), 1u);
    EXPECT_EQ(env.renders, 1); // the first tick at once
    // The first tick and these four leave alpha short of 1; the one tick that fits in the next 60
    // ms completes the fade.
    run(140ms);
    EXPECT_LT(f.frame().alpha, 1);
    run(60ms);
    EXPECT_DOUBLE_EQ(f.frame().alpha, 1);
    EXPECT_GT(f.frame().spin, 0);
    // No changed() here: a running halo picks up the new state from haloState at its next tick.
    haloSet("off", 0);
    run(250ms);
    EXPECT_TRUE(f.on());
    EXPECT_GT(f.frame().alpha, 0);
    run(100ms);
    EXPECT_FALSE(f.on());
    EXPECT_FALSE(env.timer);
    EXPECT_FALSE(env.shown);
    // No frames once faded out.
    int renders = env.renders;
    run(1s);
    EXPECT_EQ(env.renders, renders);
    // A new state starts it again, with a start wave.
    start("wake");
    EXPECT_TRUE(f.on());
    EXPECT_GE(f.frame().wave, 0);
    // One placement per start; the frames in between render without placing the window again.
    EXPECT_EQ(env.placed.size(), 2u);
}

// Each case gets its own environment and frames but shares the clock and haloState, hence the
// reset inside the loop. The halo must first be seen running with its caption, then act() applies
// the cause.
TEST_F(HaloFramesTest, WhatEndsARunningHalo) {
    struct Case {
        const char* name;
        void (*act)(FakeHaloEnv&);
        Duration after; // without a new state from the phone
        // Sends a fresh "ask" before each tick, so that the halo cannot end through age and the
        // environment alone must be the cause.
        bool keepsSending;
    } cases[] = {
        {"off", [](FakeHaloEnv&) { haloSet("off", 0); }, 0s, false},
        {"stale after 12 s", [](FakeHaloEnv&) {}, 12s, false},
        {"no one at the PC", [](FakeHaloEnv& e) { e.isAway = true; }, 0s, true},
        {"the bubble hidden", [](FakeHaloEnv& e) { e.set.hideBubble = true; }, 0s, true},
    };
    for (const auto& c : cases) {
        FakeHaloEnv e;
        HaloFrames h{e, 232, 1.0};
        resetHalo();
        haloCaption("Sure?");
        haloSet("ask", 0);
        h.changed(clock.now());
        // Like run() but on this case's environment, and it leaves the clock at the last whole
        // tick.
        auto runFor = [&](Duration d) {
            WallTime end = clock.now() + d;
            while (e.timer && clock.now() + 33ms <= end) {
                clock.advance(33ms);
                if (c.keepsSending) {
                    haloCaption("Sure?");
                    haloSet("ask", 0);
                }
                h.tick(clock.now());
            }
        };
        // The stale case stops at 11.9 s, just short of the limit; the others run 300 ms, long
        // enough to fade in.
        runFor(c.after > 0s ? c.after - 100ms : 300ms);
        ASSERT_TRUE(h.on()) << c.name;
        EXPECT_TRUE(e.capShown) << c.name;
        c.act(e);
        // 600 ms covers the 100 ms still missing to 12 s and then the fade; the other causes need
        // the fade alone.
        runFor(c.after > 0s ? 600ms : 400ms);
        EXPECT_FALSE(h.on()) << c.name;
        EXPECT_FALSE(e.timer) << c.name;
        EXPECT_FALSE(e.shown) << c.name;
        EXPECT_FALSE(e.capShown) << c.name;
        // Nor does it start again while the cause lasts.
        h.changed(clock.now());
        // Here the state is still a fresh "ask", so what keeps changed() from starting the halo is
        // the environment.
        if (c.keepsSending) {
            EXPECT_FALSE(h.on()) << c.name;
        }
    }
}

TEST_F(HaloFramesTest, MoveTheHaloKeepsItVisible15s) {
    haloShowToMove();
    f.changed(clock.now());
    // 14 s is beyond the 12 s after which an ordinary state goes stale, so this state must carry
    // its own, longer limit.
    run(14s);
    EXPECT_TRUE(f.on());
    EXPECT_EQ(f.shown(), "wake");
    EXPECT_NEAR(f.frame().level, 0.35, 1e-6);
    // 15.5 s in all: past the 15 s limit with 500 ms left for the fade-out, which takes less than
    // 350 ms.
    run(1500ms);
    EXPECT_FALSE(f.on());
}

TEST_F(HaloFramesTest, DraggingKeepsItVisible) {
    start("wake");
    f.dragging(true);
    haloSet("off", 0);
    // About three times what a fade-out needs, so a halo still on is held by the drag.
    run(1s);
    EXPECT_TRUE(f.on());
    f.dragging(false);
    run(1s);
    EXPECT_FALSE(f.on());
}

TEST_F(HaloFramesTest, WakeWithoutLevelKeepsTheBars) {
    start("wake", 60);
    run(1s);
    // For "wake" a level of 0 means "no new level", so the 0.6 from before stays; 20 below does
    // replace it.
    haloSet("wake", 0);
    run(1s);
    EXPECT_NEAR(f.frame().level, 0.6, 1e-6);
    haloSet("wake", 20);
    run(1s);
    EXPECT_NEAR(f.frame().level, 0.2, 1e-6);
}

TEST_F(HaloFramesTest, AStalledTickAdvancesAtMostATenth) {
    start("think");
    double before = f.frame().now;
    // The first tick counts as one 33 ms frame although no time has passed since the start.
    EXPECT_DOUBLE_EQ(before, 0.033);
    // 3 s is below the stale limit, so the halo stays on and the step alone is tested. Animation
    // time moves by 0.1 s, not 3 s, which keeps a delayed timer from making the picture jump.
    clock.advance(3s);
    f.tick(clock.now());
    EXPECT_DOUBLE_EQ(f.frame().now, before + 0.1);
}

TEST_F(HaloFramesTest, EndedStateTakesItsTintAndMark) {
    start("miss");
    run(300ms);
    EXPECT_DOUBLE_EQ(f.frame().done, 1);
    EXPECT_EQ(f.frame().tint, haloAmber);
    EXPECT_EQ(f.frame().mark, markQuestion);
    haloSet("wake", 0);
    run(400ms);
    EXPECT_DOUBLE_EQ(f.frame().done, 0);
}

TEST_F(HaloFramesTest, CaptionShowsRecoloursFadesAndHides) {
    haloCaption("Added milk");
    start("done");
    EXPECT_TRUE(f.capOn());
    EXPECT_EQ(env.capTextNow, "Added milk");
    EXPECT_EQ(env.inkNow, haloInk(haloMint));
    EXPECT_FALSE(env.rtlNow);
    // Centred under the halo, 80 px below its centre.
    Point at = env.placed.back();
    int w = 10 * 10 + 28;
    // The halo is 232 px wide, so its centre lies 116 px in. For a halo at (844, 744) the
    // rectangle is (896, 940) to (1024, 972): 128 wide and 32 high.
    EXPECT_EQ(env.capRect, (Rect{at.x + 116 - w / 2, at.y + 116 + 80, at.x + 116 - w / 2 + w, at.y + 116 + 80 + 32}));
    run(500ms);
    EXPECT_EQ(env.capPlaces, 1); // the same rectangle is not placed again
    EXPECT_EQ(env.capTexts, 1);
    EXPECT_EQ(env.capAlphaNow, 235);

    struct Step {
        const char* state;
        std::uint32_t ink;
    } steps[] = {{"err", haloInk(haloRed)}, {"miss", haloInk(haloAmber)}, {"ask", haloInk(haloLilac)}};
    int texts = 1;
    // The text stays the same and just the colour changes, yet each state must cause exactly one
    // capText() over its three ticks: ink counts as part of what is compared.
    for (const auto& s : steps) {
        haloCaption("Added milk");
        haloSet(s.state, 0);
        run(100ms);
        EXPECT_EQ(env.inkNow, s.ink) << s.state;
        EXPECT_EQ(env.capTexts, ++texts) << s.state;
    }

    // The halo moved: the caption follows.
    env.at = {env.at.x + 50, env.at.y};
    // env.at was changed without place(), so the frames can learn of the move through haloAt()
    // alone. One placement over three ticks shows that they compare rectangles.
    int places = env.capPlaces;
    run(100ms);
    EXPECT_EQ(env.capPlaces, places + 1);

    // "off" lets the caption fade with the halo.
    haloSet("off", 0);
    run(150ms);
    EXPECT_TRUE(env.capShown);
    EXPECT_LT(env.capAlphaNow, 235);
    EXPECT_GT(env.capAlphaNow, 0);
    run(300ms);
    EXPECT_FALSE(env.capShown);
    EXPECT_FALSE(f.capOn());
}

TEST_F(HaloFramesTest, CaptionHiddenAtOnceByAStateWithoutOne) {
    haloCaption("Which list?");
    start("ask");
    run(100ms);
    EXPECT_TRUE(env.capShown);
    haloSet("think", 0);
    // One tick is enough: unlike "off", a live state without a caption hides it with no fade.
    run(33ms);
    EXPECT_FALSE(env.capShown);
    EXPECT_FALSE(f.capOn());
    EXPECT_TRUE(f.on());
    // An ended state with an empty caption shows none.
    haloSet("done", 0);
    run(100ms);
    EXPECT_FALSE(env.capShown);
}

TEST_F(HaloFramesTest, CaptionRightToLeftAndWithoutAWindow) {
    // The text begins right-to-left and ends in Latin letters, and still counts as right-to-left.
    // The space also ends the last hex escape.
    haloCaption("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d world");
    start("done");
    EXPECT_TRUE(env.rtlNow);

    FakeHaloEnv e;
    e.caption = false;
    HaloFrames h{e, 232, 1.0};
    haloCaption("Added milk");
    haloSet("done", 0);
    h.changed(clock.now());
    EXPECT_TRUE(h.on());
    EXPECT_FALSE(h.capOn());
    EXPECT_EQ(e.capTexts, 0);
}

TEST_F(HaloFramesTest, StopHidesEverythingAtOnce) {
    haloCaption("Sure?");
    start("ask");
    run(200ms);
    f.stop();
    EXPECT_FALSE(f.on());
    EXPECT_FALSE(env.timer);
    EXPECT_FALSE(env.shown);
    EXPECT_FALSE(env.capShown);
    // No tick runs after stop(), so alpha is cleared by stop() itself rather than faded down.
    EXPECT_EQ(f.frame().alpha, 0);
}

// A stored halo position is its centre, so half of 232 comes off: (300, 400) becomes (184, 284).
// The result is then held inside the work area. The extreme values check that this arithmetic does
// not overflow.
TEST(HaloPlace, Table) {
    const Rect work{0, 0, 1920, 1040};
    struct Case {
        const char* name;
        Rect work;
        HaloSettings s;
        Point want;
    } cases[] = {
        // Over the bubble: 1040 - 28 - 54 - 232 + 18.
        {"unplaced", work, {}, {960 - 116, 744}},
        {"bubble moved", work, {.bubbleMoved = true, .bubbleX = 500, .bubbleY = 600}, {500 - 116, 600 - 54 - 232 + 18}},
        {"placed", work, {.haloMoved = true, .haloX = 300, .haloY = 400}, {300 - 116, 400 - 116}},
        {"off the right and bottom", work, {.haloMoved = true, .haloX = 1900, .haloY = 1030}, {1920 - 232, 1040 - 232}},
        {"off the left and top", work, {.haloMoved = true, .haloX = -500, .haloY = -20}, {0, 0}},
        {"work area offset", {100, 50, 900, 700}, {.haloMoved = true, .haloX = 0, .haloY = 0}, {100, 50}},
        {"work area smaller than the halo: the top edge wins",
         {0, 0, 200, 150},
         {.haloMoved = true, .haloX = 100, .haloY = 75},
         {200 - 232, 0}},
        {"extreme stored centre", work, {.haloMoved = true, .haloX = LLONG_MAX, .haloY = LLONG_MIN}, {1920 - 232, 0}},
        {"extreme stored centre, other way",
         work,
         {.haloMoved = true, .haloX = LLONG_MIN, .haloY = LLONG_MAX},
         {0, 1040 - 232}},
        {"extreme bubble anchor",
         work,
         {.bubbleMoved = true, .bubbleX = LLONG_MAX, .bubbleY = LLONG_MIN},
         {1920 - 232, 0}},
    };
    // 28 is the gap below an unplaced bubble, 54 and 18 the offsets above it. A moved bubble's y
    // replaces 1040 - 28, so 600 gives 600 - 54 - 232 + 18 = 332.
    for (const auto& c : cases)
        EXPECT_EQ(haloPlace(c.work, 232, c.s, 28, 54, 18), c.want) << c.name;
}

TEST(HaloApproach, NeverPassesTheTarget) {
    EXPECT_DOUBLE_EQ(approach(0, 1, 0.3), 0.3);
    EXPECT_DOUBLE_EQ(approach(0.9, 1, 0.3), 1);
    EXPECT_DOUBLE_EQ(approach(1, 0, 0.4), 0.6);
    EXPECT_DOUBLE_EQ(approach(0.1, 0, 0.4), 0);
    // Channels are rounded to nearest, 92.4 and 91.6 both to 0x5C, and packed with red in the
    // lowest byte.
    EXPECT_EQ(haloInk(rgb{255, 92.4, 91.6}), 0x5C5CFFu);
}

TEST(HaloCaptionShown, BothLooks) {
    struct Case {
        const char* name;
        const char* look;
        bool hidden, ready, want;
    } cases[] = {
        {"island look, no island window", "island", false, true, false},
        {"halo look with a caption window", "halo", false, true, true},
        {"halo look without one", "halo", false, false, false},
        {"halo look, bubble hidden", "halo", true, true, false},
    };
    Config saved;
    {
        // cfg is global, so it is copied first and written back at the end.
        std::lock_guard lk(cfgMu);
        saved = cfg;
    }
    for (const auto& c : cases) {
        {
            // The inner scope releases cfgMu before haloCaptionShown() runs, leaving that function
            // free to lock it.
            std::lock_guard lk(cfgMu);
            cfg.Look = c.look;
            cfg.HideBubble = c.hidden;
        }
        haloCaptionReady.store(c.ready);
        EXPECT_EQ(haloCaptionShown(), c.want) << c.name;
    }
    haloCaptionReady.store(false);
    std::lock_guard lk(cfgMu);
    cfg = saved;
}

} // namespace
} // namespace orv
