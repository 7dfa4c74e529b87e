/*
 * Tests two layers together: the rule that drops the space in front of a phrase, and the Uia
 * requests that tell the rule which character stands before the caret. When the provider gives an
 * answer, that answer decides; otherwise the rule falls back on the anchor, the activity marks and
 * the window in front. Tests steer the fake provider through its fields (caret, latency, hang) and
 * then look at the answer, the log and the count of element references still held. Touches run on
 * the virtual clock, while request time-outs are measured in real time with steady_clock.
 */
#include "typing/caret.h"

#include "typing/anchor.h"
#include "unit/fakes/log_capture.h"
#include "unit/fakes/uia.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace orv {
namespace {

using namespace std::chrono_literals;

// The members are declared in the order they depend on each other: the fake backend comes before
// the Uia built on it, and the clock, marks and window come before the Caret that refers to them.
struct CaretTest : ::testing::Test {
    fake::FakeUia ui;
    VirtualClock clock;
    ActivityMarks marks;
    WindowId fg = 0x100;
    test::LogCapture log;
    std::unique_ptr<Uia> uia = std::make_unique<Uia>(ui.backend());
    // Answers are waited for generously: the rule is tested here, the time-outs below.
    Caret caret{{.uia = *uia, .marks = marks, .clock = clock, .foreground = [this] { return fg; }, .wait = 5s}};

    void TearDown() override {
        // A hung call is let go before the Uia is destroyed, so teardown doesn't meet a request
        // still stuck in the fake.
        ui.unhang();
        uia.reset();
    }
    void touch() {
        // The clock moves before the stamp is taken. Without that millisecond a touch right after
        // noteTyped would carry the same time as the typing and could not be told from one before
        // it.
        clock.advance(1ms);
        marks.touchedAt = unixNanos(clock.now());
    }
    AnchorPtr anchor(bool touched) {
        auto a = std::make_shared<FocusAnchor>();
        // The anchor takes whatever window is in front now, so fg has to be set before this is
        // called.
        a->hwnd = fg;
        a->touched = touched;
        return a;
    }
};

TEST_F(CaretTest, TheLeadingSpaceRule) {
    // A default CaretInfo has no valid answer (its last field is ok), which is what sends the rule
    // to its fallbacks.
    constexpr CaretInfo unknown{};
    struct Case {
        const char* name;
        CaretInfo caret;
        bool anchored, anchorTouched, touchedAfterTyping, otherWindow;
        const char* text;
        const char* want;
        const char* reason; // logged, or "" when the space stays
    } cases[] = {
        {"start of the text", {0, true, true}, false, false, false, false, " word", "word", "caret at the start of a line"},
        {"after a line break", {U'\n', false, true}, false, false, false, false, " word", "word",
         "caret at the start of a line"},
        {"after a space", {U' ', false, true}, false, false, false, false, " word", "word",
         "caret at the start of a line"},
        {"after a no-break space", {0xA0, false, true}, false, false, false, false, " word", "word",
         "caret at the start of a line"},
        {"after an ideographic space", {0x3000, false, true}, false, false, false, false, " word", "word",
         "caret at the start of a line"},
        {"after a letter", {U'a', false, true}, false, false, false, false, " word", " word", ""},
        // The caret's answer decides alone, even after clicks and with a touched anchor.
        {"after a letter, touched", {U'a', false, true}, true, true, true, true, " word", " word", ""},
        {"after an emoji", {0x1F600, false, true}, false, false, false, false, " word", " word", ""},
        {"unknown, anchor touched", unknown, true, true, false, false, " word", "word",
         "a key, click or window switch before the sentence"},
        {"unknown, anchor untouched", unknown, true, false, true, true, " word", " word", ""},
        {"unknown, touched since typing", unknown, false, false, true, false, " word", "word",
         "a key, click or window switch since the last phrase"},
        {"unknown, another window in front", unknown, false, false, false, true, " word", "word",
         "a key, click or window switch since the last phrase"},
        {"unknown, nothing since typing", unknown, false, false, false, false, " word", " word", ""},
        {"two spaces both go", {0, true, true}, false, false, false, false, "  word", "word",
         "caret at the start of a line"},
        {"no leading space", {0, true, true}, false, false, false, false, "word", "word", ""},
        {"only spaces", {0, true, true}, false, false, false, false, "  ", "", "caret at the start of a line"},
    };
    // Order matters in this loop. The window is reset and noteTyped called first, so that the
    // touch and the switch to 0x200 that follow count as happening since the last phrase.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui.caret = c.caret;
        fg = 0x100;
        caret.noteTyped();
        if (c.touchedAfterTyping) touch();
        if (c.otherWindow) fg = 0x200;
        log.clear();
        AnchorPtr a = c.anchored ? anchor(c.anchorTouched) : nullptr;
        EXPECT_EQ(caret.leadingSpace(c.text, a), c.want);
        if (*c.reason)
            EXPECT_TRUE(log.has(std::string("leading space dropped: ") + c.reason)) << log.text();
        else
            EXPECT_EQ(log.count("leading space dropped"), 0) << log.text();
        // The rule for a single space, as live replacement asks it.
        if (c.text[0] == ' ') {
            // The row without a leading space is skipped here: dropsSpace looks at the caret and
            // not at the text, so at the start of a text it would speak of a space this row
            // doesn't have.
            EXPECT_EQ(caret.dropsSpace(a), *c.reason != 0);
        }
    }
}

