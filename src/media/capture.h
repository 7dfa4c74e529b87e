#pragma once
// Loopback capture: what the PC plays, as 32-bit float samples, handed to a callback per packet
// until stopped. The WASAPI adapter feeds the portable loop below; tests feed it a fake device.
#include "base/error.h"
#include "media/ports.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace orv {

enum class SubFormat { none, floating, pcm, other };

// The device's mix format (WAVEFORMATEX, and the sub-format of WAVE_FORMAT_EXTENSIBLE).
struct WaveFormat {
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint32_t byteRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bits = 0;
    std::uint16_t cbSize = 0;
    SubFormat sub = SubFormat::none;
};

constexpr std::uint16_t waveFormatPCM = 1;
constexpr std::uint16_t waveFormatFloat = 3;
constexpr std::uint16_t waveFormatExtensible = 0xFFFE;
constexpr std::uint32_t bufferFlagSilent = 2;

enum class SampleKind { floating, pcm };
// What the samples are, or the "mix format not handled" error.
Result<SampleKind> sampleKindOf(const WaveFormat& f);

// One packet as floats: float data as it is, 16-bit PCM × 2⁻¹⁵, 32-bit PCM × 2⁻³¹, zeros when
// silent or without data. The list grows when too small and is otherwise reused.
void convertPacket(const void* data, std::uint32_t frames, const WaveFormat& f, SampleKind kind, bool silent,
                   std::vector<float>& out);

// The device side of the capture loop: WASAPI's capture client, or a test's fake.
class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    // Frames in the next packet, or a negative HRESULT.
    virtual std::int32_t nextPacketSize(std::uint32_t& frames) = 0;
    // The packet; a negative HRESULT fails, any other non-zero result waits for the next tick.
    virtual std::int32_t getBuffer(const void*& data, std::uint32_t& frames, std::uint32_t& flags) = 0;
    virtual void releaseBuffer(std::uint32_t frames) = 0;
};

// Drains the device every tick until stop is given; none after a stop, else the failing step.
Status captureLoop(CaptureDevice& dev, const WaveFormat& f, const StopSignal& stop, const CaptureCallback& cb,
                   std::chrono::milliseconds tick = std::chrono::milliseconds(10));

// The default playback device's shared-mode loopback, on the calling thread (its own COM apartment).
Status loopbackCapture(const StopSignal& stop, const CaptureCallback& cb);

// "%#x" of an HRESULT, as the failure texts carry it.
std::string hresultText(std::int32_t hr);

} // namespace orv
