/*
 * Checks the playing of the PC's sound on the phone, with a generated tone in place of real audio
 * capture. speakerSet or the hotkey switches it on, the capture port then feeds packets from a
 * background thread, and the results are read from the messages on the phone's connection, the
 * island texts and the log. Much of this happens on other threads, so tests poll with eventually
 * instead of checking at once. The speaker must be switched off before the fixture goes away,
 * because the fake capture uses the fixture.
 */
#include "core/config.h"
#include "link/listen.h"
#include "link/status.h"
#include "media/base64.h"
#include "media/speaker.h"
#include "media/spkencoder.h"
#include "ui/ports.h"
#include "unit/media/media_world.h"

#include <cmath>
#include <future>
#include <thread>

namespace orv::test {
namespace {

using namespace std::chrono_literals;

class Speaker : public MediaWorld {
protected:
    void SetUp() override {
        MediaWorld::SetUp();
        // uiPorts() is shared by the whole process, so a copy is kept for TearDown. The
        // replacement tr returns its input, which lets tests compare with the untranslated text.
        savedUi = uiPorts();
        uiPorts().tr = [](std::string_view s) { return std::string(s); };
        // A capture of a loud 48 kHz stereo tone, 10 ms a packet, until stopped.
        mediaPorts().capture = [this](const StopSignal& stop, const CaptureCallback& cb) -> Status {
            captures++;
            // 480 frames of two interleaved channels are 10 ms at 48 kHz.
            std::vector<float> pk(480 * 2);
            for (int t = 0; !stop.stopped(); ++t) {
                // The phase runs on from packet to packet through t * 480 + i, so the tone has no
                // jumps. A step of 0.05 radians a sample is about 382 Hz.
                for (int i = 0; i < 480; ++i)
                    pk[2 * i] = pk[2 * i + 1] = static_cast<float>(0.5 * std::sin((t * 480 + i) * 0.05));
                cb(pk, 2, 48000);
                // Each 10 ms packet is followed by a pause of only 2 ms, so sound arrives faster
                // than real time and the tests stay short.
                std::this_thread::sleep_for(2ms);
            }
            return {};
        };
        listening = false;
    }
    void TearDown() override {
        // Comes first: the capture callback holds this fixture's pointer and must have stopped
        // before the ports and members go.
        speakerSet(false, "test");
        MediaWorld::TearDown();
        uiPorts() = savedUi;
        listening = false;
    }
    // Decodes what was written to the phone's connection and keeps one kind of message. Lines that
    // do not decode are skipped.
    std::vector<Msg> phoneGot(const std::string& kind) {
        std::vector<Msg> out;
        for (const auto& l : conn->lines())
            if (auto m = decodeMsg(l); m && m->T == kind) out.push_back(*m);
        return out;
    }
    // Polls up to 1000 times with 2 ms between, so it gives up after 2 seconds or a little more.
    // It returns false then, and the caller has to assert on the result.
    template <class F> bool eventually(F f) {
        for (int i = 0; i < 1000; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    UiPorts savedUi;
    // Counts starts of a capture, not packets. It is atomic because the capture runs on another
    // thread than the checks.
    std::atomic<int> captures{0};
};

TEST_F(Speaker, OnStreamsFramesAndOffStopsThem) {
    speakerSet(true, "tray menu");
    EXPECT_TRUE(speakerOn());
    ASSERT_TRUE(eventually([&] { return phoneGot("pcaudio").size() >= 3; }));
    auto speakerMsgs = phoneGot("speaker");
    ASSERT_EQ(speakerMsgs.size(), 1u);
    EXPECT_TRUE(speakerMsgs[0].On);
    auto f = phoneGot("pcaudio")[0];
    EXPECT_EQ(f.N, 960);
    EXPECT_EQ(f.Rate, 48000);
    EXPECT_EQ(f.Ch, 2);
    // 4 bytes a channel plus half a byte a sample: 2 * 4 + 960 * 2 / 2 = 968. The mono Bluetooth
    // frame follows the same sum: 4 + 320 / 2 = 164.
    EXPECT_EQ(unbase64(f.Au)->size(), 8u + 960u);
    EXPECT_TRUE(log.has("speaker: on to Pixel (tray menu, bluetooth false)"));
    EXPECT_TRUE(log.has("speaker: capturing 48000 Hz, 2 channels; sending 48000 Hz, 2 channels"));
    // The tone peaks at 0.5, so a higher reading shows that the level is not the raw sample peak.
    EXPECT_GT(speakerLevel(), 0.5);
    EXPECT_EQ(speakerPill(), uiText("spkpill"));

    speakerSet(false, "window");
    EXPECT_FALSE(speakerOn());
    // A frame already under way may still arrive after the switch. The count is taken after this
    // pause and must then stand still.
    std::this_thread::sleep_for(50ms);
    auto n = phoneGot("pcaudio").size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(phoneGot("pcaudio").size(), n);
    auto last = phoneGot("speaker").back();
    EXPECT_FALSE(last.On);
    EXPECT_TRUE(shows(uiText("spkoff") + "|2000"));
    EXPECT_TRUE(log.has("speaker: off (window)"));
    EXPECT_EQ(speakerPill(), "");
}

TEST_F(Speaker, BluetoothSendsSixteenKilohertzMono) {
    // Set before switching on, so that the stream starts in the Bluetooth format. A frame is still
    // 20 ms long: 320 / 16000, like 960 / 48000.
    bluetooth = true;
    speakerSet(true, "voice");
    ASSERT_TRUE(eventually([&] { return !phoneGot("pcaudio").empty(); }));
    auto f = phoneGot("pcaudio")[0];
    EXPECT_EQ(f.N, 320);
    EXPECT_EQ(f.Rate, 16000);
    EXPECT_EQ(f.Ch, 1);
    EXPECT_EQ(unbase64(f.Au)->size(), 4u + 160u);
}

TEST_F(Speaker, NothingGoesWhileThePhoneListens) {
    listening = true;
    speakerSet(true, "tray menu");
    std::this_thread::sleep_for(150ms);
    // The capture does run while the phone listens; only its frames are held back. That is why
    // they flow again below without another speakerSet.
    EXPECT_GE(captures.load(), 1);
    EXPECT_TRUE(phoneGot("pcaudio").empty());
    listening = false;
    EXPECT_TRUE(eventually([&] { return !phoneGot("pcaudio").empty(); }));
}

TEST_F(Speaker, NoPhoneOrAnOldOneStaysOff) {
    phone->proto = 2;
    speakerSet(true, "hotkey");
    EXPECT_FALSE(speakerOn());
    EXPECT_TRUE(shows(uiText("spkold") + "|6000"));
    EXPECT_TRUE(log.has("speaker: Pixel speaks protocol 2, needs 3"));
    {
        std::lock_guard lk(clientsMu);
        clients.clear();
        lastActive = nullptr;
    }
    speakerSet(true, "hotkey");
    EXPECT_FALSE(speakerOn());
    EXPECT_TRUE(shows(uiText("spknophone") + "|4000"));
    EXPECT_TRUE(log.has("speaker: no phone connected (hotkey)"));
}

TEST_F(Speaker, ThreeShortFailedCapturesTurnItOff) {
    mediaPorts().capture = [this](const StopSignal&, const CaptureCallback&) -> Status {
        captures++;
        return fail("no playback device: 0x80070490");
    };
    speakerSet(true, "tray menu");
    ASSERT_TRUE(eventually([&] { return !speakerOn(); }));
    // Exactly three: each failure at once leads to a new try, and the third switches the speaker
    // off.
    EXPECT_EQ(captures.load(), 3);
    EXPECT_TRUE(log.has("speaker: capture ended: no playback device: 0x80070490"));
    // The log line and island text may come after speakerOn() turns false, so both are polled for.
    EXPECT_TRUE(eventually([&] { return log.has("speaker: off (no playback device)"); }));
    EXPECT_TRUE(eventually([&] { return shows(uiText("spknodev") + "|6000"); }));
}

TEST_F(Speaker, OnlyTheSpeakersPhoneLeavingTurnsItOff) {
    speakerSet(true, "tray menu");
    // A second connected client whose leaving must not touch a speaker that plays on another
    // phone.
    auto [other, otherConn] = fakeClient("127.0.0.1:50009");
    speakerGone(other);
    EXPECT_TRUE(speakerOn());
    speakerGone(phone);
    EXPECT_FALSE(speakerOn());
    EXPECT_TRUE(log.has("speaker: off (phone disconnected)"));
}

TEST_F(Speaker, HotkeyShortPressTogglesLongPressHolds) {
    speakerHotkeyDown();
    ASSERT_TRUE(eventually([] { return speakerOn(); }));
    speakerHotkeyUp();
    // Gives a wrong switch-off at the release time to show before the check.
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(speakerOn());
    // A press while it plays turns it off at once; the release does nothing more.
    speakerHotkeyDown();
    ASSERT_TRUE(eventually([] { return !speakerOn(); }));
    speakerHotkeyUp();
    // Held past half a second: off again at the release.
    speakerHotkeyDown();
    ASSERT_TRUE(eventually([] { return speakerOn(); }));
    std::this_thread::sleep_for(520ms);
    speakerHotkeyUp();
    // The record is cleared before the switch logs.
    EXPECT_TRUE(eventually([&] { return log.has("speaker: off (hotkey released after a hold)"); }));
    EXPECT_FALSE(speakerOn());
}

// The hooks run on the UI thread: the hotkey must not wait while a switch holds the speaker lock
// (here: finding its phone while the registry is busy).
TEST_F(Speaker, TheHotkeyDoesNotWaitForTheSpeakerLock) {
    // Holding the registry lock here stops the tray thread inside speakerSet for as long as the
    // test needs.
    std::unique_lock registry(clientsMu);
    std::thread tray([] { speakerSet(true, "tray menu"); });
    std::this_thread::sleep_for(50ms); // the switch holds the lock and waits for the registry
    auto press = std::async(std::launch::async, [] {
        speakerHotkeyDown();
        speakerHotkeyUp();
    });
    // Measured while the registry is still locked; after the unlock, a hotkey that waits would
    // finish too.
    const bool quick = press.wait_for(300ms) == std::future_status::ready;
    // Must come before the join, since the tray thread cannot finish until it gets this lock.
    registry.unlock();
    tray.join();
    press.wait();
    EXPECT_TRUE(quick) << "the hotkey waited for the speaker lock";
    // The press was taken in its turn: it turned off what the tray had turned on.
    EXPECT_TRUE(eventually([] { return !speakerOn(); }));
    EXPECT_TRUE(eventually([&] { return log.has("speaker: off (hotkey)"); }));
}

TEST_F(Speaker, PhoneVolumeShowsInThePillForAWhile) {
    speakerSet(true, "tray menu");
    speakerVolume(40);
    EXPECT_EQ(speakerPill(), uiText("spkpill") + " · 40%");
    // The first poke comes with the volume change. The second is due after 1.6 s, which still fits
    // in the 2 seconds eventually allows.
    EXPECT_GE(pokes.load(), 1);
    // 1.6 s later the island is asked again, and the pill has lost the percentage.
    ASSERT_TRUE(eventually([&] { return pokes.load() >= 2; }));
    EXPECT_EQ(speakerPill(), uiText("spkpill"));
}

TEST_F(Speaker, WheelTurnsThePhoneOrThePC) {
    islandWheel(3);
    EXPECT_EQ(volume.load(), 56);
    EXPECT_TRUE(shows("🔊 56%|1200"));
    // Two steps up from 99 must stop at 100.
    volume = 99;
    islandWheel(2);
    EXPECT_EQ(volume.load(), 100);
    islandWheel(0);
    speakerSet(true, "tray menu");
    islandWheel(-2);
    // Only the turn made while the speaker is on reaches the phone, as a signed step count. The
    // PC's volume stays at 100.
    auto v = phoneGot("spkvol");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].N, -2);
    EXPECT_EQ(volume.load(), 100);
}

TEST_F(Speaker, TrayLabelCarriesTheHotkey) {
    std::string saved;
    {
        std::lock_guard lk(cfgMu);
        saved = cfg.SpeakerHotkey;
        cfg.SpeakerHotkey = "ctrl+alt+p";
    }
    EXPECT_EQ(speakerText(), "Play this PC's sound on the phone  (Ctrl+Alt+P)");
    {
        std::lock_guard lk(cfgMu);
        cfg.SpeakerHotkey = "";
    }
    EXPECT_EQ(speakerText(), "Play this PC's sound on the phone");
    // Puts the shared setting back for later tests. This lock ends with the test body, before
    // TearDown runs.
    std::lock_guard lk(cfgMu);
    cfg.SpeakerHotkey = saved;
}

} // namespace
} // namespace orv::test
