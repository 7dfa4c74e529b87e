/*
 * Checks how a one-time code from the phone passes through the PC's clipboard: its digits are
 * validated, copied and announced in a banner, and later taken off so that the user's earlier
 * content returns. A paste shortens the wait, a second code restarts it, and a copy made by the
 * user in between cancels the restoring. The fixture runs spawned work inline and moves time by
 * hand, so each step is finished when its call returns and the timing checks are exact.
 */
#include "commands/otp.h"

#include "typing/clipboard.h"
#include "unit/fakes/clipboard.h"
#include "unit/fakes/log_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <optional>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;
using Entry = fake::FakeClipboard::Entry;

TEST(OtpCode, AcceptsOnlyShortDigitCodesWithOneGapAtMost) {
    // A code may have white space around it and one space or hyphen inside, which is removed:
    // "123-456" gives "123456". Anything else yields no value at all, not an empty string.
    struct Case {
        const char* in;
        std::optional<std::string> digits;
    } cases[] = {
        {"4821", "4821"},
        {"  493817 \n", "493817"},
        {"123-456", "123456"},
        {"123 456", "123456"},
        {"1234567890", "1234567890"}, // ten digits
        {"12345678901", std::nullopt}, // eleven
        {"12-34-56", std::nullopt},    // two hyphens
        {"1 2-3", std::nullopt},
        {"12", std::nullopt},
        {"1-2", std::nullopt}, // two digits only
        {"12a4", std::nullopt},
        {"٤٨٢١", std::nullopt}, // digits other than 0 to 9
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(otpDigits(c.in), c.digits) << c.in;
}

TEST(OtpCode, BannerFollowsThePhonesLanguage) {
    // Region and letter case of the language tag don't matter, and "iw", the older tag for Hebrew,
    // works like "he". A language without its own text, here French, falls back to English.
    EXPECT_EQ(otpText("copied", "4821", "en-US"), "🔑 Code 4821 copied. Paste it with Ctrl+V");
    EXPECT_EQ(otpText("fail", "4821", "fr"), "🔑 Code 4821 arrived, but couldn't be copied");
    EXPECT_EQ(otpText("copied", "4821", "HE-il"), "🔑 הקוד 4821 הועתק. הדביקו עם Ctrl+V");
    EXPECT_EQ(otpText("fail", "4821", "iw"), "🔑 הגיע קוד 4821, אבל לא הצלחתי להעתיק אותו");
}

// Members are initialised in the order they are declared, so the clipboard, clock and banner state
// must stay above the clip and codes objects built from them.
struct Otp : ::testing::Test {
    fake::FakeClipboard cb;
    VirtualClock clock;
    test::LogCapture log;
    ClipboardService clip{cb, clock, {.spawn = [](std::function<void()> fn) { fn(); }}};
    std::mutex shownMu;
    std::vector<std::string> shown;
    std::function<void(const std::string&)> onShow;
    std::string lang = "en";
    OneTimeCodes codes{clip, clock,
                       {.previewSet =
                            [this](const std::string& t, bool sticky, int ms) {
                                {
                                    // The lock ends with the inner block, before onShow is called.
                                    // One test blocks inside onShow while its main thread polls
                                    // shown under this mutex; holding the lock there would stall
                                    // that poll.
                                    std::lock_guard lk(shownMu);
                                    // Records text, sticky flag and milliseconds in one string,
                                    // such as "…|false|8000", so one comparison covers the whole
                                    // banner call.
                                    shown.push_back(fmt::format("{}|{}|{}", t, sticky, ms));
                                }
                                if (onShow) onShow(t);
                            },
                        .phoneLang = [this] { return lang; },
                        .spawn = [](std::function<void()> fn) { fn(); }}};

    void SetUp() override { cb.userCopy({{cfUnicodeText, clipboardText("the user's text"), {}}}); }
    std::string textNow() {
        for (const auto& e : cb.snapshot())
            if (e.format == cfUnicodeText) return clipboardTextOf(e.bytes);
        return "";
    }
};

TEST_F(Otp, PastedCodeLeavesOneSecondLaterAndTheUsersTextIsBack) {
    codes.handleOtp("4821");
    EXPECT_EQ(textNow(), "4821");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "🔑 Code 4821 copied. Paste it with Ctrl+V|false|8000");
    EXPECT_TRUE(log.has("otp: code copied (4 digits)"));
    // Kept out of the clipboard history and the cloud clipboard.
    EXPECT_EQ(cb.registered.count("CanIncludeInClipboardHistory"), 1u);

    codes.otpPasted();
    // The boundary is exact: at 999 ms the code is still there, and the next millisecond removes
    // it.
    clock.advance(999ms);
    EXPECT_EQ(textNow(), "4821");
    clock.advance(1ms);
    EXPECT_EQ(textNow(), "the user's text");
    EXPECT_FALSE(codes.held());
    EXPECT_TRUE(log.has("otp: code off the clipboard, what was there before is back"));
    // Zero pending timers shows that the longer wait begun when the code was copied is gone too,
    // not just the one-second wait.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(Otp, UnpastedCodeLeavesAfterTwoMinutes) {
    codes.handleOtp("493-817");
    clock.advance(119s);
    EXPECT_EQ(textNow(), "493817");
    clock.advance(1s);
    EXPECT_EQ(textNow(), "the user's text");
}

