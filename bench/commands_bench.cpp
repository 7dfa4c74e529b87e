// Each voice command is parsed once on its own task; a padded line from a phone must not hold it.
#include "commands/command.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void parse(benchmark::State& state, const std::string& text, bool matches) {
    orv::initCommands();
    for (auto _ : state) {
        auto a = orv::parseCommand(text);
        if (a.has_value() != matches) {
            state.SkipWithError("unexpected parse result");
            break;
        }
        benchmark::DoNotOptimize(a);
    }
}

void BM_ParseOpenChrome(benchmark::State& state) {
    parse(state, "open Chrome", true);
}
// Matches only once the feminine verb is mended by the shallow pass.
void BM_ParseHebrewOpen(benchmark::State& state) {
    parse(state, "תפתחי את וואטסאפ", true);
}
void BM_ParseHebrewLock(benchmark::State& state) {
    parse(state, "נעל את המחשב", true);
}
// Every row, three times over (as spoken, shallow, deep).
void BM_ParseNoMatch(benchmark::State& state) {
    parse(state, "what a lovely day it is today", false);
}
// The worst texts at the length cap: a row that rescans a run of spaces at every backtracking point.
void BM_ParseVolumePaddedAtCap(benchmark::State& state) {
    parse(state, "volume" + std::string(orv::maxCommandBytes - 7, ' ') + "x", false);
}
void BM_ParseNotePaddedAtCap(benchmark::State& state) {
    parse(state, "note" + std::string(orv::maxCommandBytes - 5, ' ') + "\xff", false);
}
void BM_ParseOverCap(benchmark::State& state) {
    parse(state, "volume" + std::string(200000, ' ') + "x", false);
}

BENCHMARK(BM_ParseOpenChrome)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseHebrewOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseHebrewLock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseNoMatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseVolumePaddedAtCap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseNotePaddedAtCap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseOverCap)->Unit(benchmark::kMicrosecond);

} // namespace
