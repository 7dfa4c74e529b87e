/*
 * Mutes sound that is playing while the phone listens and gives it back afterwards, with the audio
 * changes made in tasks started through the hooks. Two values under quietMu tie these tasks
 * together: quietGen, raised by newer requests so that older tasks still waiting drop out, and
 * quietDid, non-empty only while the mute belongs to this feature. A request takes a number, and
 * its task acts only if that number is still current. The free functions at the end pass calls on
 * to the process-wide audio port and quieting object.
 */
#include "commands/media.h"

#include "base/log.h"
#include "base/task.h"
#include "core/config.h"
#include "link/listen.h"

namespace orv {

const Error errNoPlayback("no playback device");

MediaQuiet::MediaQuiet(AudioPort& audio, Clock& clock, Hooks hooks)
    : audio_(audio), clock_(clock), hooks_(std::move(hooks)) {}

// False while this feature already holds the mute, so one mute is never claimed twice. A device
// that can't be read gives peak 0, which is below silentPeak, so nothing is muted.
bool MediaQuiet::playingUnmuted() {
    return quietDid.empty() && !audio_.audioMuted() && audio_.audioPeak() >= silentPeak;
}

void MediaQuiet::quietMedia(bool on) {
    bool keep = hooks_.keepMedia(); // before quietMu: the two are never held together
    std::uint64_t gen = 0;
    bool did = false;
    {
        std::lock_guard lk(quietMu);
        // Raised even when nothing else follows, because an off must cancel a mute still waiting:
        // on takes 5, off takes 6 after 300 ms, and at 900 ms muteOn(5) finds 6 and returns.
        gen = ++quietGen;
        did = !quietDid.empty();
    }
    // The setting stops new mutes only; an off still undoes one made earlier.
    if (on && keep) return;
    if (!on && !did) return;
    if (on) {
        clock_.afterFunc(quietAfter, [this, gen] { hooks_.startTask("quiet media", [this, gen] { muteOn(gen); }); });
    } else {
        hooks_.startTask("quiet media", [this, gen] { muteOff(gen); });
    }
}

void MediaQuiet::muteOn(std::uint64_t gen) {
    {
        std::lock_guard lk(quietMu);
        if (quietGen != gen || !playingUnmuted()) return;
        if (auto st = audio_.setAudioMute(true); !st) {
            logf("media: couldn't mute: {}", st.error().message());
            return;
        }
        // Set under the same lock as the mute itself, so an off can't come between the two and
        // miss it.
        quietDid = "muted";
    }
    logLine("media: muted while dictating");
}

void MediaQuiet::muteOff(std::uint64_t gen) {
    Status st;
    {
        std::lock_guard lk(quietMu);
        // A mute the user took over since is theirs to undo.
        if (quietGen != gen || quietDid.empty()) return;
        st = audio_.setAudioMute(false);
        quietDid.clear();
    }
    if (!st) {
        logf("media: couldn't unmute after dictating: {}", st.error().message());
        return;
    }
    logLine("media: unmuted after dictating");
}

void MediaQuiet::quietMediaNow() {
    if (hooks_.keepMedia()) return;
    hooks_.startTask("quiet media now", [this] {
        std::uint64_t gen = 0;
        {
            std::lock_guard lk(quietMu);
            if (!playingUnmuted()) return;
            // Raised only once there is something to mute; otherwise a muteOn already waiting
            // stays valid.
            gen = ++quietGen;
            if (auto st = audio_.setAudioMute(true); !st) {
                logf("media: couldn't mute: {}", st.error().message());
                return;
            }
            quietDid = "muted";
        }
        logLine("media: muted as the mic starts");
        clock_.afterFunc(quietRecheck,
                         [this, gen] { hooks_.startTask("quiet media check", [this, gen] { recheck(gen); }); });
    });
}

void MediaQuiet::recheck(std::uint64_t gen) {
    bool still = false;
    {
        std::lock_guard lk(quietMu);
        // An unchanged number means the phone has sent no state since the mute.
        still = quietGen == gen && !quietDid.empty();
    }
    // quietMedia takes quietMu itself: it is called only once the lock is released.
    if (still && !hooks_.listening()) quietMedia(false);
}

bool MediaQuiet::handOver() {
    std::lock_guard lk(quietMu);
    if (quietDid.empty()) return false;
    quietDid.clear();
    // Without this, a muteOn still waiting would find quietDid empty and could mute again after
    // the user took over.
    ++quietGen;
    return true;
}

bool MediaQuiet::quieted() {
    std::lock_guard lk(quietMu);
    return !quietDid.empty();
}

Status setVolume(int percent) {
    return systemAudio().setVolume(percent);
}

std::optional<int> volumeLevel() {
    return systemAudio().volume();
}

bool audioMuted() {
    return systemAudio().audioMuted();
}

float audioPeakAny() {
    return systemAudio().audioPeakAny();
}

MediaQuiet& mediaQuiet() {
    // Never destroyed: a quieting task may still run while the process exits.
    static MediaQuiet& q =
        *new MediaQuiet(systemAudio(), systemClock(),
                        {.keepMedia =
                             [] {
                                 std::lock_guard lk(cfgMu);
                                 return cfg.KeepMedia;
                             },
                         .listening = [] { return listening.load(); },
                         .startTask = [](std::string label, std::function<void()> fn) { startTask(label, fn); }});
    return q;
}

void quietMedia(bool on) {
    mediaQuiet().quietMedia(on);
}

void quietMediaNow() {
    mediaQuiet().quietMediaNow();
}

} // namespace orv
