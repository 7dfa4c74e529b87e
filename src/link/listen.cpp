/*
 * Keeps the PC's picture of whether the phone is listening, and sends the phone the requests to
 * change it. A toggle request goes to the phone, whose later state message reaches handleState,
 * which updates listening, the preview, the cue and the media. When that message says to wait, a
 * timer and micReady compete to end the wait, settled by micWaiting and micWaitGen. With no phone
 * connected, a wish to listen is kept as a deadline and phones are called.
 */
#include "link/listen.h"

#include "base/log.h"
#include "base/task.h"
#include "link/status.h"

#include <mutex>

namespace orv {

std::atomic<bool> listening{false};
std::atomic<bool> micWaiting{false};
std::atomic<std::uint64_t> micWaitGen{0};

namespace {

std::mutex pendingMu2;
WallTime pendingToggleUntil{}; // epoch: none

// lastActive, else the first signed-in phone.
ClientPtr micTarget() {
    std::lock_guard lk(clientsMu);
    if (lastActive) return lastActive;
    return clients.empty() ? nullptr : clients.front();
}

void startCallPhones() {
    auto& p = listenPorts();
    p.startTask("call phones", [] { listenPorts().callPhones(); });
}

} // namespace

namespace {
// Built before main and never destroyed: detached tasks may still call a port at exit.
ListenPorts& listenSlots = *new ListenPorts;
} // namespace

ListenPorts& listenPorts() { return listenSlots; }

void setPendingToggle(WallTime until) {
    std::lock_guard lk(pendingMu2);
    pendingToggleUntil = until;
}

void clearPendingToggle() { setPendingToggle(WallTime{}); }

// The deadline itself is already too late: set at 100 s with 20 s to run, a call at 119 s returns
// true and one at 120 s false.
bool takePendingToggle(WallTime now) {
    std::lock_guard lk(pendingMu2);
    bool pending = pendingToggleUntil != WallTime{} && now < pendingToggleUntil;
    pendingToggleUntil = WallTime{};
    return pending;
}

void handleState(const ClientPtr& c, const Msg& m) {
    auto& p = listenPorts();
    listening.store(m.On);
    if (!m.Lang.empty()) phoneLang.store(m.Lang);
    if (m.On) {
        {
            std::lock_guard lk(clientsMu);
            lastActive = c;
        }
        p.quietMedia(true);
        if (m.Ready == "wait") {
            micWaitStart();
        } else {
            p.previewSet(uiText("listening"), true, statusShowMs);
            p.playCue(true);
        }
    } else {
        micWaiting.store(false);
        // The new generation turns a timer still running from an earlier wait into a no-op.
        micWaitGen.fetch_add(1);
        p.previewSet(uiText("micoff"), false, statusShowMs);
        p.playCue(false);
        p.quietMedia(false);
    }
    p.refreshStatus();
}

void micWaitStart() {
    micWaiting.store(true);
    // fetch_add returns the old count, so adding 1 gives this wait's own number: from 4 it takes
    // 5, and a later wait's 6 makes this timer return.
    std::uint64_t gen = micWaitGen.fetch_add(1) + 1;
    listenPorts().previewSet(uiText("getready"), true, statusShowMs);
    linkClock().afterFunc(micWaitMax, [gen] {
        if (micWaitGen.load() != gen || !micWaiting.load()) return;
        logf("mic: the phone didn't say it listens within {}s: showing it as listening",
             std::chrono::duration_cast<std::chrono::seconds>(micWaitMax).count());
        micReady(true);
    });
}

void micReady(bool cue) {
    // The exchange lets one caller through, so the phone's answer and the timer cannot both show
    // the preview or play the cue.
    bool was = micWaiting.exchange(false);
    if (!was || !listening.load()) return;
    auto& p = listenPorts();
    p.previewSet(uiText("listening"), true, statusShowMs);
    if (cue) p.playCue(true);
}

void toggleListening() {
    auto& p = listenPorts();
    if (ClientPtr t = micTarget()) {
        logf("hotkey: mic toggle to {}", phoneText(t->device));
        // listening still holds the state before the toggle, so false means the phone is being
        // asked to start, and the media goes quiet first.
        if (!listening.load()) p.quietMediaNow();
        t->send(Msg{.T = "toggle", .Lang = p.layoutLanguage()});
        return;
    }
    logLine("hotkey: no phone connected");
    setPendingToggle(linkClock().now() + pendingToggleFor);
    startCallPhones();
    p.previewSet(uiText("nophone"), false, statusShowMs);
    p.playCue(false);
}

void askMic(bool on) {
    auto& p = listenPorts();
    if (ClientPtr t = micTarget()) {
        std::string want = on ? "on" : "off";
        if (on && !listening.load()) p.quietMediaNow();
        logf("mic {}", want);
        t->send(Msg{.T = "toggle", .Lang = p.layoutLanguage(), .Want = want});
        return;
    }
    if (!on) {
        // An off request must also cancel a remembered toggle, or the next sign-in would replay
        // it.
        clearPendingToggle();
        if (listening.exchange(false)) {
            p.previewSet("", false, statusShowMs);
            p.refreshStatus();
        }
        return;
    }
    setPendingToggle(linkClock().now() + pendingToggleFor);
    startCallPhones();
}

void setListening(bool on) {
    listenPorts().startTask("bubble button", [on] {
        listenPorts().backToWork("bubble button", false);
        askMic(on);
    });
}

void switchLanguage() {
    ClientPtr t;
    {
        std::lock_guard lk(clientsMu);
        t = lastActive;
    }
    if (t) t->send(Msg{.T = "lang"});
}

void trimmedSpace(std::int64_t n) {
    ClientPtr t;
    {
        std::lock_guard lk(clientsMu);
        t = lastActive;
    }
    if (t && n > 0) t->send(Msg{.T = "trimmed", .N = n});
}

} // namespace orv
