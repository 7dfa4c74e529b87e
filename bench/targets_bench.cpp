// A targets scan numbers up to 400 controls a window; the snapshot shrinks a full 4K frame.
#include "commands/snapshot.h"
#include "commands/targets.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Names repeat after 150, so "Control 0" is also entry 150 and entry 300, each at its own random
// place. As 150 is a multiple of 3, entries with the same name also share their kind.
std::vector<orv::Target> controls(int n) {
    std::mt19937 rng(3);
    std::vector<orv::Target> out;
    for (int i = 0; i < n; ++i) {
        std::int64_t x = rng() % 1800, y = rng() % 1000;
        out.push_back(orv::Target{.Name = "Control " + std::to_string(i % 150),
                                  .Kind = i % 3 ? "button" : "item",
                                  .rect = {x, y, x + 40 + static_cast<std::int64_t>(rng() % 80), y + 24}});
    }
    return out;
}

void BM_DedupeAndOrder400(benchmark::State& state) {
    const auto in = controls(400);
    for (auto _ : state) {
        // The input stays const and t is made anew in each pass, so readingOrder does not receive
        // the list it sorted in the pass before.
        auto t = orv::dedupeTargets(in, true);
        orv::readingOrder(t);
        benchmark::DoNotOptimize(t);
    }
}

void BM_Shrink4kTo1400(benchmark::State& state) {
    const int w = 3840, h = 2160;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    std::mt19937 rng(1);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    orv::SnapSize s = orv::shrinkSize(w, h, 1400);
    // Declared outside the loop, so the passes share one output vector instead of each starting
    // with an empty one.
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        orv::shrinkBox(orv::Frame{px, w, h}, s.w, s.h, out);
        benchmark::DoNotOptimize(out.data());
    }
}

} // namespace

BENCHMARK(BM_DedupeAndOrder400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Shrink4kTo1400)->Unit(benchmark::kMillisecond);
