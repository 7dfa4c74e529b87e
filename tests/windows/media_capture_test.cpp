// The WASAPI loopback adapter against our own COM objects (Wine has no loopback device): the
// calls it makes and their arguments, each failure text with its HRESULT, the sample conversion
// of each mix format, and every interface released whatever the way out.
#include "media/capture_windows.h"

#include <gtest/gtest.h>

#include <audioclient.h>
#include <mmreg.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orv {
namespace {

// The platform's own ids, not the adapter's copies: a slip in those shows here.
const IID iidAudioClient = __uuidof(IAudioClient);
const IID iidCaptureClient = __uuidof(IAudioCaptureClient);
// In these ids the first field carries the wave format tag (3 for float, 1 for PCM) and the rest
// is the same fixed tail.
constexpr GUID subFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID subPCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// Same tail but a tag that is neither float nor PCM, so an adapter that checked just the tail
// would wrongly accept it.
constexpr GUID subOther = {0x00000092, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// The steps a scenario can make fail, in the order the adapter meets them.
enum class Step { none, enumerator, endpoint, activate, mixFormat, initialize, service, start, packetSize, getBuffer };

// One packet as the fake capture client serves it: raw bytes in the mix format, with the frame
// count and flags reported beside them.
struct Packet {
    std::vector<std::uint8_t> bytes;
    UINT32 frames;
    DWORD flags = 0;
    HRESULT hr = S_OK; // a non-zero success: "no buffer now"
};

// The script for one run. The fakes hold it by const reference, so it must outlive them, and their
// progress through the packets is kept in FakeCapture instead.
struct Scenario {
    // With none, all steps succeed and the packets are played in order.
    Step failAt = Step::none;
    HRESULT hr = S_OK;   // what the failing step returns
    bool null = false;   // the failing step "succeeds" without an object
    WAVEFORMATEXTENSIBLE format{};
    std::vector<Packet> packets;
};

// What the adapter did, in order, and the reference counts of the objects it was given.
struct Trace {
    // Guards calls while the adapter runs. capture() reads the list without it, after the adapter
    // has returned.
    std::mutex mu;
    std::vector<std::string> calls;
    void note(std::string c) {
        std::lock_guard lk(mu);
        calls.push_back(std::move(c));
    }
};

// Base of the four COM fakes. The count starts at 1 for the test's own reference, and Release
// deletes nothing because the objects live on the stack of capture(). A release too many therefore
// shows up as a wrong count and not as a crash.
template <class I> class Fake : public I {
public:
    Fake(Trace& t, const Scenario& s) : t_(t), s_(s) {}
    virtual ~Fake() = default;
    // No interface can be reached this way; the fakes hand out the next object through Activate,
    // GetService and the like.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    long refs = 1;

protected:
    // The scenario's answer at this step: its HRESULT, or nothing to go on normally.
    std::optional<HRESULT> failing(Step s, bool& null) const {
        // Written on every call, so callers may pass an uninitialised bool.
        null = false;
        if (s_.failAt != s) return std::nullopt;
        null = s_.null;
        // This may be S_OK when the scenario asks for success without an object, so callers look
        // at whether a value is present and not at the code itself.
        return s_.hr;
    }
    Trace& t_;
    const Scenario& s_;
};

class FakeCapture final : public Fake<IAudioCaptureClient> {
public:
    using Fake::Fake;
    // Serves the current packet without moving on. ReleaseBuffer does that, so a packet the
    // adapter forgot to release would be served again.
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* pos, UINT64* qpc) override {
        t_.note(std::string("GetBuffer") + (pos || qpc ? " with positions" : ""));
        bool null;
        if (auto hr = failing(Step::getBuffer, null)) return *hr;
        // at() throws when the adapter asks for more packets than the scenario has, where plain
        // indexing would read past the end.
        const Packet& p = s_.packets.at(next_);
        // This answer carries no buffer and so gets no ReleaseBuffer; the step to the next packet
        // has to be made here, or the same answer would come back for ever.
        if (p.hr != S_OK) {
            ++next_;
            return p.hr;
        }
        *data = p.bytes.empty() ? nullptr : const_cast<BYTE*>(p.bytes.data());
        *frames = p.frames;
        *flags = p.flags;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
        t_.note("ReleaseBuffer " + std::to_string(frames));
        // The one place where a delivered packet is left behind.
        ++next_;
        return S_OK;
    }
    // Not noted in the trace, because how often the adapter polls depends on timing and would make
    // the expected lists unstable. A pending packet reports at least 1 frame: the "no buffer now"
    // packet has 0 frames, and a plain 0 would tell the adapter there is nothing to fetch, so
    // GetBuffer would not be reached.
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
        bool null;
        if (auto hr = failing(Step::packetSize, null)) return *hr;
        *frames = next_ < s_.packets.size() ? std::max<UINT32>(s_.packets[next_].frames, 1) : 0;
        return S_OK;
    }
    // Index of the current packet; equal to the number of packets once all are consumed.
    std::size_t next_ = 0;
};