// With nothing typed yet there is no earlier phrase to compare with, so the answer is "touched".
// noteTyped alone turns it round, with neither the clock nor the window changed.
TEST_F(CaretTest, BeforeAnyTypingEveryForegroundWindowCountsAsTouched) {
    EXPECT_TRUE(caret.touchedSinceTyping());
    EXPECT_EQ(caret.leadingSpace(" first", nullptr), "first");
    caret.noteTyped();
    EXPECT_FALSE(caret.touchedSinceTyping());
}

TEST_F(CaretTest, AStuckUiAutomationCallLeavesEveryRequestWithoutAnAnswerInTime) {
    ui.focusedEl = 7;
    ui.caret = {U'a', false, true};
    // One answered request first shows that the thread works before it is hung. Its element is
    // released at once, so the count of references at the end concerns only the calls given up on.
    ASSERT_EQ(uia->uiaFocused(), 7u);
    uia->release(7);
    ui.hang();
    struct Call {
        const char* name;
        std::function<bool()> answered;
        // The time-out expected of the call. The first two rows pass it themselves; uiaSame and
        // uiaSetFocus use their own, 300 and 500 ms.
        Duration limit;
    } calls[] = {
        {"charBeforeCaret", [&] { return uia->charBeforeCaret(150ms).ok; }, 150ms},
        {"uiaFocused", [&] { return uia->uiaFocused(150ms) != 0; }, 150ms},
        {"uiaSame", [&] { return uia->uiaSame(7, 7).second; }, 300ms},
        {"uiaSetFocus", [&] { return uia->uiaSetFocus(7); }, 500ms},
    };
    for (auto& c : calls) {
        SCOPED_TRACE(c.name);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.answered());
        auto took = std::chrono::steady_clock::now() - t0;
        // The wait may end 5 ms early for timer rounding and 400 ms late for a busy machine, so a
        // 150 ms call has to take between 145 and 550 ms.
        EXPECT_GE(took, c.limit - 5ms);
        EXPECT_LT(took, c.limit + 400ms);
    }
    // The typing goes on after 150 ms without the caret: the rule falls back on the marks.
    Caret quick{{.uia = *uia, .marks = marks, .clock = clock, .foreground = [this] { return fg; }}};
    // This Caret uses the default wait. After noteTyped the marks say untouched and the space
    // stays; after touch() the same phrase loses it. Two waits of about 150 ms fit well under the
    // one second checked below.
    quick.noteTyped();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(quick.leadingSpace(" next", nullptr), " next");
    touch();
    EXPECT_EQ(quick.leadingSpace(" next", nullptr), "next");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

    // Let go: the request that was stuck ends, a late element is given back, and the thread
    // answers again.
    ui.unhang();
    // The released request needs a moment to end, so the caret is asked for up to 100 times before
    // the real check.
    for (int i = 0; i < 100 && !uia->charBeforeCaret(150ms).ok; ++i) {
    }
    EXPECT_EQ(uia->charBeforeCaret(150ms), (CaretInfo{U'a', false, true}));
    EXPECT_EQ(ui.outstanding(), 0) << "no element reference is left behind by a call given up on";
}

