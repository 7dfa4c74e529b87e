/*
 * An in-memory AudioPort whose readers and setters share one mutex and one device flag. With the
 * flag off, the peaks read 0, muted reads false, volume is empty, and both setters fail before
 * they change or log anything. With it on, a setter updates the state and appends a text, which
 * taken() hands over while emptying the list.
 */
#pragma once
// A playback device: its mute, volume and peak, with every call counted; or none at all.
#include "commands/media.h"

#include <mutex>
#include <vector>

namespace orv::fake {

class FakeAudio final : public AudioPort {
public:
    float audioPeak() override {
        std::lock_guard lk(mu);
        return device ? peak : 0;
    }
    float audioPeakAny() override { return audioPeak(); }
    bool audioMuted() override {
        std::lock_guard lk(mu);
        return device && muted;
    }
    Status setAudioMute(bool on) override {
        std::lock_guard lk(mu);
        if (!device) return fail(errNoPlayback);
        muted = on;
        calls.push_back(on ? "mute" : "unmute");
        return {};
    }
    Status setVolume(int percent) override {
        std::lock_guard lk(mu);
        if (!device) return fail(wrap("set volume", errNoPlayback));
        level = percent;
        // Setting a volume also unmutes, but logs no "unmute": setVolume(30) adds only "volume
        // 30".
        muted = false;
        calls.push_back("volume " + std::to_string(percent));
        return {};
    }
    std::optional<int> volume() override {
        std::lock_guard lk(mu);
        if (!device) return std::nullopt;
        return level;
    }
    std::vector<std::string> taken() {
        std::lock_guard lk(mu);
        return std::exchange(calls, {});
    }

    std::mutex mu;
    bool device = true;
    bool muted = false;
    float peak = 0;
    int level = 50;
    std::vector<std::string> calls;
};

} // namespace orv::fake