class FakeClient final : public Fake<IAudioClient> {
public:
    FakeClient(Trace& t, const Scenario& s, FakeCapture& cap) : Fake(t, s), cap_(cap) {}
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME buffer,
                                         REFERENCE_TIME period, const WAVEFORMATEX* f, LPCGUID session) override {
        // The format is compared by address: the adapter has to pass on the very block it got from
        // GetMixFormat, and an equal copy would be noted as another format.
        t_.note("Initialize mode " + std::to_string(mode) + " flags " + std::to_string(flags) + " buffer " +
                std::to_string(buffer) + " period " + std::to_string(period) +
                (f == mix ? " the mix format" : " another format") + (session ? " a session" : ""));
        bool null;
        if (auto hr = failing(Step::initialize, null)) return *hr;
        return S_OK;
    }
    // Methods outside the expected sequence answer E_NOTIMPL, so an adapter that came to depend on
    // one would see it fail.
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** out) override {
        t_.note("GetMixFormat");
        *out = nullptr;
        bool null;
        // Two ways to fail: an error code with no format, or S_OK with the pointer left null. The
        // adapter has to check both the result and the pointer.
        if (auto hr = failing(Step::mixFormat, null); hr && !null) return *hr;
        if (s_.failAt == Step::mixFormat && null) return S_OK;
        // The adapter frees it with CoTaskMemFree, as it must the system's.
        auto size = sizeof(WAVEFORMATEX) + s_.format.Format.cbSize;
        // A plain format is 18 bytes and an extensible one 18 + 22 = 40, as on a real system. Only
        // that much is allocated, so the adapter must look at the tag and cbSize before it reads
        // the extended fields.
        mix = static_cast<WAVEFORMATEX*>(::CoTaskMemAlloc(size));
        std::memcpy(mix, &s_.format, size);
        *out = mix;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override {
        t_.note("Start");
        bool null;
        if (auto hr = failing(Step::start, null)) return *hr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        t_.note("Stop");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE) override { return E_NOTIMPL; }
    // Same two kinds of failure as GetMixFormat. The requested interface id is noted, so a wrong
    // id changes the trace.
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** out) override {
        t_.note(std::string("GetService ") + (IsEqualIID(iid, iidCaptureClient) ? "capture client" : "other"));
        *out = nullptr;
        bool null;
        if (auto hr = failing(Step::service, null); hr && !null) return *hr;
        if (s_.failAt == Step::service && null) return S_OK;
        // By COM rules the caller owns the reference it receives. This one is what the adapter
        // must release, and refsLeft shows if it did not.
        cap_.AddRef();
        *out = static_cast<IAudioCaptureClient*>(&cap_);
        return S_OK;
    }
    // Kept just to compare addresses in Initialize. The block belongs to the adapter, which frees
    // it, so it must not be read through this pointer later.
    WAVEFORMATEX* mix = nullptr;

private:
    FakeCapture& cap_;
};

