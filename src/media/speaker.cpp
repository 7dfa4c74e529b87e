/*
 * Plays the PC's sound on the phone and steers it by hotkey and wheel. Switching on starts a
 * stream task that captures packets, encodes them and pushes the messages into a short queue,
 * which a second task empties to the phone. Switching off gives the stream's StopSignal, which
 * ends both tasks; each start makes a new signal. Hotkey presses and releases run in order on a
 * task of their own. Volume and level are kept apart from the switch, for the pill to read.
 */
#include "media/speaker.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "core/config.h"
#include "link/listen.h"
#include "link/status.h"
#include "media/filesend.h"
#include "media/ports.h"
#include "media/spkencoder.h"
#include "ui/hotkey.h"
#include "ui/ports.h"

#include <fmt/format.h>

#include <bit>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;
using Clock_ = std::chrono::steady_clock;

// mu guards all the fields. The phone and the stop signal belong to the current stream: they are
// set together with on and moved out when it is cleared.
struct Speaker {
    std::mutex mu;
    bool on = false;
    ClientPtr c;
    std::shared_ptr<StopSignal> stop;
};
// Never freed, so a task still running at exit does not meet a destroyed mutex.
Speaker& speaker = *new Speaker;

struct SpkVol {
    std::mutex mu;
    std::int64_t pct = 0;
    Clock_::time_point until{};
};
SpkVol& spkVol = *new SpkVol;

// Time of the press still waiting for its release, in Unix nanoseconds; 0 means none.
std::atomic<std::int64_t> spkPressAt{0};
// Whether that press switched the speaker on; only then can a long hold switch it off.
std::atomic<bool> spkPressStarts{false};
// The level's double stored as its bit pattern, read back with bit_cast.
std::atomic<std::uint64_t> spkLevelBits{0};
std::atomic<std::int64_t> spkLevelAt{0};

// Bounds the delay a slow phone can build up: at most eight frames wait.
constexpr std::size_t frameQueueCap = 8;

std::int64_t nowNanos() { return unixNanos(systemClock().now()); }

void noteSpeakerLevel(double v) {
    // The level is stored before its time, so a reader that sees a fresh time also sees that level
    // or a newer one.
    spkLevelBits.store(std::bit_cast<std::uint64_t>(v));
    spkLevelAt.store(nowNanos());
}

