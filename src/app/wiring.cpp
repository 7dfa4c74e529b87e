#include "app/wiring.h"

#include "app/standins.h"
#include "base/port.h"
#include "base/random.h"
#include "base/task.h"
#include "commands/ports.h"
#include "commands/run.h"
#include "core/config.h"
#include "core/ui.h"
#include "link/addrs.h"
#include "link/cert.h"
#include "link/dispatch.h"
#include "link/listen.h"
#include "link/pair.h"
#include "link/ports.h"
#include "link/server.h"
#include "typing/anchor.h"
#include "typing/caret.h"
#include "typing/ports.h"
#include "typing/worker.h"
#include "ui/ports.h"
#include "ui/tray.h"
#include "ui/uithread.h"

#include <mutex>

namespace orv {
namespace {

namespace s = standin;

void wireCore() {
    auto& sh = shellPorts();
    sh.setPairing = s::setPairing;
    sh.openWindow = s::openWindow;
    sh.mainWindowExists = s::mainWindowExists;
    sh.isPackaged = s::isPackaged;
    sh.startupTaskEnabled = s::startupTaskEnabled;
    sh.setStartupTask = s::setStartupTask;

    auto& c = configPorts();
    c.pushState = s::pushState;
    c.uiLanguage = s::uiLanguage;
}

void wireLink(const Adapters& a) {
    auto& l = linkPorts();
    l.vpnInfo = s::vpnInfo;
    l.heardResult = s::heardResult;
    l.startBluetooth = s::startBluetooth;

    setLinkHandlers({.unauthed = [](const ClientPtr& c, Msg& m) { handleUnauthed(c, m); },
                     .authed = [](const ClientPtr& c, Msg& m) { handleAuthed(c, m); }});

    PhoneGoneSteps g;
    g.stopNumbers = s::stopNumbers;
    g.featuresGone = [](const ClientPtr& c) {
        startTask("speaker gone", [c] { s::speakerGone(c); });
        startTask("file lost", [c] { s::fxFromPhone(c, Msg{.T = "fx", .Key = "lost"}); });
        startTask("remote gone", [c] { s::remoteGone(c); });
        startTask("stream stop", [c] { s::streamMsg(c, Msg{.T = "stream", .On = false}); });
    };
    g.hideTargets = s::hideTargets;
    g.hidePreview = [] { s::previewSet("", false, 4000); };
    g.refreshStatus = refreshStatus;
    setPhoneGoneSteps(g);

    auto& p = pairPorts();
    p.startTask = startTask;
    p.hostname = hostname;
    p.randomHex = randomHex;
    p.randomCode = randomCode;
    p.showPairCode = showPairCode;
    p.closePairCode = closePairCode;
    p.clearPairingIf = s::clearPairingIf;
    p.pushState = s::pushState;
    p.notePhoneAddr = s::notePhoneAddr;
    p.refreshStatus = refreshStatus;
    p.layoutLanguage = layoutLanguage;
    p.btAddress = s::btAddress;
    p.vpnUp = [] { return !linkPorts().vpnInfo().name.empty(); };
    p.certFinger = [] { return certFinger; };
    p.localIPs = localIPs;
    p.pcID = [] {
        std::lock_guard lk(cfgMu);
        return cfg.ID;
    };
    p.pcAway = s::pcAway;
    p.withConfig = withConfig;
    p.phoneForToken = phoneForToken;
    p.phoneAge = phoneAge;

    auto& n = listenPorts();
    n.startTask = startTask;
    n.previewSet = s::previewSet;
    n.playCue = s::playCue;
    n.quietMedia = s::quietMedia;
    n.quietMediaNow = s::quietMediaNow;
    n.layoutLanguage = layoutLanguage;
    n.backToWork = s::backToWork;
    n.callPhones = s::callPhones;
    n.refreshStatus = refreshStatus;

    auto& d = dispatchPorts();
    d.startTask = startTask;
    d.pcLocked = s::pcLocked;
    d.refreshStatus = refreshStatus;
    d.pushState = s::pushState;
    d.islandPoke = islandPoke;
    d.expectBluetoothPairing = s::expectBluetoothPairing;
    d.btAddress = s::btAddress;
    d.notePhoneTyped = s::notePhoneTyped;
    d.tryTyped = s::tryTyped;
    d.streamKick = s::streamKick;
    d.anchorFor = [](Msg& m) { focusAnchors().anchorFor(m); };
    d.typeQueuePush = queueTyping;
    d.sentenceHeard = [](const std::string& text) { focusAnchors().sentenceHeard(text); };
    d.sentenceEnded = [] { focusAnchors().sentenceEnded(); };
    d.previewSet = s::previewSet;
    TypingEngine* engine = &a.engine;
    d.pressKey = [engine](const std::string& combo, std::int64_t n) { engine->pressKey(combo, n); };
    d.desktopLocked = desktopLocked;
    d.moveTo = s::moveTo;
    d.mouseInput = s::mouseInput;
    d.hideTargets = s::hideTargets;
    d.clickAt = s::clickAt;
    d.numbersAfterClick = s::numbersAfterClick;
    d.sendScreen = s::sendScreen;
    d.clickTarget = s::clickTarget;
    d.scanTargets = s::scanTargets;
    d.startNumbers = s::startNumbers;
    d.stopNumbersAll = s::stopNumbersAll;
    d.runCommand = runCommand;
    d.confirmCommand = confirmCommand;
    d.handleOtp = s::handleOtp;
    d.handleTranscript = s::handleTranscript;
    d.handleClipGet = s::handleClipGet;
    ClipboardService* clip = &a.clip;
    d.writeClipboard = [clip](const std::string& text) { return clip->writeClipboard(text); };
    d.haloCaptionShown = s::haloCaptionShown;
    d.haloCaption = s::haloCaption;
    d.haloSet = s::haloSet;
    d.pcAway = s::pcAway;
    d.setLook = s::setLook;
    d.setCountdown = s::setCountdown;
    d.heardResult = s::heardResult;
    d.noteHeard = s::noteHeard;
    d.setGuide = s::setGuide;
    d.setPractice = s::setPractice;
    d.fxFromPhone = s::fxFromPhone;
    d.speakerSet = s::speakerSet;
    d.speakerVolume = s::speakerVolume;
    d.streamMsg = s::streamMsg;
    d.remoteReply = s::remoteReply;
    d.remoteClip = s::remoteClip;
    d.handleVoiceText = s::handleVoiceText;
}

void wireTyping() {
    auto& a = anchorPorts();
    a.hookInstalled = [] { return kbdHook.load() != 0; };
    a.workWindow = s::workWindow;
    a.lastWork = s::lastWork;
    a.trayPinned = s::trayPinned;
}

void wireCommands() {
    auto& c = commandPorts();
    c.performAction = s::performAction;
    c.copySelection = s::copySelection;
    c.screenshotPNG = s::screenshotPNG;
    c.undoLast = s::undoLast;
    c.beforeAction = s::beforeAction;
    c.remember = s::remember;
    c.showPage = s::showPage;
    c.pcLocked = s::pcLocked;
}

void wireUi() {
    auto& u = uiPorts();
    u.tr = s::tr;
    u.packagedMode = s::packagedMode;
    u.isWindows11 = s::isWindows11;
    u.siteHost = s::siteHost;
    u.startUpdate = s::startUpdate;
    u.ensureFirewallRule = s::ensureFirewallRule;
    u.uninstall = s::uninstall;
    u.logonInstalled = s::logonInstalled;
    u.setLogonEnabled = s::setLogonEnabled;
    u.unlockEnabled = s::unlockEnabled;
    u.setUnlockEnabled = s::setUnlockEnabled;

    u.pushState = s::pushState;
    u.showPage = s::showPage;
    u.openWindow = s::openWindow;
    u.openLogFolder = s::openLogFolder;

    u.speakerText = s::speakerText;
    u.speakerOn = s::speakerOn;
    u.speakerSet = s::speakerSet;
    u.speakerHotkeyDown = s::speakerHotkeyDown;
    u.speakerHotkeyUp = s::speakerHotkeyUp;
    u.remoteText = s::remoteText;
    u.remoteActive = s::remoteActive;
    u.remoteSet = s::remoteSet;
    u.remoteKeyHook = s::remoteKeyHook;
    u.remoteMouseHook = s::remoteMouseHook;
    u.showTargetsFromPC = s::showTargetsFromPC;
    u.numbersOn = s::numbersOn;
    u.escNumbers = s::escNumbers;
    u.updateBadges = s::updateBadges;
    u.pcListenToggle = s::pcListenToggle;
    u.pickVoiceFiles = s::pickVoiceFiles;
    u.pickFilesToSend = s::pickFilesToSend;

    u.micHotkeyDown = s::micHotkeyDown;
    u.micHotkeyUp = s::micHotkeyUp;
    u.trayMouse = s::trayMouse;
    u.trayTapSkipped = s::trayTapSkipped;
    u.watchTrayIcon = s::watchTrayIcon;

    u.backToWork = s::backToWork;
    u.otpPasted = s::otpPasted;
    u.noteTouched = noteTouched;
    u.noteEdited = noteEdited;
    u.noteWorkKey = s::noteWorkKey;
    u.noteWorkWindow = s::noteWorkWindow;
    u.noteEnterKey = s::noteEnterKey;

    u.islandOn = s::islandOn;
    u.islandWheelAt = s::islandWheelAt;
    u.islandHwnd = s::islandHwnd;
    u.islandRefresh = s::islandRefresh;
    u.previewHwnd = s::previewHwnd;
    u.createPreviewWindow = s::createPreviewWindow;
    u.updatePreviewWindow = s::updatePreviewWindow;
    u.createHaloWindows = s::createHaloWindows;
    u.haloChanged = s::haloChanged;
    u.haloShowToMove = s::haloShowToMove;
    u.countdownChanged = s::countdownChanged;
    u.lookChanged = s::lookChanged;
    u.createIslandWindow = s::createIslandWindow;
}

} // namespace

void wireProgram(const Adapters& a) {
    wireCore();
    wireLink(a);
    wireTyping();
    wireCommands();
    wireUi();
}

std::vector<std::string> unwiredPorts() { return emptyPorts(); }

} // namespace orv
