/*
 * Routes each message of a signed-in phone to its handler. handleAuthed copies the message, logs
 * what may be logged, looks its type up in table() and runs the handler on the calling thread.
 * Work that may wait is passed on: codes, transcripts and clipboard reads to one lane per phone,
 * taps and target scans to another, captures to a queue shared by all phones. Typing, key and
 * pointer handlers first offer the message to the sign-in route and go on only when it declines.
 * The work itself is done through dispatchPorts().
 */
#include "link/dispatch.h"

#include "base/lane.h"
#include "base/log.h"
#include "base/quoted.h"
#include "base/task.h"
#include "base/utf.h"
#include "link/listen.h"
#include "link/pair.h"
#include "link/status.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace orv {

// Set by "pause". Among the handlers here typingRoad and preview check it; pointer input and
// commands pass through regardless.
std::atomic<bool> paused{false};

namespace {

// False means "not taken", so the message goes on along its usual road.
bool takesNothing(const ClientPtr&, const Msg&) { return false; }
void ignoresUnlock(const ClientPtr&, const Msg&) {}

// Both hooks are read without a lock, so they must be set before messages are handled on other
// threads.
LogonRoute logonRouteHook = takesNothing;
UnlockMsg unlockMsgHook = ignoresUnlock;

// Takes clientsMu, so it must not be called with that lock held. The choice also steers phoneLive
// and phoneWake.
void setActive(const ClientPtr& c) {
    std::lock_guard lk(clientsMu);
    lastActive = c;
}

void task(std::string label, std::function<void()> fn) { dispatchPorts().startTask(std::move(label), std::move(fn)); }

// Never destroyed: a request task may still run while the process exits.
Lanes& requestLanes = *new Lanes(maxQueuedRequests, "requests");

// fn holds the client, so the lane's key stays this phone's while the request waits.
void inLane(const ClientPtr& c, const char* label, std::function<void()> fn) {
    requestLanes.post(c.get(), label, std::move(fn), 0,
                      [](std::string l, std::function<void()> f) { task(std::move(l), std::move(f)); });
}

// A phone's taps and targets requests, in arrival order, one at a time, apart from its other
// requests: a scan that waits on a hung window holds up no code or transcript.
Lanes& pointerLanes = *new Lanes(maxQueuedPointer, "requests");

void inPointerLane(const ClientPtr& c, const char* label, std::function<void()> fn) {
    pointerLanes.post(c.get(), label, std::move(fn), 0,
                      [](std::string l, std::function<void()> f) { task(std::move(l), std::move(f)); });
}

// One capture at a time for the whole PC; a phone's newer request replaces its waiting one.
struct ScreenQueue {
    std::mutex mu;
    // Holds at most one entry per phone, and keeps the client alive until its turn.
    std::deque<std::pair<ClientPtr, std::int64_t>> waiting;
    // True from the moment askScreen decides to start a task until serveScreens finds the queue
    // empty.
    bool running = false;
};
ScreenQueue& screenQueue() {
    static ScreenQueue& q = *new ScreenQueue;
    return q;
}

void serveScreens() {
    auto& q = screenQueue();
    for (;;) {
        std::pair<ClientPtr, std::int64_t> next;
        {
            std::lock_guard lk(q.mu);
            // The empty check and the clearing of running share one lock hold. Apart, a request
            // could slip in between, see running still true and be left without a task.
            if (q.waiting.empty()) {
                q.running = false;
                return;
            }
            next = std::move(q.waiting.front());
            q.waiting.pop_front();
        }
        // Runs without the lock, so phones can queue or replace requests during a capture.
        guard("screen", [&] { dispatchPorts().sendScreen(next.first, next.second); });
    }
}

void askScreen(const ClientPtr& c, std::int64_t n) {
    auto& q = screenQueue();
    {
        std::lock_guard lk(q.mu);
        auto it = std::find_if(q.waiting.begin(), q.waiting.end(), [&](const auto& w) { return w.first == c; });
        // A waiting entry takes the new number and keeps its place: if 3 is waiting when 4
        // arrives, 3 is never captured. A request already taken off the queue is not affected, and
        // 4 then gets an entry of its own.
        if (it != q.waiting.end()) {
            it->second = n;
            return;
        }
        q.waiting.emplace_back(c, n);
        if (q.running) return;
        q.running = true;
    }
    try {
        task("screen", serveScreens);
    } catch (...) {
        // If running stayed true with no task behind it, another phone's request would queue for a
        // worker that never comes.
        std::lock_guard lk(q.mu);
        q.running = false;
        throw;
    }
}

std::string lockedCount(std::string_view s) { return fmt::format("<{} chars, PC locked: not logged>", runeCount(s)); }

// The typing road of "type", "replace" and "key".
void typingRoad(const ClientPtr& c, Msg& m) {
    auto& p = dispatchPorts();
    // Asked first, so text taken by the sign-in screen is neither noted as typed nor queued for a
    // window.
    if (logonRouteHook(c, m)) return;
    if (m.T == "type") {
        p.notePhoneTyped();
        p.tryTyped(m.Text);
    }
    p.streamKick(c);
    setActive(c);
    // While paused the text is dropped, and the status reply tells the phone why nothing was
    // typed.
    if (paused.load()) {
        c->send(Msg{.T = "status", .Paused = true});
        return;
    }
    // Must come before the push, which moves the message away.
    p.anchorFor(m);
    p.typeQueuePush(std::move(m));
}

void preview(const ClientPtr&, Msg& m) {
    auto& p = dispatchPorts();
    if (paused.load()) return;
    if (!m.Text.empty()) micReady(false);
    p.sentenceHeard(m.Text);
    // Text is shown as it is. Empty text shows the "listening" line while listening is on, and
    // otherwise sets an empty preview.
    if (!m.Text.empty() || !listening.load())
        p.previewSet(m.Text, false, statusShowMs);
    else
        p.previewSet(uiText("listening"), true, statusShowMs);
}

void skey(const ClientPtr& c, Msg& m) {
    auto& p = dispatchPorts();
    setActive(c);
    // Rebuilt as a "key" message, so the sign-in route sees one kind for both ways of pressing a
    // key. On the usual road a count of 0 or less presses once, and skeyMax caps a large one.
    Msg k{.T = "key", .Key = m.Key, .N = m.N};
    if (!logonRouteHook(c, k)) p.pressKey(m.Key, std::clamp<std::int64_t>(m.N, 1, skeyMax));
    p.streamKick(c);
}

void pointer(const ClientPtr& c, Msg& m) {
    auto& p = dispatchPorts();
    setActive(c);
    if (!logonRouteHook(c, m)) p.mouseInput(m);
    // Plain moves don't kick the stream; presses, clicks and scrolls do.
    if (m.T != "mouse") p.streamKick(c);
}

void tap(const ClientPtr& c, Msg& m) {
    // Copies both the client and the message, because the handler returns before the lane runs
    // this and the original message is gone by then.
    inPointerLane(c, "tap", [c, m] {
        auto& p = dispatchPorts();
        // Read before the click, so the log line follows the state in which the tap was made.
        bool locked = p.pcLocked();
        if (logonRouteHook(c, m)) {
            // Taps on the sign-in screen can spell the PIN, whatever the lock check said before.
            logLine("tap: on the sign-in screen (position not logged)");
        } else {
            p.hideTargets();
            bool ok = p.clickAt(m.X, m.Y, m.Btn, m.N);
            if (ok) p.numbersAfterClick();
            if (locked)
                logf("tap: {} (PC locked: position not logged) ok={}", phoneText(m.Btn), ok);
            else
                logf("tap: {} at {},{} ok={}", phoneText(m.Btn), m.X, m.Y, ok);
        }
        p.streamKick(c);
    });
}

void halo(const ClientPtr&, Msg& m) {
    auto& p = dispatchPorts();
    // For these four texts a caption already on show is replaced, even by an empty one. Otherwise
    // a non-empty caption goes to the preview for 2.5 s, unless the PC counts as away. The halo
    // itself is set for any text.
    if (m.Text == "ask" || m.Text == "err" || m.Text == "done" || m.Text == "miss") {
        if (p.haloCaptionShown())
            p.haloCaption(m.Cap);
        else if (!m.Cap.empty() && !p.pcAway())
            p.previewSet(m.Cap, false, 2500);
    }
    p.haloSet(m.Text, m.N);
}

void prefs(const ClientPtr& c, Msg& m) {
    auto& p = dispatchPorts();
    // A wake word of spaces trims to nothing and leaves the old one in place, just as an absent
    // Live leaves that flag alone.
    std::string wake = trimSpace(m.Wake);
    {
        std::lock_guard lk(clientsMu);
        if (m.Live) c->live = *m.Live;
        if (!wake.empty()) c->wake = wake;
    }
    // Called after clientsMu is released, so a port that asks phoneLive or phoneWake doesn't
    // deadlock on it.
    p.pushState();
    p.islandPoke();
}

using Handler = void (*)(const ClientPtr&, Msg&);

// Maps a message type to its handler. The keys are string literals, so the views stay valid.
// Handlers run on the thread that called handleAuthed, so a new one that can wait belongs in a
// lane or a task, or it holds up that phone's later messages.
const std::unordered_map<std::string_view, Handler>& table() {
    static const std::unordered_map<std::string_view, Handler> t{
        {"ping", [](const ClientPtr& c, Msg&) { c->send(Msg{.T = "pong"}); }},
        {"idle", [](const ClientPtr& c, Msg& m) { c->idle.store(m.On); }},
        {"state", [](const ClientPtr& c, Msg& m) { handleState(c, m); }},
        {"micready", [](const ClientPtr&, Msg&) { micReady(true); }},
        {"pause",
         [](const ClientPtr&, Msg& m) {
             paused.store(m.On);
             // Goes to every signed-in phone, so they all show the same state.
             broadcast(Msg{.T = "status", .Paused = paused.load()});
             dispatchPorts().refreshStatus();
         }},
        {"prefs", prefs},
        {"bt_pair",
         [](const ClientPtr& c, Msg&) {
             auto& p = dispatchPorts();
             // Comes before the reply, so the PC already expects the phone when it learns the
             // address.
             p.expectBluetoothPairing(c->device);
             c->send(Msg{.T = "bt_pair_ready", .Bt = p.btAddress()});
         }},
        {"dbg", [](const ClientPtr&, Msg&) {}},
        {"type", typingRoad},
        {"replace", typingRoad},
        {"key", typingRoad},
        {"preview", preview},
        {"skey", skey},
        {"mto",
         [](const ClientPtr& c, Msg& m) {
             auto& p = dispatchPorts();
             setActive(c);
             // On a locked desktop the move is dropped, though the phone still becomes the active
             // one.
             if (!p.desktopLocked()) p.moveTo(m.X, m.Y);
             p.streamKick(c);
         }},
        {"mouse", pointer},
        {"mdown", pointer},
        {"mup", pointer},
        {"click", pointer},
        {"scroll", pointer},
        {"tap", tap},
        {"screen", [](const ClientPtr& c, Msg& m) { askScreen(c, m.N); }},
        {"target",
         [](const ClientPtr& c, Msg& m) {
             inPointerLane(c, "target", [c, n = m.N, btn = m.Btn] {
                 bool ok = dispatchPorts().clickTarget(n, btn);
                 // Returns the number it was asked for, so the phone can match the answer to its
                 // request.
                 c->send(Msg{.T = "target_done", .N = n, .Ok = ok});
             });
         }},
        {"targets",
         [](const ClientPtr& c, Msg& m) {
             inPointerLane(c, "targets", [c, all = m.All, keep = m.Keep] {
                 auto& p = dispatchPorts();
                 TargetScan scan = p.scanTargets(all);
                 // With Keep the numbers stay on for this phone; without it they stop for all
                 // phones.
                 if (keep)
                     p.startNumbers(c, all);
                 else
                     p.stopNumbersAll();
                 c->send(Msg{.T = "targets", .Name = scan.title, .All = all, .Items = scan.items, .Keep = keep});
             });
         }},
        {"targets_off",
         [](const ClientPtr&, Msg&) {
             // Runs at once rather than in the pointer lane, so it doesn't wait behind a queued
             // scan.
             dispatchPorts().stopNumbersAll();
             dispatchPorts().hideTargets();
         }},
        // Both only queue: one phone's commands run in the order they arrived, on a task of their own.
        {"cmd",
         [](const ClientPtr& c, Msg& m) {
             dispatchPorts().sentenceEnded();
             setActive(c);
             dispatchPorts().runCommand(c, m.Text, m.Lang);
         }},
        {"cmd_confirm", [](const ClientPtr& c, Msg& m) { dispatchPorts().confirmCommand(c, m.ID); }},
        // One phone's codes, transcript batches and clipboard requests are served in arrival order.
        {"otp",
         [](const ClientPtr& c, Msg& m) { inLane(c, "otp", [c, code = m.Text] { dispatchPorts().handleOtp(code); }); }},
        {"transcript",
         [](const ClientPtr& c, Msg& m) {
             inLane(c, "transcript", [c, m] { dispatchPorts().handleTranscript(c, m); });
         }},
        {"clip_get",
         [](const ClientPtr& c, Msg& m) {
             inLane(c, "clip", [c, lang = m.Lang] { dispatchPorts().handleClipGet(c, lang); });
         }},
        {"clip_set",
         [](const ClientPtr&, Msg& m) {
             // An empty text is ignored and leaves the clipboard as it was.
             if (!m.Text.empty()) dispatchPorts().writeClipboard(m.Text);
         }},
        {"halo", halo},
        {"look", [](const ClientPtr&, Msg& m) { dispatchPorts().setLook(m.Look); }},
        {"timer", [](const ClientPtr&, Msg& m) { dispatchPorts().setCountdown(m.End, m.Text); }},
        {"say",
         [](const ClientPtr&, Msg& m) {
             if (m.Text.empty()) return;
             dispatchPorts().previewSet(m.Text, false, 8000);
             dispatchPorts().heardResult(true, m.Text);
         }},
        {"heard", [](const ClientPtr&, Msg& m) { dispatchPorts().noteHeard(m.Text, m.Key, m.Fix); }},
        {"guide", [](const ClientPtr&, Msg& m) { dispatchPorts().setGuide(m.Guide); }},
        {"practice", [](const ClientPtr&, Msg& m) { dispatchPorts().setPractice(m); }},
        {"fx", [](const ClientPtr& c, Msg& m) { dispatchPorts().fxFromPhone(c, m); }},
        {"speaker",
         [](const ClientPtr&, Msg& m) {
             // This message can turn the speaker off but not on; On set to true does nothing.
             if (!m.On) task("speaker", [] { dispatchPorts().speakerSet(false, "phone"); });
         }},
        {"spkvol", [](const ClientPtr&, Msg& m) { dispatchPorts().speakerVolume(m.N); }},
        {"stream", [](const ClientPtr& c, Msg& m) { dispatchPorts().streamMsg(c, m); }},
        {"sack", [](const ClientPtr& c, Msg& m) { dispatchPorts().streamMsg(c, m); }},
        {"rc", [](const ClientPtr& c, Msg& m) { dispatchPorts().remoteReply(c, m); }},
        {"rclip", [](const ClientPtr&, Msg& m) { dispatchPorts().remoteClip(m); }},
        // Queued in arrival order by the handler itself: a task each would let a late "part" land after "done".
        {"vn_text", [](const ClientPtr& c, Msg& m) { dispatchPorts().handleVoiceText(c, m); }},
        {"ul_go", [](const ClientPtr& c, Msg& m) { unlockMsgHook(c, m); }},
        {"ul_req", [](const ClientPtr& c, Msg& m) { unlockMsgHook(c, m); }},
        {"ul_pub", [](const ClientPtr& c, Msg& m) { unlockMsgHook(c, m); }},
        {"ul_stored", [](const ClientPtr& c, Msg& m) { unlockMsgHook(c, m); }},
    };
    return t;
}

} // namespace