class FakeDevice final : public Fake<IMMDevice> {
public:
    FakeDevice(Trace& t, const Scenario& s, FakeClient& c) : Fake(t, s), client_(c) {}
    // The context is noted as a number: 23 in the expected trace is CLSCTX_ALL (1 + 2 + 4 + 16).
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD ctx, PROPVARIANT* params, void** out) override {
        t_.note(std::string("Activate ") + (IsEqualIID(iid, iidAudioClient) ? "audio client" : "other") + " ctx " +
                std::to_string(ctx) + (params ? " with parameters" : ""));
        *out = nullptr;
        bool null;
        if (auto hr = failing(Step::activate, null); hr && !null) return *hr;
        if (s_.failAt == Step::activate && null) return S_OK;
        // The adapter's reference to the client, to be balanced by its Release.
        client_.AddRef();
        *out = static_cast<IAudioClient*>(&client_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetState(DWORD*) override { return E_NOTIMPL; }

private:
    FakeClient& client_;
};

class FakeEnumerator final : public Fake<IMMDeviceEnumerator> {
public:
    FakeEnumerator(Trace& t, const Scenario& s, FakeDevice& d) : Fake(t, s), dev_(d) {}
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection**) override {
        return E_NOTIMPL;
    }
    // Flow and role are noted as numbers; the expected 0 and 0 are eRender and eConsole. Loopback
    // records what a playback device plays, so asking for a capture endpoint would be wrong.
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override {
        t_.note("GetDefaultAudioEndpoint flow " + std::to_string(flow) + " role " + std::to_string(role));
        *out = nullptr;
        bool null;
        if (auto hr = failing(Step::endpoint, null); hr && !null) return *hr;
        if (s_.failAt == Step::endpoint && null) return S_OK;
        dev_.AddRef();
        *out = &dev_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }

private:
    FakeDevice& dev_;
};

// One run of the adapter on a scenario: its result, its calls, the packets it handed on.
struct Outcome {
    // Success when the adapter ended because of the stop signal, otherwise the error with its
    // text.
    Status result;
    std::vector<std::string> calls;
    std::vector<std::vector<float>> packets;
    // Address of the adapter's sample list at each callback. The packets above are copies, so they
    // cannot show whether the list was reused.
    std::vector<const float*> buffers;
    int channels = 0, rate = 0;
    long refsLeft = 0; // references the adapter kept, summed over the four objects
};

// Runs the adapter once against a fresh chain of fakes. They are built from the innermost
// outwards, since each one holds a reference to the object it hands out.
Outcome capture(const Scenario& s) {
    Trace t;
    FakeCapture cap(t, s);
    FakeClient client(t, s, cap);
    FakeDevice dev(t, s, client);
    FakeEnumerator en(t, s, dev);
    // The test holds one reference to each: all the adapter took must be given back.
    Outcome r;
    StopSignal stop;
    // How many packets the callback should see: those with S_OK and at least one frame. A silent
    // packet of 3 frames, a "no buffer now" and a packet of 1 frame make 2.
    std::size_t handed = 0;
    for (const auto& p : s.packets)
        handed += p.hr == S_OK && p.frames > 0;
    // Without a packet to wait for and without a failure nothing would end the capture loop, so
    // the signal is set before the run.
    if (handed == 0 && s.failAt == Step::none) stop.stop();
    r.result = loopbackCaptureFrom(
        [&](IMMDeviceEnumerator** out) -> HRESULT {
            t.note("make enumerator");
            *out = nullptr;
            // Here the maker itself fails, either with the error code or with S_OK and a null
            // pointer. The enumerator is then not handed over, which the reference sum below
            // allows for.
            if (s.failAt == Step::enumerator) return s.null ? S_OK : s.hr;
            *out = &en;
            return S_OK;
        },
        stop,
        [&](const std::vector<float>& samples, int ch, int rate) {
            // Copies the samples, as the adapter refills the same list for the next packet.
            r.packets.push_back(samples);
            r.buffers.push_back(samples.data());
            r.channels = ch;
            r.rate = rate;
            // The last expected packet ends the run. The adapter still has to release that buffer
            // and stop the client before it returns, and the trace is checked for both.
            if (r.packets.size() == handed) stop.stop();
        });
    r.calls = t.calls;
    // The enumerator the maker handed over is the adapter's own reference.
    r.refsLeft = (en.refs - (s.failAt == Step::enumerator ? 1 : 0)) + (dev.refs - 1) + (client.refs - 1) +
                 (cap.refs - 1);
    // A balanced run leaves 0. The enumerator goes from 1 to 0, as it is handed over without an
    // AddRef; the other three go from 1 to 2 and back to 1, or stay at 1 when they are not
    // reached.
    return r;
}

