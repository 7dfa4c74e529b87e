#include "core/presence.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"


namespace orv {

std::atomic<bool> pcAway{false};

namespace {

std::atomic<LockState> lastState{LockState::unknown};
// Built before main and never destroyed: detached tasks may still call a port at exit.
PresencePorts& presenceSlots = *new PresencePorts;

} // namespace

PresencePorts& presencePorts() { return presenceSlots; }

LockState lockState(bool desktopLocked, bool saverRunning, const Result<bool>& session) {
    if (desktopLocked || saverRunning || (session && *session)) return LockState::locked;
    return session ? LockState::unlocked : LockState::unknown;
}

LockState lastLockState() { return lastState.load(); }
bool pcLocked() { return lastState.load() == LockState::locked; }
bool pcLockedForLog() { return lastState.load() != LockState::unlocked; }
void setLockState(LockState s) { lastState.store(s); }

void resetPresence() {
    lastState.store(LockState::unknown);
    pcAway.store(false);
}

bool markPCAway(bool away) {
    if (pcAway.exchange(away) == away) return false;
    auto& p = presencePorts();
    p.broadcastAway(away);
    if (away) p.startTask("remote off", [] { presencePorts().remoteSet(false, "PC locked"); });
    p.islandPoke();
    return true;
}

void PresenceWatch::poll() {
    auto& p = presencePorts();
    Result<bool> session = p.sessionLocked();
    LockState s = lockState(p.desktopLocked(), p.screenSaverRunning(), session);
    lastState.store(s);
    // One line when the session check starts failing, not one a second.
    if (!session && !sessionFailing_) logf("presence: can't tell if the session is locked: {}", session.error().message());
    sessionFailing_ = !session;
    count_ = s == LockState::locked ? count_ + 1 : 0;
    bool away = count_ > 1;
    if (!markPCAway(away)) return;
    if (away) {
        logLine("presence: no one at the PC (locked); the phone keeps the answers");
    } else {
        logLine("presence: back at the PC");
        p.startTask("unlock trace", [] { presencePorts().ulLogAfterLock(); });
    }
}

void watchPresence() {
    // Polled from the timer thread: the watch holds no thread of its own. A fault ends the watch,
    // as it would end a task of its own.
    static PresenceWatch w;
    static std::shared_ptr<Timer> ticker;
    if (ticker) return;
    if (!guard("presence", [] { w.poll(); })) return;
    ticker = everyFunc(systemClock(), presencePollEvery, [] {
        if (!guard("presence", [] { w.poll(); })) ticker->stop();
    });
}

} // namespace orv
