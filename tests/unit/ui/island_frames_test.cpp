/*
 * Drives the island's frame logic on a virtual clock against a fake environment, so seconds of
 * animation pass without waiting. A test sets the fake's input, cursor or button and calls
 * refresh; run() then ticks the frames at the interval they last asked for, and the effects are
 * read from FakeEnv's records. This covers fading, the two timer rates, hovering, the wheel and
 * file drops. The last test stands apart: it checks the shared wheel queue with real threads and
 * real sleeps.
 */
#include "ui/island_frames.h"

#include "ui/ports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;

// A screen of 1920 x 1040 work area, a cursor far away, and a record of what the frames did.
struct FakeEnv final : IslandEnv {
    islandIn in;
    bool look = true, listen = false, full = false, down = false;
    Point mouse{5000, 5000};
    // timerMs is the interval last asked for; zero means that the timer is off, and run() then
    // stops ticking.
    int timerMs = 0, renders = 0, blits = 0;
    bool watching = false, shown = false, clickThrough = true, accept = false;
    // These lists keep each call in order, so a repeated call shows up, while the style flags hold
    // only the latest state.
    std::vector<bool> drops;
    std::vector<int> buttons, wheels;
    // No real alpha is negative, so -1 means that nothing has been pushed yet.
    double lastAlpha = -1;
    int lastW = 0, lastX = 0;

    FakeEnv() {
        // Connected and always on, so a first refresh shows the idle pill without further setup.
        in.connected = true;
        in.always = true;
        in.wake = "Orva";
    }
    islandIn input(WallTime) override { return in; }
    bool lookOn() override { return look; }
    bool listeningNow() override { return listen; }
    IslandScreen screen() override { return {.work = {0, 0, 1920, 1040}, .full = full}; }
    IslandMeasured measure(const islandView& v, const std::string& aux) override {
        // A fixed width of 7 pixels per unit of text replaces font measuring, so layouts are the
        // same on any machine: "hello" is 5 * 7 = 35 wide.
        int tw = static_cast<int>(v.text.size()) * 7;
        return {.shown = v.text, .rtl = false, .lay = islandLayout(v, tw, 17, aux.empty() ? 0 : 30, 1.0, false)};
    }
    Point cursor() override { return mouse; }
    bool leftDown() override { return down; }
    int opacity() override { return opacityNow; }
    // Tests change this during a run to act as the opacity slider.
    int opacityNow = 237;
    double level(const islandView&) override { return 0.5; }
    void showWindow() override { shown = true; }
    void hideWindow() override { shown = false; }
    void frameTimer(int ms) override { timerMs = ms; }
    void watchTimer(bool on) override { watching = on; }
    void render(int, int, int) override { ++renders; }
    void blit(int x, int, int w, int, double alpha) override {
        ++blits;
        lastAlpha = alpha;
        lastW = w;
        lastX = x;
    }
    void setStyle(bool through, bool files) override {
        clickThrough = through;
        accept = files;
    }
    void dropMode(bool on) override { drops.push_back(on); }
    void button(int b) override { buttons.push_back(b); }
    void wheel(int n) override { wheels.push_back(n); }
};

class Frames : public ::testing::Test {
protected:
    // Runs the frame timer for d on the virtual clock, one tick per interval the frames asked for.
    void run(Duration d) {
        WallTime end = clock.now() + d;
        // The interval is read afresh on each pass, since a tick may change the rate or stop the
        // timer. A tick that would fall after the end is not run.
        while (env.timerMs > 0 && clock.now() + std::chrono::milliseconds(env.timerMs) <= end) {
            clock.advance(std::chrono::milliseconds(env.timerMs));
            f.tick(clock.now());
        }
        // Adds the remainder, so that exactly d has passed even when the timer stopped early.
        if (clock.now() < end) clock.advance(end - clock.now());
    }
    // The island hangs at the top edge, centred on the 1920 wide screen. Its height comes from the
    // current layout, so call this after a refresh.
    Point centre() { return {960, f.layout().h / 2}; }
    VirtualClock clock;
    FakeEnv env;
    // Must stay below env: members are built in order of declaration, and this one is constructed
    // from env.
    IslandFrames f{env, 1.0, 640, 160};
};

TEST_F(Frames, IdlePillFadesInGrowsAndSettlesAtTheSlowRate) {
    f.refresh(clock.now());
    EXPECT_TRUE(env.shown);
    EXPECT_EQ(env.timerMs, islandFastMs);
    EXPECT_EQ(f.current().kind, islandCompact);
    EXPECT_LT(env.lastW, f.layout().w); // starts at 60 % of the width
    run(200ms);
    EXPECT_NEAR(f.alpha(), 1.0, 1e-9); // 6 per second: full within 0.17 s
    run(800ms);
    EXPECT_EQ(env.lastW, f.layout().w);
    EXPECT_EQ(env.lastX, 960 - f.layout().w / 2);
    EXPECT_EQ(env.timerMs, islandSlowMs);
    // Settled and still: nothing is drawn or pushed again.
    int renders = env.renders, blits = env.blits;
    // The timer goes on at the slow rate during these five seconds; it is the drawing that has to
    // stop.
    run(5s);
    EXPECT_EQ(env.renders, renders);
    EXPECT_EQ(env.blits, blits);
}

