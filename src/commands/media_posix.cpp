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
    // Never destroyed: a quieting task may still use it while the process exits.
    static NoPlayback& none = *new NoPlayback;
    return none;
}

} // namespace orv
