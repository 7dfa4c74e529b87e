// Every phone message passes through these once per direction.
#include "link/msg.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// The 45-byte phrase is repeated five times to 225 bytes, then cut to exactly 200, so the text
// size stays fixed if the phrase changes.
orv::Msg typeMsg() {
    std::string text;
    while (text.size() < 200)
        text += "the quick brown fox jumps over the lazy dog, ";
    text.resize(200);
    return orv::Msg{.T = "type", .Text = text, .Nl = "enter"};
}

// Sixty items with mixed fields: every third is an edit, odd ones have an area, every fifth is
// hot. Item 15 is all three, while item 2 is a button with an empty area.
orv::Msg targetsMsg() {
    orv::Msg m{.T = "targets", .Name = "Document - Editor", .All = true, .Keep = true};
    for (int i = 1; i <= 60; ++i) {
        m.Items.push_back({.N = i,
                           .Name = "Button number " + std::to_string(i),
                           .Kind = i % 3 ? "button" : "edit",
                           .Area = i % 2 ? "toolbar" : "",
                           .Hot = i % 5 == 0});
    }
    return m;
}

// Adds up the lines actually produced, so throughput is in encoded bytes; building and freeing
// each string is part of the time.
void encode(benchmark::State& state, const orv::Msg& m) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string line = orv::encodeLine(m);
        bytes += line.size();
        benchmark::DoNotOptimize(line);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void decode(benchmark::State& state, const orv::Msg& m) {
    // Encoded once, outside the timing, and only read afterwards.
    const std::string line = orv::encodeLine(m);
    for (auto _ : state) {
        auto got = orv::decodeMsg(line);
        if (!got) state.SkipWithError("line did not decode");
        benchmark::DoNotOptimize(got);
    }
    // Counts encoded input bytes, the same measure as encode uses, so the two directions compare
    // directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_EncodeType(benchmark::State& state) {
    encode(state, typeMsg());
}
void BM_DecodeType(benchmark::State& state) {
    decode(state, typeMsg());
}
void BM_EncodeTargets(benchmark::State& state) {
    encode(state, targetsMsg());
}
void BM_DecodeTargets(benchmark::State& state) {
    decode(state, targetsMsg());
}

BENCHMARK(BM_EncodeType);
BENCHMARK(BM_DecodeType);
BENCHMARK(BM_EncodeTargets);
BENCHMARK(BM_DecodeTargets);

} // namespace
