/*
 * Drains a capture device at a steady tick and hands each packet on as interleaved float samples.
 * captureLoop checks the format once with sampleKindOf, then convertPacket relies on that check
 * for every packet.
 */
#include "media/capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace orv {

// Through unsigned, so that a failure reads in its usual form: -2147024809 becomes 0x80070057.
std::string hresultText(std::int32_t hr) { return fmt::format("{:#x}", static_cast<std::uint32_t>(hr)); }

Result<SampleKind> sampleKindOf(const WaveFormat& f) {
    std::uint16_t tag = f.tag;
    bool known = true;
    // The sub-format lies in the 22 extra bytes; with fewer, the tag stays extensible and is
    // refused below.
    if (tag == waveFormatExtensible && f.cbSize >= 22) {
        // Only the two sub-formats the conversion knows: any other would be read as noise.
        if (f.sub == SubFormat::floating) tag = waveFormatFloat;
        else if (f.sub == SubFormat::pcm) tag = waveFormatPCM;
        else known = false;
    }
    bool ok = known && f.channels >= 1 && f.rate >= 8000 &&
              ((tag == waveFormatFloat && f.bits == 32) || (tag == waveFormatPCM && (f.bits == 16 || f.bits == 32)));
    if (!ok)
        return fail(fmt::format("mix format not handled: tag {:#x}, {} bits, {} ch, {} Hz", f.tag, f.bits, f.channels,
                                f.rate));
    return tag == waveFormatFloat ? SampleKind::floating : SampleKind::pcm;
}

// Needs a format that sampleKindOf accepted: what is neither float nor 16-bit is read as 32-bit
// integers. 480 frames of 2 channels make 960 samples.
void convertPacket(const void* data, std::uint32_t frames, const WaveFormat& f, SampleKind kind, bool silent,
                   std::vector<float>& out) {
    std::size_t n = std::size_t{frames} * f.channels;
    // Within its capacity the list is resized without allocating.
    out.resize(n);
    if (silent || !data) {
        std::fill_n(out.begin(), n, 0.0f);
        return;
    }
    if (kind == SampleKind::floating) {
        std::memcpy(out.data(), data, n * sizeof(float));
    } else if (f.bits == 16) {
        // -32768 becomes -1.0 and 32767 just under 1.0.
        const auto* s = static_cast<const std::int16_t*>(data);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<float>(s[i]) * (1.0f / 32768.0f);
    } else {
        // A double holds the scaled value exactly, so rounding happens once; the largest input
        // rounds to 1.0.
        const auto* s = static_cast<const std::int32_t*>(data);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<float>(static_cast<double>(s[i]) * (1.0 / 2147483648.0));
    }
}

Status captureLoop(CaptureDevice& dev, const WaveFormat& f, const StopSignal& stop, const CaptureCallback& cb,
                   std::chrono::milliseconds tick) {
    auto kind = sampleKindOf(f);
    if (!kind) return fail(kind.error());
    // Reused from packet to packet: steady capture allocates nothing.
    std::vector<float> samples;
    auto next = std::chrono::steady_clock::now();
    while (!stop.stopped()) {
        // A slow callback is not made up for with a burst of ticks.
        next = std::max(next + tick, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(next);
        // The stop may have come during the sleep.
        if (stop.stopped()) break;
        for (;;) {
            std::uint32_t frames = 0;
            if (std::int32_t hr = dev.nextPacketSize(frames); hr < 0) return fail("packet size: " + hresultText(hr));
            if (frames == 0) break;
            const void* data = nullptr;
            std::uint32_t got = 0, flags = 0;
            std::int32_t hr = dev.getBuffer(data, got, flags);
            if (hr < 0) return fail("get buffer: " + hresultText(hr));
            // A positive code is no failure but brings no packet: nothing is released, and the
            // next tick tries again.
            if (hr != 0) break;
            convertPacket(data, got, f, *kind, (flags & bufferFlagSilent) != 0, samples);
            // Released before the callback, so a slow one does not hold the device's buffer; data
            // must not be used after this. samples is overwritten by the next packet.
            dev.releaseBuffer(got);
            if (got > 0) cb(samples, f.channels, static_cast<int>(f.rate));
        }
    }
    return {};
}

} // namespace orv
