// One halo frame (drawn every 33 ms while the halo shows) and one island paint (every frame
// while the island moves): both run on the UI thread.
#include "ui/halo.h"
#include "ui/island.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace orv {
namespace {

haloFrame listeningFrame() {
    haloFrame f{.alpha = 1, .level = 0.6, .spin = 0.3, .hue = 0.2, .angle = 40, .arcs = 120, .wave = 0.4, .now = 2};
    f.bars.assign(haloBars, 0.5);
    return f;
}

// Arguments: side in pixels, workers.
void BM_HaloFrame(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const int workers = static_cast<int>(state.range(1));
    const double scale = size / 232.0;
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(size) * size * 4);
    haloFrame f = listeningFrame();
    for (auto _ : state) {
        f.angle += 1;
        renderHaloOn(buf.data(), size, f, scale, workers);
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_HaloFrame)->Args({232, 1})->Args({232, 4})->Args({464, 1})->Args({464, 4})->Unit(benchmark::kMicrosecond);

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
