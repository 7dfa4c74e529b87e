/*
 * Turns captured float audio into coded frames for the phone. SpkEncoder::add mixes each input
 * frame to one or two channels, averages every k of them into one 16-bit sample and gathers these
 * in frame_ until 20 ms are there. A full frame passes through adpcmBlock, which writes each
 * channel's state and then runs adpcmEncode on the samples, and leaves as base64 in a message. The
 * state carries on from block to block, so frames must be coded in the order they were captured.
 * Encoder and decoder both move their state through moveState, which keeps their predictions
 * equal.
 */
#include "media/spkencoder.h"

#include "core/base64.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace orv {

// Looked up with AdpcmState::index unchecked, so the index has to stay within 0 to 88; moveState
// and adpcmDecodeBlock clamp it for that reason.
const std::array<std::int32_t, 89> adpcmSteps = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Picked by the low three bits of a code, the sign left out: small differences (0 to 3) shrink the
// step by one place, large ones (4 to 7) widen it by two to eight.
const std::array<std::int32_t, 8> adpcmIndex = {-1, -1, -1, -1, 2, 4, 6, 8};

namespace {

// The prediction is clamped to 16 bits, so it always fits the two bytes a block header gives it.
void moveState(AdpcmState& s, std::uint8_t code, std::int32_t diff) {
    s.pred = std::clamp(code & 8 ? s.pred - diff : s.pred + diff, -32768, 32767);
    s.index = std::clamp(s.index + adpcmIndex[code & 7], 0, 88);
}

} // namespace

// With pred 0, index 0 and sample 10 the step is 7: 10 takes the 4 bit and leaves 3, the halved
// step 3 takes the 2 bit and leaves 0, and step 1 takes nothing. The code is 6, the prediction
// becomes 0 + 7 + 3 = 10 and the index 6.
std::uint8_t adpcmEncode(AdpcmState& s, std::int32_t sample) {
    std::int32_t step = adpcmSteps[static_cast<std::size_t>(s.index)];
    std::int32_t diff = sample - s.pred;
    std::uint8_t code = 0;
    if (diff < 0) {
        code = 8;
        diff = -diff;
    }
    // Successive approximation: each part taken is subtracted before the next, smaller one is
    // tried, and the parts are the decoder's own shifted steps, so both sides agree bit for bit.
    std::int32_t vpdiff = step >> 3;
    if (diff >= step) {
        code |= 4;
        diff -= step;
        vpdiff += step;
    }
    step >>= 1;
    if (diff >= step) {
        code |= 2;
        diff -= step;
        vpdiff += step;
    }
    step >>= 1;
    if (diff >= step) {
        code |= 1;
        vpdiff += step;
    }
    moveState(s, code, vpdiff);
    return code;
}

std::int32_t adpcmDecode(AdpcmState& s, std::uint8_t code) {
    std::int32_t step = adpcmSteps[static_cast<std::size_t>(s.index)];
    std::int32_t vpdiff = step >> 3;
    if (code & 4) vpdiff += step;
    if (code & 2) vpdiff += step >> 1;
    if (code & 1) vpdiff += step >> 2;
    moveState(s, code, vpdiff);
    return s.pred;
}

std::string adpcmBlock(const std::vector<std::int16_t>& in, int channels, std::vector<AdpcmState>& states) {
    std::string out;
    out.reserve(4 * static_cast<std::size_t>(channels) + (in.size() + 1) / 2);
    // The headers hold the state before this block's first sample, so they must be written before
    // adpcmEncode moves it. A receiver can therefore start at any block, even after skipped ones.
    for (int c = 0; c < channels; ++c) {
        const auto& s = states[static_cast<std::size_t>(c)];
        out.push_back(static_cast<char>(s.pred & 0xff));
        out.push_back(static_cast<char>((s.pred >> 8) & 0xff));
        out.push_back(static_cast<char>(s.index));
        out.push_back(0);
    }
    std::uint8_t pending = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        std::uint8_t code = adpcmEncode(states[i % static_cast<std::size_t>(channels)], in[i]);
        if (i % 2 == 0) pending = code;
        else out.push_back(static_cast<char>(pending | (code << 4)));
    }
    // An odd number of samples leaves one code over; it gets a byte of its own with the high
    // nibble 0.
    if (in.size() % 2) out.push_back(static_cast<char>(pending));
    return out;
}

