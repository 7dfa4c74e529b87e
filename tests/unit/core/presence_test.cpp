/*
 * Checks how three lock signs become one LockState, how the log reads that state differently from
 * the rest, and how repeated polls turn it into being away from the PC. The fixture swaps the
 * functions behind presencePorts() for lambdas that return scripted values or append to one list
 * of calls, so a test sets the signs, polls and compares the list in order. Lock state, pcAway and
 * ports are shared by the whole process, so the fixture resets them before and after each test.
 */
#include "core/presence.h"

#include "unit/fakes/log_capture.h"

#include <gmock/gmock.h>

#include <mutex>
#include <vector>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace orv::test {
namespace {

// One sign that says locked wins even over a failed session check. Unknown is left for the case
// where the other two signs are false and the session can't be read.
TEST(LockState, AnyLockSignMakesItLockedAndAFailedSessionCheckLeavesItUnknown) {
    const Result<bool> locked = true, unlocked = false;
    const Result<bool> failed = std::unexpected(Error("short WTSINFOEX"));
    struct Case {
        bool desktop, saver;
        Result<bool> session;
        LockState want;
    } cases[] = {
        {false, false, unlocked, LockState::unlocked},
        {false, false, locked, LockState::locked},
        {true, false, unlocked, LockState::locked},
        {false, true, unlocked, LockState::locked}, // the screen saver alone
        {true, false, failed, LockState::locked},
        {false, true, failed, LockState::locked},
        {false, false, failed, LockState::unknown},
    };
    for (const auto& tc : cases) {
        // A failed session check prints as -1, which tells it apart from 0 and 1.
        SCOPED_TRACE(::testing::Message() << tc.desktop << tc.saver << (tc.session ? int(*tc.session) : -1));
        EXPECT_EQ(lockState(tc.desktop, tc.saver, tc.session), tc.want);
    }
}

// pcLocked() needs proof of a lock, pcLockedForLog() needs proof that there is none, so they
// differ before the first poll and in the unknown state.
TEST(PcLocked, TheLogTreatsUnknownAsLockedTheRestDoesNot) {
    resetPresence();
    EXPECT_FALSE(pcLocked()); // no poll yet
    EXPECT_TRUE(pcLockedForLog());
    setLockState(LockState::unknown);
    EXPECT_FALSE(pcLocked());
    EXPECT_TRUE(pcLockedForLog());
    setLockState(LockState::locked);
    EXPECT_TRUE(pcLocked());
    EXPECT_TRUE(pcLockedForLog());
    setLockState(LockState::unlocked);
    EXPECT_FALSE(pcLocked());
    EXPECT_FALSE(pcLockedForLog());
    resetPresence();
}

// The presence task's polls against scripted answers of the system, its neighbours recorded.
class Presence : public ::testing::Test {
protected:
    void SetUp() override {
        saved = presencePorts();
        resetPresence();
        auto& p = presencePorts();
        p.desktopLocked = [this] { return desktop; };
        p.screenSaverRunning = [this] { return saver; };
        p.sessionLocked = [this] { return session; };
        p.broadcastAway = [this](bool on) { note(on ? "away on" : "away off"); };
        p.startTask = [this](std::string label, std::function<void()> fn) {
            note("task " + label);
            // Run at once on the calling thread, so what the task does lands in the list right
            // after its label.
            fn();
        };
        p.remoteSet = [this](bool on, const std::string& why) { note((on ? "remote on " : "remote off ") + why); };
        p.islandPoke = [this] { note("island"); };
        p.ulLogAfterLock = [this] { note("ulLogAfterLock"); };
    }
    void TearDown() override {
        resetPresence();
        presencePorts() = saved;
    }
    void note(const std::string& s) {
        std::lock_guard lk(mu);
        calls.push_back(s);
    }
    // Hands over the calls since the last take and leaves the list empty, so each expectation
    // covers just the polls in between.
    std::vector<std::string> take() {
        std::lock_guard lk(mu);
        return std::exchange(calls, {});
    }

    PresencePorts saved;
    bool desktop = false, saver = false;
    Result<bool> session = false;
    std::mutex mu;
    std::vector<std::string> calls;
    PresenceWatch watch;
};

TEST_F(Presence, AwayOnTheSecondLockedPollBackOnTheFirstUnlockedOne) {
    LogCapture log;
    watch.poll();
    EXPECT_THAT(take(), IsEmpty());
    EXPECT_FALSE(pcLockedForLog());

    session = true;
    watch.poll(); // the first locked poll: not away yet
    EXPECT_THAT(take(), IsEmpty());
    EXPECT_TRUE(pcLocked());
    EXPECT_FALSE(pcAway.load());

    watch.poll();
    EXPECT_THAT(take(), ElementsAre("away on", "task remote off", "remote off PC locked", "island"));
    EXPECT_TRUE(pcAway.load());
    EXPECT_EQ(log.count("presence: no one at the PC (locked); the phone keeps the answers"), 1);

    watch.poll(); // still away: no second broadcast
    watch.poll();
    EXPECT_THAT(take(), IsEmpty());

    session = false;
    watch.poll();
    EXPECT_THAT(take(), ElementsAre("away off", "island", "task unlock trace", "ulLogAfterLock"));
    EXPECT_FALSE(pcAway.load());
    EXPECT_EQ(log.count("presence: back at the PC"), 1);
    EXPECT_EQ(watch.lockedPolls(), 0);
}

// Locked and unlocked polls alternate. A count that did not drop to zero on unlock would reach two
// in the second round and report away.
TEST_F(Presence, ALockSeenOnOnePollOnlyNeverMakesThePCAway) {
    for (int i = 0; i < 3; ++i) {
        desktop = true;
        watch.poll();
        desktop = false;
        watch.poll();
    }
    EXPECT_THAT(take(), IsEmpty());
    EXPECT_FALSE(pcAway.load());
}

TEST_F(Presence, TheScreenSaverAloneMakesThePCAway) {
    saver = true;
    watch.poll();
    watch.poll();
    EXPECT_TRUE(pcAway.load());
    EXPECT_THAT(take(), ::testing::Contains("away on"));
}

TEST_F(Presence, AFailingSessionCheckIsNotALockButTheLogIsToldLessAndOnce) {
    LogCapture log;
    // The failure lasts for four polls, twice what a lock needs, and is logged once.
    session = std::unexpected(Error("WTSQuerySessionInformationW: not supported"));
    for (int i = 0; i < 4; ++i) watch.poll();
    EXPECT_FALSE(pcAway.load());
    EXPECT_FALSE(pcLocked());
    EXPECT_TRUE(pcLockedForLog());
    EXPECT_THAT(take(), IsEmpty());
    EXPECT_EQ(log.count("presence: can't tell if the session is locked: WTSQuerySessionInformationW: not supported"),
              1);
    session = false;
    watch.poll();
    EXPECT_FALSE(pcLockedForLog());
}

// The result tells whether the state changed, and a call without a change adds nothing to the
// list. Going back this way gives no unlock trace: that part belongs to poll().
TEST_F(Presence, MarkPCAwayReportsOnlyAChange) {
    EXPECT_FALSE(markPCAway(false));
    EXPECT_TRUE(markPCAway(true));
    EXPECT_FALSE(markPCAway(true));
    EXPECT_TRUE(markPCAway(false));
    EXPECT_THAT(take(), ElementsAre("away on", "task remote off", "remote off PC locked", "island", "away off", "island"));
}

} // namespace
} // namespace orv::test
