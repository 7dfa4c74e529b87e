#pragma once
// The PC's sound output: the default playback device's volume, mute and peak, the loudest peak of
// all playback devices, and media quieting (sound that plays is muted while the phone listens and
// given back afterwards, only when this program muted it).
#include "base/clock.h"
#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orv {

constexpr auto quietAfter = std::chrono::milliseconds(900);
// A mute made as the PC-side microphone starts is given back when the phone has not followed.
constexpr auto quietRecheck = std::chrono::seconds(4);
constexpr float silentPeak = 0.01f;
constexpr int maxPeakDevices = 16;

extern const Error errNoPlayback; // "no playback device"

// Core Audio on the default render endpoint (eRender, eMultimedia). Each call stands alone; a
// failure reads as silence, not muted, or an error.
class AudioPort {
public:
    virtual ~AudioPort() = default;
    virtual float audioPeak() = 0;    // 0 to 1
    virtual float audioPeakAny() = 0; // the loudest of the first maxPeakDevices active devices
    virtual bool audioMuted() = 0;
    virtual Status setAudioMute(bool on) = 0;
    // 0 to 100; sets the master volume and unmutes.
    virtual Status setVolume(int percent) = 0;
    // The master volume in percent; none when the device cannot be read.
    virtual std::optional<int> volume() = 0;
};

// The process's audio: Core Audio on Windows; on the host a PC without a playback device.
AudioPort& systemAudio();

// Calls for other modules (the island's wheel, undo, the phone speaker): systemAudio's.
Status setVolume(int percent);
std::optional<int> volumeLevel();
bool audioMuted();
float audioPeakAny();

class MediaQuiet {
public:
    struct Hooks {
        std::function<bool()> keepMedia; // the setting, read under the settings lock
        std::function<bool()> listening; // the phone's microphone is on
        std::function<void(std::string, std::function<void()>)> startTask;
    };
    MediaQuiet(AudioPort& audio, Clock& clock, Hooks hooks);
    MediaQuiet(const MediaQuiet&) = delete;
    MediaQuiet& operator=(const MediaQuiet&) = delete;

    // Every "state" of the phone: on mutes what plays after quietAfter, off gives it back.
    void quietMedia(bool on);
    // The microphone is about to start from the PC side: mutes what plays at once.
    void quietMediaNow();
    // The user took the sound over by a command (mute, volume): a mute this feature made becomes
    // the user's and is no longer undone. True when this feature held the sound muted.
    bool handOver();
    bool quieted();

private:
    bool playingUnmuted(); // under quietMu
    void muteOn(std::uint64_t gen);
    void muteOff(std::uint64_t gen);
    void recheck(std::uint64_t gen);

    AudioPort& audio_;
    Clock& clock_;
    Hooks hooks_;
    // Held across the Core Audio calls of the quieting tasks; never while the settings lock is
    // taken, and never re-entered.
    std::mutex quietMu;
    std::uint64_t quietGen = 0; // under quietMu
    std::string quietDid;       // "muted" while this feature holds the sound muted; under quietMu
};

// The process's quieting on systemAudio and the system clock.
MediaQuiet& mediaQuiet();
void quietMedia(bool on);
void quietMediaNow();

} // namespace orv
