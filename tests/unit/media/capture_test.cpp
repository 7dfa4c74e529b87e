/*
 * Runs captureLoop against a scripted device and checks the float samples, errors and stop
 * behaviour that come out. FakeDevice plays its packets in order and calls onEmpty when none are
 * left; run() uses that to raise the stop signal, so a test ends once its script is used up, and
 * gathers what the callback receives in Got. A test that calls captureLoop directly has to raise
 * the signal itself, or the loop would keep polling an empty device. The format table checks
 * sampleKindOf on its own.
 */
#include "media/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orv::test {
namespace {

// A device that hands out scripted packets, one step per call.
class FakeDevice final : public CaptureDevice {
public:
    struct Packet {
        std::vector<std::uint8_t> bytes;
        // Set apart from bytes, so a script must keep them in step: four 16-bit samples in stereo
        // are 2 frames.
        std::uint32_t frames = 0;
        std::uint32_t flags = 0;
        // Results in HRESULT style: 0 is success and a negative value a failure. getHr is returned
        // by getBuffer, sizeHr by nextPacketSize.
        std::int32_t getHr = 0;
        std::int32_t sizeHr = 0;
        bool noData = false;
    };
    std::deque<Packet> packets;
    // Frame counts handed back by the loop, in order, so a test can check that a packet was
    // released at its full length.
    std::vector<std::uint32_t> released;
    std::function<void()> onEmpty;

    // Only looks at the front packet; getBuffer is what removes it. With an empty queue onEmpty
    // runs before the 0 is returned, so the stop signal is already up when the loop learns that
    // the tick has nothing more.
    std::int32_t nextPacketSize(std::uint32_t& frames) override {
        if (packets.empty()) {
            if (onEmpty) onEmpty();
            frames = 0;
            return 0;
        }
        frames = packets.front().frames;
        return packets.front().sizeHr;
    }
    // Needs a waiting packet, as front() on an empty deque is undefined; nextPacketSize must have
    // reported one first. The packet moves into cur so that the data pointer outlives pop_front
    // and stays valid until the next call.
    std::int32_t getBuffer(const void*& data, std::uint32_t& frames, std::uint32_t& flags) override {
        cur = std::move(packets.front());
        packets.pop_front();
        data = cur.noData ? nullptr : cur.bytes.data();
        frames = cur.frames;
        flags = cur.flags;
        return cur.getHr;
    }
    void releaseBuffer(std::uint32_t frames) override { released.push_back(frames); }

