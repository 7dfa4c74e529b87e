#pragma once
// The phone speaker's encoder: captured floats mixed down, decimated, cut into 20 ms frames and
// coded as IMA ADPCM, one "pcaudio" message per frame that is not silent.
#include "link/msg.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orv {

struct AdpcmState {
    std::int32_t pred = 0;
    std::int32_t index = 0;
};

extern const std::array<std::int32_t, 89> adpcmSteps;
extern const std::array<std::int32_t, 8> adpcmIndex;

// One sample through the standard IMA step: the 4-bit code; the state moves exactly as a standard
// decoder's does for that code.
std::uint8_t adpcmEncode(AdpcmState& s, std::int32_t sample);
// The standard decoder's step: the sample it reconstructs.
std::int32_t adpcmDecode(AdpcmState& s, std::uint8_t code);

// One block: each channel's header (prediction, low byte first; step index; 0), then the codes of
// the interleaved samples, two to a byte, the first in the low nibble.
std::string adpcmBlock(const std::vector<std::int16_t>& interleaved, int channels, std::vector<AdpcmState>& states);
// The reference decoder of a block: the interleaved samples (perChannel per channel).
std::vector<std::int16_t> adpcmDecodeBlock(const std::string& block, int channels, int perChannel);

class SpkEncoder {
public:
    SpkEncoder(int captureChannels, int captureRate, bool bluetooth);

    // Whole input frames of the capture's channel count; each finished frame that is not silent
    // goes to emit as its "pcaudio" message, and every finished frame's level to level.
    void add(const float* samples, std::size_t count, const std::function<void(Msg&&)>& emit,
             const std::function<void(double)>& level = nullptr);

    int inCh, inRate, outCh, outRate, k, per;

private:
    double acc_[2] = {0, 0};
    int accN_ = 0;
    std::vector<std::int16_t> frame_;
    std::vector<AdpcmState> state_;
};

// The level of one frame: min(1, 5 × its root mean square / 32768); 0 for an empty frame.
double frameLevel(const std::vector<std::int16_t>& frame);

} // namespace orv
