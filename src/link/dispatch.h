#pragma once
// The one dispatcher of a signed-in phone's messages: logs each one, then acts on it by kind,
// on the reader task or on a short task of its own.
#include "base/port.h"
#include "link/client.h"
#include "link/msg.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orv {

// "Pause typing (ignore the phone)".
extern std::atomic<bool> paused;

constexpr int skeyMax = 50;
// Codes, transcript batches and clipboard requests of one phone waiting behind the running one.
constexpr std::size_t maxQueuedRequests = 32;
// A phone's taps and targets requests that may wait; more are dropped.
constexpr std::size_t maxQueuedPointer = 8;

void handleAuthed(const ClientPtr& c, const Msg& m);

// The log line of a received message, or nothing for the kinds that are not logged. While
// the PC is locked, what could spell a PIN (texts, key names) is logged as its length only.
std::optional<std::string> receivedLogLine(const Msg& m, bool pcIsLocked);

// The sign-in subsystem's hooks, set once during initialisation. logonRoute returns true when
// it took the message (it went to the secure desktop). The defaults (and an empty function)
// take nothing.
using LogonRoute = std::function<bool(const ClientPtr&, const Msg&)>;
using UnlockMsg = std::function<void(const ClientPtr&, const Msg&)>;
void setLogonRoute(LogonRoute r);
// The route installed now, for requests of the PC's own (the streamer's lock-screen picture, the
// unlock flow's key press).
bool logonRoute(const ClientPtr& c, const Msg& m);
void setUnlockMsg(UnlockMsg u);

// What "scan" found: the window's title and its numbered targets.
struct TargetScan {
    std::string title;
    std::vector<Target> items;
};

// What the dispatcher calls on the rest of the program; the composition root fills every member,
// tests replace them.
struct DispatchPorts {
    Port<void(std::string, std::function<void()>)> startTask{"dispatch.startTask"};
    Port<bool()> pcLocked{"dispatch.pcLocked"};
    Port<void()> refreshStatus{"dispatch.refreshStatus"};
    Port<void()> pushState{"dispatch.pushState"};
    Port<void()> islandPoke{"dispatch.islandPoke"}; // re-pick and redraw the island
    Port<void(const std::string&)> expectBluetoothPairing{"dispatch.expectBluetoothPairing"};
    Port<std::string()> btAddress{"dispatch.btAddress"};
    Port<void()> notePhoneTyped{"dispatch.notePhoneTyped"};
    Port<void(const std::string&)> tryTyped{"dispatch.tryTyped"};
    Port<void(const ClientPtr&)> streamKick{"dispatch.streamKick"};
    Port<void(Msg&)> anchorFor{"dispatch.anchorFor"};
    Port<void(Msg)> typeQueuePush{"dispatch.typeQueuePush"};
    Port<void(const std::string&)> sentenceHeard{"dispatch.sentenceHeard"};
    Port<void()> sentenceEnded{"dispatch.sentenceEnded"};
    Port<void(const std::string&, bool, int)> previewSet{"dispatch.previewSet"};
    Port<void(const std::string&, std::int64_t)> pressKey{"dispatch.pressKey"};
    Port<bool()> desktopLocked{"dispatch.desktopLocked"};
    Port<void(std::int64_t, std::int64_t)> moveTo{"dispatch.moveTo"};
    Port<void(const Msg&)> mouseInput{"dispatch.mouseInput"};
    Port<void()> hideTargets{"dispatch.hideTargets"};
    Port<bool(std::int64_t, std::int64_t, const std::string&, std::int64_t)> clickAt{"dispatch.clickAt"};
    Port<void()> numbersAfterClick{"dispatch.numbersAfterClick"};
    Port<void(const ClientPtr&, std::int64_t)> sendScreen{"dispatch.sendScreen"};
    Port<bool(std::int64_t, const std::string&)> clickTarget{"dispatch.clickTarget"};
    Port<TargetScan(bool)> scanTargets{"dispatch.scanTargets"};
    Port<void(const ClientPtr&, bool)> startNumbers{"dispatch.startNumbers"};
    Port<void()> stopNumbersAll{"dispatch.stopNumbersAll"};
    Port<void(const ClientPtr&, const std::string&, const std::string&)> runCommand{"dispatch.runCommand"};
    Port<void(const ClientPtr&, const std::string&)> confirmCommand{"dispatch.confirmCommand"};
    Port<void(const std::string&)> handleOtp{"dispatch.handleOtp"};
    Port<void(const ClientPtr&, const Msg&)> handleTranscript{"dispatch.handleTranscript"};
    Port<void(const ClientPtr&, const std::string&)> handleClipGet{"dispatch.handleClipGet"};
    Port<bool(const std::string&)> writeClipboard{"dispatch.writeClipboard"};
    Port<bool()> haloCaptionShown{"dispatch.haloCaptionShown"};
    Port<void(const std::string&)> haloCaption{"dispatch.haloCaption"};
    Port<void(const std::string&, std::int64_t)> haloSet{"dispatch.haloSet"};
    Port<bool()> pcAway{"dispatch.pcAway"};
    Port<void(const std::string&)> setLook{"dispatch.setLook"};
    Port<void(std::int64_t, const std::string&)> setCountdown{"dispatch.setCountdown"};
    Port<void(bool, const std::string&)> heardResult{"dispatch.heardResult"};
    Port<void(const std::string&, const std::string&, const std::string&)> noteHeard{"dispatch.noteHeard"};
    Port<void(const std::string&)> setGuide{"dispatch.setGuide"};
    Port<void(const Msg&)> setPractice{"dispatch.setPractice"};
    Port<void(const ClientPtr&, const Msg&)> fxFromPhone{"dispatch.fxFromPhone"};
    Port<void(bool, const std::string&)> speakerSet{"dispatch.speakerSet"};
    Port<void(std::int64_t)> speakerVolume{"dispatch.speakerVolume"};
    Port<void(const ClientPtr&, const Msg&)> streamMsg{"dispatch.streamMsg"};
    Port<void(const ClientPtr&, const Msg&)> remoteReply{"dispatch.remoteReply"};
    Port<void(const Msg&)> remoteClip{"dispatch.remoteClip"};
    Port<void(const ClientPtr&, const Msg&)> handleVoiceText{"dispatch.handleVoiceText"};
};
DispatchPorts& dispatchPorts();

} // namespace orv
