/*
 * Records the PC's sound, resamples it, trims the quiet ends and passes it as a WAV to
 * transcribeVoiceData. pcListenToggle either makes a Recording and stays in pcListenRun until it
 * ends, or flags the running one to stop. The capture runs as a task of its own and shares the
 * Recording with that loop under its mutex. Where both locks are held, plMu is taken before the
 * Recording's mu.
 */
#include "media/pclisten.h"

#include "base/log.h"
#include "base/task.h"
#include "media/filesend.h"
#include "media/ports.h"
#include "media/voice.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace orv {
namespace {

using namespace std::chrono_literals;

constexpr double plThreshold = plLoud * 32767; // 262.136 on the 16-bit scale
// At 16000 samples a second, 320 are 20 ms and 4800 are 0.3 s.
constexpr std::size_t plWindow = 320;
constexpr std::size_t plMargin = 4800;

// One recording, owned jointly by its task and the capture's callback: a capture that misses its
// time to stop may still call back after the task moved on.
struct Recording {
    std::mutex mu;
    std::condition_variable cv;
    PlResampler rs;              // under mu
    bool heard = false;          // under mu
    // Has a meaning only once heard is set.
    WallTime lastLoud;           // under mu
    bool ended = false;          // under mu: nothing is added once set
    bool stopAsked = false;      // under mu
    bool captureDone = false;    // under mu
    StopSignal captureStop;
};

// The state shared by all toggles. It is allocated and never destroyed, so a task still running at
// exit finds it intact.
struct Listen {
    std::mutex plMu;
    std::shared_ptr<Recording> plStop; // under plMu: the running recording
    std::mutex timingMu;
    PcListenTiming timing;
};
Listen& listen = *new Listen;

// Returns a copy, so the lock is not held while tick runs, and a change applies from the next
// recording.
PcListenTiming timingNow() {
    std::lock_guard lk(listen.timingMu);
    return listen.timing;
}

void pcListenRun(const ClientPtr& phone, const std::shared_ptr<Recording>& rec) {
    auto timing = timingNow();
    mediaPorts().previewSet(vnText("listen"), true, 0);
    WallTime start = voiceClock().now();
    mediaPorts().startTask("transcribe what plays: capture", [rec] {
        guard("transcribe what plays: capture", [&] {
            auto st = mediaPorts().capture(rec->captureStop, [rec](const std::vector<float>& s, int ch, int rate) {
                double sq = 0;
                for (float v : s) sq += static_cast<double>(v) * v;
                // The loudness over all channels, worked out before taking the lock. An empty
                // packet counts as silence instead of dividing by zero.
                double rms = s.empty() ? 0 : std::sqrt(sq / static_cast<double>(s.size()));
                std::lock_guard lk(rec->mu);
                if (rec->ended) return;
                // Quiet packets are kept too, for the pauses within speech; trimQuiet later cuts
                // only the ends.
                rec->rs.add(s, ch, rate);
                if (rms > plLoud) {
                    rec->heard = true;
                    rec->lastLoud = voiceClock().now();
                }
            });
            if (!st) logf("transcribe what plays: capture: {}", st.error().message());
        });
        // Outside the guard, so a capture that fails also sets the flag and wakes the loop, which
        // would otherwise wait for its time limits.
        std::lock_guard lk(rec->mu);
        rec->captureDone = true;
        rec->cv.notify_all();
    });
    std::string shownLen;
    for (;;) {
        if (timing.tick) timing.tick();
        else {
            std::unique_lock lk(rec->mu);
            rec->cv.wait_for(lk, 250ms, [&] { return rec->stopAsked || rec->captureDone; });
        }
        std::size_t n;
        bool heard;
        WallTime lastLoud;
        {
            std::lock_guard lk(rec->mu);
            // Checked again under the lock, since tick does not look at these flags. The values
            // are copied so that the preview is updated without holding it.
            if (rec->stopAsked || rec->captureDone) break;
            n = rec->rs.out.size();
            heard = rec->heard;
            lastLoud = rec->lastLoud;
        }
        WallTime now = voiceClock().now();
        // Three ends: 2.5 s of quiet after sound, 60 s without any sound, or 300 s in all. They
        // are tested once per tick, so the end can come a little late.
        if (heard && now - lastLoud > 2500ms) break;
        if (!heard && now - start > 60s) break;
        if (now - start > 300s) break;
        if (heard) {
            // The length counts from the start of the capture, early quiet included: 1,200,000
            // samples are 75 s, shown as "1:15".
            std::size_t secs = n / plRate;
            std::string len = fmt::format("{}:{:02}", secs / 60, secs % 60);
            if (len != shownLen) {
                shownLen = len;
                mediaPorts().previewSet(vnText("hearing", len), true, 0);
            }
        }
    }
    rec->captureStop.stop();
    std::vector<std::int16_t> samples;
    bool heard;
    {
        std::unique_lock lk(rec->mu);
        rec->cv.wait_for(lk, timing.grace, [&] { return rec->captureDone; });
        // Taken out under the lock, and a late packet of the capture adds nothing from now on.
        rec->ended = true;
        samples = std::move(rec->rs.out);
        heard = rec->heard;
    }
    {
        std::lock_guard lk(listen.plMu);
        // A stop has already emptied plStop, and a new recording may stand there by now; clearing
        // it unchecked would leave that one impossible to stop.
        if (listen.plStop == rec) listen.plStop = nullptr;
    }
    auto kept = trimQuiet(samples);
    // 8000 samples are half a second, with the margins trimQuiet leaves counted in.
    if (heard && kept.size() >= 8000) {
        logf("transcribe what plays: {:.1f} s recorded", static_cast<double>(kept.size()) / plRate);
        transcribeVoiceData(phone, "PC sound", wavBytes(kept, plRate));
    } else {
        mediaPorts().previewSet(vnText("nosound"), false, 5000);
    }
}

void putLE(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

} // namespace

// t_ counts input frames not yet paid out, and an output falls due at each step. At 48000 Hz step
// is 3, so three frames make one sample; at 8000 Hz it is 0.5, so one frame gives two. The
// remainder carries over to the next packet, which keeps uneven rates such as 44100 Hz in time.
void PlResampler::add(std::span<const float> samples, int channels, int rate) {
    if (channels <= 0 || rate <= 0) return;
    // Frames gathered at the old rate are dropped, as they do not fit the new step; the output so
    // far stays.
    if (rate != rate_) {
        rate_ = rate;
        t_ = sum_ = 0;
        cnt_ = 0;
    }
    double step = static_cast<double>(rate) / plRate;
    std::size_t ch = static_cast<std::size_t>(channels);
    for (std::size_t f = 0; f + ch <= samples.size(); f += ch) {
        double mean = 0;
        for (std::size_t c = 0; c < ch; c++) mean += samples[f + c];
        sum_ += mean / static_cast<double>(ch);
        cnt_++;
        t_ += 1;
        while (t_ >= step) {
            if (cnt_ > 0) {
                // Clamped before narrowing, since float sound can exceed 1.0 and would not fit 16
                // bits.
                double v = std::clamp(sum_ / static_cast<double>(cnt_) * 32767.0, -32768.0, 32767.0);
                last_ = static_cast<std::int16_t>(std::lround(v));
            }
            out.push_back(last_);
            t_ -= step;
            if (t_ < 1) {
                sum_ = 0;
                cnt_ = 0;
            }
        }
    }
}

// One loud window at sample 16000 keeps 11200 up to 21120: the window's 320 samples and 4800 on
// either side, cut off at the ends of the recording.
std::vector<std::int16_t> trimQuiet(std::span<const std::int16_t> samples) {
    std::size_t first = samples.size(), lastEnd = 0;
    bool any = false;
    for (std::size_t at = 0; at < samples.size(); at += plWindow) {
        std::size_t len = std::min(plWindow, samples.size() - at);
        double sq = 0;
        for (std::size_t i = at; i < at + len; i++) sq += static_cast<double>(samples[i]) * samples[i];
        double rms = std::sqrt(sq / static_cast<double>(len < 2 ? 1 : len));
        if (rms > plThreshold) {
            if (!any) first = at;
            any = true;
            lastEnd = at + len;
        }
    }
    if (!any) return {};
    // The sizes are unsigned, so subtracting without this test would wrap round near the start.
    std::size_t from = first > plMargin ? first - plMargin : 0;
    std::size_t to = std::min(samples.size(), lastEnd + plMargin);
    return {samples.begin() + static_cast<std::ptrdiff_t>(from), samples.begin() + static_cast<std::ptrdiff_t>(to)};
}

std::string wavBytes(std::span<const std::int16_t> samples, int rate) {
    std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out;
    out.reserve(44 + data);
    out += "RIFF";
    // RIFF counts what follows its first 8 bytes: the other 36 of the 44-byte header, and the
    // data.
    putLE(out, 36 + data, 4);
    out += "WAVEfmt ";
    // The format chunk: 16 bytes long, PCM, one channel, the rate, bytes per second, bytes per
    // frame and bits per sample. Stereo would change the channel count and both byte figures.
    putLE(out, 16, 4);
    putLE(out, 1, 2);
    putLE(out, 1, 2);
    putLE(out, static_cast<std::uint32_t>(rate), 4);
    putLE(out, static_cast<std::uint32_t>(rate) * 2, 4);
    putLE(out, 2, 2);
    putLE(out, 16, 2);
    out += "data";
    putLE(out, data, 4);
    for (std::int16_t s : samples) putLE(out, static_cast<std::uint16_t>(s), 2);
    return out;
}

void pcListenToggle(const std::string& reason) {
    guard("transcribe what plays", [&] {
        std::shared_ptr<Recording> rec;
        ClientPtr phone;
        {
            std::lock_guard lk(listen.plMu);
            // Emptied at once, so the next toggle starts a new recording even while this one is
            // still finishing.
            if (auto running = std::exchange(listen.plStop, nullptr)) {
                {
                    std::lock_guard rl(running->mu);
                    // Set under mu, or the loop could test the flag, miss the notification and
                    // sleep out its wait.
                    running->stopAsked = true;
                }
                running->cv.notify_all();
                logf("transcribe what plays: stopped ({})", reason);
                return;
            }
            phone = vnPhone();
            if (!phone) {
                mediaPorts().previewSet(vnText("nophone"), false, 6000);
                return;
            }
            rec = std::make_shared<Recording>();
            // Set under the same lock as the test above, so two toggles cannot both start a
            // recording.
            listen.plStop = rec;
        }
        logf("transcribe what plays: started ({})", reason);
        // Runs after plMu is released; otherwise the toggle meant to stop it would block until the
        // recording ended.
        pcListenRun(phone, rec);
    });
}

void setPcListenTiming(PcListenTiming t) {
    std::lock_guard lk(listen.timingMu);
    listen.timing = std::move(t);
}

// False as soon as a stop is asked for, though the recording may still be trimmed and sent.
bool pcListening() {
    std::lock_guard lk(listen.plMu);
    return listen.plStop != nullptr;
}

} // namespace orv
