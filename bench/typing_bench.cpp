// Characters per second through the portable event builders and sendInputs, for a 5,000-character
// dictation: Unicode events, and layout keys against the fake US layout (map look-ups standing in
// for VkKeyScanExW and MapVirtualKeyExW).
#include "../tests/unit/fakes/desktop.h"
#include "../tests/unit/fakes/keyboard.h"
#include "base/utf.h"
#include "typing/input.h"

#include <benchmark/benchmark.h>

namespace {

using namespace orv;

// An injector that takes every event at no cost, so only our own work is measured.
class NullInjector final : public Injector {
public:
    std::size_t sendInput(std::span<const Input> events, std::string&) override {
        count += events.size();
        return events.size();
    }
    void sleep(Duration) override {}
    std::size_t count = 0;
};

std::string dictation(bool ascii) {
    const std::string latin = "Hello there, This is A dictated Sentence with Some capitals. ";
    const std::string hebrew = "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d ";
    std::string s;
    while (runeCount(s) < 5000)
        s += ascii || runeCount(s) % 3 ? latin : hebrew;
    while (runeCount(s) > 5000)
        s.pop_back();
    return s;
}

void report(benchmark::State& state, std::size_t chars) {
    state.counters["chars_per_s"] =
        benchmark::Counter(static_cast<double>(chars * state.iterations()), benchmark::Counter::kIsRate);
}

// One body for every benchmark: work on a fresh engine over the fake US layout, counted per
// character of the dictation.
template <class Work> void typingBench(benchmark::State& state, bool ascii, Work work) {
    fake::FakeKeyboard kb;
    NullInjector inj;
    fake::FakeDesktop desk;
    TypingEngine eng(inj, kb, desk);
    const std::string text = dictation(ascii);
    for (auto _ : state)
        work(eng, text);
    benchmark::DoNotOptimize(inj.count);
    report(state, runeCount(text));
}

BENCHMARK_CAPTURE(typingBench, UnicodeEvents, false, [](TypingEngine&, const std::string& text) {
    auto batches = TypingEngine::buildUnicode(text, "enter");
    benchmark::DoNotOptimize(batches);
});

BENCHMARK_CAPTURE(typingBench, LayoutEvents, true, [](TypingEngine& eng, const std::string& text) {
    int keys = 0, uni = 0;
    auto batches = eng.buildKeys(text, "enter", fake::layoutUS, &keys, &uni);
    benchmark::DoNotOptimize(batches);
});

BENCHMARK_CAPTURE(typingBench, TypeUnicodeThroughSendInputs, false,
                  [](TypingEngine& eng, const std::string& text) { eng.typeUnicode(text, "enter"); });

} // namespace
