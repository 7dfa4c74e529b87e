/*
 * Tests the preview bubble: which line or countdown it shows, for how long, with which button, in
 * which direction and where on the screen. The fixture tests feed lines and countdowns into shared
 * state and then ask previewPick what is visible at a chosen moment. Time comes from a
 * VirtualClock, so expiry is checked to the millisecond without waiting. The remaining tests call
 * pure formatting and geometry functions and need no fixture.
 */
#include "ui/preview.h"

#include "core/config.h"
#include "link/listen.h"
#include "link/status.h"
#include "ui/uiclock.h"

#include <gtest/gtest.h>

#include <mutex>

namespace orv {
namespace {

using namespace std::chrono_literals;

// The stopwatch sign U+23F1 and a space, which start the countdown and time's-up texts.
const std::string timer = "\xE2\x8F\xB1 ";

class Preview : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock goes in before a test sets a line or a countdown, so that their end times are
        // counted from virtual time.
        setUiClock(&clock);
        std::lock_guard lk(cfgMu);
        saved = cfg;
        cfg.HideBubble = false;
    }
    void TearDown() override {
        // The clock is a member of the fixture, so the pointer to it must be withdrawn before the
        // fixture is destroyed. The listening flag, countdown and line outlive a test too and
        // would show up in the next one.
        setUiClock(nullptr);
        listening.store(false);
        setCountdown(0, "");
        previewSet("", false, 0);
        std::lock_guard lk(cfgMu);
        cfg = saved;
    }
    void hideBubble(bool on) {
        std::lock_guard lk(cfgMu);
        cfg.HideBubble = on;
    }
    // Stands still unless a test calls clock.advance. That is why a later moment can be asked for
    // as now() + 2s without changing what the next check sees.
    WallTime now() { return clock.now(); }
    std::int64_t nowMs() { return unixMillis(clock.now()); }
    VirtualClock clock;
    Config saved;
};

TEST_F(Preview, LatestLineWinsAndEmptyHides) {
    previewSet("first", true, 4000);
    previewSet("second", false, 4000);
    EXPECT_EQ(previewPick(now()), (PreviewPick{.text = "second", .hideIn = 4s}));
    previewSet("", false, 4000);
    EXPECT_EQ(previewPick(now()), PreviewPick{});
    showPreviewSticky("stays");
    // A sticky line is still there after an hour, and its hideIn keeps the default value because
    // no end is planned.
    EXPECT_EQ(previewPick(now() + 1h), (PreviewPick{.text = "stays"}));
    setPreviewFor("short", 1200);
    EXPECT_EQ(previewPick(now() + 1199ms).text, "short");
    // The end is exclusive: at 1199 ms the line still shows, at exactly 1200 ms it is gone.
    EXPECT_EQ(previewPick(now() + 1200ms).text, "");
}

TEST_F(Preview, StopButtonOnlyWhileListening) {
    listening.store(true);
    showPreview("hello");
    EXPECT_EQ(previewPick(now()).btn, btnStop);
    listening.store(false);
    // The same text is shown again, so the changed flag alone accounts for the missing button.
    showPreview("hello");
    EXPECT_EQ(previewPick(now()).btn, btnNone);
    // The mic-off line has the start button only with a phone signed in; there is none here.
    showPreview(uiText("micoff"));
    EXPECT_EQ(previewPick(now()).btn, btnNone);
}