std::vector<std::int16_t> adpcmDecodeBlock(const std::string& block, int channels, int perChannel) {
    auto ch = static_cast<std::size_t>(channels);
    std::size_t n = ch * static_cast<std::size_t>(perChannel);
    // A block too short for its headers and codes gives an empty result; extra bytes at the end
    // are ignored. Two channels of 960 samples need 8 + 960 = 968 bytes.
    if (block.size() < 4 * ch + (n + 1) / 2) return {};
    std::vector<AdpcmState> st(ch);
    for (std::size_t c = 0; c < ch; ++c) {
        auto lo = static_cast<std::uint8_t>(block[4 * c]), hi = static_cast<std::uint8_t>(block[4 * c + 1]);
        st[c].pred = static_cast<std::int16_t>(lo | (hi << 8));
        st[c].index = std::min<std::int32_t>(static_cast<std::uint8_t>(block[4 * c + 2]), 88);
    }
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto byte = static_cast<std::uint8_t>(block[4 * ch + i / 2]);
        std::uint8_t code = i % 2 ? byte >> 4 : byte & 0x0f;
        out[i] = static_cast<std::int16_t>(adpcmDecode(st[i % ch], code));
    }
    return out;
}

// Bluetooth gets mono near 16 kHz: 48000 gives k 3 and 320 samples a frame, 44100 also gives k 3
// but 14700 Hz and 294 samples. Otherwise k doubles until the rate is at most 48000, so 96000
// gives k 2.
SpkEncoder::SpkEncoder(int captureChannels, int captureRate, bool bluetooth)
    : inCh(captureChannels), inRate(captureRate), outCh(captureChannels < 2 ? 1 : 2), outRate(0), k(1), per(0) {
    if (bluetooth) {
        outCh = 1;
        k = static_cast<int>(std::lround(captureRate / 16000.0));
    } else {
        while (captureRate / k > 48000) k *= 2;
    }
    // A Bluetooth capture below 8000 Hz rounds to 0, which would divide by zero on the next line.
    k = std::max(k, 1);
    outRate = captureRate / k;
    per = outRate * 20 / 1000;
    frame_.reserve(static_cast<std::size_t>(per * outCh));
    state_.assign(static_cast<std::size_t>(outCh), AdpcmState{});
}

double frameLevel(const std::vector<std::int16_t>& frame) {
    if (frame.empty()) return 0;
    double sum = 0;
    for (auto v : frame)
        sum += double(v) * v;
    return std::min(1.0, 5 * std::sqrt(sum / double(frame.size())) / 32768);
}

// The sums, their count and the partial frame outlive the call, so a 20 ms frame may span several
// calls. Samples at the end that do not fill a whole input frame are dropped.
void SpkEncoder::add(const float* s, std::size_t count, const std::function<void(Msg&&)>& emit,
                     const std::function<void(double)>& level) {
    auto ch = static_cast<std::size_t>(inCh);
    if (ch == 0 || per == 0) return;
    auto full = static_cast<std::size_t>(per * outCh);
    for (std::size_t at = 0; at + ch <= count; at += ch) {
        double l = s[at], r = ch >= 2 ? s[at + 1] : s[at];
        // The centre channel of a surround mix; four channels are two pairs with no centre.
        if (ch > 2 && ch != 4) {
            l += s[at + 2] * 0.7;
            r += s[at + 2] * 0.7;
        }
        if (outCh == 1) acc_[0] += (l + r) * 0.5;
        else {
            acc_[0] += l;
            acc_[1] += r;
        }
        if (++accN_ < k) continue;
        for (int c = 0; c < outCh; ++c) {
            // The mix can pass full scale, since a centre channel adds up to 0.7 to a side, so the
            // average is clamped before it is narrowed to 16 bits.
            double v = std::clamp(acc_[c] / k * 32767, -32768.0, 32767.0);
            frame_.push_back(static_cast<std::int16_t>(std::lround(v)));
            acc_[c] = 0;
        }
        accN_ = 0;
        if (frame_.size() < full) continue;
        // Reported before the silence test, so the meter also falls when nothing is sent.
        if (level) level(frameLevel(frame_));
        // A frame of near silence is not sent, and the coder's state stays as it was.
        bool audible = std::any_of(frame_.begin(), frame_.end(), [](std::int16_t v) { return v < -3 || v > 3; });
        if (audible) {
            Msg m{.T = "pcaudio", .N = per, .Rate = outRate, .Ch = outCh};
            std::string block = adpcmBlock(frame_, outCh, state_);
            m.Au = base64(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
            emit(std::move(m));
        }
        frame_.clear();
    }
}

} // namespace orv
