/*
 * Checks the halo's drawing from the whole picture down to single glyphs, then the rules for its
 * state. Most picture tests go through render(), which lets them choose the number of workers, and
 * read single pixels with at(). The golden cases compare whole frames by hash, while the others
 * state one property each, such as blank corners or equal bytes for any split of the work. The
 * pool test supplies its own thread starter so that it can make starting fail. The state test runs
 * on a virtual clock and writes the global haloState.
 */
#include "ui/halo.h"
#include "ui/halostate.h"
#include "ui/uiclock.h"

#include "unit/fakes/log_capture.h"
#include "unit/ui/halo_golden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <numbers>
#include <cmath>
#include <vector>

namespace orv {
namespace {

std::vector<std::uint8_t> render(int size, haloFrame f, double scale = 1.0, int workers = 1) {
    // Filled with 0xAB so that a byte the renderer leaves unwritten shows up as wrong instead of
    // passing for zero.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(size) * size * 4, 0xAB);
    renderHaloOn(buf.data(), size, f, scale, workers);
    return buf;
}

const std::uint8_t* at(const std::vector<std::uint8_t>& b, int size, int x, int y) {
    // Points into b, so it has to be fetched again after b is assigned a new frame.
    return &b[4 * (static_cast<std::size_t>(x) + static_cast<std::size_t>(size) * y)];
}

// A frame with full bars, wave, spin and ask all at once, so a test on it covers many drawing
// steps together.
haloFrame busy() {
    return {.alpha = 1, .level = 1, .spin = 1, .hue = 0.3, .angle = 123, .arcs = 45, .wave = 0.5, .ask = 1, .now = 3,
            .bars = std::vector<double>(haloBars, 1.0)};
}

TEST(HaloRender, GoldenFrames) {
    for (const auto& c : golden::haloCases())
        EXPECT_EQ(golden::haloSha(c), c.sha) << c.name;
}

TEST(HaloRender, NearlyTransparentFrameIsAllZeros) {
    // 0.003 still counts as invisible and 0.0031 below does not. As the buffer starts non-zero,
    // the blank case must clear it and not merely return early.
    for (double a : {0.0, 0.003, -1.0}) {
        haloFrame f = busy();
        f.alpha = a;
        auto b = render(232, f);
        EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; })) << a;
    }
    haloFrame f = busy();
    f.alpha = 0.0031;
    auto b = render(232, f);
    EXPECT_FALSE(std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; }));
}

TEST(HaloRender, OutsideTheInscribedCircleStaysZero) {
    const int size = 232;
    for (haloFrame f : {busy(), haloFrame{.alpha = 1, .wave = 0.99, .done = 1, .tint = haloRed, .mark = markCross}}) {
        // Three workers, so the clearing must also hold where the parts of the frame meet.
        auto b = render(size, f, 1.0, 3);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                // Measured from the pixel's centre, hence the 0.5: pixel (0, 0) lies about 163 px
                // from the middle, well outside the radius of 116.
                double dx = x + 0.5 - size / 2.0, dy = y + 0.5 - size / 2.0;
                if (std::sqrt(dx * dx + dy * dy) <= size / 2.0) continue;
                const std::uint8_t* p = at(b, size, x, y);
                ASSERT_EQ(p[0] | p[1] | p[2] | p[3], 0) << x << "," << y;
            }
    }
}

