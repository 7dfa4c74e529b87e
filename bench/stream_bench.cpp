// The streamer's work per captured frame on a 1080p desktop: the diff, the rectangles and their
// encoding in pieces that fit a line, for a small change (a caret, a clock) and for a complete
// first frame.
#include "media/imaging.h"
#include "media/stream.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

constexpr int W = 1920, H = 1080;

// The fixed seed builds the same picture in every run, so times and byte counts can be compared
// between runs. Bands of noise stand beside a smooth gradient because noise hardly compresses and
// a gradient does.
std::vector<std::uint8_t> desktop() {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(W) * H * 4);
    std::mt19937 rng(11);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * W + x) * 4;
            // One band of 20 rows in four holds noise: rows 20 to 39 give y / 20 = 1, rows 100 to
            // 119 give 5, and so on.
            bool text = (y / 20) % 4 == 1 && x > 300 && x < 1600;
            std::uint8_t v = text ? static_cast<std::uint8_t>(rng() % 256) : static_cast<std::uint8_t>(240 - y / 6);
            p[0] = v;
            p[1] = static_cast<std::uint8_t>(v / 2 + x / 12);
            p[2] = static_cast<std::uint8_t>(255 - v);
            p[3] = 0;
        }
    return px;
}

// A piece that fails to encode adds 0 to the sum, so a failure shows only as a smaller byte count,
// not as an error of the benchmark.
std::size_t framePath(const orv::Frame* prev, const orv::Frame& cur, int quality) {
    std::size_t sent = 0;
    auto tiles = orv::diffTiles(prev, cur);
    for (const auto& r : orv::tileRects(tiles, cur.width, cur.height))
        orv::encodePieces(cur, r, quality, orv::streamPngBudget,
                          [&](const orv::PixelRect&, orv::Result<std::string> png) { sent += png ? png->size() : 0; });
    return sent;
}

void BM_StreamSmallChange1080p(benchmark::State& state) {
    auto a = desktop();
    auto b = a;
    // Rows 500 to 519 lie in a noise band and rows 520 to 539 in the gradient, so the 40 by 40
    // square touches both. XOR with a nonzero value changes each byte it meets.
    for (int y = 500; y < 540; ++y)
        for (int x = 900; x < 940; ++x) b[(static_cast<std::size_t>(y) * W + x) * 4] ^= 0x55;
    orv::Frame prev{a, W, H}, cur{b, W, H};
    std::size_t sent = 0;
    for (auto _ : state) sent = framePath(&prev, cur, orv::qNormal);
    state.counters["b64_bytes"] = static_cast<double>(sent);
}
BENCHMARK(BM_StreamSmallChange1080p)->Unit(benchmark::kMicrosecond);

void BM_StreamFirstFrame1080p(benchmark::State& state) {
    auto px = desktop();
    orv::Frame cur{px, W, H};
    std::size_t sent = 0;
    for (auto _ : state) sent = framePath(nullptr, cur, orv::qNormal);
    state.counters["b64_bytes"] = static_cast<double>(sent);
}
BENCHMARK(BM_StreamFirstFrame1080p)->Unit(benchmark::kMillisecond);

} // namespace
