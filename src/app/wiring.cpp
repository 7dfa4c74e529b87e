#include "app/wiring.h"

#include "app/standins.h"
#include "base/port.h"
#include "base/random.h"
#include "base/task.h"
#include "commands/actions.h"
#include "commands/apps.h"
#include "commands/media.h"
#include "commands/ports.h"
#include "commands/shot.h"
#include "commands/run.h"
#include "core/config.h"
#include "core/presence.h"
#include "core/ui.h"
#include "core/vpn.h"
#include "link/addrs.h"
#include "link/bluetooth.h"
#include "link/call.h"
#include "link/cert.h"
#include "link/dispatch.h"
#include "link/listen.h"
#include "link/pair.h"
#include "link/qr.h"
#include "link/ports.h"
#include "link/server.h"
#include "signin/logon.h"
#include "signin/unlock.h"
#include "signin/unlockflow.h"
#include "media/capture.h"
#include "media/filesend.h"
#include "media/notices.h"
#include "media/openwith.h"
#include "media/pclisten.h"
#include "media/ports.h"
#include "media/remote.h"
#include "media/screencap.h"
#include "media/sendto.h"
#include "media/speaker.h"
#include "media/stream.h"
#include "media/voice.h"
#include "typing/anchor.h"
#include "typing/caret.h"
#include "typing/focus.h"
#include "typing/ports.h"
#include "typing/worker.h"
#include "ui/halo_frames.h"
#include "ui/halostate.h"
#include "ui/hold.h"
#include "ui/i18n.h"
#include "ui/island.h"
#include "ui/overlays.h"
#include "ui/ports.h"
#include "ui/preview.h"
#include "ui/state.h"
#include "ui/tray.h"
#include "ui/uithread.h"
#include "ui/window.h"

#include <mutex>

