/*
 * Drives MediaQuiet against a fake audio device and a virtual clock, checking when it mutes, when
 * it gives the sound back and when it leaves the device alone. The fixture's tests set the
 * device's state, call quietMedia, quietMediaNow or handOver, then move the clock by hand; work
 * that falls due runs inside that advance. audio.taken() hands out just the calls made since the
 * last read, so the order of the reads matters. The last test drops the fakes and calls the audio
 * functions on a host without a playback device.
 */
#include "commands/media.h"

#include "unit/fakes/audio.h"
#include "unit/fakes/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace orv::test {
namespace {

// Quieting on the virtual clock, with its tasks run on the thread that starts them.
class Quiet : public ::testing::Test {
protected:
    fake::FakeAudio audio;
    VirtualClock clock;
    // Both flags are read through the callbacks at the moment of asking, so a test can flip them
    // halfway through.
    bool keep = false;
    bool phoneListening = false;
    std::vector<std::string> tasks;
    LogCapture log;
    // Stays last: its callbacks use the members above, which must be built before it and outlive
    // it.
    MediaQuiet q{audio,
                 clock,
                 {.keepMedia = [this] { return keep; },
                  .listening = [this] { return phoneListening; },
                  .startTask =
                      [this](std::string label, std::function<void()> fn) {
                          tasks.push_back(label);
                          fn();
                      }}};

    void playing() { audio.peak = 0.4f; }
};

TEST_F(Quiet, MutesWhatPlaysAfterTheDelayAndGivesItBack) {
    playing();
    q.quietMedia(true);
    clock.advance(899ms);
    EXPECT_THAT(audio.taken(), IsEmpty()) << "not before 900 ms";
    clock.advance(1ms);
    EXPECT_THAT(audio.taken(), ElementsAre("mute"));
    EXPECT_TRUE(q.quieted());
    EXPECT_TRUE(log.has("media: muted while dictating"));

    q.quietMedia(false);
    EXPECT_THAT(audio.taken(), ElementsAre("unmute"));
    EXPECT_FALSE(q.quieted());
    EXPECT_TRUE(log.has("media: unmuted after dictating"));
}

TEST_F(Quiet, AFailedUnmuteIsLoggedAsAFailure) {
    playing();
    q.quietMedia(true);
    clock.advance(1s);
    ASSERT_TRUE(q.quieted());
    // The device goes away while muted, so the unmute has something to undo and no way to do it;
    // the success line must then stay out of the log.
    audio.device = false;
    q.quietMedia(false);
    EXPECT_TRUE(log.has("media: couldn't unmute after dictating: no playback device")) << log.text();
    EXPECT_FALSE(log.has("media: unmuted after dictating"));
}

TEST_F(Quiet, OnAndOffWithinTheDelayDoNothing) {
    playing();
    q.quietMedia(true);
    clock.advance(500ms);
    q.quietMedia(false);
    // 500 ms + 2 s is well past the 900 ms mark, so a delay that was not cancelled would have
    // muted by now.
    clock.advance(2s);
    EXPECT_THAT(audio.taken(), IsEmpty());
    EXPECT_FALSE(audio.muted);
}

TEST_F(Quiet, LeavesSilenceAndTheUsersMuteAlone) {
    struct Case {
        const char* what;
        float peak;
        bool muted;
    } cases[] = {{"nothing plays", 0.005f, false}, {"the user muted it", 0.4f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        audio.peak = c.peak;
        audio.muted = c.muted;
        q.quietMedia(true);
        clock.advance(1s);
        q.quietMedia(false);
        // The start without a delay must respect the same two conditions, and the 5 s after it
        // also cover its 4 s check.
        q.quietMediaNow();
        clock.advance(5s);
        EXPECT_THAT(audio.taken(), IsEmpty());
        EXPECT_EQ(audio.muted, c.muted) << "an already-muted device stays muted";
    }
}

TEST_F(Quiet, KeepMediaMutesNothingButAnEarlierMuteIsStillUndone) {
    playing();
    q.quietMedia(true);
    clock.advance(1s);
    ASSERT_THAT(audio.taken(), ElementsAre("mute"));
    keep = true;
    q.quietMedia(true);
    clock.advance(1s);
    q.quietMediaNow();
    EXPECT_THAT(audio.taken(), IsEmpty());
    q.quietMedia(false);
    EXPECT_THAT(audio.taken(), ElementsAre("unmute"));
}

TEST_F(Quiet, PcSideStartMutesAtOnceAndComesBackWhenThePhoneDidNotFollow) {
    playing();
    q.quietMediaNow();
    EXPECT_THAT(audio.taken(), ElementsAre("mute"));
    EXPECT_TRUE(log.has("media: muted as the mic starts"));
    // 3999 ms + 1 ms pins the check to exactly 4 s after the start.
    clock.advance(3999ms);
    EXPECT_THAT(audio.taken(), IsEmpty());
    clock.advance(1ms);
    EXPECT_THAT(audio.taken(), ElementsAre("unmute"));
    EXPECT_FALSE(q.quieted());
}

TEST_F(Quiet, PcSideStartThatThePhoneFollowedStaysMuted) {
    playing();
    q.quietMediaNow();
    phoneListening = true;
    q.quietMedia(true); // the phone's "state": a newer request
    // Passes both the 900 ms delay of the newer request and the 4 s check of the older one; a
    // single "mute" shows that neither acted again.
    clock.advance(5s);
    EXPECT_THAT(audio.taken(), ElementsAre("mute"));
    EXPECT_TRUE(audio.muted);
    phoneListening = false;
    q.quietMedia(false);
    EXPECT_THAT(audio.taken(), ElementsAre("unmute"));
}

// The 4 s check gives the sound back through quietMedia, which takes the quieting lock: the check
// must have let go of it first. Run where a hang can be seen.
TEST_F(Quiet, RecheckDoesNotTakeTheLockTwice) {
    playing();
    q.quietMediaNow();
    std::promise<void> ran;
    auto done = ran.get_future();
    // Detached because joining a deadlocked thread would hang the whole run.
    std::thread([this, &ran] {
        clock.advance(4s);
        ran.set_value();
    }).detach();
    // These 5 s are real time while the 4 s above are virtual, so a healthy run gets here almost
    // at once.
    if (done.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the 4 s check deadlocked";
        std::abort(); // the stuck thread still uses this test's objects
    }
    EXPECT_FALSE(audio.muted);
}

TEST_F(Quiet, AMuteTheUserTookOverIsNotUndone) {
    playing();
    q.quietMedia(true);
    clock.advance(1s);
    // Succeeds just while a mute of q's own is outstanding; from then on quietMedia(false) has
    // nothing to undo.
    ASSERT_TRUE(q.handOver());
    EXPECT_FALSE(q.handOver()) << "nothing left to hand over";
    q.quietMedia(false);
    clock.advance(1s);
    EXPECT_THAT(audio.taken(), ElementsAre("mute"));
    EXPECT_TRUE(audio.muted);
}

TEST(Audio, HostHasNoPlaybackDevice) {
    auto st = setVolume(30);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errNoPlayback));
    EXPECT_EQ(st.error().message(), "set volume: no playback device");
    EXPECT_EQ(volumeLevel(), std::nullopt);
    EXPECT_FALSE(audioMuted());
    EXPECT_EQ(audioPeakAny(), 0.0f);
}

} // namespace
} // namespace orv::test