TEST(HaloRender, UntintedEndedMarkIsMint) {
    const int size = 232;
    haloFrame f{.alpha = 1, .wave = -1, .done = 1, .mark = markCheck};
    auto b = render(size, f);
    // (-2.5, 6) is the check's corner, well inside the stroke: covered by the mark alone.
    const std::uint8_t* p = at(b, size, size / 2 - 3, size / 2 + 5);
    // Pixel (113, 121) has its centre at (-2.5, 5.5) from the middle. Bytes are blue, green, red,
    // alpha, so p[2] is red.
    EXPECT_EQ(p[3], 255);
    EXPECT_NEAR(p[2], haloMint.r, 1);
    EXPECT_NEAR(p[1], haloMint.g, 1);
    EXPECT_NEAR(p[0], haloMint.b, 1);
    // With done 0 the microphone shows in white instead (its capsule around (0, -3)).
    f.done = 0;
    b = render(size, f);
    p = at(b, size, size / 2, size / 2 - 4);
    EXPECT_EQ((std::array{p[0], p[1], p[2], p[3]}), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
}

TEST(HaloRender, ShortBarsListBecomesFiftySixZeros) {
    haloFrame f{.alpha = 1, .wave = -1, .bars = {1.0, 1.0}};
    haloFrame z{.alpha = 1, .wave = -1, .bars = std::vector<double>(haloBars, 0.0)};
    std::vector<std::uint8_t> a(232 * 232 * 4);
    renderHalo(a.data(), 232, f, 1.0);
    // A list of the wrong length is replaced in the caller's frame, not padded: both 1.0 values
    // are gone.
    EXPECT_EQ(f.bars, std::vector<double>(haloBars, 0.0));
    EXPECT_EQ(a, render(232, z));
}

TEST(HaloRender, BarIndexOfANegativeAngleWraps) {
    // With angle 300 every pixel's th - 0.3 angle below 90 is negative; bar 55 sits just below 0.
    const int size = 232;
    haloFrame f{.alpha = 1, .angle = 300, .wave = -1, .bars = std::vector<double>(haloBars, 0.0)};
    // 55 * 360 / 56 + 90 - 360 is about 83.6 degrees. Taking the 90 off again gives -6.4, which
    // must wrap to 353.6 and so to bar 55; an index from the negative angle would fall outside the
    // list.
    double barAngle = 55 * 360.0 / haloBars + 0.3 * 300 - 360; // bar 55, turned to just below 90
    f.bars[55] = 1;
    auto lit = render(size, f);
    double r = 45, th = barAngle * std::numbers::pi / 180;
    // At radius 45 this is pixel (121, 160).
    int x = static_cast<int>(size / 2.0 + r * std::cos(th)), y = static_cast<int>(size / 2.0 + r * std::sin(th));
    f.bars[55] = 0;
    auto dark = render(size, f);
    // Rendering with the bar at 0 and at 1 cancels out everything else drawn there; the margin of
    // 100 asks for a clear change.
    EXPECT_GT(at(lit, size, x, y)[3], at(dark, size, x, y)[3] + 100);
}

TEST(HaloRender, SameFrameSameBytesAndTheGridIsKept) {
    // The address is kept to show that rendering reuses the grid for this size and scale instead
    // of building it anew.
    const auto* grid = &haloPixels(232, 1.0);
    const auto* first = grid->data();
    auto a = render(232, busy(), 1.0, 1);
    EXPECT_EQ(a, render(232, busy(), 1.0, 1));
    EXPECT_EQ(a, render(232, busy(), 1.0, 4));
    // 232 rows do not divide evenly by three, so uneven parts must give the same bytes too.
    EXPECT_EQ(a, render(232, busy(), 1.0, 3));
    EXPECT_EQ(haloPixels(232, 1.0).data(), first);
    // Another size builds another grid: only pixels within the circle, none twice.
    const auto& g = haloPixels(100, 1.0);
    EXPECT_GT(g.size(), 7700u);
    EXPECT_LT(g.size(), 7900u); // about pi * 50²
    // o is a byte offset. Row 0 is 49.5 px above the middle, where the circle is sqrt(2500 -
    // 2450.25), about 7.05 px, to each side; the first centre inside is that of x = 43.
    EXPECT_EQ(g.front().o, 4 * 43); // row 0 reaches 7 px either side of the middle
}

// A worker thread that cannot be started: its part of the frame runs on the caller, and the frame
// does not wait for it; a later frame starts it when threads can be had again.
TEST(HaloPool, AWorkerThatFailedToStartLeavesNoPartUndone) {
    test::LogCapture log;
    // The starter succeeds once and then throws, until failFrom is raised.
    int starts = 0, failFrom = 1;
    std::mutex mu;
    FramePool pool([&](std::string, std::function<void()> fn) {
        {
            std::lock_guard lk(mu);
            // The same exception type std::thread throws when the system has no thread to give.
            if (starts >= failFrom) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
            ++starts;
        }
        std::thread(std::move(fn)).detach();
    });
    auto frame = [&] {
        // One counter per part: 0 would mean a lost part, 2 a part run by both the caller and a
        // worker.
        std::array<std::atomic<int>, 4> ran{};
        std::function<void(int)> job = [&](int w) { ++ran[w]; };
        // Must not return before all four parts are done, as ran and job are locals that the
        // workers use.
        pool.run(4, job);
        std::array<int, 4> got{};
        for (int i = 0; i < 4; ++i)
            got[i] = ran[i].load();
        return got;
    };
    EXPECT_EQ(frame(), (std::array<int, 4>{1, 1, 1, 1}));
    // Four parts want three workers, since the caller takes a part itself; one was started before
    // the failure.
    EXPECT_EQ(pool.workers(), 1);
    EXPECT_EQ(log.count("halo worker not started: "), 1) << log.text();
    EXPECT_EQ(frame(), (std::array<int, 4>{1, 1, 1, 1}));
    EXPECT_EQ(log.count("halo worker not started: "), 1) << "said once";
    {
        std::lock_guard lk(mu);
        failFrom = 100;
    }
    // Starting works again, so this frame brings in the two missing workers.
    EXPECT_EQ(frame(), (std::array<int, 4>{1, 1, 1, 1}));
    EXPECT_EQ(pool.workers(), 3);
}

TEST(HaloBars, StepMovesTowardsTheTarget) {
    haloFrame f{.level = 1, .now = 0};
    stepBars(f, 1.0); // rate 1: the bars reach their targets
    ASSERT_EQ(f.bars.size(), static_cast<std::size_t>(haloBars));
    // With now at 0 and level 1, bar 0 has weight 0.55 and wobble 0.5, so its target is 0.8 * 0.55
    // = 0.44.
    for (int i : {0, 1, 30, 55}) {
        double weight = 0.55 + 0.45 * std::sin(2.399 * i);
        double wobble = 0.5 + 0.5 * std::sin(0.9 * i);
        EXPECT_NEAR(f.bars[i], (0.6 + 0.4 * wobble) * weight, 1e-12) << i;
    }
    // Level 0 makes every target 0, so a full bar drops by 0.18 to 0.82.
    haloFrame g{.level = 0, .bars = std::vector<double>(haloBars, 1.0)};
    stepBars(g, 0.01); // 18 % of the way to 0
    EXPECT_NEAR(g.bars[3], 0.82, 1e-12);
}

TEST(HaloGlyphs, CoverageAtKnownPoints) {
    // The argument is the distance to the shape's edge, negative inside. Coverage is 0.5 minus it,
    // held to 0..1, which spreads the edge over one pixel.
    EXPECT_EQ(cover(-0.5), 1);
    EXPECT_EQ(cover(0.5), 0);
    EXPECT_EQ(cover(0.25), 0.25);
    // Points are offsets from the glyph's middle with y growing downwards, so the question mark's
    // dot is at 8.5.
    struct Case {
        double (*fn)(double, double);
        double x, y, want;
    } cases[] = {
        {micGlyph, 0, -3, 1},     {micGlyph, 0, -20, 0},  {micGlyph, 7, 0, 1},      {micGlyph, 0, 8, 1},
        {micGlyph, 3, 10.5, 1},   {micGlyph, 6, 8, 0},    {checkGlyph, -2.5, 6, 1}, {checkGlyph, 0, -6, 0},
        {crossGlyph, 0, 0, 1},    {crossGlyph, 6, 0, 0},  {questionGlyph, 0, 8.5, 1}, {questionGlyph, 0, -9, 1},
        {questionGlyph, 0, 3.5, 1}, {questionGlyph, -4, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(c.fn(c.x, c.y), c.want) << c.x << "," << c.y;
    EXPECT_EQ(markGlyph(markQuestion, 0, 8.5), 1);
    EXPECT_EQ(markGlyph(markCross, 0, 0), 1);
    EXPECT_EQ(markGlyph(7, -2.5, 6), 1); // anything else is the check
}

TEST(HaloGrip, DiscIsCopiedAndTheRestIsClear) {
    const int size = 10, g = 6;
    std::vector<std::uint8_t> src(size * size * 4);
    // Values run from 1 to 251 and are never 0, so a zero in the grip can come from clearing
    // alone.
    for (std::size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<std::uint8_t>(i % 251 + 1);
    std::vector<std::uint8_t> dst(g * g * 4, 0xEE);
    gripDisc(dst.data(), g, src.data(), size, 2.5);
    auto d = [&](int x, int y) { return &dst[4 * (x + g * y)]; };
    // Centre (-2.5, -2.5) is 3.5 from the middle, outside the radius of 2.5, while (2, 2) below is
    // 0.7 away and gets copied.
    EXPECT_EQ(d(0, 0)[3], 0);
    EXPECT_EQ(d(5, 5)[0], 0);
    // (2, 2) in the grip is (4, 4) in the halo: offset (10 - 6) / 2.
    EXPECT_TRUE(std::equal(d(2, 2), d(2, 2) + 4, &src[4 * (4 + size * 4)]));
}

TEST(HaloLook, StatesAndCaptionColours) {
    EXPECT_TRUE(haloLookFor("think").think);
    EXPECT_TRUE(haloLookFor("ask").ask);
    EXPECT_EQ(haloLookFor("miss").mark, markQuestion);
    EXPECT_FALSE(haloLookFor("off").on);
    EXPECT_FALSE(haloLookFor("").on);
    EXPECT_EQ(haloCapColor("ask"), haloLilac);
    EXPECT_EQ(haloCapColor("done"), haloMint);
    EXPECT_EQ(haloCapColor("miss"), haloAmber);
    EXPECT_EQ(haloCapColor("err"), haloRed);
    // A state without a caption colour of its own falls back to mint.
    EXPECT_EQ(haloCapColor("think"), haloMint);
}

TEST(HaloState, LevelIsClampedAndWakeKeepsIt) {
    VirtualClock clock;
    setUiClock(&clock);
    // The order of the rows matters, as each starts from the level the one before left. "wake"
    // with 0 keeps 0.6, and with -5 keeps the 1 that 250 was clamped to; other states turn both
    // into 0.
    struct Case {
        const char* state;
        std::int64_t level;
        double want;
    } cases[] = {
        {"wake", 60, 0.6}, {"wake", 0, 0.6}, {"think", 0, 0},   {"wake", 250, 1},
        {"wake", -5, 1},   {"think", -5, 0}, {"ask", 1 << 30, 1}, {"listen", 40, 0.4},
    };
    for (const auto& c : cases) {
        haloSet(c.state, c.level);
        // Locked after haloSet() has returned, so that function is free to take haloMu itself.
        std::lock_guard lk(haloMu);
        EXPECT_DOUBLE_EQ(haloState.level, c.want) << c.state << " " << c.level;
    }
    haloCaption("Sure?");
    haloSet("ask", 0);
    {
        std::lock_guard lk(haloMu);
        EXPECT_EQ(haloState.capWant, "Sure?");
    }
    // A state that shows no caption drops the pending one, so it cannot turn up under a later
    // state.
    haloSet("think", 0);
    HaloState h;
    {
        std::lock_guard lk(haloMu);
        EXPECT_EQ(haloState.capWant, "");
        // Copied so that haloEffective() can be asked about later times without the lock and
        // without moving the clock.
        h = haloState;
    }
    EXPECT_EQ(haloEffective(h, clock.now()), "think");
    // Exactly 12 s still counts as live; one millisecond more reads as "off".
    EXPECT_EQ(haloEffective(h, clock.now() + std::chrono::seconds(12)), "think");
    EXPECT_EQ(haloEffective(h, clock.now() + std::chrono::milliseconds(12001)), "off");
    EXPECT_EQ(haloEffective(HaloState{}, clock.now()), "off");
    // The clock is a local, so the global pointer to it must go before the test returns.
    setUiClock(nullptr);
}

} // namespace
} // namespace orv
