// Time the keyboard hook spends deciding one event: it runs on every key the user presses, and
// Windows drops a low-level hook that answers too slowly.
#include "typing/inject.h"
#include "ui/hooks.h"
#include "base/task.h"
#include "link/client.h"
#include "media/notices.h"
#include "media/ports.h"
#include "media/remote.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <thread>

namespace orv {
namespace {

// Reads answer at once, effects do nothing: what is left is the decision itself.
struct QuietEnv final : KeyHookEnv {
    // Modifier mask that mods() reports. Zero means no modifier is held; a benchmark sets it
    // before its loop to act as if Ctrl and Alt stayed down.
    std::uint32_t down = 0;
    // Only a source for setHotkeyTable: hotkeys() answers from the shared hotkeyTable(), not from
    // this member, so a benchmark that needs these hotkeys must install the table first.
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
    // The task is dropped, so a matched hotkey costs its decision but its action does not run.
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
        // Cycles through A to Z, so the decision is timed over 26 key codes; the scan code stays
        // 0x1E throughout.
        vk = vk == 'Z' ? 'A' : vk + 1;
    }
    // Each iteration decides a press and a release, so the rate is per event, not per keystroke.
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_KeyHookTypingLetters);

void BM_KeyHookHotkeyPressAndRelease(benchmark::State& state) {
    QuietEnv env;
    // With both modifiers reported down, the plain T events below make up ctrl+alt+t, the last
    // entry in the table's list.
    env.down = modCtrl | modAlt;
    setHotkeyTable(env.table);
    KeyHold held;
    for (auto _ : state) {
        benchmark::DoNotOptimize(keyboardDecide(KeyEvent{.msg = wmKeyDown, .vkCode = 'T'}, env, held));
        // The release goes through the same held state as the press, so every iteration is a
        // complete press and release.
        benchmark::DoNotOptimize(keyboardDecide(KeyEvent{.msg = wmKeyUp, .vkCode = 'T'}, env, held));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_KeyHookHotkeyPressAndRelease);

void BM_KeyHookOwnTaggedKey(benchmark::State& state) {
    QuietEnv env;
    KeyHold held;
    // The tag in extraInfo marks the event as the program's own injection. Only presses are sent,
    // one per iteration, hence the item count is not doubled.
    for (auto _ : state)
        benchmark::DoNotOptimize(
            keyboardDecide(KeyEvent{.msg = wmKeyDown, .vkCode = 'A', .extraInfo = injectedTag}, env, held));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyHookOwnTaggedKey);

// Phone control on, to a phone whose connection drops every line: the hooks' own cost, the queue
// drained by the sender as it would be.
struct NullConn final : Conn {
    Result<std::size_t> read(char*, std::size_t) override { return fail("closed"); }
    // Reports success and discards the line, so the sender sees no write error and keeps draining
    // its queue.
    Status write(std::string_view) override { return {}; }
    void close() override {}
    std::string remoteAddr() const override { return "127.0.0.1:1"; }
    void setReadDeadline(WallTime) override {}
    void setWriteDeadline(WallTime) override {}
};

class RemoteOn {
public:
    // Order matters: the ports are filled in and the phone is registered as the last active client
    // before remoteSet turns control on, so nothing started by that call meets an empty port or a
    // missing phone.
    RemoteOn() {
        auto& r = remotePorts();
        r.keyDown = [](std::uint16_t) { return false; };
        r.capsLock = [] { return false; };
        r.inputLayout = [] { return std::uintptr_t{0x04090409}; };
        // Lists just the layout that inputLayout reports, so there is no second one to choose.
        r.layoutList = [] { return std::vector<std::uintptr_t>{0x04090409}; };
        r.toUnicode = [](std::uint16_t vk, std::uint32_t, const RemoteKeyState& st, char16_t* buf, int,
                         std::uintptr_t) {
            // Good for letters only, which is all the benchmark types: 'A' (65) stays as it is
            // when st[16] is set and otherwise becomes 'a' (97). The returned 1 is the number of
            // characters written.
            buf[0] = static_cast<char16_t>(st[16] ? vk : vk + 32);
            return 1;
        };
        r.cursorPos = [] { return RemotePoint{10, 10}; };
        r.screenCentre = [] { return RemotePoint{960, 540}; };
        r.setCursor = [](RemotePoint) {};
        r.readClipboard = [] { return std::optional<std::string>(); };
        r.writeClipboard = [](const std::string&) { return true; };
        auto& m = mediaPorts();
        m.previewSet = [](const std::string&, bool, int) {};
        m.refreshStatus = [] {};
        // Unlike the stubs around it, this port does real work: tasks run through the program's
        // own startTask.
        m.startTask = [](std::string label, std::function<void()> fn) { startTask(std::move(label), std::move(fn)); };
        phone = std::make_shared<Client>(std::make_shared<NullConn>());
        phone->device = "bench";
        phone->proto = 7;
        phone->authed = true;
        {
            // The lock covers the list and lastActive together, and the scope ends it before
            // remoteSet is called.
            std::lock_guard lk(clientsMu);
            clients = {phone};
            lastActive = phone;
        }
        remoteSet(true, "bench");
    }
    // Turns control off, then waits for the sender to finish before emptying the client list, so
    // the next benchmark starts without a leftover sender or phone. The wait is done without
    // holding clientsMu.
    ~RemoteOn() {
        remoteSet(false, "bench");
        while (remoteSenderRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lk(clientsMu);
        clients.clear();
        lastActive = nullptr;
    }
    ClientPtr phone;
};

void BM_RemoteKeyHookLetter(benchmark::State& state) {
    RemoteOn on;
    std::uint16_t vk = 'A';
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(remoteKeyHook(vk, vk, 0x1E, true));
        benchmark::DoNotOptimize(remoteKeyHook(vk, vk, 0x1E, false));
        vk = vk == 'Z' ? 'A' : vk + 1;
        // Now and then the queue drains, as the sender keeps up with a typist.
        if ((++i & 511) == 0) {
            state.PauseTiming();
            remoteSettle(std::chrono::seconds(1));
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_RemoteKeyHookLetter);

void BM_RemoteMouseHookMove(benchmark::State& state) {
    RemoteOn on;
    int i = 0;
    for (auto _ : state) {
        // Positions stay within a few pixels of the screen centre the port reports, (960, 540): i
        // = 5 gives (965, 539), and i = 8 is back at the centre.
        MouseEvent e{.msg = wmMouseMove, .x = 960 + (i & 7), .y = 540 - (i & 3)};
        benchmark::DoNotOptimize(remoteMouseHook(e));
        if ((++i & 1023) == 0) {
            state.PauseTiming();
            remoteSettle(std::chrono::seconds(1));
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoteMouseHookMove);

void BM_NoticesLook10000(benchmark::State& state) {
    FolderFiles files;
    for (int i = 0; i < 10000; ++i)
        files[fmt::format("download {:05}.pdf", i)] = static_cast<std::uint64_t>(1000 + i);
    dlWatch w;
    // The first look takes in the 10,000 starting names outside the timing, so the loop measures
    // repeated scans only.
    w.look(files);
    // Numbers the added files so that each name is new; the folder therefore grows by one entry
    // per iteration.
    int round = 0;
    for (auto _ : state) {
        // A few new names each scan, as a busy Downloads folder has.
        files[fmt::format("new {}.zip", round++)] = 5;
        benchmark::DoNotOptimize(w.look(files));
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_NoticesLook10000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace orv
