/*
 * Feeds SpkEncoder interleaved float samples and judges the messages it hands to a callback,
 * mostly by turning their Base64 audio back into samples with adpcmDecodeBlock. The encoder tests
 * cover the derived output format, the channel mix, decimation, clamping, rounding and silent
 * frames. The Adpcm tests work on the coder underneath, replaying adpcmEncode beside the finished
 * block and finally letting sox decode the same bytes. Coder state runs on from one block to the
 * next, so expected levels are read at the end of a run, after the climb from zero.
 */
#include "media/base64.h"
#include "media/spkencoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

namespace orv::test {
namespace {

// The first three fields are constructor arguments, the rest what the encoder must derive from
// them. per counts samples per channel in one output frame, which is 20 ms in each case: 320 at
// 16000, 294 at 14700.
struct Shape {
    int ch, rate;
    bool bt;
    int outCh, outRate, k, per;
};

class EncoderShape : public ::testing::TestWithParam<Shape> {};

TEST_P(EncoderShape, MixDownAndDecimationFollowTheCapture) {
    const auto& s = GetParam();
    SpkEncoder e(s.ch, s.rate, s.bt);
    EXPECT_EQ(e.outCh, s.outCh);
    EXPECT_EQ(e.outRate, s.outRate);
    EXPECT_EQ(e.k, s.k);
    EXPECT_EQ(e.per, s.per);
}

// The decimation factor k is a whole number, so over Bluetooth the output rate need not be 16000:
// 44100 / 3 gives 14700 and 24000 / 2 gives 12000. An input of 8000 is left alone, as nothing is
// sampled up.
INSTANTIATE_TEST_SUITE_P(Rates, EncoderShape,
                         ::testing::Values(Shape{2, 48000, false, 2, 48000, 1, 960}, Shape{2, 48000, true, 1, 16000, 3, 320},
                                           Shape{2, 44100, false, 2, 44100, 1, 882}, Shape{2, 44100, true, 1, 14700, 3, 294},
                                           Shape{2, 96000, false, 2, 48000, 2, 960}, Shape{6, 192000, false, 2, 48000, 4, 960},
                                           Shape{1, 8000, false, 1, 8000, 1, 160}, Shape{1, 8000, true, 1, 8000, 1, 160},
                                           Shape{2, 24000, true, 1, 12000, 2, 240}));

// Frames of a constant input, decoded back: the level each output channel settles on.
std::vector<std::int16_t> decodeAll(const std::vector<Msg>& frames) {
    std::vector<std::int16_t> out;
    for (const auto& m : frames) {
        // Each block starts with the coder state it was made from, so it decodes without the
        // frames before it. N is the count per channel; the decoded samples come back interleaved.
        auto d = adpcmDecodeBlock(*unbase64(m.Au), static_cast<int>(m.Ch), static_cast<int>(m.N));
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

// frame holds one sample for each input channel; left and right are the expected output levels as
// fractions of full scale.
struct Mix {
    int ch;
    std::vector<float> frame;
    double left, right;
};

class EncoderMix : public ::testing::TestWithParam<Mix> {};

TEST_P(EncoderMix, SurroundCentreGoesToBothSidesExceptForFourChannels) {
    const auto& c = GetParam();
    SpkEncoder e(c.ch, 48000, false);
    std::vector<float> in;
    // At 48000 without Bluetooth k is 1 and per is 960, so this input fills exactly ten output
    // frames and leaves no partial one.
    for (int i = 0; i < 960 * 10; ++i)
        in.insert(in.end(), c.frame.begin(), c.frame.end());
    std::vector<Msg> frames;
    e.add(in.data(), in.size(), [&](Msg&& m) { frames.push_back(std::move(m)); });
    ASSERT_EQ(frames.size(), 10u);
    auto d = decodeAll(frames);
    // Past the coder's start-up the decoded level is within a few steps of the mix.
    double l = d[d.size() - 2], r = d[d.size() - 1];
    EXPECT_NEAR(l, c.left * 32767, 40);
    EXPECT_NEAR(r, c.right * 32767, 40);
}

// The centre is the third channel and enters both sides at 0.7: 0.1 + 0.5 × 0.7 = 0.45 and 0.2 +
// 0.35 = 0.55. With four channels the third and fourth are left out. The tolerance of 40 steps is
// tight enough to tell 0.7 from 0.7071, which would land about 116 steps higher in the six-channel
// case.
INSTANTIATE_TEST_SUITE_P(Channels, EncoderMix,
                         ::testing::Values(Mix{6, {0.1f, 0.2f, 0.5f, 0, 0, 0}, 0.45, 0.55},
                                           Mix{4, {0.1f, 0.2f, 0.5f, 0.5f}, 0.1, 0.2},
                                           Mix{2, {0.3f, -0.3f}, 0.3, -0.3}, Mix{8, {0, 0, 0.2f, 0, 0, 0, 0, 0}, 0.14, 0.14}));

TEST(Encoder, MonoOutputAveragesBothSidesAndTheDecimatedFrames) {
    SpkEncoder e(2, 48000, true);
    std::vector<float> in;
    // Three input frames make one output sample: (0.1+0.3)/2, (0.2+0.4)/2, (0.3+0.5)/2 → mean 0.3.
    for (int i = 0; i < 960 * 5; ++i) {
        // The pattern repeats each three frames, in step with k = 3, so each output sample
        // averages one whole cycle and the output is constant.
        float base = 0.1f * static_cast<float>(i % 3);
        in.push_back(0.1f + base);
        in.push_back(0.3f + base);
    }
    std::vector<Msg> frames;
    e.add(in.data(), in.size(), [&](Msg&& m) { frames.push_back(std::move(m)); });
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].N, 320);
    EXPECT_EQ(frames[0].Rate, 16000);
    EXPECT_EQ(frames[0].Ch, 1);
    // A mono block is a 4-byte header followed by 320 samples of 4 bits, which is 160 bytes.
    EXPECT_EQ(unbase64(frames[0].Au)->size(), 4u + 160u);
    auto d = decodeAll(frames);
    EXPECT_NEAR(d.back(), 0.3 * 32767, 40);
}

TEST(Encoder, ClampsAndRoundsHalvesAwayFromZero) {
    // Past full scale the sample clamps, and the coder then follows.
    for (auto [in, want] : {std::pair{1.5f, 32767}, std::pair{-2.0f, -32768}}) {
        SpkEncoder e(1, 8000, false);
        // Thirty frames give the coder time to climb from zero to the rail. The comparison below
        // is exact, so the decoded level must end on the limit itself.
        std::vector<float> samples(160 * 30, in);
        std::vector<Msg> frames;
        e.add(samples.data(), samples.size(), [&](Msg&& m) { frames.push_back(std::move(m)); });
        EXPECT_EQ(decodeAll(frames).back(), want) << in;
    }

    // 5/32767 is no binary fraction: l holds it to a float's precision, r the rest, so the mono mix
    // (l + r) / 2 × 32767 is exactly ±2.5. Away from zero gives ±3; to even or toward zero ±2.
    struct Half {
        float l, r;
        double mix;
        int sample;
    };
    for (auto h : {Half{0x1.40028p-13f, 0x1.40027ep-43f, 2.5, 3}, Half{-0x1.40028p-13f, -0x1.40027ep-43f, -2.5, -3}}) {
        // Makes sure the mix really is an exact tie in double arithmetic. If it were off by the
        // last bit, the expectation on rounding below would prove nothing.
        ASSERT_EQ((double(h.l) + double(h.r)) * 0.5 * 32767, h.mix);
        // 16 kHz over Bluetooth: mono and no decimation, so each output sample is one input frame.
        SpkEncoder e(2, 16000, true);
        ASSERT_EQ(e.k, 1);
        std::vector<float> in;
        for (int i = 0; i < e.per; ++i) {
            in.push_back(h.l);
            in.push_back(h.r);
        }
        // The frame is too quiet to be sent; its level, 5 × |sample| / 32768 for a constant
        // frame, shows the sample.
        std::vector<double> levels;
        auto unsent = [](Msg&&) {};
        auto level = [&](double v) { levels.push_back(v); };
        e.add(in.data(), in.size(), unsent, level);
        ASSERT_EQ(levels.size(), 1u);
        // A sample of 3 gives 15 / 32768 and a sample of 2 gives 10 / 32768, so the level tells
        // the two roundings apart.
        EXPECT_DOUBLE_EQ(levels[0], 5.0 * std::abs(h.sample) / 32768) << h.mix;
    }
}

TEST(Encoder, SilentFramesAreNotSentAndLeaveTheCoderAsItWas) {
    SpkEncoder e(1, 8000, false);
    // The quiet value becomes the sample 2, which is below what gets sent; the loud one becomes
    // 8192.
    std::vector<float> quiet(160, 2.0f / 32767), loud(160, 0.25f);
    std::vector<Msg> frames;
    std::vector<double> levels;
    auto emit = [&](Msg&& m) { frames.push_back(std::move(m)); };
    auto level = [&](double v) { levels.push_back(v); };
    e.add(loud.data(), loud.size(), emit, level);
    ASSERT_EQ(frames.size(), 1u);
    // A decoder's last output equals the coder's prediction after that sample, so after.back() is
    // the state the next sent block has to start from.
    auto after = adpcmDecodeBlock(*unbase64(frames[0].Au), 1, 160);
    // The level callback still reports this frame although nothing is emitted. Had the frame gone
    // through the coder, the header checked below would have moved towards 2.
    e.add(quiet.data(), quiet.size(), emit, level);
    EXPECT_EQ(frames.size(), 1u);
    e.add(loud.data(), loud.size(), emit, level);
    ASSERT_EQ(frames.size(), 2u);
    // The second block's header is the state the first block ended in.
    auto block = *unbase64(frames[1].Au);
    // The header stores the prediction low byte first. The casts to an unsigned byte keep a set
    // top bit from spreading over the other half.
    std::int16_t pred = static_cast<std::int16_t>(static_cast<std::uint8_t>(block[0]) | (static_cast<std::uint8_t>(block[1]) << 8));
    EXPECT_EQ(pred, after.back());
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_NEAR(levels[0], 1.0, 1e-9); // 5 × 0.25 is past full scale
    EXPECT_NEAR(levels[1], 5 * 2.0 / 32768, 1e-6);
    EXPECT_EQ(frameLevel({}), 0);
}

// The coder's own prediction, sample by sample, is what a standard decoder reconstructs.
double snrOf(const std::vector<std::int16_t>& in, int channels) {
    std::vector<AdpcmState> enc(static_cast<std::size_t>(channels));
    std::string block = adpcmBlock(in, channels, enc);
    auto out = adpcmDecodeBlock(block, channels, static_cast<int>(in.size()) / channels);
    // Replay the coder to collect its predictions.
    std::vector<AdpcmState> again(static_cast<std::size_t>(channels));
    double sig = 0, err = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Samples are interleaved, so the index modulo the channel count picks the state, in the
        // same order adpcmBlock uses.
        auto& s = again[i % static_cast<std::size_t>(channels)];
        adpcmEncode(s, in[i]);
        EXPECT_EQ(s.pred, out[i]) << "sample " << i;
        // The index runs over all channels together, so a stereo signal skips 100 samples per
        // channel. The prediction check above still covers the skipped ones.
        if (i < 200) continue; // the coder's start-up from zero
        sig += double(in[i]) * in[i];
        err += double(in[i] - out[i]) * (in[i] - out[i]);
    }
    for (int c = 0; c < channels; ++c)
        EXPECT_EQ(enc[static_cast<std::size_t>(c)].pred, again[static_cast<std::size_t>(c)].pred);
    // The floor of 1 on the error keeps a perfect reconstruction from dividing by zero.
    return 10 * std::log10(sig / std::max(err, 1.0));
}

TEST(Adpcm, StandardDecoderReproducesThePredictionWithAGoodSnr) {
    for (int channels : {1, 2}) {
        std::vector<std::int16_t> sine, noise;
        // A fixed seed keeps the noise, and so the measured ratio, the same on each run.
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> d(-8000, 8000);
        for (int i = 0; i < 48000; ++i)
            for (int c = 0; c < channels; ++c) {
                // The second channel carries 660 Hz against 440 Hz on the first, so swapped or
                // shared channel states would show.
                sine.push_back(static_cast<std::int16_t>(std::lround(16000 * std::sin(2 * M_PI * (440 + 220 * c) * i / 48000.0))));
                noise.push_back(static_cast<std::int16_t>(d(rng)));
            }
        EXPECT_GT(snrOf(sine, channels), 30.0) << channels;
        EXPECT_GT(snrOf(noise, channels), 10.0) << channels;
    }
}

TEST(Adpcm, BlockLayoutHeadersThenLowNibbleFirst) {
    std::vector<AdpcmState> st{{1000, 20}, {-2, 88}};
    // Three samples over two channels is an odd count: left, right, left. They take two bytes
    // after the two 4-byte headers, and the high nibble of the last byte stays zero.
    std::string b = adpcmBlock({1100, -2, 900}, 2, st);
    ASSERT_EQ(b.size(), 8u + 2u);
    EXPECT_EQ(static_cast<std::uint8_t>(b[0]), 1000 & 0xff);
    EXPECT_EQ(static_cast<std::uint8_t>(b[1]), 1000 >> 8);
    EXPECT_EQ(b[2], 20);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(static_cast<std::uint8_t>(b[4]), 0xfe);
    EXPECT_EQ(static_cast<std::uint8_t>(b[5]), 0xff);
    EXPECT_EQ(b[6], 88);
    AdpcmState l{1000, 20}, r{-2, 88};
    std::uint8_t c0 = adpcmEncode(l, 1100), c1 = adpcmEncode(r, -2), c2 = adpcmEncode(l, 900);
    EXPECT_EQ(static_cast<std::uint8_t>(b[8]), c0 | (c1 << 4));
    EXPECT_EQ(static_cast<std::uint8_t>(b[9]), c2);
}

// WAV fields are little-endian, so the low byte goes first; put32 relies on the same order for its
// two halves.
void put16(std::string& s, unsigned v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, unsigned v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// Mono frames in an IMA ADPCM WAV file, decoded by sox: the block's header sample, then exactly
// the samples our decoder gives.
TEST(Adpcm, SoxDecodesMonoFramesToTheSameSamples) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    SpkEncoder e(1, 16000, false);
    std::vector<float> in;
    for (int i = 0; i < 16000; ++i)
        in.push_back(static_cast<float>(0.4 * std::sin(2 * M_PI * 300 * i / 16000.0) + 0.1 * std::sin(i * 0.37)));
    std::vector<Msg> frames;
    e.add(in.data(), in.size(), [&](Msg&& m) { frames.push_back(std::move(m)); });
    ASSERT_EQ(frames.size(), 50u);
    // One frame of 320 samples takes 164 bytes but counts as 321 samples in a WAV block, because
    // the header's prediction is itself played as the first sample.
    const unsigned per = 320, align = 4 + per / 2, spb = per + 1;
    std::string data;
    for (const auto& m : frames)
        data += *unbase64(m.Au);
    std::string wav = "RIFF";
    std::string fmt, body;
    put16(fmt, 0x11);
    put16(fmt, 1);
    put32(fmt, 16000);
    // The average byte rate follows from the block shape: 16000 × 164 / 321, cut to 8174.
    put32(fmt, 16000 * align / spb);
    put16(fmt, align);
    put16(fmt, 4);
    put16(fmt, 2);
    put16(fmt, spb);
    body = "WAVEfmt ";
    put32(body, static_cast<unsigned>(fmt.size()));
    body += fmt + "fact";
    put32(body, 4);
    put32(body, spb * 50);
    body += "data";
    put32(body, static_cast<unsigned>(data.size()));
    body += data;
    // The RIFF size covers what follows it, so the body has to be complete before this is written.
    put32(wav, static_cast<unsigned>(body.size()));
    wav += body;
    auto dir = std::filesystem::temp_directory_path();
    // Named for this process: other runs of the tests may share the temporary folder.
    std::string stem = "orv-adpcm-" + std::to_string(::getpid());
    auto w = dir / (stem + ".wav"), raw = dir / (stem + ".raw");
    // The stream is a temporary that closes at the end of this statement, so the whole file is on
    // disk before sox opens it.
    std::ofstream(w, std::ios::binary) << wav;
    std::string cmd = "sox -q " + w.string() + " -t raw -e signed -b 16 -L " + raw.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream r(raw, std::ios::binary);
    std::string pcm((std::istreambuf_iterator<char>(r)), {});
    ASSERT_EQ(pcm.size(), 2u * spb * 50);
    for (std::size_t b = 0; b < frames.size(); ++b) {
        auto block = *unbase64(frames[b].Au);
        auto ours = adpcmDecodeBlock(block, 1, static_cast<int>(per));
        auto sample = [&](std::size_t i) {
            // Block b starts at sample b × 321 and each sample is two bytes; block 1 therefore
            // begins at byte 642.
            std::size_t at = 2 * (b * spb + i);
            return static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[at]) | (static_cast<std::uint8_t>(pcm[at + 1]) << 8));
        };
        std::int16_t header = static_cast<std::int16_t>(static_cast<std::uint8_t>(block[0]) | (static_cast<std::uint8_t>(block[1]) << 8));
        ASSERT_EQ(sample(0), header) << "block " << b;
        for (std::size_t i = 0; i < per; ++i)
            ASSERT_EQ(sample(i + 1), ours[i]) << "block " << b << " sample " << i;
    }
    std::filesystem::remove(w);
    std::filesystem::remove(raw);
}

} // namespace
} // namespace orv::test