TEST_F(Otp, SecondCodeReplacesTheFirstAndTheClearingRestoresWhatCameBeforeBoth) {
    codes.handleOtp("1111");
    clock.advance(100s);
    codes.handleOtp("2222");
    EXPECT_EQ(textNow(), "2222");
    // This is 200 s after the first code, past its two minutes, but only 100 s after the second.
    // The further 20 s complete the second code's own 120 s.
    clock.advance(100s); // the first code's wait was stopped
    EXPECT_EQ(textNow(), "2222");
    clock.advance(20s);
    EXPECT_EQ(textNow(), "the user's text");
}

TEST_F(Otp, TheUsersCopyInBetweenIsLeftAlone) {
    codes.handleOtp("4821");
    // The clipboard no longer holds the code, so when the wait ends the code is forgotten without
    // touching the newer content.
    cb.userCopy({{cfUnicodeText, clipboardText("copied later"), {}}});
    codes.otpPasted();
    clock.advance(1s);
    EXPECT_EQ(textNow(), "copied later");
    EXPECT_FALSE(codes.held());
    EXPECT_FALSE(log.has("otp: code off the clipboard"));
}

TEST_F(Otp, EmptyClipboardBeforeIsEmptiedAgain) {
    cb.userCopy({});
    codes.handleOtp("4821");
    clock.advance(otpClearAfter);
    EXPECT_TRUE(cb.snapshot().empty());
}

TEST_F(Otp, MalformedCodeBusyClipboardAndPasteWithoutCode) {
    codes.handleOtp("12-34-56");
    // The log gives the length of the rejected text, not the text itself.
    EXPECT_TRUE(log.has("otp: ignored a malformed code (8 chars)"));
    EXPECT_EQ(textNow(), "the user's text");

    codes.otpPasted(); // nothing held: no timer
    EXPECT_EQ(clock.pendingTimers(), 0u);

    // The language is asked for through phoneLang when it is needed, so changing the field now
    // affects the next banner.
    lang = "he";
    // Keeps the clipboard busy for the length of the handleOtp call. The failed copy must leave
    // nothing held and no timer, or a later clearing could act on content that was never replaced.
    cb.heldElsewhere = 1000;
    codes.handleOtp("4821");
    cb.heldElsewhere = 0;
    EXPECT_TRUE(log.has("otp: clipboard busy, code not copied"));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "🔑 הגיע קוד 4821, אבל לא הצלחתי להעתיק אותו|false|6000");
    EXPECT_FALSE(codes.held());
    EXPECT_EQ(textNow(), "the user's text");
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

// The first code is copied but not yet recorded when the second arrives: the second must still
// see a code held, or it keeps a snapshot holding the first code and the user's text is lost.
TEST_F(Otp, TwoCodesArrivingTogetherKeepTheUsersClipboard) {
    std::mutex mu;
    std::condition_variable cv;
    bool secondDone = false;
    onShow = [&](const std::string& t) {
        // Only the first code's banner blocks; the second call passes straight through.
        if (t.find("1111") == std::string::npos) return;
        std::unique_lock lk(mu);
        // The time limit matters: if the second call has to wait for the first to return,
        // secondDone can't become true yet, and an unlimited wait would never end.
        cv.wait_for(lk, 300ms, [&] { return secondDone; });
    };
    std::thread first([&] { codes.handleOtp("1111"); });
    // The banner is recorded before onShow blocks, so a non-empty list means the first call is now
    // held in the middle of its work. Only then is the second code sent.
    while ([&] {
        std::lock_guard lk(shownMu);
        return shown.empty();
    }())
        std::this_thread::yield();
    std::thread second([&] {
        codes.handleOtp("2222");
        std::lock_guard lk(mu);
        secondDone = true;
        cv.notify_all();
    });
    first.join();
    second.join();
    // The callback refers to this test's locals, and both threads have been joined by now, so
    // nothing is still calling it.
    onShow = nullptr;
    clock.advance(otpClearAfter);
    EXPECT_EQ(textNow(), "the user's text");
}

} // namespace
} // namespace orv