// Builds a consistent basic format. Stereo float at 48000 Hz gives a block of 2 * 32 / 8 = 8 bytes
// and 384000 bytes per second. cbSize is 0, so GetMixFormat hands out the basic 18 bytes.
WAVEFORMATEXTENSIBLE plain(WORD tag, WORD ch, DWORD rate, WORD bits) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format = {tag, ch, rate, rate * ch * bits / 8, static_cast<WORD>(ch * bits / 8), bits, 0};
    return f;
}

WAVEFORMATEXTENSIBLE extensible(GUID sub, WORD ch, DWORD rate, WORD bits) {
    WAVEFORMATEXTENSIBLE f = plain(WAVE_FORMAT_EXTENSIBLE, ch, rate, bits);
    // The size of the fields after the basic header: 40 - 18 = 22 bytes. GetMixFormat uses it to
    // decide how much to copy.
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = bits;
    // Speaker bits: 3 is front left plus front right, 4 is front centre for mono.
    f.dwChannelMask = ch == 2 ? 3 : 4;
    f.SubFormat = sub;
    return f;
}

// The values are interleaved samples, so there must be frames times channels of them; nothing here
// checks it. Four floats in 2 stereo frames become 16 bytes.
template <class T> Packet packetOf(std::vector<T> values, UINT32 frames, DWORD flags = 0) {
    Packet p{std::vector<std::uint8_t>(values.size() * sizeof(T)), frames, flags};
    std::memcpy(p.bytes.data(), values.data(), p.bytes.size());
    return p;
}

// The whole start sequence as the fakes note it. In Initialize, mode 0 is shared mode, flags
// 131072 (0x20000) is the loopback flag, and the buffer of 2000000 units of 100 ns is 200 ms. A
// change to the adapter's arguments has to be repeated here.
const std::vector<std::string> fullStart = {
    "make enumerator",
    "GetDefaultAudioEndpoint flow 0 role 0",
    "Activate audio client ctx 23",
    "GetMixFormat",
    "Initialize mode 0 flags 131072 buffer 2000000 period 0 the mix format",
    "GetService capture client",
    "Start",
};

// The first n calls of the start sequence. The fakes note a call before they fail it, so the
// failing call is included. n must not exceed the seven entries.
std::vector<std::string> upTo(std::size_t n) { return {fullStart.begin(), fullStart.begin() + n}; }

// One way to fail: the scenario, the exact error text, and the complete list of calls expected up
// to the return.
struct FailCase {
    const char* name;
    Scenario s;
    std::string error;
    std::vector<std::string> calls;
};

class CaptureFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(CaptureFails, NamesTheStepWithItsHresultAndReleasesEverything) {
    const auto& c = GetParam();
    Outcome r = capture(c.s);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message(), c.error);
    // The full list is compared, so a call made after the failed step is caught too, such as a
    // Stop on a client that was not started.
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_TRUE(r.packets.empty());
    EXPECT_EQ(r.refsLeft, 0) << "an interface the adapter took was not released";
}

// The format is one the adapter accepts, stereo float at 48000 Hz, so a failure set at a later
// step is really reached.
Scenario failing(Step at, HRESULT hr, bool null = false) {
    Scenario s{.failAt = at, .hr = hr, .null = null, .format = plain(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32)};
    return s;
}

// No step fails and there are no packets, so capture() sets the stop signal beforehand. An adapter
// that wrongly accepted the format would return success and fail the test, and not hang.
Scenario withFormat(WAVEFORMATEXTENSIBLE f) { return Scenario{.format = f}; }