// Frames from the capture to the sender; full means dropped, never a wait.
class FrameQueue {
public:
    bool tryPush(Msg m) {
        {
            std::lock_guard lk(mu_);
            if (q_.size() >= frameQueueCap) return false;
            q_.push_back(std::move(m));
        }
        cv_.notify_one();
        return true;
    }
    // A frame, or nothing once stop is given (checked every few milliseconds).
    std::optional<Msg> pop(const StopSignal& stop) {
        std::unique_lock lk(mu_);
        while (q_.empty()) {
            if (stop.stopped()) return std::nullopt;
            // Giving stop does not notify this condition variable, so the wait is cut into slices
            // of 5 ms.
            cv_.wait_for(lk, 5ms);
        }
        // Checked again with a frame at hand: after a stop the rest of the queue is left unsent.
        if (stop.stopped()) return std::nullopt;
        Msg m = std::move(q_.front());
        q_.pop_front();
        return m;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Msg> q_;
};

// Waits d unless stop comes first; false when it did.
bool pause(const StopSignal& stop, std::chrono::milliseconds d) {
    auto end = Clock_::now() + d;
    while (Clock_::now() < end) {
        if (stop.stopped()) return false;
        // Slices of at most 10 ms let a stop end the pause early; the last one is shortened to
        // meet the end.
        std::this_thread::sleep_for(std::min<Clock_::duration>(10ms, end - Clock_::now()));
    }
    return !stop.stopped();
}

void speakerRun(const ClientPtr& phone, const std::shared_ptr<StopSignal>& stop, bool bluetooth) {
    // Shared, because the sending task may outlive this function by a moment.
    auto frames = std::make_shared<FrameQueue>();
    mediaPorts().startTask("phone speaker send", [phone, stop, frames] {
        while (auto m = frames->pop(*stop))
            phone->send(*m);
    });
    std::unique_ptr<SpkEncoder> enc;
    int failures = 0;
    auto onPacket = [&](const std::vector<float>& samples, int ch, int rate) {
        // Built on the first packet and again when the format changes, for instance from 48000 Hz
        // to 44100 Hz on another playback device.
        if (!enc || enc->inCh != ch || enc->inRate != rate) {
            enc = std::make_unique<SpkEncoder>(ch, rate, bluetooth);
            logf("speaker: capturing {} Hz, {} channels; sending {} Hz, {} channels", rate, ch, enc->outRate,
                 enc->outCh);
        }
        enc->add(
            samples.data(), samples.size(),
            [&](Msg&& m) {
                // While the phone listens its microphone would hear the PC: no sound goes.
                if (!listening.load()) frames->tryPush(std::move(m));
            },
            noteSpeakerLevel);
    };
    for (;;) {
        auto started = Clock_::now();
        // Blocks while sound is captured, calling onPacket along the way; a return without a stop
        // counts as a failure.
        Status s = mediaPorts().capture(*stop, onPacket);
        if (stop->stopped()) return;
        logf("speaker: capture ended: {}", s ? std::string("stopped") : s.error().message());
        // A capture that ran over 5 s starts the count again at 1. Three quick failures in a row
        // count 1, 2, 3 and switch the speaker off, while one break after a long run only leads to
        // a retry.
        failures = Clock_::now() - started > 5s ? 1 : failures + 1;
        if (failures > 2) {
            speakerSet(false, "no playback device");
            mediaPorts().previewSet(uiText("spknodev"), false, 6000);
            return;
        }
        if (!pause(*stop, 700ms)) return;
        // The retry starts with a new encoder, so samples left from the ended capture do not run
        // into the new one.
        enc.reset();
    }
}

// Entered with the speaker lock held and releases it on each path before messages and previews go
// out.
void speakerOn(std::unique_lock<std::mutex>& lk, const std::string& reason) {
    ClientPtr c = speakerPhone();
    if (!c) {
        lk.unlock();
        logf("speaker: no phone connected ({})", reason);
        mediaPorts().previewSet(uiText("spknophone"), false, 4000);
        return;
    }
    if (c->proto.load() < spkMinProto) {
        lk.unlock();
        logf("speaker: {} speaks protocol {}, needs {}", phoneText(c->device), c->proto.load(), spkMinProto);
        mediaPorts().previewSet(uiText("spkold"), false, 6000);
        return;
    }
    // A new signal per stream: an older stream that is still winding down keeps its own, already
    // given, and is not revived by this start.
    auto stop = std::make_shared<StopSignal>();
    speaker.on = true;
    speaker.c = c;
    speaker.stop = stop;
    // Released before the calls below: one that asked speakerOn() while the lock was held would
    // block on this same thread.
    lk.unlock();
    bool bt = mediaPorts().isBluetooth(c);
    logf("speaker: on to {} ({}, bluetooth {})", phoneText(c->device), reason, bt);
    // Sent before the stream task starts, so it is handed over ahead of the sound.
    c->send(Msg{.T = "speaker", .On = true});
    mediaPorts().previewSet(uiText("spkon"), false, 2500);
    mediaPorts().refreshStatus();
    mediaPorts().startTask("phone speaker stream", [c, stop, bt] { speakerRun(c, stop, bt); });
}

void speakerOff(std::unique_lock<std::mutex>& lk, const std::string& reason) {
    // The state is emptied under the lock and used after it, so a second switch-off finds nothing
    // left to do.
    ClientPtr c = std::move(speaker.c);
    auto stop = std::move(speaker.stop);
    speaker.on = false;
    lk.unlock();
    if (stop) stop->stop();
    if (c) c->send(Msg{.T = "speaker"});
    logf("speaker: off ({})", reason);
    mediaPorts().previewSet(uiText("spkoff"), false, 2000);
    mediaPorts().refreshStatus();
}

} // namespace

void speakerSet(bool on, const std::string& reason) {
    guard("phone speaker", [&] {
        std::unique_lock lk(speaker.mu);
        // Asking for the present state does nothing, so repeated calls send no second message.
        if (on == speaker.on) return;
        if (on) speakerOn(lk, reason);
        else speakerOff(lk, reason);
    });
}

bool speakerOn() {
    std::lock_guard lk(speaker.mu);
    return speaker.on;
}

ClientPtr speakerPhone() { return vnPhone(); }

void speakerGone(const ClientPtr& c) {
    bool ours = false;
    {
        std::lock_guard lk(speaker.mu);
        ours = speaker.on && speaker.c == c;
    }
    // Called without the lock, which speakerSet takes itself. A phone that is not the one being
    // streamed to changes nothing.
    if (ours) speakerSet(false, "phone disconnected");
}

