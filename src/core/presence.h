#pragma once
// Whether anyone can be at the PC: the presence task polls the session lock, the input desktop and
// the screen saver once a second, and the rest of the program reads the last answer without asking
// the system again.
#include "base/error.h"
#include "base/port.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace orv {

// Nobody is at the PC: set only by markPCAway, read everywhere without a lock.
extern std::atomic<bool> pcAway;

constexpr auto presencePollEvery = std::chrono::seconds(1);

// Whether the Windows session of this process is locked (WTSSessionInfoEx); an error when the system
// cannot tell. Keeps no state: any task may call it.
Result<bool> sessionLocked();
// The screen saver runs.
bool screenSaverRunning();
// The Windows Bluetooth settings, opened with the shell's default verb (the page's "btsettings").
void openBluetoothSettings();

enum class LockState : int { unknown, unlocked, locked };

// One poll's verdict: the input desktop cannot be opened, the screen saver runs, or the session is
// locked. A failed session check is not counted as locked; with nothing else saying locked it
// leaves the answer unknown rather than unlocked.
LockState lockState(bool desktopLocked, bool saverRunning, const Result<bool>& session);

// The last poll (unknown before the first). Never asks the system and never waits.
LockState lastLockState();
// The PC counts as locked: the last poll said so.
bool pcLocked();
// What the log may hold: true when the last poll said locked or could not tell (or none ran yet),
// so dictated text is left out of the log whenever the PC might be locked.
bool pcLockedForLog();

// Nobody is at the PC, or somebody is again: tells every phone, turns control of the phone from the
// PC off when away, lets the island re-pick its look. False when nothing changed.
bool markPCAway(bool away);

// One poll of the presence task, with the count of locked polls in a row: away on the second,
// back on the first unlocked one.
class PresenceWatch {
public:
    void poll();
    int lockedPolls() const { return count_; }

private:
    int count_ = 0;
    bool sessionFailing_ = false;
};

// The presence watch: polls now, then every second from the timer thread for the life of the
// process; returns at once.
void watchPresence();

// Tests: the last poll's answer as if a poll had found it; unknown again with resetPresence.
void setLockState(LockState s);
void resetPresence();

// What presence calls above it; the composition root fills every member.
struct PresencePorts {
    Port<bool()> desktopLocked{"presence.desktopLocked"};
    Port<bool()> screenSaverRunning{"presence.screenSaverRunning"};
    Port<Result<bool>()> sessionLocked{"presence.sessionLocked"};
    Port<void(bool)> broadcastAway{"presence.broadcastAway"}; // "away" with on, to every signed-in phone
    Port<void(std::string, std::function<void()>)> startTask{"presence.startTask"};
    Port<void(bool, const std::string&)> remoteSet{"presence.remoteSet"};
    Port<void()> islandPoke{"presence.islandPoke"}; // posts wmIsland when the UI thread exists
    Port<void()> ulLogAfterLock{"presence.ulLogAfterLock"};
};
PresencePorts& presencePorts();

} // namespace orv
