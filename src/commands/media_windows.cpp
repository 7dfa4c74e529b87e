// Core Audio: the default render endpoint's volume, mute and peak meter, and the peak meters of
// every active render device.
#include "base/log.h"
#include "base/win.h"
#include "commands/com.h"
#include "commands/media.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace orv {

namespace {

// What the default device gave: the interface, or why it could not.
template <class T> struct Endpoint {
    ComPtr<T> iface;
    HRESULT hr = S_OK;
    bool noDevice = false;
};

// The caller must keep COM initialised on this thread while it uses the result. A failure returns
// a null pointer with the reason in hr.
ComPtr<IMMDeviceEnumerator> enumerator(HRESULT& hr) {
    ComPtr<IMMDeviceEnumerator> e;
    hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                            e.putVoid());
    if (FAILED(hr)) e.reset();
    return e;
}

// Runs fn with the interface activated on the default render endpoint (eRender, eMultimedia), on
// this thread with COM for the multithreaded apartment for the duration. False when fn did not
// run; then noDevice tells a PC without a playback device from another failure.
template <class T, class F> bool withEndpoint(REFIID iid, F&& fn, HRESULT* why = nullptr, bool* noDevice = nullptr) {
    // Declared before every interface pointer, so those are released before its destructor
    // uninitialises COM.
    ComInit com;
    // Starts as a failure so that a thread where COM can't be used doesn't report S_OK through
    // why.
    HRESULT hr = E_FAIL;
    bool none = false;
    bool ran = [&] {
        if (!com.ok()) return false;
        auto e = enumerator(hr);
        if (!e) return false;
        ComPtr<IMMDevice> dev;
        hr = e->GetDefaultAudioEndpoint(eRender, eMultimedia, dev.put());
        if (FAILED(hr) || !dev) {
            // Any failure to get the default endpoint counts as no device; a failed enumerator or
            // Activate leaves this false and is reported by its hr.
            none = true;
            return false;
        }
        ComPtr<T> iface;
        hr = dev->Activate(iid, CLSCTX_ALL, nullptr, iface.putVoid());
        if (FAILED(hr) || !iface) return false;
        // The pointer is borrowed and valid only during fn. What fn's own calls return doesn't
        // affect ran, so callers capture those results themselves.
        fn(iface.get());
        return true;
    }();
    if (why) *why = hr;
    if (noDevice) *noDevice = none;
    return ran;
}

Error audioError(std::string_view what, HRESULT hr, bool noDevice) {
    if (noDevice) return wrap(what, errNoPlayback);
    // HRESULT is signed, so the cast keeps a failure readable: 0x80070005 prints as "hr
    // 0x80070005" and not as a negative number.
    return Error(fmt::format("{}: hr {:#x}", what, static_cast<std::uint32_t>(hr)));
}

// Keeps no interface between calls: each one looks up its devices anew, so a changed default
// device counts from the next call, and each sets up COM for whichever thread it runs on.
class CoreAudio final : public AudioPort {
public:
    float audioPeak() override {
        // Stays 0 when the device or its meter can't be read, which callers take as silence.
        float peak = 0;
        withEndpoint<IAudioMeterInformation>(iidAudioMeterInformation, [&](IAudioMeterInformation* m) {
            float p = 0;
            if (SUCCEEDED(m->GetPeakValue(&p))) peak = p;
        });
        return clampPeak(peak);
    }

