#pragma once
// The one dispatcher of a signed-in phone's messages: logs each one, then acts on it by kind,
// on the reader task or on a short task of its own.
#include "core/seams.h"
#include "link/addrs.h"
#include "link/cert.h"
#include "ui/tray.h"
#include "ui/uithread.h"
#include "link/client.h"
#include "link/msg.h"
#include "typing/worker.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orv {

// "Pause typing (ignore the phone)".
extern std::atomic<bool> paused;

constexpr int skeyMax = 50;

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
void setUnlockMsg(UnlockMsg u);

// What the dispatcher calls on the rest of the program; tests replace members.
struct DispatchPorts {
    std::function<void(std::string, std::function<void()>)> startTask;
    std::function<bool()> pcLocked = orv::pcLocked;
    std::function<void()> refreshStatus = orv::refreshStatus;
    std::function<void()> pushState = orv::pushState;
    std::function<void(unsigned)> postUI = orv::postUI;
    std::function<void(const std::string&)> expectBluetoothPairing = orv::expectBluetoothPairing;
    std::function<std::string()> btAddress = orv::btAddress;
    std::function<void()> notePhoneTyped = orv::notePhoneTyped;
    std::function<void(const std::string&)> tryTyped = orv::tryTyped;
    std::function<void(const ClientPtr&)> streamKick = orv::streamKick;
    std::function<void(Msg&)> anchorFor = orv::anchorFor;
    std::function<void(Msg)> typeQueuePush = orv::queueTyping;
    std::function<void(const std::string&)> sentenceHeard = orv::sentenceHeard;
    std::function<void()> sentenceEnded = orv::sentenceEnded;
    std::function<void(const std::string&, bool, int)> previewSet = orv::previewSet;
    std::function<void(const std::string&, int)> pressKey = orv::pressKey;
    std::function<bool()> desktopLocked = orv::desktopLocked;
    std::function<void(std::int64_t, std::int64_t)> moveTo = orv::moveTo;
    std::function<void(const Msg&)> mouseInput = orv::mouseInput;
    std::function<void()> hideTargets = orv::hideTargets;
    std::function<bool(std::int64_t, std::int64_t, const std::string&, std::int64_t)> clickAt = orv::clickAt;
    std::function<void()> numbersAfterClick = orv::numbersAfterClick;
    std::function<void(const ClientPtr&, std::int64_t)> sendScreen = orv::sendScreen;
    std::function<bool(std::int64_t, const std::string&)> clickTarget = orv::clickTarget;
    std::function<TargetScan(bool)> scanTargets = orv::scanTargets;
    std::function<void(const ClientPtr&, bool)> startNumbers = orv::startNumbers;
    std::function<void()> stopNumbersAll = orv::stopNumbersAll;
    std::function<void(const ClientPtr&, const std::string&, const std::string&)> runCommand = orv::runCommand;
    std::function<void(const ClientPtr&, const std::string&)> confirmCommand = orv::confirmCommand;
    std::function<void(const std::string&)> handleOtp = orv::handleOtp;
    std::function<void(const ClientPtr&, const Msg&)> handleTranscript = orv::handleTranscript;
    std::function<void(const ClientPtr&, const std::string&)> handleClipGet = orv::handleClipGet;
    std::function<bool(const std::string&)> writeClipboard = orv::writeClipboard;
    std::function<bool()> haloCaptionShown = orv::haloCaptionShown;
    std::function<void(const std::string&)> haloCaption = orv::haloCaption;
    std::function<void(const std::string&, std::int64_t)> haloSet = orv::haloSet;
    std::function<bool()> pcAway = orv::pcAway;
    std::function<void(const std::string&)> setLook = orv::setLook;
    std::function<void(std::int64_t, const std::string&)> setCountdown = orv::setCountdown;
    std::function<void(bool, const std::string&)> heardResult = orv::heardResult;
    std::function<void(const std::string&, const std::string&, const std::string&)> noteHeard = orv::noteHeard;
    std::function<void(const std::string&)> setGuide = orv::setGuide;
    std::function<void(const Msg&)> setPractice = orv::setPractice;
    std::function<void(const ClientPtr&, const Msg&)> fxFromPhone = orv::fxFromPhone;
    std::function<void(bool, const std::string&)> speakerSet = orv::speakerSet;
    std::function<void(std::int64_t)> speakerVolume = orv::speakerVolume;
    std::function<void(const ClientPtr&, const Msg&)> streamMsg = orv::streamMsg;
    std::function<void(const ClientPtr&, const Msg&)> remoteReply = orv::remoteReply;
    std::function<void(const Msg&)> remoteClip = orv::remoteClip;
    std::function<void(const ClientPtr&, const Msg&)> handleVoiceText = orv::handleVoiceText;

    DispatchPorts();
};
DispatchPorts& dispatchPorts();

} // namespace orv
