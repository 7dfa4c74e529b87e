/*
 * Checks when the numbered targets are scanned again, to whom the list goes and what ends the
 * mode. World puts callbacks in place of the desktop and the phones, and writes each scan, hide
 * and message into one event list, so a test compares their order as well as their content. Time
 * moves just through the virtual clock, and the timer started by startNumbers does its work inside
 * advance. Rescans run inline unless a test turns inlineTasks off to hold one back and change the
 * state before it runs.
 */
#include "commands/numbers.h"

#include "unit/fakes/fake_conn.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

using namespace std::chrono_literals;

struct World {
    VirtualClock clock;
    std::uintptr_t fg = 1;
    int scans = 0;
    std::vector<std::string> events;
    std::vector<std::function<void()>> tasks; // run when the test says
    bool inlineTasks = true;
    // env() hands out callbacks that hold this World's address, so a World must not be copied or
    // moved. The phones are built after it, which is fine because send looks at them when called.
    Numbers numbers{env()};
    ClientPtr phoneA = test::fakeClient("127.0.0.1:1").first, phoneB = test::fakeClient("127.0.0.1:2").first;

    NumbersEnv env() {
        NumbersEnv e;
        e.clock = &clock;
        e.foreground = [this] { return fg; };
        e.scanTargets = [this](bool all) {
            ++scans;
            events.push_back(all ? "scan all" : "scan");
            return TargetScan{.title = "W" + std::to_string(fg), .items = {Target{.N = 1, .Name = "x", .Kind = "button"}}};
        };
        e.hideTargets = [this] { events.push_back("hide"); };
        // Flattens a message to text: a list for window 1 with Keep set, sent to phoneA, becomes
        // "A targets W1 keep".
        e.send = [this](const ClientPtr& c, const Msg& m) {
            std::string who = c == phoneA ? "A" : c == phoneB ? "B" : "?";
            events.push_back(who + " " + m.T + (m.T == "targets" ? " " + m.Name + (m.Keep ? " keep" : "") : ""));
        };
        e.startTask = [this](std::string label, std::function<void()> fn) {
            EXPECT_EQ(label, "numbers");
            if (inlineTasks)
                fn();
            else
                tasks.push_back(std::move(fn));
        };
        return e;
    }
    // Empties the list as it reads it, so each check sees the events since the last one.
    std::vector<std::string> take() { return std::exchange(events, {}); }
};

TEST(Numbers, RescanAfterAClickAtTheNextTick) {
    World w;
    w.numbers.startNumbers(w.phoneA, true);
    EXPECT_TRUE(w.numbers.numbersOn());
    w.clock.advance(100ms);
    w.numbers.numbersAfterClick(); // at 100 ms: due at 800 ms
    w.clock.advance(600ms);        // ticks at 200..600
    // Also shows that startNumbers itself neither scans nor sends.
    EXPECT_TRUE(w.take().empty());
    w.clock.advance(100ms); // 800: the tick finds it due
    EXPECT_EQ(w.take(), (std::vector<std::string>{"scan all", "A targets W1 keep"}));
    w.clock.advance(2s);
    EXPECT_TRUE(w.take().empty()) << "one rescan per click";
}

TEST(Numbers, NewWindowMustStay300ms) {
    struct Case {
        const char* name;
        // The cases lie clearly on either side of the 300 ms limit, since a change is only noticed
        // at a tick.
        Duration stay;
        bool rescans;
    } const cases[] = {{"200 ms", 200ms, false}, {"700 ms", 700ms, true}};
    for (const Case& c : cases) {
        World w;
        w.numbers.startNumbers(w.phoneA, false);
        w.fg = 2;
        w.clock.advance(c.stay);
        auto got = w.take();
        w.fg = 1; // back before it settled: nothing either
        // The rescanning case stands still here, because going back to window 1 is a change of
        // window too. The other runs on for 1 s to show that no rescan was left waiting.
        w.clock.advance(c.rescans ? Duration(0) : Duration(1s));
        if (!c.rescans) {
            EXPECT_TRUE(w.take().empty()) << c.name;
        }
        EXPECT_EQ(!got.empty(), c.rescans) << c.name;
        if (c.rescans) {
            EXPECT_EQ(got, (std::vector<std::string>{"scan", "A targets W2 keep"})) << c.name;
        }
    }
    // Back and forth below the settle time never rescans.
    World w;
    w.numbers.startNumbers(w.phoneA, false);
    // Window 2 is in front for 10 x 200 ms = 2 s in all, but never for 300 ms at a stretch: stays
    // don't add up.
    for (int i = 0; i < 10; ++i) {
        w.fg = 2;
        w.clock.advance(200ms);
        w.fg = 1;
        w.clock.advance(200ms);
    }
    EXPECT_TRUE(w.take().empty());
}

TEST(Numbers, IdleEndsAfterFiveMinutes) {
    World w;
    w.numbers.startNumbers(w.phoneA, false);
    w.clock.advance(4min);
    w.numbers.numbersAfterClick();
    w.clock.advance(1s);
    // Throws away the rescan that the click caused, so the next check sees just the ending.
    w.take();
    w.clock.advance(5min);
    EXPECT_FALSE(w.numbers.numbersOn());
    EXPECT_EQ(w.take(), (std::vector<std::string>{"hide", "A targets_end"}));
    EXPECT_EQ(w.clock.pendingTimers(), 0u) << "no tick while off";
}

TEST(Numbers, EscAndStops) {
    World w;
    w.numbers.escNumbers();
    EXPECT_TRUE(w.take().empty()) << "Esc while off does nothing";
    w.numbers.startNumbers(w.phoneA, false);
    w.numbers.escNumbers();
    EXPECT_FALSE(w.numbers.numbersOn());
    EXPECT_EQ(w.take(), (std::vector<std::string>{"hide", "A targets_end"}));
    EXPECT_EQ(w.clock.pendingTimers(), 0u);

    w.numbers.startNumbers(w.phoneA, false);
    w.numbers.stopNumbers(w.phoneB);
    EXPECT_TRUE(w.numbers.numbersOn()) << "only the owner's leaving stops it";
    w.numbers.stopNumbers(nullptr);
    EXPECT_FALSE(w.numbers.numbersOn());
    w.numbers.numbersAfterClick();
    w.clock.advance(5s);
    // Covers everything since the second start: unlike Esc, stopNumbers neither hides nor sends,
    // and a click while off schedules nothing.
    EXPECT_TRUE(w.take().empty());
}

TEST(Numbers, TakeoverAndOwnerGone) {
    World w;
    w.numbers.startNumbers(w.phoneA, false);
    w.numbers.startNumbers(w.phoneB, true);
    EXPECT_EQ(w.clock.pendingTimers(), 1u) << "one loop";
    w.numbers.numbersAfterClick();
    w.clock.advance(1s);
    // The list is made with phoneB's "all" and goes to phoneB alone; phoneA is not told that it
    // was replaced.
    EXPECT_EQ(w.take(), (std::vector<std::string>{"scan all", "B targets W1 keep"}));

    // The owner leaves while a rescan runs: the list goes nowhere and the badges go.
    w.inlineTasks = false;
    w.numbers.numbersAfterClick();
    w.clock.advance(1s);
    ASSERT_EQ(w.tasks.size(), 1u) << "one rescan at a time";
    w.numbers.stopNumbers(w.phoneB);
    // The scan was already on its way and still runs; only afterwards is the missing owner
    // noticed, which gives "hide" in place of a message.
    w.tasks[0]();
    EXPECT_EQ(w.take(), (std::vector<std::string>{"scan all", "hide"}));
}

} // namespace
} // namespace orv
