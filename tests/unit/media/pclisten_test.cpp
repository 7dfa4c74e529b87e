#include "base/file.h"
#include "media/pclisten.h"
#include "unit/media/voice_world.h"

#include <gmock/gmock.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::vector<std::int16_t> resample(std::initializer_list<std::pair<std::vector<float>, std::pair<int, int>>> packets) {
    PlResampler r;
    for (const auto& [s, fmt] : packets) r.add(s, fmt.first, fmt.second);
    return r.out;
}

TEST(PcSoundResampler, AnyFormatToMono16k) {
    // 48 kHz stereo: each sample the mean of 3 frames and of both channels.
    std::vector<float> stereo;
    for (int f = 0; f < 6; f++) stereo.insert(stereo.end(), {0.5f * static_cast<float>(f % 3), 0.0f});
    // The frames' means: 0, 0.25, 0.5, then again; each sample their mean, 0.25.
    EXPECT_THAT(resample({{stereo, {2, 48000}}}), ElementsAre(8192, 8192));
    stereo = {1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f};
    EXPECT_THAT(resample({{stereo, {2, 48000}}}), ElementsAre(10922)) << "(0.5 + 0.5 + 0) / 3";

    // Loud, clamped, rounded half away from zero.
    EXPECT_THAT(resample({{{2.0f, -2.0f, -2.0f}, {1, 16000}}}), ElementsAre(32767, -32768, -32768));
    EXPECT_THAT(resample({{{0.5f, -0.5f}, {1, 16000}}}), ElementsAre(16384, -16384));

    // 44.1 kHz: 2 or 3 frames a sample, 160 samples for each 441 frames.
    std::vector<float> tone(4410, 0.25f);
    auto out = resample({{tone, {1, 44100}}});
    EXPECT_NEAR(static_cast<double>(out.size()), 1600.0, 1.0);
    for (auto v : out) EXPECT_EQ(v, 8192);

    // 8 kHz: a sample falls due with no frame gathered: the last value again, never a division by 0.
    EXPECT_THAT(resample({{{0.5f, 0.25f, -0.5f}, {1, 8000}}}), ElementsAre(16384, 16384, 8192, 8192, -16384, -16384));

    // A rate change mid-way goes on from the new rate; what was made stays.
    std::vector<float> a(480, 0.5f), b(441, -0.5f);
    out = resample({{a, {2, 48000}}, {b, {1, 44100}}});
    ASSERT_NEAR(static_cast<double>(out.size()), 80.0 + 160.0, 1.0);
    EXPECT_EQ(out.front(), 16384);
    EXPECT_EQ(out.back(), -16384);

    // Nothing for a channel count or rate of 0, nor for a partial frame.
    EXPECT_TRUE(resample({{{0.5f}, {0, 16000}}, {{0.5f}, {1, 0}}, {{0.5f}, {2, 16000}}}).empty());
}

std::vector<std::int16_t> tone(std::size_t quiet1, std::size_t loud, std::size_t quiet2) {
    std::vector<std::int16_t> s(quiet1, 0);
    for (std::size_t i = 0; i < loud; i++) s.push_back(static_cast<std::int16_t>(i % 2 ? 1000 : -1000));
    s.insert(s.end(), quiet2, 0);
    return s;
}

TEST(PcSoundTrim, KeepsTheLoudPartWithMargins) {
    struct Case {
        const char* what;
        std::vector<std::int16_t> in;
        std::size_t from, size;
    };
    const Case cases[] = {
        {"no loud window", std::vector<std::int16_t>(32000, 100), 0, 0},
        {"empty", {}, 0, 0},
        {"loud in the middle", tone(16000, 16000, 16000), 16000 - 4800, 16000 + 9600},
        {"a 0.3 s beep", tone(32000, 4800, 32000), 32000 - 4800, 4800 + 9600},
        {"margins clipped at both ends", tone(1600, 6400, 1600), 0, 9600},
        // A last window of one loud sample counts (divided by 1).
        {"one sample at the end", tone(640, 1, 0), 0, 641},
    };
    for (const auto& c : cases) {
        auto out = trimQuiet(c.in);
        ASSERT_EQ(out.size(), c.size) << c.what;
        if (c.size) {
            EXPECT_TRUE(std::equal(out.begin(), out.end(), c.in.begin() + static_cast<std::ptrdiff_t>(c.from)))
                << c.what;
        }
    }
}