namespace {

// The hotkey's steps in the order of the presses, on one task at a time: the hooks run on the
// UI thread, which must never wait for the speaker lock (held while a switch finds its phone).
struct HotkeySteps {
    std::mutex mu; // held only to queue and take a step
    std::deque<std::function<void()>> steps;
    // True from the moment a task is asked for until it finds the queue empty; read and written
    // under mu.
    bool running = false;
};
HotkeySteps& hotkeySteps() {
    static HotkeySteps& h = *new HotkeySteps;
    return h;
}

void hotkeyStep(std::function<void()> step) {
    HotkeySteps& h = hotkeySteps();
    {
        std::lock_guard lk(h.mu);
        h.steps.push_back(std::move(step));
        // The running task will take this step: it clears running only when it sees the queue
        // empty under the same lock, so no step is stranded.
        if (h.running) return;
        h.running = true;
    }
    auto drain = [] {
        HotkeySteps& h = hotkeySteps();
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard lk(h.mu);
                if (h.steps.empty()) {
                    h.running = false;
                    return;
                }
                next = std::move(h.steps.front());
                h.steps.pop_front();
            }
            // Run outside the lock, so the UI thread can queue the next press while a switch is
            // still under way.
            guard("phone speaker", next);
        }
    };
    try {
        mediaPorts().startTask("phone speaker", drain);
    } catch (...) {
        // With no task started, running would stay true and later presses would queue up without
        // ever being run.
        std::lock_guard lk(h.mu);
        h.steps.clear();
        h.running = false;
        throw;
    }
}

} // namespace

void speakerHotkeyDown() {
    // Taken at the press and not when the step runs, so a delay in the queue does not distort the
    // length of the hold.
    const std::int64_t at = nowNanos();
    hotkeyStep([at] {
        // Decided inside the step, after earlier presses have taken effect.
        bool on = !speakerOn();
        spkPressStarts.store(on);
        spkPressAt.store(at);
        speakerSet(on, "hotkey");
    });
}

void speakerHotkeyUp() {
    const std::int64_t released = nowNanos();
    hotkeyStep([released] {
        // Uses the press up, so a second release without a new press does nothing.
        std::int64_t at = spkPressAt.exchange(0);
        if (at == 0 || !spkPressStarts.load()) return;
        // From 500 ms on it counts as a hold: a tap of 300 ms leaves the speaker on, a press of
        // 800 ms plays only while it is held.
        if (released - at > 499999999) speakerSet(false, "hotkey released after a hold");
    });
}

void speakerVolume(std::int64_t pct) {
    {
        std::lock_guard lk(spkVol.mu);
        spkVol.pct = pct;
        spkVol.until = Clock_::now() + 1500ms;
    }
    mediaPorts().islandPoke();
    // Once the percentage is out of date the pill is drawn again without it.
    systemClock().afterFunc(1600ms, [] { mediaPorts().islandPoke(); });
}

void islandWheel(int notches) {
    guard("island wheel", [notches] {
        if (notches == 0) return;
        ClientPtr c;
        {
            std::lock_guard lk(speaker.mu);
            // Copied under the lock and used after it, so sending does not hold up a switch.
            if (speaker.on) c = speaker.c;
        }
        if (c) {
            c->send(Msg{.T = "spkvol", .N = notches});
            return;
        }
        int now = mediaPorts().volumeNow();
        // A negative volume leaves everything as it is.
        if (now < 0) return;
        // Two percent a notch, kept within 0 to 100: 97 and 3 notches make 103, which becomes 100.
        int v = std::clamp(now + 2 * notches, 0, 100);
        if (mediaPorts().setVolume(v)) mediaPorts().previewSet(fmt::format("🔊 {}%", v), false, 1200);
    });
}

std::string speakerPill() {
    if (!speakerOn()) return "";
    std::string pill = uiText("spkpill");
    std::lock_guard lk(spkVol.mu);
    // The percentage is shown for 1500 ms after the last report; after that the pill has its text
    // alone.
    if (Clock_::now() < spkVol.until) pill += fmt::format(" · {}%", spkVol.pct);
    return pill;
}

double speakerLevel() {
    // A level older than 150 ms reads as 0, so the display falls to silence when packets stop.
    if (nowNanos() - spkLevelAt.load() > 150'000'000) return 0;
    return std::bit_cast<double>(spkLevelBits.load());
}

std::string speakerText() {
    std::string hotkey;
    {
        std::lock_guard lk(cfgMu);
        hotkey = cfg.SpeakerHotkey;
    }
    std::string text = uiPorts().tr("Play this PC's sound on the phone");
    if (!hotkey.empty()) text += "  (" + prettyHotkey(hotkey) + ")";
    // Trims spaces at both ends: an empty translation with a hotkey would otherwise start with
    // two, and a text of spaces alone becomes empty.
    auto b = text.find_first_not_of(' '), e = text.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

} // namespace orv
