// The host has no Core Audio: a PC without a playback device.
#include "commands/media.h"

namespace orv {

namespace {

class NoPlayback final : public AudioPort {
public:
    float audioPeak() override { return 0; }
    float audioPeakAny() override { return 0; }
    bool audioMuted() override { return false; }
    Status setAudioMute(bool) override { return fail(errNoPlayback); }
    Status setVolume(int) override { return fail(wrap("set volume", errNoPlayback)); }
    std::optional<int> volume() override { return std::nullopt; }
};

} // namespace

AudioPort& systemAudio() {
    static NoPlayback none;
    return none;
}

} // namespace orv