TEST(PcSoundWav, SoxReadsTheSameSamples) {
    std::vector<std::int16_t> s = {0, 1, -1, 32767, -32768, 1234, -4321};
    std::string wav = wavBytes(s, 16000);
    ASSERT_EQ(wav.size(), 44u + 14u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    if (std::system("sox --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sox here";
    auto dir = fs::temp_directory_path() / ("orv-wav-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(writeFileInPlace(dir / "a.wav", wav));
    std::string cmd = "sox " + pathText(dir / "a.wav") + " -t raw -e signed -b 16 -L " + pathText(dir / "a.raw") +
                      " 2>" + pathText(dir / "err") + " && soxi -r " + pathText(dir / "a.wav") + " > " +
                      pathText(dir / "info") + " && soxi -c " + pathText(dir / "a.wav") + " >> " + pathText(dir / "info");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << readFile(dir / "err").value_or("");
    auto raw = readFile(dir / "a.raw");
    ASSERT_TRUE(raw);
    std::vector<std::int16_t> back(raw->size() / 2);
    for (std::size_t i = 0; i < back.size(); i++)
        back[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>((*raw)[2 * i]) |
                                            (static_cast<std::uint8_t>((*raw)[2 * i + 1]) << 8));
    EXPECT_EQ(back, s);
    EXPECT_EQ(readFile(dir / "info").value_or(""), "16000\n1\n");
    fs::remove_all(dir);
}

// A recording against a fake capture: each tick of the recording moves the virtual clock 250 ms and
// plays that much sound, loud or quiet as the script says.
class PcSound : public VoiceWorld {
protected:
    void SetUp() override {
        VoiceWorld::SetUp();
        mediaPorts().capture = [this](const StopSignal& stop, const CaptureCallback& cb) -> Status {
            {
                std::lock_guard lk(capMu);
                feed = cb;
                capCv.notify_all();
            }
            while (!stop.stopped()) std::this_thread::sleep_for(1ms);
            // A capture that misses its time to stop and still calls back once the recording ended.
            if (lateCalls) std::this_thread::sleep_for(50ms);
            for (int i = 0; i < lateCalls; i++) {
                std::vector<float> s(480, 0.5f);
                cb(s, 1, 48000);
                std::this_thread::sleep_for(1ms);
            }
            std::lock_guard lk(capMu);
            feed = nullptr;
            return captureFails ? fail("no device") : Status{};
        };
        setPcListenTiming({.tick = [this] { tick(); }, .grace = 2000ms});
    }
    void TearDown() override {
        setPcListenTiming({});
        VoiceWorld::TearDown();
    }
    void tick() {
        CaptureCallback cb;
        {
            std::unique_lock lk(capMu);
            // The first tick of a recording waits for its capture to start.
            if (!fedOnce) capCv.wait_for(lk, 10s, [&] { return feed != nullptr; });
            fedOnce = true;
            cb = feed;
        }
        double at = std::chrono::duration<double>(clock.now() - started).count();
        clock.advance(250ms);
        ticks++;
        if (onTick) onTick(at);
        if (!cb) return;
        // 250 ms at 48 kHz stereo.
        bool loud = script(at);
        std::vector<float> s(2 * 12000);
        for (std::size_t i = 0; i < s.size(); i++) s[i] = loud ? ((i / 2) % 2 ? 0.3f : -0.3f) : 0.0f;
        cb(s, 2, 48000);
    }
    // The samples of the one WAV sent.
    std::optional<std::size_t> sentSamples() {
        auto jobs = jobsOf(written());
        if (jobs.size() != 1) return std::nullopt;
        EXPECT_EQ(jobs[0].name, "PC sound");
        EXPECT_EQ(jobs[0].bytes.substr(0, 4), "RIFF");
        return (jobs[0].bytes.size() - 44) / 2;
    }
    double ranFor() { return std::chrono::duration<double>(clock.now() - started).count(); }

    std::mutex capMu;
    std::condition_variable capCv;
    CaptureCallback feed;
    std::function<bool(double)> script = [](double) { return false; };
    std::function<void(double)> onTick;
    WallTime started = clock.now();
    int ticks = 0;
    int lateCalls = 0;
    bool fedOnce = false;
    bool captureFails = false;
};

TEST_F(PcSound, StopsAfterTheSoundEndsAndSendsItTrimmed) {
    script = [](double t) { return t >= 1.0 && t < 11.0; };
    pcListenToggle("hotkey");
    EXPECT_TRUE(log.has("transcribe what plays: started (hotkey)"));
    // Stopped at the first tick more than 2.5 s after the last loud packet (played at 10.75 s).
    EXPECT_NEAR(ranFor(), 11.0 + 2.5 + 0.25, 0.26);
    auto n = sentSamples();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 160000u + 2 * 4800u) << "10 s and 0.3 s of quiet on either side";
    EXPECT_TRUE(log.has("transcribe what plays: 10.6 s recorded"));
    EXPECT_EQ(shown().front(), "🎧 Play the voice message now. It stops by itself when the message ends|sticky");
    EXPECT_TRUE(shows("🎧 Listening to the PC… 0:01  (press again to stop)|sticky"));
    EXPECT_TRUE(shows("🎧 Listening to the PC… 0:10  (press again to stop)|sticky"));
    EXPECT_EQ(shown().back(), "🎤 Sending the voice message to the phone…|sticky");
    EXPECT_FALSE(pcListening());
    // Each length is shown once.
    int ones = 0;
    for (const auto& l : shown()) ones += l.find("0:05 ") != std::string::npos;
    EXPECT_EQ(ones, 1);
}

TEST_F(PcSound, SilenceEndsAfterAMinuteWithNothingSent) {
    pcListenToggle("tray menu");
    EXPECT_NEAR(ranFor(), 60.25, 0.26);
    EXPECT_FALSE(sentSamples());
    EXPECT_EQ(shown().back(), "🎧 Nothing played on the PC, so nothing to transcribe|5000");
    EXPECT_FALSE(shows("Listening to the PC"));
}

TEST_F(PcSound, AContinuousSoundStopsAtFiveMinutes) {
    script = [](double) { return true; };
    pcListenToggle("hotkey");
    EXPECT_NEAR(ranFor(), 300.25, 0.26);
    auto n = sentSamples();
    ASSERT_TRUE(n);
    EXPECT_LE(*n, 300u * 16000u + 4000u);
    EXPECT_GE(*n, 299u * 16000u);
}

TEST_F(PcSound, ASecondToggleStopsAndSendsWhatWasHeard) {
    script = [](double) { return true; };
    onTick = [](double t) {
        if (t >= 2.0 && t < 2.25) pcListenToggle("hotkey");
    };
    pcListenToggle("hotkey");
    EXPECT_TRUE(log.has("transcribe what plays: stopped (hotkey)"));
    EXPECT_NEAR(ranFor(), 2.25, 0.01) << "at once, not at a stop rule";
    auto n = sentSamples();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 16000u * 9 / 4) << "the nine packets played by then";
}

TEST_F(PcSound, AShortBeepIsNotEnough) {
    // 0.25 s of sound at the start: its last loud 20 ms window ends at 4,160, then 0.3 s more.
    script = [](double t) { return t < 0.25; };
    pcListenToggle("hotkey");
    auto n = sentSamples();
    ASSERT_TRUE(n) << "0.25 s and 0.3 s after it reach 8,000 samples";
    EXPECT_EQ(*n, 4160u + 4800u);

    // The same beep in a capture that ends right after it: too short.
    written();
    lines.clear();
    started = clock.now();
    fedOnce = false;
    script = [](double t) { return t < 0.25; };
    onTick = [this](double) {
        std::lock_guard lk(capMu);
        feed = nullptr;
    };
    // The capture ends by itself (a device failure) once the beep is in.
    mediaPorts().capture = [this](const StopSignal&, const CaptureCallback& cb) -> Status {
        {
            std::lock_guard lk(capMu);
            feed = cb;
            capCv.notify_all();
        }
        while (true) {
            {
                std::lock_guard lk(capMu);
                if (!feed) break;
            }
            std::this_thread::sleep_for(1ms);
        }
        return fail("no device");
    };
    pcListenToggle("hotkey");
    EXPECT_TRUE(log.has("transcribe what plays: capture: no device"));
    EXPECT_FALSE(sentSamples());
    EXPECT_EQ(shown().back(), "🎧 Nothing played on the PC, so nothing to transcribe|5000");
}

// The capture goes on calling back after the recording has ended: nothing it adds is used, and
// nothing of the recording's is freed under it.
TEST_F(PcSound, ACaptureThatMissesItsStopCannotHarmTheRecording) {
    lateCalls = 200;
    setPcListenTiming({.tick = [this] { tick(); }, .grace = 5ms});
    script = [](double t) { return t < 1.0; };
    pcListenToggle("hotkey");
    auto n = sentSamples();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 16000u + 4800u);
    // The late capture ends on its own; the fixture waits for its task.
}

TEST_F(PcSound, NoPhoneRecordsNothing) {
    noPhone();
    pcListenToggle("hotkey");
    EXPECT_THAT(shown(), ElementsAre("🎤 Connect the phone to transcribe a voice message|6000"));
    EXPECT_EQ(ticks, 0);
    EXPECT_FALSE(pcListening());
}

} // namespace
} // namespace orv::test