    Packet cur;
};

// Lays the samples out as raw memory in the machine's byte order, the way a device buffer holds
// them: four int16 values give 8 bytes. T must be trivially copyable for the memcpy.
template <class T> std::vector<std::uint8_t> bytesOf(std::initializer_list<T> v) {
    std::vector<std::uint8_t> out(v.size() * sizeof(T));
    std::memcpy(out.data(), std::data(v), out.size());
    return out;
}

WaveFormat pcm16(int ch = 2) {
    return {.tag = waveFormatPCM, .channels = static_cast<std::uint16_t>(ch), .rate = 48000, .bits = 16};
}

// Parallel lists: entry i of ch and rate belongs to packet i. The samples are copied, because the
// loop reuses its vector for the next packet.
struct Got {
    std::vector<std::vector<float>> packets;
    std::vector<int> ch, rate;
};

// onEmpty keeps a reference to stop, so the device must not be polled again after that signal is
// gone. The 1 ms tick keeps the tests short.
Status run(FakeDevice& d, const WaveFormat& f, Got& got, StopSignal& stop) {
    d.onEmpty = [&] { stop.stop(); };
    return captureLoop(d, f, stop, [&](const std::vector<float>& s, int ch, int rate) {
        got.packets.push_back(s);
        got.ch.push_back(ch);
        got.rate.push_back(rate);
    }, std::chrono::milliseconds(1));
}

TEST(Capture, Pcm16BecomesFloatsFromMinusOne) {
    FakeDevice d;
    d.packets.push_back({.bytes = bytesOf<std::int16_t>({-32768, 32767, 0, 16384}), .frames = 2});
    Got got;
    StopSignal stop;
    ASSERT_TRUE(run(d, pcm16(), got, stop));
    ASSERT_EQ(got.packets.size(), 1u);
    // Samples are divided by 32768: -32768 gives exactly -1, 16384 gives 0.5, and 32767 stays just
    // below 1.
    EXPECT_EQ(got.packets[0], (std::vector<float>{-1.0f, 32767.0f / 32768, 0, 0.5f}));
    EXPECT_EQ(got.ch[0], 2);
    EXPECT_EQ(got.rate[0], 48000);
    // Released in frames and not in samples: 2 for the four values.
    EXPECT_EQ(d.released, std::vector<std::uint32_t>{2});
}

TEST(Capture, Pcm32AndFloatAndSilence) {
    FakeDevice d;
    // The divisor is 2^31 here, so INT32_MIN gives -1 and 2^30 gives 0.5.
    d.packets.push_back({.bytes = bytesOf<std::int32_t>({INT32_MIN, 1 << 30}), .frames = 1});
    WaveFormat f{.tag = waveFormatPCM, .channels = 2, .rate = 44100, .bits = 32};
    Got got;
    StopSignal stop;
    ASSERT_TRUE(run(d, f, got, stop));
    EXPECT_EQ(got.packets[0], (std::vector<float>{-1.0f, 0.5f}));

    FakeDevice d2;
    d2.packets.push_back({.bytes = bytesOf<float>({0.25f, -0.75f, 0.1f, 0.2f}), .frames = 2});
    // The bytes are deliberately not zero: the flag must win over the data. 3 frames of 2 channels
    // come out as 6 zeros.
    d2.packets.push_back({.bytes = bytesOf<float>({0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}), .frames = 3, .flags = bufferFlagSilent});
    // No silent flag, but a null data pointer: the loop must not read from it and delivers 1 frame
    // of 2 channels as 2 zeros.
    d2.packets.push_back({.frames = 1, .noData = true});
    WaveFormat fl{.tag = waveFormatExtensible, .channels = 2, .rate = 48000, .bits = 32, .cbSize = 22, .sub = SubFormat::floating};
    Got got2;
    StopSignal stop2;
    ASSERT_TRUE(run(d2, fl, got2, stop2));
    ASSERT_EQ(got2.packets.size(), 3u);
    EXPECT_EQ(got2.packets[0], (std::vector<float>{0.25f, -0.75f, 0.1f, 0.2f}));
    // A silent packet is zeros of its length, not nothing.
    EXPECT_EQ(got2.packets[1], std::vector<float>(6, 0.0f));
    EXPECT_EQ(got2.packets[2], std::vector<float>(2, 0.0f));
}

struct FormatCase {
    WaveFormat f;
    bool ok;
    std::string error;
};

class CaptureFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CaptureFormats, OnlyFormatsTheConversionKnows) {
    const auto& c = GetParam();
    auto k = sampleKindOf(c.f);
    EXPECT_EQ(k.has_value(), c.ok);
    if (!c.ok) {
        // error() may be read only when there is no value, hence the guard. The whole text is
        // compared, with the tag in hex and the rest in decimal.
        EXPECT_EQ(k.error().message(), c.error);
    }
}

// The refusals sit close to accepted formats: 7999 Hz against 8000 Hz, 24 bits against 16 and 32,
// no channels against one. An extensible format passes with cbSize 22 and a known sub-format, and
// is refused with cbSize 0.
INSTANTIATE_TEST_SUITE_P(
    Formats, CaptureFormats,
    ::testing::Values(
        FormatCase{{.tag = waveFormatFloat, .channels = 2, .rate = 48000, .bits = 32}, true, ""},
        FormatCase{{.tag = waveFormatPCM, .channels = 1, .rate = 8000, .bits = 16}, true, ""},
        FormatCase{{.tag = waveFormatPCM, .channels = 2, .rate = 48000, .bits = 24}, false,
                   "mix format not handled: tag 0x1, 24 bits, 2 ch, 48000 Hz"},
        FormatCase{{.tag = waveFormatFloat, .channels = 2, .rate = 7999, .bits = 32}, false,
                   "mix format not handled: tag 0x3, 32 bits, 2 ch, 7999 Hz"},
        FormatCase{{.tag = waveFormatPCM, .channels = 0, .rate = 48000, .bits = 16}, false,
                   "mix format not handled: tag 0x1, 16 bits, 0 ch, 48000 Hz"},
        FormatCase{{.tag = waveFormatExtensible, .channels = 2, .rate = 48000, .bits = 32, .cbSize = 22, .sub = SubFormat::pcm},
                   true, ""},
        // An unfamiliar sub-format would be read as floats it is not: refused.
        FormatCase{{.tag = waveFormatExtensible, .channels = 6, .rate = 48000, .bits = 32, .cbSize = 22, .sub = SubFormat::other},
                   false, "mix format not handled: tag 0xfffe, 32 bits, 6 ch, 48000 Hz"},
        FormatCase{{.tag = waveFormatExtensible, .channels = 2, .rate = 48000, .bits = 32, .cbSize = 0}, false,
                   "mix format not handled: tag 0xfffe, 32 bits, 2 ch, 48000 Hz"}));

