// One halo frame (advanced and drawn every 33 ms while the halo shows) and one island paint (every frame
// while the island moves): both run on the UI thread.
#include "ui/halo.h"
#include "ui/halo_frames.h"
#include "ui/halostate.h"
#include "ui/island.h"
#include "ui/uiclock.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace orv {
namespace {

// The halo's windows as buffers: a frame is the tick's advance, the ring and the grip's disc.
struct BenchHaloEnv final : HaloEnv {
    BenchHaloEnv(int size, int workers, double scale)
        : size(size), workers(workers), scale(scale), grip(static_cast<int>(50 * scale)),
          buf(static_cast<std::size_t>(size) * size * 4), gripBuf(static_cast<std::size_t>(grip) * grip * 4) {}
    int size, workers;
    double scale;
    int grip;
    std::vector<std::uint8_t> buf, gripBuf;
    bool timer = false;
    std::int64_t frames = 0;

    HaloSettings settings() override { return {}; }
    bool away() override { return false; }
    Rect workArea() override { return {0, 0, 1920, 1040}; }
    int scaled(int px) override { return static_cast<int>(px * scale); }
    void frameTimer(bool on) override { timer = on; }
    void place(int, int) override {}
    void hide() override {}
    Point haloAt() override { return {800, 700}; }
    void render(haloFrame& f) override {
        ++frames;
        renderHaloOn(buf.data(), size, f, scale, workers);
        gripDisc(gripBuf.data(), grip, buf.data(), size, 23.5 * scale);
        benchmark::DoNotOptimize(gripBuf.data());
    }
    bool hasCaption() override { return false; }
    int capWidth(const std::string&) override { return 0; }
    void capText(const std::string&, std::uint32_t, bool) override {}
    void capAlpha(int) override {}
    void capPlace(Rect) override {}
    void capHide() override {}
};

// Arguments: side in pixels, workers. One 33 ms tick of a thinking halo with its bars moving.
void BM_HaloFrame(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const int workers = static_cast<int>(state.range(1));
    VirtualClock clock;
    setUiClock(&clock);
    BenchHaloEnv env(size, workers, size / 232.0);
    HaloFrames frames(env, size, size / 232.0);
    haloSet("wake", 60);
    frames.changed(clock.now());
    int n = 0;
    for (auto _ : state) {
        // The phone renews the state well within the 12 s it stays fresh.
        if (++n % 100 == 0) haloSet(n % 200 == 0 ? "wake" : "think", 60);
        clock.advance(std::chrono::milliseconds(haloFrameMs));
        frames.tick(clock.now());
    }
    if (env.frames < static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a tick drew no frame");
    haloSet("off", 0);
    setUiClock(nullptr);
}
BENCHMARK(BM_HaloFrame)->Args({232, 1})->Args({232, 4})->Args({464, 1})->Args({464, 4})->Unit(benchmark::kMicrosecond);

// An "off" from the phone while the halo is off: no timer, no frame.
void BM_HaloOff(benchmark::State& state) {
    VirtualClock clock;
    setUiClock(&clock);
    BenchHaloEnv env(232, 1, 1.0);
    HaloFrames frames(env, 232, 1.0);
    for (auto _ : state) {
        haloSet("off", 0);
        frames.changed(clock.now());
    }
    if (env.frames != 0 || env.timer) state.SkipWithError("frames drawn while the halo is off");
    state.counters["frames"] = static_cast<double>(env.frames);
    setUiClock(nullptr);
}
BENCHMARK(BM_HaloOff)->Unit(benchmark::kMicrosecond);

// Argument: scale in percent. The listening view: the most shapes a frame paints.
void BM_IslandPaint(benchmark::State& state) {
    const double s = state.range(0) / 100.0;
    islandView v{.kind = islandListen, .text = "Listening", .color = haloCyan, .btn = btnSpeakerOff, .lines = 1};
    islandLay l = islandLayout(v, static_cast<int>(70 * s), static_cast<int>(17 * s), 0, s, false);
    const int stride = 4 * l.w;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(stride) * l.h);
    islandBuf b{px.data(), stride, px.size()};
    islandAnim a;
    for (auto _ : state) {
        stepIsland(a, 0.5, 0.033);
        std::fill(px.begin(), px.end(), std::uint8_t{20});
        islandPaint(b, a, 0, s, v, l);
        islandShape(b, l.w, l.h, l.radius, s);
        benchmark::DoNotOptimize(px.data());
    }
}
BENCHMARK(BM_IslandPaint)->Arg(100)->Arg(150)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace orv