std::vector<std::string> plus(std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// upTo(n) ends with the failing call: the endpoint is the second call, so its case expects two.
// Refused formats end at four, before Initialize. A step that succeeds without an object is
// reported as 0x0. The PacketSize case shows no call of its own, since the fake does not note that
// method; just the added Stop tells that the client had been started.
INSTANTIATE_TEST_SUITE_P(
    Steps, CaptureFails,
    ::testing::Values(
        FailCase{"Enumerator", failing(Step::enumerator, REGDB_E_CLASSNOTREG), "device enumerator: 0x80040154",
                 upTo(1)},
        FailCase{"NoEnumerator", failing(Step::enumerator, S_OK, true), "device enumerator: 0x0", upTo(1)},
        FailCase{"Endpoint", failing(Step::endpoint, static_cast<HRESULT>(0x80070490)),
                 "no playback device: 0x80070490", upTo(2)},
        FailCase{"NoEndpoint", failing(Step::endpoint, S_OK, true), "no playback device: 0x0", upTo(2)},
        FailCase{"Activate", failing(Step::activate, AUDCLNT_E_DEVICE_INVALIDATED), "audio client: 0x88890004",
                 upTo(3)},
        FailCase{"MixFormat", failing(Step::mixFormat, E_OUTOFMEMORY), "mix format: 0x8007000e", upTo(4)},
        FailCase{"NoMixFormat", failing(Step::mixFormat, S_OK, true), "mix format: 0x0", upTo(4)},
        FailCase{"TwentyFourBits", withFormat(plain(WAVE_FORMAT_PCM, 2, 48000, 24)),
                 "mix format not handled: tag 0x1, 24 bits, 2 ch, 48000 Hz", upTo(4)},
        FailCase{"SlowRate", withFormat(plain(WAVE_FORMAT_IEEE_FLOAT, 1, 7999, 32)),
                 "mix format not handled: tag 0x3, 32 bits, 1 ch, 7999 Hz", upTo(4)},
        FailCase{"UnknownSubFormat", withFormat(extensible(subOther, 2, 48000, 32)),
                 "mix format not handled: tag 0xfffe, 32 bits, 2 ch, 48000 Hz", upTo(4)},
        FailCase{"Initialize", failing(Step::initialize, AUDCLNT_E_UNSUPPORTED_FORMAT), "initialize: 0x88890008",
                 upTo(5)},
        FailCase{"Service", failing(Step::service, E_NOINTERFACE), "capture client: 0x80004002", upTo(6)},
        FailCase{"NoService", failing(Step::service, S_OK, true), "capture client: 0x0", upTo(6)},
        // Once started, the client is stopped on the way out.
        FailCase{"Start", failing(Step::start, AUDCLNT_E_NOT_INITIALIZED), "start: 0x88890001", upTo(7)},
        FailCase{"PacketSize", failing(Step::packetSize, AUDCLNT_E_DEVICE_INVALIDATED), "packet size: 0x88890004",
                 plus(upTo(7), {"Stop"})},
        FailCase{"GetBuffer",
                 [] {
                     Scenario s = failing(Step::getBuffer, AUDCLNT_E_BUFFER_ERROR);
                     // A packet must be waiting, or the size query would answer 0 and GetBuffer
                     // would not be called. The failed call gives no buffer, so the expected trace
                     // has no ReleaseBuffer.
                     s.packets = {packetOf<float>({0, 0}, 1)};
                     return s;
                 }(),
                 "get buffer: 0x88890018", plus(upTo(7), {"GetBuffer", "Stop"})}),
    [](const auto& info) { return std::string(info.param.name); });

// One conversion: packets in the device format, and the floats, channel count and rate the
// callback should get.
struct SampleCase {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    std::vector<Packet> packets;
    // One list per packet handed on, with the channels interleaved. Packets without a buffer have
    // no entry.
    std::vector<std::vector<float>> want;
    int channels, rate;
};

class CaptureSamples : public ::testing::TestWithParam<SampleCase> {};

TEST_P(CaptureSamples, EachFormatArrivesAsFloats) {
    const auto& c = GetParam();
    Outcome r = capture(Scenario{.format = c.format, .packets = c.packets});
    ASSERT_TRUE(r.result) << r.result.error().message();
    // Exact comparison is fine here, as all the expected values can be held by a float without
    // rounding.
    EXPECT_EQ(r.packets, c.want);
    EXPECT_EQ(r.channels, c.channels);
    EXPECT_EQ(r.rate, c.rate);
    EXPECT_EQ(r.refsLeft, 0);
    // The trace ends with Stop, so nothing is asked of the client after it.
    EXPECT_EQ(r.calls.back(), "Stop");
    // Every buffer taken is released with its frame count, and never asked with positions.
    std::vector<std::string> released;
    for (const auto& call : r.calls) {
        EXPECT_NE(call, "GetBuffer with positions");
        if (call.starts_with("ReleaseBuffer")) released.push_back(call);
    }
    // Built from the scenario: "no buffer now" packets are left out, so releasing one would make
    // the lists differ. The silent case expects "ReleaseBuffer 3" and then "ReleaseBuffer 1".
    std::vector<std::string> want;
    for (const auto& p : c.packets)
        if (p.hr == S_OK) want.push_back("ReleaseBuffer " + std::to_string(p.frames));
    EXPECT_EQ(released, want);
}

// Integers are divided by the size of their negative range, so the lowest value gives exactly -1
// and the highest stays below 1. For 16 bits, 16384 / 32768 = 0.5 and 32767 / 32768 is just under
// 1; for 32 bits, 2^30 / 2^31 = 0.5. The silent packet holds nines but must arrive as 3 frames * 2
// channels = 6 zeros.
INSTANTIATE_TEST_SUITE_P(
    Formats, CaptureSamples,
    ::testing::Values(
        SampleCase{"Float",
                   plain(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32),
                   {packetOf<float>({0.25f, -0.5f, 1.0f, -1.0f}, 2)},
                   {{0.25f, -0.5f, 1.0f, -1.0f}},
                   2,
                   48000},
        SampleCase{"Pcm16",
                   plain(WAVE_FORMAT_PCM, 2, 44100, 16),
                   {packetOf<std::int16_t>({-32768, 16384, 32767, 0}, 2)},
                   {{-1.0f, 0.5f, 32767.0f / 32768.0f, 0.0f}},
                   2,
                   44100},
        SampleCase{"Pcm32Extensible",
                   extensible(subPCM, 1, 96000, 32),
                   {packetOf<std::int32_t>({INT32_MIN, 1 << 30}, 2)},
                   {{-1.0f, 0.5f}},
                   1,
                   96000},
        SampleCase{"FloatExtensible",
                   extensible(subFloat, 2, 48000, 32),
                   {packetOf<float>({0.125f, 0.75f}, 1)},
                   {{0.125f, 0.75f}},
                   2,
                   48000},
        // A silent packet is zeros of its length, whatever its buffer holds; "no buffer now" is
        // neither handed on nor released, and the next tick goes on.
        SampleCase{"SilentAndEmpty",
                   plain(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32),
                   {packetOf<float>({9, 9, 9, 9, 9, 9}, 3, AUDCLNT_BUFFERFLAGS_SILENT),
                    Packet{{}, 0, 0, AUDCLNT_S_BUFFER_EMPTY}, packetOf<float>({0.5f, 0.5f}, 1)},
                   {{0, 0, 0, 0, 0, 0}, {0.5f, 0.5f}},
                   2,
                   48000}),
    [](const auto& info) { return std::string(info.param.name); });

// Steady capture allocates nothing: a packet no larger than the last reuses its list.
TEST(CaptureSamples, TheListIsReused) {
    Scenario s{.format = plain(WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 32)};
    // Five mono packets of equal length, filled with 0, 0.125 and so on up to 4 / 8 = 0.5. The
    // differing values show that the reused list is refilled and not just handed on again.
    for (int i = 0; i < 5; ++i)
        s.packets.push_back(packetOf<float>(std::vector<float>(480, static_cast<float>(i) / 8), 480));
    Outcome r = capture(s);
    ASSERT_TRUE(r.result);
    ASSERT_EQ(r.buffers.size(), 5u);
    for (auto* b : r.buffers)
        EXPECT_EQ(b, r.buffers[0]);
    EXPECT_EQ(r.packets[4][479], 0.5f);
}

} // namespace
} // namespace orv
