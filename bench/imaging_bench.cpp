// The screen stream compares every captured frame and encodes what changed: an unchanged 1080p
// frame must cost well under a millisecond, and our encode little more than the library's own.
#include "media/imaging.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <jpeglib.h>

namespace {

constexpr int W = 1920, H = 1080;

// A desktop-like picture: flat panels, text-like noise in a few bands.
std::vector<std::uint8_t> screen() {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(W) * H * 4);
    std::mt19937 rng(3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * W + x) * 4;
            bool text = (y / 24) % 5 == 1 && x > 200 && x < 1700;
            std::uint8_t v = text ? static_cast<std::uint8_t>(rng() % 256) : static_cast<std::uint8_t>(230 - y / 8);
            p[0] = v;
            p[1] = static_cast<std::uint8_t>(v / 2 + x / 16);
            p[2] = static_cast<std::uint8_t>(255 - v);
            p[3] = 0;
        }
    return px;
}

void BM_DiffUnchanged1080p(benchmark::State& state) {
    auto a = screen();
    auto b = a;
    orv::Frame prev{a, W, H}, cur{b, W, H};
    for (auto _ : state) benchmark::DoNotOptimize(orv::diffTiles(&prev, cur));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a.size()) * 2);
}
BENCHMARK(BM_DiffUnchanged1080p)->Unit(benchmark::kMicrosecond);

void BM_DiffOneChangePerTile1080p(benchmark::State& state) {
    auto a = screen();
    auto b = a;
    for (int y = 0; y < H; y += 64)
        for (int x = 0; x < W; x += 64) b[(static_cast<std::size_t>(y) * W + x) * 4] ^= 1;
    orv::Frame prev{a, W, H}, cur{b, W, H};
    for (auto _ : state) benchmark::DoNotOptimize(orv::diffTiles(&prev, cur));
}
BENCHMARK(BM_DiffOneChangePerTile1080p)->Unit(benchmark::kMicrosecond);

void BM_EncodeFrame1080p(benchmark::State& state) {
    auto px = screen();
    orv::Frame f{px, W, H};
    for (auto _ : state) {
        auto r = orv::encodeRect(f, {0, 0, W, H}, orv::qNormal);
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_EncodeFrame1080p)->Unit(benchmark::kMillisecond);

// The library alone on the same pixels and settings, into memory, without Base64.
void bareEncode(const std::vector<std::uint8_t>& px) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = W;
    c.image_height = H;
    c.input_components = 4;
    c.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, orv::qNormal, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(px.data() + static_cast<std::size_t>(c.next_scanline) * W * 4);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    benchmark::DoNotOptimize(size);
    std::free(out);
}

void BM_BareLibjpegFrame1080p(benchmark::State& state) {
    auto px = screen();
    for (auto _ : state) bareEncode(px);
}
BENCHMARK(BM_BareLibjpegFrame1080p)->Unit(benchmark::kMillisecond);

// Ours and the library's in turn in one loop: "ratio" compares them on the same machine at the
// same moment (the goal: at most 1.3).
void BM_EncodeRatioToBareLibjpeg1080p(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto px = screen();
    orv::Frame f{px, W, H};
    Clock::duration ours{}, bare{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto r = orv::encodeRect(f, {0, 0, W, H}, orv::qNormal);
        auto t1 = Clock::now();
        bareEncode(px);
        auto t2 = Clock::now();
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(r);
        ours += t1 - t0;
        bare += t2 - t1;
    }
    if (bare.count() > 0)
        state.counters["ratio"] = static_cast<double>(ours.count()) / static_cast<double>(bare.count());
}
BENCHMARK(BM_EncodeRatioToBareLibjpeg1080p)->Unit(benchmark::kMillisecond);

} // namespace