namespace orv {
namespace {

namespace s = standin;

void wireCore() {
    auto& sh = shellPorts();
    sh.setPairing = setPairing;
    sh.openWindow = [](bool offerRuntime) { openWindow(offerRuntime); };
    sh.mainWindowExists = mainWindowExists;
    sh.isPackaged = s::isPackaged;
    sh.startupTaskEnabled = s::startupTaskEnabled;
    sh.setStartupTask = s::setStartupTask;

    auto& c = configPorts();
    c.pushState = pushState;
    c.uiLanguage = [] { return uiLanguage().shown; };

    auto& pr = presencePorts();
    pr.desktopLocked = desktopLocked;
    pr.screenSaverRunning = screenSaverRunning;
    pr.sessionLocked = sessionLocked;
    pr.broadcastAway = [](bool on) {
        // The poll runs on the timer thread: a phone slow to read must not hold it.
        static SerialQueue& away = *new SerialQueue("presence");
        away.post([on] { broadcast(Msg{.T = "away", .On = on}); });
    };
    pr.startTask = startTask;
    pr.remoteSet = remoteSet;
    pr.islandPoke = islandPoke;
    pr.ulLogAfterLock = ulLogAfterLock;
}

void wireLink(const Adapters& a) {
    auto& l = linkPorts();
    l.vpnInfo = vpnInfo;
    l.heardResult = s::heardResult;
    l.startBluetooth = startBluetooth;

    setLinkHandlers({.unauthed = [](const ClientPtr& c, Msg& m) { handleUnauthed(c, m); },
                     .authed = [](const ClientPtr& c, Msg& m) { handleAuthed(c, m); }});

    PhoneGoneSteps g;
    g.stopNumbers = s::stopNumbers;
    g.featuresGone = [](const ClientPtr& c) {
        startTask("speaker gone", [c] { speakerGone(c); });
        startTask("file lost", [c] { fxGone(c); });
        startTask("remote gone", [c] { remoteGone(c); });
        startTask("stream stop", [c] { streamGone(c); });
    };
    g.hideTargets = s::hideTargets;
    g.hidePreview = [] { previewSet("", false, 4000); };
    g.endQuieting = [] { quietMedia(false); };
    g.refreshStatus = refreshStatus;
    setPhoneGoneSteps(g);

    auto& p = pairPorts();
    p.startTask = startTask;
    p.hostname = hostname;
    p.randomHex = randomHex;
    p.randomCode = randomCode;
    p.showPairCode = showPairCode;
    p.closePairCode = closePairCode;
    p.clearPairingIf = clearPairingIf;
    p.pushState = pushState;
    p.notePhoneAddr = notePhoneAddr;
    p.refreshStatus = refreshStatus;
    p.layoutLanguage = layoutLanguage;
    p.btAddress = btAddress;
    p.vpnUp = [] { return !linkPorts().vpnInfo().name.empty(); };
    p.certFinger = [] { return certFinger; };
    p.localIPs = localIPs;
    p.pcID = [] {
        std::lock_guard lk(cfgMu);
        return cfg.ID;
    };
    p.pcAway = [] { return pcAway.load(); };
    p.withConfig = withConfig;
    p.phoneForToken = phoneForToken;
    p.phoneAge = phoneAge;

    auto& n = listenPorts();
    n.startTask = startTask;
    n.previewSet = previewSet;
    n.playCue = playCue;
    n.quietMedia = quietMedia;
    n.quietMediaNow = quietMediaNow;
    n.layoutLanguage = layoutLanguage;
    n.backToWork = s::backToWork;
    n.callPhones = callPhones;
    n.refreshStatus = refreshStatus;

    auto& d = dispatchPorts();
    d.startTask = startTask;
    d.pcLocked = pcLockedForLog;
    d.refreshStatus = refreshStatus;
    d.pushState = pushState;
    d.islandPoke = islandPoke;
    d.expectBluetoothPairing = expectBluetoothPairing;
    d.btAddress = btAddress;
    d.notePhoneTyped = s::notePhoneTyped;
    d.tryTyped = s::tryTyped;
    d.streamKick = streamKick;
    d.anchorFor = [](Msg& m) { focusAnchors().anchorFor(m); };
    d.typeQueuePush = queueTyping;
    d.sentenceHeard = [](const std::string& text) { focusAnchors().sentenceHeard(text); };
    d.sentenceEnded = [] { focusAnchors().sentenceEnded(); };
    d.previewSet = previewSet;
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
    d.haloCaptionShown = haloCaptionShown;
    d.haloCaption = haloCaption;
    d.haloSet = haloSet;
    d.pcAway = [] { return pcAway.load(); };
    d.setLook = setLook;
    d.setCountdown = setCountdown;
    d.heardResult = s::heardResult;
    d.noteHeard = s::noteHeard;
    d.setGuide = s::setGuide;
    d.setPractice = s::setPractice;
    d.fxFromPhone = fxFromPhone;
    d.speakerSet = speakerSet;
    d.speakerVolume = speakerVolume;
    d.streamMsg = streamMsg;
    d.remoteReply = remoteReply;
    d.remoteClip = remoteClip;
    d.handleVoiceText = handleVoiceText;
}

void wireTyping() {
    auto& a = anchorPorts();
    a.hookInstalled = [] { return kbdHook.load() != 0; };
    a.workWindow = s::workWindow;
    a.lastWork = s::lastWork;
    a.trayPinned = [] { return trayPinned().top; };
}

void wireCommands(const Adapters& a) {
    // Never destroyed: command tasks may still run while the process exits.
    auto* act = new Actions(
        {a.engine, a.clip, systemActions(), systemSwitch(), mediaQuiet(), systemAudio()});
    auto& c = commandPorts();
    c.performAction = [act](const Action& x) { return act->performAction(x); };
    c.copySelection = [act](std::size_t limit) { return act->copySelection(limit); };
    c.screenshotPNG = screenshotPNG;
    c.undoLast = s::undoLast;
    c.beforeAction = s::beforeAction;
    c.remember = s::remember;
    c.showPage = showPage;
    c.pcLocked = pcLocked;
    c.pcLockedForLog = pcLockedForLog;

    auto& ap = actionPorts();
    ap.playToggle = s::playToggle;
    ap.closeOpened = s::closeOpened;
    ap.speakerSet = speakerSet;
    ap.startTask = startTask;

    auto& pp = appPorts();
    pp.openApp = s::openApp;
    pp.activate = [](std::uintptr_t id) { return activate(id); };
    pp.maybeTip = s::maybeTip;
}

void wireUi() {
    auto& u = uiPorts();
    u.tr = tr;
    u.packagedMode = s::packagedMode;
    u.isWindows11 = s::isWindows11;
    u.siteHost = s::siteHost;
    u.startUpdate = s::startUpdate;
    u.ensureFirewallRule = s::ensureFirewallRule;
    u.uninstall = s::uninstall;
    u.logonInstalled = logonInstalled;
    u.setLogonEnabled = setLogonEnabled;
    u.unlockEnabled = unlockEnabled;
    u.setUnlockEnabled = setUnlockEnabled;

    u.pushState = pushState;
    u.showPage = showPage;
    u.openWindow = [] { openWindow(); };
    u.openLogFolder = openLogFolder;

    u.speakerText = speakerText;
    u.speakerOn = speakerOn;
    u.speakerSet = speakerSet;
    u.speakerHotkeyDown = speakerHotkeyDown;
    u.speakerHotkeyUp = speakerHotkeyUp;
    u.remoteText = remoteText;
    u.remoteActive = remoteOn;
    u.remoteSet = remoteSet;
    u.remoteKeyHook = remoteKeyHook;
    u.remoteMouseHook = remoteMouseHook;
    u.showTargetsFromPC = s::showTargetsFromPC;
    u.numbersOn = s::numbersOn;
    u.escNumbers = s::escNumbers;
    u.updateBadges = s::updateBadges;
    u.pcListenToggle = pcListenToggle;
    u.pickVoiceFiles = pickVoiceFiles;
    u.pickFilesToSend = pickFilesToSend;

    u.micHotkeyDown = micHotkeyDown;
    u.micHotkeyUp = micHotkeyUp;
    u.trayMouse = trayMouse;
    u.trayTapSkipped = trayTapSkipped;
    u.watchTrayIcon = watchTrayIcon;
    u.toWork = s::toWork;

    u.backToWork = s::backToWork;
    u.otpPasted = s::otpPasted;
    u.noteTouched = noteTouched;
    u.noteEdited = noteEdited;
    u.noteWorkKey = s::noteWorkKey;
    u.noteWorkWindow = s::noteWorkWindow;
    u.noteEnterKey = s::noteEnterKey;

    u.islandOn = islandOn;
    u.islandWheelAt = islandWheelAt;
    u.islandHwnd = islandHwnd;
    u.islandRefresh = islandRefresh;
    u.previewHwnd = previewHwnd;
    u.createPreviewWindow = createPreviewWindow;
    u.updatePreviewWindow = updatePreviewWindow;
    u.createHaloWindows = createHaloWindows;
    // The island shows the assistant state itself.
    u.haloChanged = [] {
        if (islandOn())
            islandRefresh();
        else
            haloChanged();
    };
    u.haloShowToMove = haloShowToMove;
    u.countdownChanged = countdownChanged;
    u.lookChanged = lookChanged;
    u.createIslandWindow = createIslandWindow;
    u.haloStop = haloStop;
    u.pcAway = [] { return pcAway.load(); };
    u.speakerPill = speakerPill;
    u.speakerLevel = speakerLevel;
    u.islandWheel = islandWheel;
    u.isVoiceFile = isVoiceFile;
    u.transcribeFiles = transcribeFiles;
    u.sendFilesToPhone = sendFilesToPhone;
    u.vnText = [](const std::string& key) { return vnText(key); };
    u.vnBusy = vnBusy;
}

void wireSignin(const Adapters& a) {
    auto& g = signinPorts();
    g.captureScreen = s::captureScreen;
    g.runUnlockPipe = runUnlockPipe;
    g.serviceVersion = serviceVersion;
    TypingEngine* engine = &a.engine;
    g.pressKey = [engine](const std::string& combo, std::int64_t n) { engine->pressKey(combo, n); };
    g.typeKeys = [engine](const std::string& text, std::string_view nl) { engine->typeKeys(text, nl); };
    g.quietTyping = [engine] { engine->setQuiet(true); };
    g.clickAt = s::clickAt;
    g.mouseInput = s::mouseInput;
    g.tr = tr;
    g.isPackaged = s::isPackaged;
}

void wirePage(const Adapters& a) {
    auto& g = pagePorts();
    g.btStatus = btStatus;
    g.btAddress = btAddress;
    g.updateState = s::updateState;
    g.updateAction = s::updateAction;
    g.fxState = fxState;
    g.phoneFiles = phoneFiles;
    g.firewallBlocked = s::firewallBlocked;
    g.guideState = s::guideState;
    g.qrPNG = [] { return qrPNG(); };
    g.autostartEnabled = autostartEnabled;
    g.setAutostart = setAutostart;
    g.playCue = playCue;
    g.previewSet = previewSet;
    g.applyBubbleOpacity = applyBubbleOpacity;
    g.setLook = setLook;
    g.openBluetoothSettings = openBluetoothSettings;
    g.openBugReport = s::openBugReport;
    g.showReport = s::showReport;
    ClipboardService* clip = &a.clip;
    g.writeClipboard = [clip](const std::string& text) { (void)clip->writeClipboard(text); };
    g.fxStop = fxStop;
    g.startTry = s::startTry;
    g.endTry = s::endTry;
    g.teachHeard = s::teachHeard;
    g.removeHeard = s::removeHeard;
    g.clearHeard = s::clearHeard;
    g.startPractice = s::startPractice;
    g.windowFile = windowFile;
    g.windowsName = s::windowsName;
    g.startTask = startTask;
    g.postUI = postUI;
}

void wireMedia(const Adapters& a) {
    auto& m = mediaPorts();
    m.previewSet = previewSet;
    m.pushState = pushState;
    m.refreshStatus = refreshStatus;
    m.isBluetooth = [](const ClientPtr& c) { return c && c->conn && isBluetoothConn(*c->conn); };
    m.volumeNow = [] {
        auto v = volumeLevel();
        return v ? *v : -1;
    };
    m.setVolume = [](int percent) { return setVolume(percent).has_value(); };
    m.capture = loopbackCapture;
    m.startTask = startTask;
    m.islandPoke = islandPoke;
    ClipboardService* clip = &a.clip;
    m.writeClipboard = [clip](const std::string& text) { return clip->writeClipboard(text); };

    auto& st = streamPorts();
    st.makeGrab = makeScreenGrab;
    st.listMonitors = listMonitors;
    st.virtualScreen = virtualScreen;
    st.cursorAt = cursorAt;
    st.desktopLocked = desktopLocked;
    st.logonRoute = logonRoute;
    st.startTask = startTask;
}

void wireRemote(const Adapters& a) {
    auto& r = remotePorts();
    r.keyDown = desk::keyDown;
    r.capsLock = desk::capsLock;
    r.inputLayout = desk::inputLayout;
    r.layoutList = desk::layoutList;
    r.toUnicode = desk::toUnicode;
    r.cursorPos = desk::cursorPos;
    r.screenCentre = desk::screenCentre;
    r.setCursor = desk::setCursor;
    ClipboardService* clip = &a.clip;
    r.readClipboard = [clip] { return clip->readClipboard(); };
    r.writeClipboard = [clip](const std::string& text) { return clip->writeClipboard(text); };

    auto& n = noticePorts();
    n.downloadsFolder = downloadsFolder;
    n.listFiles = listFolderFiles;
    n.powerStatus = systemPowerStatus;
}

} // namespace

void wireProgram(const Adapters& a) {
    wireCore();
    wireLink(a);
    wireTyping();
    wireCommands(a);
    wireUi();
    wireSignin(a);
    wirePage(a);
    wireMedia(a);
    wireRemote(a);
}

std::vector<std::string> unwiredPorts() { return emptyPorts(); }

} // namespace orv