namespace {
// Built before main and never destroyed: detached tasks may still call a port at exit.
DispatchPorts& dispatchSlots = *new DispatchPorts;
} // namespace

DispatchPorts& dispatchPorts() { return dispatchSlots; }

// An empty function puts the default back, since calling an empty std::function throws.
void setLogonRoute(LogonRoute r) { logonRouteHook = r ? std::move(r) : LogonRoute(takesNothing); }
bool logonRoute(const ClientPtr& c, const Msg& m) { return logonRouteHook(c, m); }

void setUnlockMsg(UnlockMsg u) { unlockMsgHook = u ? std::move(u) : UnlockMsg(ignoresUnlock); }

// Gives the log line for a message, or nothing when it must not be logged. The checks run from the
// strictest down, so a new kind that carries private text needs its case above the last return.
// "hello" typed on a locked PC is logged as text=<5 chars, PC locked: not logged>.
std::optional<std::string> receivedLogLine(const Msg& m, bool pcIsLocked) {
    const std::string& t = m.T;
    const std::string kind = phoneText(t);
    if (t == "ping" || t == "idle" || t == "mouse" || t == "scroll" || t == "mto" || t == "sack" || t == "otp" ||
        (t == "halo" && m.Text == "wake") || (t == "fx" && m.Key == "ack"))
        return std::nullopt;
    // A command can be a note, which may hold anything.
    if (pcIsLocked && !m.Text.empty() && (t == "type" || t == "replace" || t == "preview" || t == "cmd"))
        return fmt::format("msg {} text={} key={} del={}", kind, lockedCount(m.Text), quoted(m.Key), m.Del);
    // The signed answer of fingerprint unlock: its challenge stays out of the log.
    if (t == "ul_go")
        return fmt::format("msg {} text=<{} chars: not logged> key={} del={} lang={}", kind, runeCount(m.Text),
                           quoted(m.Key), m.Del, quoted(m.Lang));
    // Key names pressed on the sign-in screen can spell the PIN too.
    if (pcIsLocked && !m.Key.empty() && (t == "key" || t == "skey"))
        return fmt::format("msg {} text={} key={} del={} lang={}", kind, quoted(m.Text), lockedCount(m.Key), m.Del,
                           quoted(m.Lang));
    // Reached by whatever the cases above let through, including types that table() doesn't know.
    return fmt::format("msg {} text={} key={} del={} lang={}", kind, quoted(m.Text), quoted(m.Key), m.Del, quoted(m.Lang));
}

void handleAuthed(const ClientPtr& c, const Msg& in) {
    // Handlers may change the message or move it away, as typingRoad does, so they work on a copy
    // and the caller's stays whole.
    Msg m = in;
    auto& p = dispatchPorts();
    // Repeats the plain types of receivedLogLine's first check, to skip the lock check for them.
    // Keep the two lists in step: a type listed there alone still stays out of the log but costs a
    // lock check each time.
    bool logged = !(m.T == "ping" || m.T == "idle" || m.T == "mouse" || m.T == "scroll" || m.T == "mto" ||
                    m.T == "sack" || m.T == "otp");
    // The lock check asks the system; the kinds sent many times a second are never logged.
    if (logged)
        if (auto line = receivedLogLine(m, p.pcLocked())) logLine(*line);
    // Looked up after logging, because a handler may empty the message. An unknown type is logged
    // and then ignored, with no reply to the phone.
    auto it = table().find(m.T);
    if (it != table().end()) it->second(c, m);
}

} // namespace orv
