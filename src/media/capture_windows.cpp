// Shared-mode loopback of the default playback device through WASAPI's typed interfaces.
#include "media/capture_windows.h"

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>

namespace orv {
namespace {

// The platform's published ids, spelled here so the program needs no import library for them.
constexpr CLSID clsidMMDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr IID iidIMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr IID iidIAudioClient = {0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
constexpr IID iidIAudioCaptureClient = {0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};
// Both sub-format ids share every field but the first, which holds the plain format tag: 3 for
// float and 1 for PCM.
constexpr GUID subtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID subtypePCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

constexpr DWORD clsctxAll = 23;
constexpr DWORD streamFlagsLoopback = 0x20000;
// REFERENCE_TIME counts units of 100 ns, so 2,000,000 of them make 0.2 s.
constexpr REFERENCE_TIME bufferDuration = 2000000; // 200 ms

// Owns one COM reference and releases it when the scope ends. Copying is deleted because two
// holders of one pointer would release it twice.
template <class T> struct Com {
    T* p = nullptr;
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (p) p->Release();
    }
    // Hands out the raw slot without releasing what it holds, so it belongs on an empty holder; a
    // second use would leak the first reference.
    T** put() { return &p; }
    T* operator->() const { return p; }
};

// Must be declared before every interface holder: locals die in reverse order, and the interfaces
// have to be released before the apartment closes.
struct CoInit {
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ~CoInit() {
        // Only a call that succeeded (S_OK, or S_FALSE when already initialised) is balanced.
        if (SUCCEEDED(hr)) ::CoUninitialize();
    }
};

// Frees the format block that GetMixFormat allocates; CoTaskMemFree accepts null, so a failed call
// needs no check here.
struct TaskMem {
    WAVEFORMATEX* p = nullptr;
    ~TaskMem() { ::CoTaskMemFree(p); }
};

struct StopClient {
    IAudioClient* c;
    ~StopClient() { c->Stop(); }
};

// Borrows the capture client without a reference of its own, so the holder of that client must
// outlive it.
class WasapiDevice final : public CaptureDevice {
public:
    explicit WasapiDevice(IAudioCaptureClient* c) : c_(c) {}
    std::int32_t nextPacketSize(std::uint32_t& frames) override {
        UINT32 n = 0;
        HRESULT hr = c_->GetNextPacketSize(&n);
        frames = n;
        return hr;
    }
    std::int32_t getBuffer(const void*& data, std::uint32_t& frames, std::uint32_t& flags) override {
        BYTE* d = nullptr;
        UINT32 n = 0;
        DWORD fl = 0;
        // The result is passed on unchanged because success codes matter too: an empty buffer is
        // reported by a positive HRESULT, which the loop treats as a reason to wait rather than a
        // failure.
        HRESULT hr = c_->GetBuffer(&d, &n, &fl, nullptr, nullptr);
        data = d;
        frames = n;
        flags = fl;
        return hr;
    }
    void releaseBuffer(std::uint32_t frames) override { c_->ReleaseBuffer(frames); }

private:
    IAudioCaptureClient* c_;
};

WaveFormat formatOf(const WAVEFORMATEX& w) {
    WaveFormat f{.tag = w.wFormatTag, .channels = w.nChannels, .rate = w.nSamplesPerSec,
                 .byteRate = w.nAvgBytesPerSec, .blockAlign = w.nBlockAlign, .bits = w.wBitsPerSample,
                 .cbSize = w.cbSize};
    // The extensible form adds 22 bytes behind the basic header. With a smaller cbSize the cast
    // would read past the block, so sub then stays none.
    if (w.wFormatTag == WAVE_FORMAT_EXTENSIBLE && w.cbSize >= 22) {
        const auto& x = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(w);
        f.sub = IsEqualGUID(x.SubFormat, subtypeFloat) ? SubFormat::floating
                : IsEqualGUID(x.SubFormat, subtypePCM) ? SubFormat::pcm
                                                       : SubFormat::other;
    }
    return f;
}

Status fromHr(const char* what, HRESULT hr) { return fail(std::string(what) + ": " + hresultText(hr)); }

} // namespace

Status loopbackCapture(const StopSignal& stop, const CaptureCallback& cb) {
    return loopbackCaptureFrom(
        [](IMMDeviceEnumerator** en) {
            return ::CoCreateInstance(clsidMMDeviceEnumerator, nullptr, clsctxAll, iidIMMDeviceEnumerator,
                                      reinterpret_cast<void**>(en));
        },
        stop, cb);
}

Status loopbackCaptureFrom(const MakeEnumerator& make, const StopSignal& stop, const CaptureCallback& cb) {
    // A std::thread is one OS thread for its life: the apartment and interfaces stay on it.
    CoInit com;
    // RPC_E_CHANGED_MODE means the thread already has an apartment of another kind. COM is usable
    // there, and since the code is a failure, CoInit's destructor leaves that apartment alone.
    if (FAILED(com.hr) && com.hr != RPC_E_CHANGED_MODE) return fromHr("com", com.hr);

    Com<IMMDeviceEnumerator> en;
    HRESULT hr = make(en.put());
    if (FAILED(hr) || !en.p) return fromHr("device enumerator", hr);

    Com<IMMDevice> dev;
    hr = en->GetDefaultAudioEndpoint(eRender, eConsole, dev.put());
    if (FAILED(hr) || !dev.p) return fromHr("no playback device", hr);

    Com<IAudioClient> client;
    hr = dev->Activate(iidIAudioClient, clsctxAll, nullptr, reinterpret_cast<void**>(client.put()));
    if (FAILED(hr) || !client.p) return fromHr("audio client", hr);

    TaskMem mix;
    hr = client->GetMixFormat(&mix.p);
    if (FAILED(hr) || !mix.p) return fromHr("mix format", hr);
    WaveFormat f = formatOf(*mix.p);
    // Refuses an unusable format before the stream is set up. Only the error is used here; the
    // loop receives the format itself.
    if (auto k = sampleKindOf(f); !k) return fail(k.error());

    // The loopback flag lets a playback endpoint be recorded. Shared mode requires the period to
    // be 0 and takes the device's own mix format.
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, streamFlagsLoopback, bufferDuration, 0, mix.p, nullptr);
    if (FAILED(hr)) return fromHr("initialize", hr);

    Com<IAudioCaptureClient> cap;
    hr = client->GetService(iidIAudioCaptureClient, reinterpret_cast<void**>(cap.put()));
    if (FAILED(hr) || !cap.p) return fromHr("capture client", hr);

    hr = client->Start();
    if (FAILED(hr)) return fromHr("start", hr);
    // Created only once Start has succeeded. Being declared after the client and capture holders,
    // it stops the stream before either is released, on every way out of the loop.
    StopClient stopAtEnd{client.p};

    WasapiDevice wd(cap.p);
    return captureLoop(wd, f, stop, cb);
}

} // namespace orv
