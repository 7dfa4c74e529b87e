// The typing worker's wait for its own keys, against the real UI thread's keyboard hook: it ends
// as soon as the hook has counted them, and without the hook it runs to its time-out.
#include "base/win.h"
#include "core/config.h"
#include "typing/inject.h"
#include "typing/input.h"
#include "typing/typing.h"
#include "ui/uithread.h"
#include "windows/uihook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using namespace wintest;

// Types n tagged letters through the typing module and times the worker's wait for them.
struct Timed {
    bool seen;
    std::chrono::milliseconds took;
};
Timed typeAndWait(int n, Duration max) {
    std::vector<Input> events;
    for (int i = 0; i < n; ++i) {
        auto vk = static_cast<std::uint16_t>('A' + i % 26);
        events.push_back(keyDown(vk));
        events.push_back(keyUp(vk));
    }
    typingEngine().sendInputs(events);
    std::int64_t mark = injectedSent.load();
    auto t0 = Steady::now();
    bool seen = waitInjectedSeen(mark, max);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0);
    std::printf("%d keys: wait %s after %lld ms\n", n, seen ? "ended" : "ran out", static_cast<long long>(took.count()));
    return {seen, took};
}

TEST(HookWait, EndsWhenTheHookCountedTheKeysAndRunsOutWithoutIt) {
    ASSERT_TRUE(uiThreadWithHooks());
    KeyWindow sink;
    ASSERT_NE(sink.get(), nullptr);

    // With the hook: a short batch and one longer than a SendInput chunk.
    for (int n : {3, 40}) {
        std::int64_t sentBefore = injectedSent.load();
        Timed t = typeAndWait(n, 2s);
        EXPECT_EQ(injectedSent.load() - sentBefore, 2 * n) << "every event was inserted";
        EXPECT_TRUE(t.seen) << n << " keys";
        EXPECT_LT(t.took, 400ms) << n << " keys";
        EXPECT_EQ(injectedSeen.load(), injectedSent.load());
    }

    // Windows dropping the hook: the keys still go out, nobody counts them, the wait runs out.
    auto hook = reinterpret_cast<HHOOK>(kbdHook.load());
    ASSERT_TRUE(UnhookWindowsHookEx(hook)) << winErrorText(GetLastError());
    std::int64_t seenBefore = injectedSeen.load();
    Timed lost = typeAndWait(3, 2s);
    EXPECT_FALSE(lost.seen);
    EXPECT_GE(lost.took, 1990ms);
    EXPECT_LT(lost.took, 3000ms);
    EXPECT_EQ(injectedSeen.load(), seenBefore);

    // The UI thread notices, installs the hook again and writes the lost keys off; then the
    // wait is quick again.
    ASSERT_TRUE(waitFor([&] { return injectedSeen.load() == injectedSent.load(); }, 8000ms));
    ASSERT_TRUE(waitFor([&] { return kbdHook.load() != 0 && kbdHook.load() != reinterpret_cast<std::uintptr_t>(hook); },
                        3000ms));
    Timed again = typeAndWait(3, 2s);
    EXPECT_TRUE(again.seen);
    EXPECT_LT(again.took, 400ms);
}

} // namespace
} // namespace orv
