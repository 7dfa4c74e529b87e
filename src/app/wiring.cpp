/*
 * Joins the modules of the program by filling their tables of ports with functions, so that a
 * module calls through its own table instead of depending on the others. wireProgram installs the
 * guide and then runs one wiring function for each area; these store callbacks and make the few
 * long-lived objects the callbacks share. Nearly all the work happens later, when a port is called
 * from a task, a hook or the UI thread. For that reason shared objects are never destroyed, and
 * changing values are read inside the callbacks. unwiredPorts afterwards lets start-up refuse a
 * build with gaps.
 */
#include "app/wiring.h"

#include "base/file.h"
#include "base/log.h"
#include "base/port.h"
#include "base/random.h"
#include "base/task.h"
#include "commands/actions.h"
#include "commands/numbers.h"
#include "commands/apps.h"
#include "commands/media.h"
#include "commands/open.h"
#include "commands/otp.h"
#include "commands/ports.h"
#include "commands/shot.h"
#include "commands/snapshot.h"
#include "commands/targets.h"
#include "commands/run.h"
#include "commands/transcript.h"
#include "commands/undo.h"
#include "commands/notes.h"
#include "commands/work.h"
#include "core/config.h"
#include "core/install.h"
#include "core/logfile.h"
#include "core/packaged.h"
#include "core/presence.h"
#include "core/report.h"
#include "core/ui.h"
#include "core/update.h"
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
#include "link/status.h"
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
#include "typing/pointer.h"
#include "typing/ports.h"
#include "typing/worker.h"
#include "ui/halo_frames.h"
#include "ui/halostate.h"
#include "ui/guide.h"
#include "ui/hold.h"
#include "ui/badges.h"
#include "ui/i18n.h"
#include "ui/island.h"
#include "ui/overlays.h"
#include "ui/ports.h"
#include "ui/preview.h"
#include "ui/state.h"
#include "ui/tips.h"
#include "ui/tray.h"
#include "ui/uithread.h"
#include "ui/window.h"

#include <mutex>
#include <thread>