    float audioPeakAny() override {
        // Walks the whole collection and not just the default endpoint, so it sets up COM itself
        // instead of going through withEndpoint. As there, it must outlive the pointers below.
        ComInit com;
        if (!com.ok()) return 0;
        HRESULT hr = S_OK;
        auto e = enumerator(hr);
        if (!e) return 0;
        ComPtr<IMMDeviceCollection> all;
        if (FAILED(e->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, all.put())) || !all) return 0;
        UINT n = 0;
        if (FAILED(all->GetCount(&n))) return 0;
        float loudest = 0;
        // A device that fails is skipped and the others still count. With 20 active devices, only
        // indexes 0 to 15 are read.
        for (UINT i = 0; i < n && i < static_cast<UINT>(maxPeakDevices); ++i) {
            ComPtr<IMMDevice> dev;
            if (FAILED(all->Item(i, dev.put())) || !dev) continue;
            ComPtr<IAudioMeterInformation> meter;
            if (FAILED(dev->Activate(iidAudioMeterInformation, CLSCTX_ALL, nullptr, meter.putVoid())) || !meter)
                continue;
            float p = 0;
            if (SUCCEEDED(meter->GetPeakValue(&p))) loudest = std::max(loudest, clampPeak(p));
        }
        return loudest;
    }

    bool audioMuted() override {
        // A failed read leaves this FALSE, so an unreachable device reads as not muted.
        BOOL muted = FALSE;
        withEndpoint<IAudioEndpointVolume>(__uuidof(IAudioEndpointVolume), [&](IAudioEndpointVolume* v) {
            BOOL m = FALSE;
            if (SUCCEEDED(v->GetMute(&m))) muted = m;
        });
        return muted != FALSE;
    }

    Status setAudioMute(bool on) override {
        // Two separate outcomes: why tells that the endpoint was never reached, result what
        // SetMute itself returned once it was.
        HRESULT result = S_OK, why = S_OK;
        bool none = false;
        bool ran = withEndpoint<IAudioEndpointVolume>(
            __uuidof(IAudioEndpointVolume),
            [&](IAudioEndpointVolume* v) { result = v->SetMute(on ? TRUE : FALSE, nullptr); }, &why, &none);
        if (!ran) return fail(audioError("set mute", why, none));
        // S_FALSE: it already was.
        if (FAILED(result)) return fail(audioError("set mute", result, false));
        return {};
    }

    Status setVolume(int percent) override {
        HRESULT result = S_OK, why = S_OK;
        bool none = false;
        bool ran = withEndpoint<IAudioEndpointVolume>(
            __uuidof(IAudioEndpointVolume),
            [&](IAudioEndpointVolume* v) {
                // The scalar runs from 0 to 1, so 35 percent becomes 0.35. The value isn't clamped
                // here; callers must keep it within 0 to 100.
                result = v->SetMasterVolumeLevelScalar(static_cast<float>(percent) / 100.0f, nullptr);
                // Its result isn't looked at: the status returned below speaks for the level
                // alone.
                v->SetMute(FALSE, nullptr);
            },
            &why, &none);
        if (!ran) {
            Error e = audioError("set volume", why, none);
            logLine(e.message());
            return fail(e);
        }
        if (FAILED(result)) return fail(audioError("set volume", result, false));
        return {};
    }

    std::optional<int> volume() override {
        std::optional<int> out;
        withEndpoint<IAudioEndpointVolume>(__uuidof(IAudioEndpointVolume), [&](IAudioEndpointVolume* v) {
            float level = 0;
            // Rounded, not cut off: a level of 0.349 gives 34.9 and so 35. When the read fails,
            // out stays empty, which keeps an unknown level apart from 0 percent.
            if (SUCCEEDED(v->GetMasterVolumeLevelScalar(&level)))
                out = static_cast<int>(std::lround(std::clamp(level, 0.0f, 1.0f) * 100.0f));
        });
        return out;
    }

private:
    // NaN has to be caught first, since std::clamp compares and would hand it back unchanged.
    // Infinity also becomes 0, while a finite 1.2 becomes 1.
    static float clampPeak(float p) { return std::isfinite(p) ? std::clamp(p, 0.0f, 1.0f) : 0.0f; }
};

} // namespace

AudioPort& systemAudio() {
    // Never destroyed: a quieting task may still use it while the process exits.
    static CoreAudio& audio = *new CoreAudio;
    return audio;
}

} // namespace orv