TEST_F(Preview, LineHidesTheCountdownUntilItEnds) {
    setCountdown(nowMs() + 65'000, "tea");
    EXPECT_EQ(previewPick(now()), (PreviewPick{.text = timer + "1:05 \xC2\xB7 tea", .timerLine = true}));
    setPreviewFor("Copied", 2000);
    EXPECT_EQ(previewPick(now()).text, "Copied");
    // The countdown kept running behind the line: 65 s less the 2 s that "Copied" was up leaves
    // 1:03.
    EXPECT_EQ(previewPick(now() + 2s), (PreviewPick{.text = timer + "1:03 \xC2\xB7 tea", .timerLine = true}));
}

TEST_F(Preview, HiddenBubbleClearsLinesAndCountdown) {
    hideBubble(true);
    showPreviewSticky("anything");
    setCountdown(nowMs() + 10'000, "");
    EXPECT_EQ(previewPick(now()), PreviewPick{});
    // Looks at the stored line itself, which is shared and guarded by previewMu. An empty pick
    // could also come from a line that is merely hidden and would return when the bubble is
    // switched on.
    std::lock_guard lk(previewMu);
    EXPECT_EQ(previewLine.text, "");
    EXPECT_FALSE(previewLine.sticky);
}

TEST_F(Preview, CountdownRingsOnceAndShowsTenSeconds) {
    setCountdown(nowMs() + 1500, "");
    EXPECT_EQ(countdownStep(now()), CountdownStep{});
    clock.advance(1500ms);
    // At exactly the end time the step reports both rang and stop. A later step repeats stop but
    // not rang, so the sound plays once.
    CountdownStep st = countdownStep(now());
    EXPECT_TRUE(st.rang);
    EXPECT_TRUE(st.stop);
    EXPECT_EQ(previewPick(now()), (PreviewPick{.text = timer + uiText("timesup"), .hideIn = 10s, .timerLine = true}));
    EXPECT_EQ(countdownStep(now()), (CountdownStep{.stop = true})); // rings once
    EXPECT_EQ(previewPick(now() + 10s), PreviewPick{});
    // A label is the time's-up line, trimmed.
    setCountdown(nowMs() + 1, "  pasta ");
    // This moment is passed in without moving the clock, so the pick below must use the same now()
    // + 1ms to see the time's-up line.
    EXPECT_TRUE(countdownStep(now() + 1ms).rang);
    EXPECT_EQ(previewPick(now() + 1ms).text, timer + "pasta");
    // Clearing takes a showing time's-up line too.
    setCountdown(0, "");
    EXPECT_EQ(previewPick(now() + 1ms), PreviewPick{});
}

TEST_F(Preview, CountdownEndIsClampedToATime) {
    // Both values overflow when milliseconds become 64-bit nanoseconds. 2^62 * 10^6 wraps to 0,
    // which is 1970, so an unclamped end would ring at once.
    for (std::int64_t end : {std::numeric_limits<std::int64_t>::max(), std::int64_t{1} << 62}) {
        setCountdown(end, "");
        PreviewPick p = previewPick(now());
        EXPECT_TRUE(p.timerLine);
        EXPECT_TRUE(p.text.starts_with(timer)) << p.text;
        EXPECT_NE(p.text, timer + "0:00"); // a wrapped end would be in the past
        EXPECT_FALSE(countdownStep(now()).rang);
    }
    // A negative end clears the countdown just as 0 does.
    setCountdown(-5, "x");
    EXPECT_EQ(previewPick(now()), PreviewPick{});
}

TEST(CountdownText, Formats) {
    struct Case {
        Duration left;
        const char* label;
        const char* want;
    } cases[] = {
        {3725s, "", "1:02:05"},          {59200ms, "", "1:00"},     {0s, "", "0:00"},
        {-5s, "", "0:00"},               {1ns, "", "0:01"},         {3599s, "x", "59:59 \xC2\xB7 x"},
        {10s, " \t ", "0:10"},           {Duration::max(), "", nullptr},
    };
    // Parts of a second round up, so 59.2 s reads 1:00 and 1 ns reads 0:01, while time below zero
    // reads 0:00. A label of blanks adds no dot. The row without a wanted text checks just the
    // hours of the longest Duration: 2^63 ns is about 2562047 hours.
    for (const auto& c : cases) {
        std::string got = countdownText(c.left, c.label);
        if (c.want) EXPECT_EQ(got, timer + c.want) << c.want;
        else EXPECT_TRUE(got.starts_with(timer + "2562047:"));
    }
    EXPECT_EQ(timerRangText(""), timer + uiText("timesup"));
    EXPECT_EQ(timerRangText(" tea "), timer + "tea");
}

// Digits, signs and emoji are passed over until a letter is found, and that letter gives the
// answer for the whole text. Without a letter the result is left to right.
TEST(RtlFirst, FirstLetterDecides) {
    struct Case {
        const char* text;
        bool want;
    } cases[] = {
        {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", true},               // Hebrew
        {"123 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", true},           // digits, then Hebrew
        {"hello \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", false},        // an English word first
        {"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", true},       // Arabic
        {"\xF0\x9F\x8E\xA4 \xD7\x90", true},                      // emoji skipped
        {"\xE2\x8F\xB1 5:00", false},                             // no letter at all
        {"...!?", false},
        {"", false},
        {"\xD0\x9F\xD1\x80\xD0\xB8", false},                      // Cyrillic is a letter
        {"\xEF\xBB\xBF", true},                                   // U+FEFF is in the range
    };
    for (const auto& c : cases)
        EXPECT_EQ(rtlFirst(c.text), c.want) << c.text;
}

TEST(PreviewLayout, ButtonSideFollowsTheDirection) {
    Rect client{0, 0, 300, 62};
    EXPECT_EQ(previewLayout(client, false, false, 16, 30, 10).text, (Rect{16, 16, 284, 46}));
    // Margin 16, button 30 and gap 10 put the text at 16 + 30 + 10 = 56.
    PreviewBoxes ltr = previewLayout(client, true, false, 16, 30, 10);
    EXPECT_EQ(ltr.button, (Rect{16, 16, 46, 46}));
    EXPECT_EQ(ltr.text, (Rect{56, 16, 284, 46}));
    // Mirrored, the button starts at 300 - 16 - 30 = 254 and the text ends 10 before it, at 244.
    PreviewBoxes rtl = previewLayout(client, true, true, 16, 30, 10);
    EXPECT_EQ(rtl.button, (Rect{254, 16, 284, 46}));
    EXPECT_EQ(rtl.text, (Rect{16, 16, 244, 46}));
}

TEST(BubblePlace, CentredOrAtTheSavedPointInsideTheWorkArea) {
    Rect work{0, 0, 1920, 1040};
    // Centred: (1920 - 200) / 2 = 860 across, and 1040 - 60 - 28 = 952 leaves the 28 px margin at
    // the bottom.
    EXPECT_EQ(bubblePlace(work, 200, 60, false, 0, 0, 28), (Point{860, 952}));
    // The saved point is the middle of the bubble's bottom edge: 500 - 100 = 400 and 400 - 60 =
    // 340.
    EXPECT_EQ(bubblePlace(work, 200, 60, true, 500, 400, 28), (Point{400, 340}));
    // Unclamped this would be 1800 and 1940; the work area allows at most 1920 - 200 = 1720 and
    // 1040 - 60 = 980.
    EXPECT_EQ(bubblePlace(work, 200, 60, true, 1900, 2000, 28), (Point{1720, 980}));
    EXPECT_EQ(bubblePlace(work, 200, 60, true, -50, 10, 28), (Point{0, 0}));
    // Subtracting half the width from the smallest 64-bit value would overflow, so the point has
    // to be limited before the arithmetic.
    EXPECT_EQ(bubblePlace(work, 200, 60, true, std::numeric_limits<std::int64_t>::min(), 0, 28), (Point{0, 0}));
}

} // namespace
} // namespace orv