namespace orv {
namespace {

// The numbered targets and live numbers of the process, on the desktop's adapters.
Numbers& liveNumbers();
// Targets and Numbers need each other. Each reaches the other through a lambda that runs only when
// called, so building one does not enter the other's initialiser; a direct call there would
// re-enter a static that is still being built. The object is left on the heap so that tasks can
// still use it during exit.
Targets& targets() {
    static Targets& t = *new Targets([] {
        TargetEnv e = systemTargetEnv();
        // Only posts a message, so the thread that changes the targets does not draw the badges
        // itself.
        e.postBadges = [] { postUI(wmTargets); };
        e.clickAt = [](std::int64_t x, std::int64_t y, const std::string& b, std::int64_t n) {
            return systemPointer().clickAt(x, y, b, n);
        };
        // Looked up at each call: liveNumbers may not have been built yet when this environment is
        // filled.
        e.numbersOn = [] { return liveNumbers().numbersOn(); };
        e.numbersAfterClick = [] { liveNumbers().numbersAfterClick(); };
        e.clock = &systemClock();
        return e;
    }());
    return t;
}
Numbers& liveNumbers() {
    static Numbers& n = *new Numbers([] {
        NumbersEnv e;
        e.clock = &systemClock();
        // Taken from the targets' own environment, so both objects learn the foreground window
        // from the same function.
        e.foreground = systemTargetEnv().foreground;
        e.scanTargets = [](bool all) { return targets().scanTargets(all); };
        e.hideTargets = [] { targets().hideTargets(); };
        e.send = [](const ClientPtr& c, const Msg& m) { c->send(m); };
        e.startTask = startTask;
        return e;
    }());
    return n;
}

// The numbers are read on a phone, so without a connected one the scan is skipped and a short note
// is shown for 4000 ms. Otherwise the result goes to all phones, with Src "pc" marking that the PC
// asked and not a phone.
void showTargetsFromPC() {
    if (connectedDevices().empty()) {
        previewSet("No phone connected", false, 4000);
        return;
    }
    TargetScan scan = targets().scanTargets(false);
    broadcast(Msg{.T = "targets", .Name = scan.title, .Src = "pc", .Items = scan.items});
}

// Never destroyed: its timers and tasks may still run while the process exits.
OneTimeCodes* oneTimeCodes = nullptr;

// Made on first use, once the windows can be asked; never destroyed, as the hooks call it.
WorkWindows& workWindows() {
    // The main window's handle is loaded at each question, so a window created, closed or replaced
    // after this object was made is still seen correctly.
    static WorkWindows& w = *new WorkWindows(
        focusControl(), {.ownWindow = [](WindowId h) { return ownWindow(h); }, .mainHwnd = [] { return mainHwnd.load(); }});
    return w;
}

// The pair starts as zeros and is filled inside the guard. If the guarded call does not complete,
// the caller receives {0, 0} and not an undefined window.
std::pair<WindowId, WindowId> toWork(const std::string& from) {
    std::pair<WindowId, WindowId> w{0, 0};
    guard("to work", [&] { w = workWindows().toWork(from); });
    return w;
}

// Has no result to give back, so a caller cannot tell whether the guarded call completed.
void backToWork(const std::string& from, bool leaveMain) {
    guard("back to work", [&] { workWindows().backToWork(from, leaveMain); });
}

// The guide and the tips live as long as the process: tasks and the hook may reach them at exit.
Guide& makeGuide() {
    // wireProgram calls this once and installs the result; the rest of the code reaches the same
    // object through guide(). The callbacks below are its only links to files, phones and pages
    // that are set up here.
    static Guide& g = *new Guide({
        .clock = &systemClock(),
        .localTime = localTime,
        .readFile = [](const std::string& name, std::size_t limit) { return readFile(configDir() / u8path(name), limit); },
        .writeFile = [](const std::string& name, std::string_view bytes) -> Status {
            // The settings folder may not exist yet at the first write. If it cannot be made, that
            // error is returned and no write is tried.
            if (auto st = makeDirs(configDir()); !st) return st;
            return writeFileAtomic(configDir() / u8path(name), bytes);
        },
        .post = [](std::function<void()> fn) {
            // One queue for all posts, made at the first one. As a static it is shared between
            // calls; a queue for each call would lose the order between one piece of work and the
            // next.
            static SerialQueue& q = *new SerialQueue("guide");
            q.post(std::move(fn));
        },
        .startTask = startTask,
        .sleep = [](Duration d) { std::this_thread::sleep_for(d); },
        .pickPhone = []() -> std::optional<GuidePhone> {
            // Picks a phone once and builds both callbacks around it. They hold their own copy of
            // the pointer, so a later message goes to the phone picked here even if vnPhone would
            // by then choose another.
            ClientPtr c = vnPhone();
            if (!c) return std::nullopt;
            return GuidePhone{.name = c->device,
                              .send = [c](const Msg& m) { c->send(m); },
                              .listening = [c] {
                                  // live is shared with the connection code, so it is read under
                                  // clientsMu. The answer holds for the moment of the question
                                  // only.
                                  std::lock_guard lk(clientsMu);
                                  return c->live;
                              }};
        },
        .phoneLive = phoneLive,
        .pushState = pushState,
        .showPage = showPage,
        .bringToFront = bringToFront,
        .previewSet = previewSet,
        .withConfig = withConfig,
        .enterTipText = [] { return uiText("entertip"); },
        .log = [](const std::string& line) { logLine(line); },
    });
    return g;
}

// Made when the first tip is considered, not during wiring, since the only use here is inside the
// maybeTip callback.
Tips& tips() {
    static Tips& t = *new Tips({.clock = &systemClock(),
                                .phoneSignedIn = [] { return !connectedDevices().empty(); },
                                .pcLocked = pcLocked,
                                .withConfig = withConfig,
                                .readConfig = [] {
                                    // Returns a whole copy of the settings. The copy is finished
                                    // before the lock is released, so the caller can read it at
                                    // leisure without holding cfgMu.
                                    std::lock_guard lk(cfgMu);
                                    return cfg;
                                },
                                .phoneLang = lastLang,
                                .phoneWake = phoneWake,
                                .previewSet = previewSet});
    return t;
}

// Fills the ports of the shell, the packaged program, the settings and the presence watch. None of
// these needs the adapters, so it takes no argument.
void wireCore() {
    auto& sh = shellPorts();
    sh.setPairing = setPairing;
    sh.openWindow = [](bool offerRuntime) { openWindow(offerRuntime); };
    sh.mainWindowExists = mainWindowExists;
    sh.isPackaged = isPackaged;
    sh.startupTaskEnabled = packagedAutostart;
    sh.setStartupTask = setPackagedAutostart;

    auto& pk = packagedPorts();
    pk.runtime = []() -> WinRuntime& { return systemRuntime(); };
    pk.sleep = [](Duration d) { std::this_thread::sleep_for(d); };

    auto& c = configPorts();
    c.pushState = pushState;
    // Reads the shown language at each call, so a change of language needs no new wiring.
    c.uiLanguage = [] { return uiLanguage().shown; };

    auto& pr = presencePorts();
    pr.desktopLocked = desktopLocked;
    pr.screenSaverRunning = screenSaverRunning;
    pr.sessionLocked = sessionLocked;
    pr.broadcastAway = [](bool on) {
        // The poll runs on the timer thread: a phone slow to read must not hold it.
        static SerialQueue& away = *new SerialQueue("presence");
        // The flag is captured by value because the message goes out after this callback has
        // returned. The one shared queue keeps quick changes in order, so "away" followed by
        // "back" does not reach a phone the other way round.
        away.post([on] { broadcast(Msg{.T = "away", .On = on}); });
    };
    pr.startTask = startTask;
    pr.remoteSet = remoteSet;
    pr.islandPoke = islandPoke;
    pr.ulLogAfterLock = ulLogAfterLock;
}

// Wires the connection, pairing, listening and dispatch of messages. It also makes oneTimeCodes,
// which wireUi copies, so it must run before wireUi.
void wireLink(const Adapters& a) {
    auto& l = linkPorts();
    l.vpnInfo = vpnInfo;
    l.heardResult = [](bool ok, const std::string& r) { guide().heardResult(ok, r); };
    l.startBluetooth = startBluetooth;

    // Two entrances for a phone's messages: one for a client that has not been authenticated and
    // one for a client that has. Both take the message by reference, so a handler may change it.
    setLinkHandlers({.unauthed = [](const ClientPtr& c, Msg& m) { handleUnauthed(c, m); },
                     .authed = [](const ClientPtr& c, Msg& m) { handleAuthed(c, m); }});

    // What is undone when a phone goes away. The steps are collected in g and handed over as a
    // whole at the end.
    PhoneGoneSteps g;
    g.stopNumbers = [](const ClientPtr& c) { liveNumbers().stopNumbers(c); };
    g.featuresGone = [](const ClientPtr& c) {
        // Four separate tasks, so a feature that is slow to stop holds up neither the others nor
        // the caller. Each captures its own copy of the client pointer, as the caller may drop its
        // copy before they run.
        startTask("speaker gone", [c] { speakerGone(c); });
        startTask("file lost", [c] { fxGone(c); });
        startTask("remote gone", [c] { remoteGone(c); });
        startTask("stream stop", [c] { streamGone(c); });
    };
    g.hideTargets = [] { targets().hideTargets(); };
    // An empty text takes the preview away.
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
    // Asks through the port filled above, so this answer and the link's own use of vpnInfo come
    // from the same source. An empty name counts as no VPN.
    p.vpnUp = [] { return !linkPorts().vpnInfo().name.empty(); };
    // A function and not a stored value: wiring runs before the server starts, and a copy taken
    // now would keep whatever the fingerprint was at that moment.
    p.certFinger = [] { return certFinger; };
    p.localIPs = localIPs;
    // The settings are loaded after wiring, so the ID is read when asked for, and under the lock
    // because other threads may change it.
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
    n.backToWork = backToWork;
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
    d.notePhoneTyped = [] { guide().notePhoneTyped(); };
    d.tryTyped = [](const std::string& t) { guide().tryTyped(t); };
    d.streamKick = streamKick;
    // The message is passed by reference, so that the anchor can be written into it before it goes
    // on to the typing queue.
    d.anchorFor = [](Msg& m) { focusAnchors().anchorFor(m); };
    d.typeQueuePush = queueTyping;
    d.sentenceHeard = [](const std::string& text) { focusAnchors().sentenceHeard(text); };
    d.sentenceEnded = [] { focusAnchors().sentenceEnded(); };
    d.previewSet = previewSet;
    // The lambdas capture a pointer to the engine and not the parameter a: the Adapters object
    // that programInit passes is a temporary, gone when wireProgram returns. The engine itself
    // must outlive the ports.
    TypingEngine* engine = &a.engine;
    d.pressKey = [engine](const std::string& combo, std::int64_t n) { engine->pressKey(combo, n); };
    d.desktopLocked = desktopLocked;
    d.moveTo = [](std::int64_t x, std::int64_t y) { systemPointer().moveTo(x, y); };
    d.mouseInput = [](const Msg& m) { systemPointer().mouseInput(m); };
    d.hideTargets = [] { targets().hideTargets(); };
    d.clickAt = [](std::int64_t x, std::int64_t y, const std::string& b, std::int64_t n) {
        return systemPointer().clickAt(x, y, b, n);
    };
    d.numbersAfterClick = [] { liveNumbers().numbersAfterClick(); };
    d.sendScreen = sendScreen;
    d.clickTarget = [](std::int64_t n, const std::string& b) { return targets().clickTarget(n, b); };
    d.scanTargets = [](bool all) { return targets().scanTargets(all); };
    d.startNumbers = [](const ClientPtr& c, bool all) { liveNumbers().startNumbers(c, all); };
    // A null client stands for all phones here, where the phone-gone step above names a single
    // one.
    d.stopNumbersAll = [] { liveNumbers().stopNumbers(nullptr); };
    d.runCommand = runCommand;
    d.confirmCommand = confirmCommand;
    // Captured as a pointer for the same reason as the engine; the clipboard service must stay
    // alive for as long as the ports can be called.
    ClipboardService* clip = &a.clip;
    oneTimeCodes = new OneTimeCodes(*clip, systemClock(),
                                    {.previewSet = previewSet,
                                     .phoneLang = [] { return phoneLang.load(); },
                                     .spawn = [](std::function<void()> fn) { startTask("otp clear", std::move(fn)); }});
    // Captures the pointer's present value, which is set by the statement just above. Moving this
    // line before that one would store a null pointer.
    d.handleOtp = [codes = oneTimeCodes](const std::string& code) { codes->handleOtp(code); };
    d.handleTranscript = [](const ClientPtr& c, const Msg& m) { handleTranscript(c, m); };
    d.handleClipGet = handleClipGet;
    d.writeClipboard = [clip](const std::string& text) { return clip->writeClipboard(text); };
    d.haloCaptionShown = haloCaptionShown;
    d.haloCaption = haloCaption;
    d.haloSet = haloSet;
    d.pcAway = [] { return pcAway.load(); };
    d.setLook = setLook;
    d.setCountdown = setCountdown;
    d.heardResult = [](bool ok, const std::string& r) { guide().heardResult(ok, r); };
    d.noteHeard = [](const std::string& t, const std::string& k, const std::string& f) { guide().noteHeard(t, k, f); };
    d.setGuide = [](const std::string& g) { guide().setGuide(g); };
    d.setPractice = [](const Msg& m) { guide().setPractice(m); };
    d.fxFromPhone = fxFromPhone;
    d.speakerSet = speakerSet;
    d.speakerVolume = speakerVolume;
    d.streamMsg = streamMsg;
    d.remoteReply = remoteReply;
    d.remoteClip = remoteClip;
    d.handleVoiceText = handleVoiceText;
}

// Tells the anchors about the keyboard hook, the work windows and the pinned tray window. All four
// are questions answered at the time of the call, because hook and windows come into being after
// wiring.
void wireTyping() {
    auto& a = anchorPorts();
    // A zero handle means that the hook is not installed.
    a.hookInstalled = [] { return kbdHook.load() != 0; };
    a.workWindow = [](WindowId h) { return workWindows().workWindow(h); };
    a.lastWork = [] { return workWindows().lastWork(); };
    a.trayPinned = [] { return trayPinned().top; };
}

void wireCommands(const Adapters& a) {
    // Never destroyed: command tasks may still run while the process exits.
    auto* act = new Actions(
        {a.engine, a.clip, systemActions(), systemSwitch(), mediaQuiet(), systemAudio()});
    // The commands share one Actions object: the copy of a selection, the actions themselves and
    // the undo steps below all go through act.
    auto& c = commandPorts();
    c.performAction = [act](const Action& x) { return act->performAction(x); };
    c.copySelection = [act](std::size_t limit) { return act->copySelection(limit); };
    ClipboardService* clip = &a.clip;
    c.readClipboard = [clip] { return clip->readClipboard(); };
    c.screenshotPNG = screenshotPNG;
    TypingEngine* engine = &a.engine;
    // Undo carries out its reversals through the same Actions and the same typing engine as the
    // commands, so it is built after act. Like act it is not destroyed, because the ports keep
    // plain pointers to it.
    auto* undo = new Undo({.desk = systemUndoDesk(),
                           .windows = systemSwitch(),
                           .audio = systemAudio(),
                           .sys = systemActions(),
                           .clock = systemClock(),
                           .perform = [act](const Action& x) { return act->performAction(x); },
                           .pressKey = [engine](const std::string& combo, std::int64_t n) { engine->pressKey(combo, n); },
                           .tapVk = [act](std::uint16_t vk) { act->tapVk(vk, 1); },
                           .pcLocked = pcLocked,
                           .notesPath = notesPath,
                           .sleep = [](Duration d) { std::this_thread::sleep_for(d); }});
    // These three ports must share one Undo: what beforeAction and remember leave in it has to be
    // there when undoLast is called. A separate object for each would find nothing to undo.
    c.undoLast = [undo] { return undo->undoLast(); };
    c.beforeAction = [undo](const Action& x) { return undo->beforeAction(x); };
    c.remember = [undo](const DoneAction& d) { undo->remember(d); };
    c.showPage = showPage;
    c.pcLocked = pcLocked;
    c.pcLockedForLog = pcLockedForLog;

    // Closes the circle between the two objects. Undo is built from Actions, so Actions cannot be
    // given Undo in its constructor and reaches it through these ports instead.
    auto& ap = actionPorts();
    ap.playToggle = [undo] { return undo->playToggle(); };
    ap.closeOpened = [undo](const std::string& arg) { return undo->closeOpened(arg); };
    ap.speakerSet = speakerSet;
    ap.startTask = startTask;

    auto& pp = appPorts();
    // The name is looked up on the real desktop; systemOpenDesk is asked for at each call and not
    // stored.
    pp.openApp = [](const std::string& name) { return openApp(systemOpenDesk(), name); };
    pp.activate = [](std::uintptr_t id) { return activate(id); };
    // The first call builds the Tips object.
    pp.maybeTip = [](const std::string& app) { tips().maybeTip(app); };
}

// Gives the windows, hooks and tray their way into the rest of the program. Some of these ports
// are called from keyboard and mouse hooks, where slow work would hold up the user's input.
void wireUi() {
    auto& u = uiPorts();
    u.tr = tr;
    u.packagedMode = isPackaged;
    u.isWindows11 = [] { return isWindows11(); };
    u.siteHost = siteHost;
    u.startUpdate = startUpdate;
    // The port carries the path as UTF-8 text, so it is turned into a file path here; a narrow
    // string used directly would be read in the system's code page on Windows.
    u.ensureFirewallRule = [](const std::string& exe, bool force) { ensureFirewallRule(u8path(exe), force); };
    // The result is dropped: the UI learns nothing from this port about how the removal went.
    u.uninstall = [] { (void)uninstall(); };
    u.logonInstalled = logonInstalled;
    u.setLogonEnabled = setLogonEnabled;
    u.unlockEnabled = unlockEnabled;
    u.setUnlockEnabled = setUnlockEnabled;

    u.pushState = pushState;
    u.showPage = showPage;
    // Wrapped in a lambda because the port takes no argument while the function has an optional
    // one, and a function pointer does not carry default arguments.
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
    u.showTargetsFromPC = showTargetsFromPC;
    u.numbersOn = [] { return liveNumbers().numbersOn(); };
    u.escNumbers = [] { liveNumbers().escNumbers(); };
    // List and visibility come from one call to current, so the badges are drawn from a single
    // answer. Two separate questions could straddle a new scan and show old numbers or hide new
    // ones.
    u.updateBadges = [] {
        Targets::Current c = targets().current();
        drawBadges(c.list, c.shown);
    };
    u.pcListenToggle = pcListenToggle;
    u.pickVoiceFiles = pickVoiceFiles;
    u.pickFilesToSend = pickFilesToSend;

    u.micHotkeyDown = micHotkeyDown;
    u.micHotkeyUp = micHotkeyUp;
    u.trayMouse = trayMouse;
    u.trayTapSkipped = trayTapSkipped;
    u.watchTrayIcon = watchTrayIcon;
    u.toWork = toWork;

    u.backToWork = backToWork;
    // Copies the pointer at the time of wiring, so wireLink must have created the object already.
    // If this ran first, the lambda would hold null for good.
    u.otpPasted = [codes = oneTimeCodes] { codes->otpPasted(); };
    u.noteTouched = noteTouched;
    u.noteEdited = noteEdited;
    u.noteWorkKey = [](std::uintptr_t fg) { workWindows().noteWorkKey(fg); };
    u.noteWorkWindow = [](std::uintptr_t root) { workWindows().noteWorkWindow(root); };
    u.noteEnterKey = [] { guide().enterPressed(); };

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
        // The choice is made at each change, so switching the island on or off takes effect at
        // once. The haloChanged called below is the free function and not this port, so there is
        // no recursion.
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
    // Goes through a lambda so that the port's single string argument fits the function whatever
    // else its signature holds.
    u.vnText = [](const std::string& key) { return vnText(key); };
    u.vnBusy = vnBusy;
}

// Wires signing in and unlocking, which need the screen, the pointer and the typing engine but
// reach them only through these ports.
void wireSignin(const Adapters& a) {
    auto& g = signinPorts();
    // Repacks a screenshot as a message: the picture goes in Png, its position in Dx and Dy, its
    // size in Sw and Sh. A failed capture passes its own error on, so no message with an empty
    // picture is made.
    g.captureScreen = [](std::int64_t width) -> Result<Msg> {
        auto shot = captureScreen(width);
        if (!shot) return fail(shot.error());
        // The picture is moved and not copied, as shot is a local that ends with this call.
        return Msg{.Png = std::move(shot->png), .Dx = shot->x, .Dy = shot->y, .Sw = shot->w, .Sh = shot->h};
    };
    g.runUnlockPipe = runUnlockPipe;
    g.serviceVersion = serviceVersion;
    TypingEngine* engine = &a.engine;
    g.pressKey = [engine](const std::string& combo, std::int64_t n) { engine->pressKey(combo, n); };
    g.typeKeys = [engine](const std::string& text, std::string_view nl) { engine->typeKeys(text, nl); };
    // Works in one direction: this port can only turn quiet typing on, so nothing behind it can
    // turn it off again.
    g.quietTyping = [engine] { engine->setQuiet(true); };
    g.clickAt = [](std::int64_t x, std::int64_t y, const std::string& b, std::int64_t n) {
        return systemPointer().clickAt(x, y, b, n);
    };
    g.mouseInput = [](const Msg& m) { systemPointer().mouseInput(m); };
    g.tr = tr;
    g.isPackaged = isPackaged;
}

// Gives the page its state and its buttons. The guide, the clipboard and the pointer-like services
// are again reached at call time, so the page may ask at any moment after start-up.
void wirePage(const Adapters& a) {
    auto& g = pagePorts();
    g.btStatus = btStatus;
    g.btAddress = btAddress;
    g.updateState = [] {
        // Both parts come from one call, so the card and the line of text belong to the same
        // moment.
        auto [card, line] = updateState();
        UpdateView v;
        // Without a card v.update stays unset, which the page can tell apart from an update whose
        // fields are empty. The line is passed on in both cases.
        if (card)
            v.update = uiUpdate{.version = card->version,
                                .notes = card->notes,
                                .state = card->state,
                                .pct = card->pct,
                                .error = card->error,
                                .later = card->later};
        v.line = std::move(line);
        return v;
    };
    g.updateAction = updateAction;
    g.fxState = fxState;
    g.phoneFiles = phoneFiles;
    g.firewallBlocked = firewallBlocked;
    g.guideState = [] { return guide().guideState(); };
    g.qrPNG = [] { return qrPNG(); };
    g.autostartEnabled = autostartEnabled;
    g.setAutostart = setAutostart;
    g.playCue = playCue;
    g.previewSet = previewSet;
    g.applyBubbleOpacity = applyBubbleOpacity;
    g.setLook = setLook;
    g.openBluetoothSettings = openBluetoothSettings;
    g.openBugReport = openBugReport;
    g.showReport = showReport;
    ClipboardService* clip = &a.clip;
    // The port returns nothing, so a failure to write the clipboard is not reported to the page.
    g.writeClipboard = [clip](const std::string& text) { (void)clip->writeClipboard(text); };
    g.fxStop = fxStop;
    g.startTry = [](const std::string& l, const std::string& p) { guide().startTry(l, p); };
    g.endTry = [] { guide().endTry(); };
    g.teachHeard = [](std::int64_t id, const std::string& m) { guide().teachHeard(id, m); };
    g.removeHeard = [](std::int64_t id) { guide().removeHeard(id); };
    g.clearHeard = [](bool misses) { guide().clearHeard(misses); };
    g.startPractice = [](const std::string& t) { guide().startPractice(t); };
    g.windowFile = windowFile;
    g.windowsName = [] { return windowsName(); };
    g.startTask = startTask;
    g.postUI = postUI;
}

// Wires the updater to its network request, signature check and installer. The updater decides
// when each is called; this function sets no order between them.
void wireUpdate() {
    auto& u = updatePorts();
    // Host and target stay separate arguments up to the request, and the headers are passed on
    // unchanged.
    u.openRequest = [](const std::string& host, const std::string& target, const UpdateHeaders& headers) {
        return systemOpenRequest(host, target, headers);
    };
    u.verifySigned = verifyAuthenticode;
    u.runInstaller = shellRunInstaller;
    u.isPackaged = isPackaged;
    u.setTrayUpdate = setTrayUpdate;
    u.trayNotify = trayNotify;
    u.pushState = pushState;
    u.startTask = startTask;
}

// Wires installing and removing the program to the system's tools. Many of these callbacks change
// the machine, so they are kept behind ports and nothing is run here.
void wireInstall() {
    auto& i = installPorts();
    i.isPackaged = isPackaged;
    i.runningExe = runningExePath;
    i.systemTool = systemToolPath;
    // Waits up to 60 seconds. An error means that the run itself failed; a program that ran and
    // ended with code 5 is a success holding 5, so callers must still look at the number.
    i.runHidden = [](const std::filesystem::path& exe, const std::string& args) -> Result<std::uint32_t> {
        HiddenRun r = systemRunHidden(exe, args, false, std::chrono::seconds(60));
        if (!r.status) return std::unexpected(r.status.error());
        return r.exitCode;
    };
    i.startHidden = systemStartHidden;
    i.runAsAdmin = systemRunAsAdmin;
    i.startProgram = systemStartProgram;
    i.createShortcut = systemCreateShortcut;
    i.processId = currentProcessId;
    i.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
    i.phoneConnected = phoneConnected;
    i.pushState = pushState;
    i.startTask = startTask;
    i.logonInstalled = logonInstalled;
    // Needs administrator rights, hence the elevated run with up to 60 seconds to finish. The
    // result is dropped, so a refusal or a timeout does not stop the caller.
    i.removeLogon = [] { (void)runElevated("--logon-remove", std::chrono::seconds(60)); };
    i.setAutostart = setAutostart;
    i.unregisterOpenWith = unregisterOpenWith;
    i.unregisterSendTo = unregisterSendTo;
    i.closeLog = closeLog;
    // The title is fixed here, so the installer supplies just the text.
    i.tellUser = [](const std::string& text) { messageBox("Orvalesca", text); };
}

// Wires the problem report to the facts it gathers and the ways it can be handed over. The facts
// are functions, so a report shows the state at the time it is made.
void wireReport(const Adapters& a) {
    auto& r = reportPorts();
    r.hostname = hostname;
    r.windowsName = [] { return windowsName(); };
    r.webView2Version = webView2Version;
    r.btStatus = btStatus;
    // Counts the connected devices at the time of the call and widens the number to the signed
    // type that the port uses.
    r.phonesConnected = [] { return static_cast<std::int64_t>(connectedDevices().size()); };
    r.isPackaged = isPackaged;
    r.firewallRuleExists = [] { return firewallRuleExists(); };
    r.runPowerShell = runPowerShell;
    ClipboardService* clip = &a.clip;
    // Unlike the other clipboard ports this one uses the private write, so it must not be
    // exchanged for writeClipboard.
    r.writeClipboardPrivate = [clip](const std::string& text) { return clip->writeClipboardPrivate(text); };
    r.desktopDir = desktopFolder;
    r.openMail = openMailLink;
    r.messageBox = [](const std::string& title, const std::string& text) { messageBox(title, text); };
    r.openLogFolder = openLogFolder;
    r.showInExplorer = showInExplorer;
}

// Wires the speaker, the files and the screen stream.
void wireMedia(const Adapters& a) {
    auto& m = mediaPorts();
    m.previewSet = previewSet;
    m.pushState = pushState;
    m.refreshStatus = refreshStatus;
    // The checks run from left to right: a missing client or one without a connection gives false
    // before the connection is dereferenced.
    m.isBluetooth = [](const ClientPtr& c) { return c && c->conn && isBluetoothConn(*c->conn); };
    // A volume that cannot be read becomes -1. Zero is a real level, so callers must test for a
    // negative number and not for zero.
    m.volumeNow = [] {
        auto v = volumeLevel();
        return v ? *v : -1;
    };
    // Reduces the result to yes or no; the reason for a failure is lost at this point.
    m.setVolume = [](int percent) { return setVolume(percent).has_value(); };
    m.capture = loopbackCapture;
    m.startTask = startTask;
    m.islandPoke = islandPoke;
    ClipboardService* clip = &a.clip;
    m.writeClipboard = [clip](const std::string& text) { return clip->writeClipboard(text); };

    // The stream has its own table, separate from the media ports above, and it asks for the
    // desktop's lock state and the logon route by itself.
    auto& st = streamPorts();
    st.makeGrab = makeScreenGrab;
    st.listMonitors = listMonitors;
    st.virtualScreen = virtualScreen;
    st.cursorAt = cursorAt;
    st.desktopLocked = desktopLocked;
    st.logonRoute = logonRoute;
    st.startTask = startTask;
}

// Wires the remote control to the desktop's keyboard and cursor functions, and also fills the
// ports of the notices, which have no wiring function of their own.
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
    // Reading and writing go through the same clipboard service as the commands.
    r.readClipboard = [clip] { return clip->readClipboard(); };
    r.writeClipboard = [clip](const std::string& text) { return clip->writeClipboard(text); };

    auto& n = noticePorts();
    n.downloadsFolder = downloadsFolder;
    n.listFiles = listFolderFiles;
    n.powerStatus = systemPowerStatus;
}

} // namespace

void wireProgram(const Adapters& a) {
    // Installed before the ports are filled because many of them call guide(), and from then on a
    // callback may run at any time.
    installGuide(&makeGuide());
    wireCore();
    // Must stay ahead of wireUi, which copies the oneTimeCodes pointer made here. The other
    // functions mostly store callbacks that look up what they need when called.
    wireLink(a);
    wireTyping();
    wireCommands(a);
    wireUi();
    wireSignin(a);
    wirePage(a);
    wireMedia(a);
    wireRemote(a);
    wireUpdate();
    wireInstall();
    wireReport(a);
}

// Meaningful only after wireProgram. A port that is added to a table but not filled above still
// compiles; it is found here, and runStartup then logs its name and ends with code 1.
std::vector<std::string> unwiredPorts() { return emptyPorts(); }

} // namespace orv