// The provider needs 250 ms and the caller leaves after 100, so no one is there to take element 9
// when it arrives. The test releases only the element it gets later; a count of zero therefore
// means the request gave the late one back itself.
TEST_F(CaretTest, ALateFocusedElementIsReleasedByTheRequest) {
    ui.focusedEl = 9;
    ui.latency = 250ms;
    EXPECT_EQ(uia->uiaFocused(100ms), 0u);
    // The next call waits for the slow one to end, within its own time-out.
    ui.latency = 0ms;
    UiaElement e = 0;
    for (int i = 0; i < 20 && !e; ++i)
        e = uia->uiaFocused(150ms);
    EXPECT_EQ(e, 9u);
    uia->release(e);
    EXPECT_EQ(ui.outstanding(), 0);
}

TEST_F(CaretTest, ARequestGivenUpOnKeepsItsElementsAliveUntilItEnds) {
    ui.lifetimes = true;
    struct Call {
        const char* name;
        std::function<bool(UiaElement, UiaElement)> answered;
        // Each latency is 150 ms above the time-out: 450 against 300 for uiaSame, 650 against 500
        // for uiaSetFocus.
        Duration slower; // than the call's time-out
    } calls[] = {
        {"uiaSame", [&](UiaElement a, UiaElement b) { return uia->uiaSame(a, b).second; }, 450ms},
        {"uiaSetFocus", [&](UiaElement a, UiaElement) { return uia->uiaSetFocus(a); }, 650ms},
    };
    for (auto& c : calls) {
        SCOPED_TRACE(c.name);
        const UiaElement a = ui.born(21), b = ui.born(22);
        ui.latency = c.slower;
        EXPECT_FALSE(c.answered(a, b));
        // The caller lets its elements go at once while the provider is still answering.
        uia->release(a);
        uia->release(b);
        ui.latency = 0ms;
        bool idle = false;
        // An empty request that completes shows that the slow one before it has ended. Counting
        // sooner would miss a use or a release still to come.
        for (int i = 0; i < 20 && !idle; ++i)
            idle = uia->uiaDo(200ms, [](UiaClient*) {});
        ASSERT_TRUE(idle);
        EXPECT_EQ(ui.usedAfterFree(), 0) << "an element was used after its last release";
        EXPECT_EQ(ui.outstanding(), 0);
    }
}

TEST_F(CaretTest, WithoutUiAutomationRequestsFailFast) {
    ui.available = false;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(uia->charBeforeCaret(150ms).ok);
    EXPECT_EQ(uia->uiaFocused(150ms), 0u);
    EXPECT_EQ(uia->uiaSame(1, 1), (std::pair{false, false}));
    EXPECT_FALSE(uia->uiaSetFocus(1));
    // The four time-outs add up to 1100 ms, so a total under 400 ms shows that they are not simply
    // waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
    EXPECT_TRUE(log.has("UI Automation unavailable"));
    EXPECT_EQ(ui.calls(), 0);
}

TEST_F(CaretTest, ACrashInOneRequestIsLoggedAndTheThreadGoesOn) {
    // True means that the request ran to its end in time, not that it succeeded: it threw, and the
    // thread caught and logged it.
    EXPECT_TRUE(uia->uiaDo(500ms, [](UiaClient*) { throw std::runtime_error("broken request"); }));
    EXPECT_TRUE(log.has("panic in uia call: "));
    ui.caret = {0, true, true};
    EXPECT_EQ(uia->charBeforeCaret(500ms), (CaretInfo{0, true, true}));
}

TEST_F(CaretTest, CompareAndSetFocusAnswers) {
    // The second half of the pair tells whether an answer came. {false, true} means two different
    // elements, {false, false} means that the comparison itself failed.
    EXPECT_EQ(uia->uiaSame(3, 3), (std::pair{true, true}));
    EXPECT_EQ(uia->uiaSame(3, 4), (std::pair{false, true}));
    ui.compareWorks = false;
    EXPECT_EQ(uia->uiaSame(3, 3), (std::pair{false, false}));
    EXPECT_TRUE(uia->uiaSetFocus(5));
    EXPECT_EQ(uia->uiaFocused(), 5u);
    uia->release(5);
    ui.setFocusWorks = false;
    EXPECT_FALSE(uia->uiaSetFocus(6));
}

} // namespace
} // namespace orv
