#pragma once
// "Transcribe what plays": what the PC plays, recorded by loopback as mono 16 kHz until the sound
// ends, trimmed and sent to a phone as a WAV voice message.
#include "link/client.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orv {

constexpr int plRate = 16000;
constexpr double plLoud = 0.008; // root mean square of full scale

// Any capture format to 16-bit mono at 16 kHz: each output sample is the mean of the input frames
// since the last one. Below 16 kHz a sample due with no frame gathered repeats the last value.
class PlResampler {
public:
    void add(std::span<const float> samples, int channels, int rate);
    std::vector<std::int16_t> out;

private:
    int rate_ = 0;
    double t_ = 0, sum_ = 0;
    std::int64_t cnt_ = 0;
    std::int16_t last_ = 0;
};

// From 0.3 s before the first loud 20 ms window to 0.3 s after the last; empty with none.
std::vector<std::int16_t> trimQuiet(std::span<const std::int16_t> samples);
// A 16-bit mono PCM RIFF file.
std::string wavBytes(std::span<const std::int16_t> samples, int rate);

// The hotkey's and the tray item's toggle: starts a recording on this task, or stops the running one.
void pcListenToggle(const std::string& reason);

// The recording's waits (tests step a virtual clock per tick and shorten the capture's grace).
struct PcListenTiming {
    std::function<void()> tick; // empty: 250 ms of real time, cut short by a stop
    std::chrono::milliseconds grace{2000};
};
void setPcListenTiming(PcListenTiming t);
// A recording is running.
bool pcListening();

} // namespace orv
