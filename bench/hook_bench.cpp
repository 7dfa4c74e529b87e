// Time the keyboard hook spends deciding one event: it runs on every key the user presses, and
// Windows drops a low-level hook that answers too slowly.
#include "typing/inject.h"
#include "ui/hooks.h"

#include <benchmark/benchmark.h>

namespace orv {
namespace {

// Reads answer at once, effects do nothing: what is left is the decision itself.
struct QuietEnv final : KeyHookEnv {
    std::uint32_t down = 0;
    HotkeyTable table =
        buildHotkeyDefs({"ctrl+alt+d", "ctrl+alt+l", "ctrl+alt+n", "ctrl+alt+p", "ctrl+alt+m", "ctrl+alt+t"});
    std::uint32_t mods() override { return down; }
    std::uint16_t usKey(std::uint32_t scan) override { return static_cast<std::uint16_t>(scan + 1); }
    bool remoteOn() override { return false; }
    bool numbersOn() override { return false; }
    HotkeyTable hotkeys() override { return hotkeyTable(); }
    bool rightAltDown() override { return false; }
    bool makesChar(std::uint16_t, std::uint32_t, std::uint32_t) override { return false; }
    std::uintptr_t foreground() override { return 1; }
    bool remoteKey(std::uint16_t, std::uint16_t, std::uint32_t, bool) override { return false; }
    void otpPasted() override {}
    void noteTouched() override {}
    void noteEdited(std::uintptr_t) override {}
    void noteWorkKey(std::uintptr_t) override {}
    void micHotkeyDown() override {}
    void micHotkeyUp() override {}
    void speakerHotkeyDown() override {}
    void speakerHotkeyUp() override {}
    void start(KeyTask) override {}
    void logFault(std::string) override {}
};

void BM_KeyHookTypingLetters(benchmark::State& state) {
    QuietEnv env;
    setHotkeyTable(env.table);
    KeyHold held;
    std::uint16_t vk = 'A';
    for (auto _ : state) {
        KeyEvent down{.msg = wmKeyDown, .vkCode = vk, .scanCode = 0x1E};
        KeyEvent up{.msg = wmKeyUp, .vkCode = vk, .scanCode = 0x1E};
        benchmark::DoNotOptimize(keyboardDecide(down, env, held));
        benchmark::DoNotOptimize(keyboardDecide(up, env, held));
        vk = vk == 'Z' ? 'A' : vk + 1;
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_KeyHookTypingLetters);

void BM_KeyHookHotkeyPressAndRelease(benchmark::State& state) {
    QuietEnv env;
    env.down = modCtrl | modAlt;
    setHotkeyTable(env.table);
    KeyHold held;
    for (auto _ : state) {
        benchmark::DoNotOptimize(keyboardDecide(KeyEvent{.msg = wmKeyDown, .vkCode = 'T'}, env, held));
        benchmark::DoNotOptimize(keyboardDecide(KeyEvent{.msg = wmKeyUp, .vkCode = 'T'}, env, held));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_KeyHookHotkeyPressAndRelease);

void BM_KeyHookOwnTaggedKey(benchmark::State& state) {
    QuietEnv env;
    KeyHold held;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            keyboardDecide(KeyEvent{.msg = wmKeyDown, .vkCode = 'A', .extraInfo = injectedTag}, env, held));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyHookOwnTaggedKey);

} // namespace
} // namespace orv