TEST_F(Frames, ANewOpacityReachesAStillIsland) {
    f.refresh(clock.now());
    run(2s);
    ASSERT_EQ(env.timerMs, islandSlowMs);
    int blits = env.blits;
    run(1s);
    ASSERT_EQ(env.blits, blits) << "settled";
    env.opacityNow = 120; // the slider moved
    // No refresh is called, so a slow tick has to notice the new value by itself.
    run(150ms);
    EXPECT_EQ(env.blits, blits + 1);
    run(1s);
    EXPECT_EQ(env.blits, blits + 1) << "and only once";
}

TEST_F(Frames, AnimatedViewsKeepTheFastRate) {
    env.in.halo = "think";
    f.refresh(clock.now());
    run(2s);
    EXPECT_EQ(env.timerMs, islandFastMs);
    int renders = env.renders;
    run(330ms);
    // Ten renders in 330 ms is one every 33 ms, so an animated view is drawn again even though its
    // input has not changed.
    EXPECT_EQ(env.renders - renders, 10);
}

TEST_F(Frames, HidingFadesOutThenStopsAndWatchesAFullScreenWindow) {
    f.refresh(clock.now());
    run(1s);
    env.full = true; // the idle pill hides behind a full-screen window
    run(800ms);      // seen within about 400 ms, faded out at 5 per second
    EXPECT_FALSE(f.ticking());
    EXPECT_FALSE(env.shown);
    EXPECT_EQ(env.timerMs, 0);
    EXPECT_TRUE(env.watching);
    env.full = false;
    // With the frame timer off, no tick can see the full-screen window go away; this call from the
    // watch timer does, and it starts the frames again.
    f.watch(clock.now());
    EXPECT_FALSE(env.watching);
    EXPECT_TRUE(f.ticking());
}

TEST_F(Frames, MouseOverMakesItTranslucentButNotOnTheButton) {
    env.in.text = "hello";
    env.in.listening = true;
    env.in.btn = btnStop;
    f.preText = "hello";
    f.preBtn = btnStop;
    f.refresh(clock.now());
    run(1s);
    env.mouse = centre();
    // Keeps the cursor over the island but away from the stop button.
    env.mouse.x -= 40;
    run(200ms);
    EXPECT_NEAR(f.nearness(), 1.0, 1e-9);
    EXPECT_NEAR(env.lastAlpha, 0.18, 1e-9);
    EXPECT_TRUE(env.clickThrough);
    const islandLay& l = f.layout();
    // Button coordinates count from the island's left edge, so that edge, 960 less half the width,
    // is added. The top is at 0 and needs no offset.
    env.mouse = {960 - l.w / 2 + (l.btn.x0 + l.btn.x1) / 2, (l.btn.y0 + l.btn.y1) / 2};
    run(200ms);
    EXPECT_TRUE(f.hot());
    // Over the button the island has to take the mouse again, or the click would go to the window
    // below.
    EXPECT_FALSE(env.clickThrough);
    EXPECT_NEAR(f.nearness(), 0.0, 1e-9);
    f.buttonUp();
    f.buttonUp();
    EXPECT_EQ(env.buttons, std::vector<int>{btnStop}); // one click per view
}

TEST_F(Frames, WheelStepsSwallowHalfNotches) {
    EXPECT_FALSE(f.wheelAt(960, 10, 120)); // not showing
    f.refresh(clock.now());
    run(1s);
    EXPECT_FALSE(f.wheelAt(10, 10, 120)); // beside it
    // True means that the turn was used up, not that a step was made: 60 is half a notch and is
    // kept. The next 60 completes 120 for one step, and -360 gives -3.
    EXPECT_TRUE(f.wheelAt(960, 10, 60));
    EXPECT_TRUE(env.wheels.empty());
    EXPECT_TRUE(f.wheelAt(960, 10, 60));
    EXPECT_TRUE(f.wheelAt(960, 10, -360));
    EXPECT_EQ(env.wheels, (std::vector<int>{1, -3}));
    env.look = false;
    // No refresh or tick comes between, so wheelAt has to see the changed setting itself.
    EXPECT_FALSE(f.wheelAt(960, 10, 120));
}