TEST(Capture, FailuresCarryTheirHresult) {
    FakeDevice d;
    // The cast is needed because the value does not fit a positive int32. It becomes negative,
    // which marks a failure, and the message prints it as the same unsigned hex again.
    d.packets.push_back({.frames = 1, .sizeHr = static_cast<std::int32_t>(0x88890004)});
    Got got;
    StopSignal stop;
    auto s = run(d, pcm16(), got, stop);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "packet size: 0x88890004");
}

TEST(Capture, GetBufferFailureAndEmptyBuffer) {
    FakeDevice d;
    // AUDCLNT_S_BUFFER_EMPTY waits for the next tick; a failure ends the capture.
    d.packets.push_back({.frames = 1, .getHr = 0x08890001});
    // The top bit tells the two apart: 0x08890001 is positive, so a success code, and 0x88890001
    // is negative. Neither packet may reach the callback.
    d.packets.push_back({.frames = 1, .getHr = static_cast<std::int32_t>(0x88890001)});
    Got got;
    StopSignal stop;
    auto s = run(d, pcm16(), got, stop);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "get buffer: 0x88890001");
    EXPECT_TRUE(got.packets.empty());
}

TEST(Capture, StopDuringTheCallbackEndsWithinATick) {
    FakeDevice d;
    for (int i = 0; i < 3; ++i)
        d.packets.push_back({.bytes = bytesOf<std::int16_t>({1, 2}), .frames = 1});
    StopSignal stop;
    int calls = 0;
    // The signal goes up during the first of three packets, and the other two still arrive: the
    // loop looks at it between ticks and not between packets. onEmpty stays unset, which
    // FakeDevice allows.
    auto s = captureLoop(d, pcm16(), stop, [&](const std::vector<float>&, int, int) {
        ++calls;
        stop.stop();
    }, std::chrono::milliseconds(1));
    EXPECT_TRUE(s);
    // The packets waiting in this tick are drained, then the loop ends.
    EXPECT_EQ(calls, 3);
}

TEST(Capture, TheSampleListIsReused) {
    FakeDevice d;
    // The largest size comes first, so the vector can shrink to 2 samples and grow back to 4
    // within its capacity. A bigger packet later could move the storage and break the address
    // check below.
    d.packets.push_back({.bytes = bytesOf<std::int16_t>({1, 2, 3, 4}), .frames = 2});
    d.packets.push_back({.bytes = bytesOf<std::int16_t>({5, 6}), .frames = 1});
    d.packets.push_back({.bytes = bytesOf<std::int16_t>({7, 8, 9, 10}), .frames = 2});
    StopSignal stop;
    d.onEmpty = [&] { stop.stop(); };
    std::vector<const float*> where;
    std::vector<std::size_t> sizes;
    auto s = captureLoop(d, pcm16(), stop, [&](const std::vector<float>& v, int, int) {
        where.push_back(v.data());
        sizes.push_back(v.size());
    }, std::chrono::milliseconds(1));
    EXPECT_TRUE(s);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 2, 4}));
    EXPECT_EQ(where[0], where[1]);
    EXPECT_EQ(where[1], where[2]);
}

} // namespace
} // namespace orv::test