TEST_F(Frames, DropModeTimings) {
    f.refresh(clock.now());
    run(1s);
    // A press that begins outside and drags over the island: not at once, after 150 ms.
    env.down = true;
    env.mouse = {100, 500};
    // Lets the frames see the button go down while the cursor is still outside; that is what makes
    // it a drag and not a press on the island.
    run(100ms);
    env.mouse = centre();
    run(100ms);
    // 100 ms over the island is short of the 150 needed; the next run brings it to 300.
    EXPECT_FALSE(f.dropOn());
    run(200ms);
    EXPECT_TRUE(f.dropOn());
    EXPECT_EQ(env.drops, std::vector<bool>{true});
    // To receive a drop the window must accept files and must not let the mouse through.
    EXPECT_TRUE(env.accept);
    EXPECT_FALSE(env.clickThrough);
    EXPECT_TRUE(f.takesClicks());
    // Released: drop mode stays for 400 ms so that the drop can arrive, then ends.
    env.down = false;
    run(300ms);
    EXPECT_TRUE(f.dropOn());
    // 300 ms after the release was within the 400 ms stay; this brings it to 550, past the end.
    run(250ms);
    EXPECT_FALSE(f.dropOn());
    EXPECT_EQ(env.drops, (std::vector<bool>{true, false}));
    EXPECT_TRUE(env.clickThrough);
    EXPECT_FALSE(f.dropArrived()); // a late drop is not acted on
}

TEST_F(Frames, DropArrivesOnceAndDragAwayEndsIt) {
    f.refresh(clock.now());
    run(1s);
    auto dragOver = [&] {
        env.down = false;
        // The button must first be seen as up, so that the press that follows counts as a new one
        // begun outside.
        run(100ms);
        env.down = true;
        env.mouse = {100, 500};
        run(100ms);
        env.mouse = centre();
        run(400ms);
    };
    dragOver();
    ASSERT_TRUE(f.dropOn());
    EXPECT_TRUE(f.dropArrived());
    // Taking the drop ends the mode at once, so a second arrival is refused.
    EXPECT_FALSE(f.dropOn());
    EXPECT_FALSE(f.dropArrived());
    // Dragging over it again, then away with the button still down.
    env.mouse = {100, 500};
    run(200ms);
    dragOver();
    ASSERT_TRUE(f.dropOn());
    env.mouse = {100, 500};
    run(100ms);
    // Leaving with the button held ends the mode without the 400 ms stay that follows a release.
    EXPECT_FALSE(f.dropOn());
}

TEST_F(Frames, APressOnTheIslandItselfIsNoDrag) {
    f.refresh(clock.now());
    run(1s);
    env.mouse = centre();
    run(66ms);
    // The cursor is already on the island, so this press begins inside, and holding it for a full
    // second opens no drop mode.
    env.down = true;
    run(1s);
    EXPECT_FALSE(f.dropOn());
    EXPECT_TRUE(env.drops.empty());
}

TEST_F(Frames, LookOffStopsAtOnce) {
    f.refresh(clock.now());
    run(1s);
    env.look = false;
    // No run() follows: turning the look off skips the fade-out that hiding behind a full-screen
    // window plays.
    f.refresh(clock.now());
    EXPECT_FALSE(env.shown);
    EXPECT_FALSE(f.ticking());
    EXPECT_EQ(env.timerMs, 0);
}

TEST_F(Frames, DictationShowsItsElapsedTime) {
    env.listen = true;
    f.preText = "hello";
    f.preBtn = btnStop;
    env.in.listening = true;
    f.refresh(clock.now());
    EXPECT_EQ(f.current().kind, islandDictate);
    EXPECT_EQ(f.aux(), "0:00");
    // The extra 100 ms leaves room for a tick after the 65 second mark, which reads 1:05.
    run(65s + 100ms);
    EXPECT_EQ(f.aux(), "1:05");
}

TEST(IslandWheel, StepsFromManyTurnsAllArriveOneBatchAtATime) {
    // The ports are shared by the process, so they are copied here and put back at the end.
    UiPorts saved = uiPorts();
    std::atomic<int> total{0}, inside{0}, overlap{0};
    uiPorts().islandWheel = [&](int n) {
        // fetch_add returns the old value, so anything but zero means that another call is still
        // inside. The steps in n are summed, as one call may carry several.
        if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
        // Staying inside for a moment gives overlapping calls a chance to show and lets further
        // steps pile up.
        std::this_thread::sleep_for(1ms);
        total.fetch_add(n);
        inside.fetch_sub(1);
    };
    std::vector<std::thread> turns;
    for (int t = 0; t < 4; ++t)
        turns.emplace_back([] {
            for (int i = 0; i < 25; ++i)
                queueWheel(1);
        });
    for (auto& t : turns)
        t.join();
    // Steps arrive on another thread after queueWheel has returned, so the sum of 4 * 25 = 100 is
    // polled for about a second instead of being read at once.
    for (int i = 0; i < 500 && total.load() < 100; ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(total.load(), 100);
    EXPECT_EQ(overlap.load(), 0);
    // Let the worker finish before the ports are put back.
    for (int i = 0; i < 100 && inside.load() != 0; ++i)
        std::this_thread::sleep_for(2ms);
    // inside drops to zero just before the handler returns; this pause lets it leave before the
    // assignment below replaces it.
    std::this_thread::sleep_for(10ms);
    uiPorts() = saved;
}

} // namespace
} // namespace orv
