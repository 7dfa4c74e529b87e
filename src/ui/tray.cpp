/*
 * Connects the program to the tray icon and menu through the current TrayPort. onReady installs
 * the menu and then raises menuReady; until then refreshStatus, setMode and setTrayUpdate leave
 * the port alone. State goes out through refreshStatus, which works out the whole status view anew
 * each time. Clicks come in through trayClicked, which posts serveTrayClicks to one serial queue;
 * that takes the waiting items from the port and hands them to serveTrayClick.
 */
#include "ui/tray.h"

#include "base/log.h"
#include "base/task.h"
#include "core/config.h"
#include "core/ui.h"
#include "ui/ports.h"
#include "link/client.h"
#include "link/listen.h"
#include "link/pair.h"
#include "ui/promote.h"
#include "ui/uithread.h"

#include <future>
#include <memory>
#include <mutex>

namespace orv {


namespace {

// Not owned, and null when there is no tray, so each function loads it once and checks its own
// copy.
std::atomic<TrayPort*> port{nullptr};
std::atomic<bool> menuReady{false};
// The last known state of the two switches. Tasks begun in onReady fill them in, and a menu click
// asks for the opposite of what is remembered here.
std::atomic<bool> signinChecked{false}, unlockChecked{false};

std::mutex updateMu;
std::string updateVersion; // under updateMu: the version the update item offers, empty when hidden

// The version is copied so that updateMu is not held during calls into the port. The title is set
// before the item is unhidden, so the item never appears with an outdated version.
void applyUpdateItem(TrayPort& p) {
    std::string version;
    {
        std::lock_guard lock(updateMu);
        version = updateVersion;
    }
    if (!version.empty()) p.setTitle(TrayItem::update, uiPorts().tr("Update Orvalesca to") + " " + version + "\u2026");
    p.setHidden(TrayItem::update, version.empty());
}

MenuInputs menuInputs() {
    MenuInputs in;
    in.hotkeys = hotkeyTexts();
    in.host = hostname();
    in.ips = localIPs();
    in.packaged = uiPorts().packagedMode();
    in.speakerText = uiPorts().speakerText();
    in.remoteText = uiPorts().remoteText();
    in.mode = getMode();
    in.autostart = autostartEnabled();
    in.siteHost = uiPorts().siteHost();
    return in;
}

// The flag is stored first because refreshStatus reads it back to draw the icon and the check
// mark.
void setPaused(bool on) {
    paused.store(on);
    broadcast(Msg{.T = "status", .Paused = on});
    refreshStatus();
}

} // namespace

void setTrayPort(TrayPort* p) {
    port.store(p);
    if (p == nullptr) menuReady.store(false);
}

TrayPort* trayPort() {
    return port.load();
}

// The order carries the logic: the entries must exist before menuReady lets other threads change
// them, and the update item is applied after that. setTrayUpdate stores its version before testing
// menuReady, so whichever of the two comes later shows it and no version is lost.
void onReady() {
    TrayPort* p = port.load();
    if (p == nullptr) return;
    p->setLook(TrayLook::idle);
    p->setTooltip("Orvalesca - waiting for phone");
    startTask("tray watch", [] { uiPorts().watchTrayIcon(); });
    p->setLeftClick([] { trayLeftClick(); });
    p->setMenu(trayMenuEntries(menuInputs()));
    menuReady.store(true);
    // A version announced before the menu existed is shown now.
    applyUpdateItem(*p);
    // Both checks run as tasks so the menu does not wait for their answers. They keep the raw port
    // pointer, so the port has to outlive them.
    startTask("sign-in check", [p] {
        bool on = uiPorts().logonInstalled();
        signinChecked.store(on);
        p->setChecked(TrayItem::signin, on);
    });
    startTask("unlock check", [p] {
        bool on = uiPorts().unlockEnabled();
        unlockChecked.store(on);
        p->setChecked(TrayItem::unlock, on);
    });
    trayClicked(); // a click queued before the menu was ready
    refreshStatus();
    promoteTrayIcon(systemClock());
}

bool trayMenuReady() {
    return menuReady.load();
}

void refreshStatus() {
    // Posted ahead of the checks, so it goes out even when there is no tray or its menu is not
    // ready.
    postUI(wmIsland);
    TrayPort* p = port.load();
    if (p == nullptr || !menuReady.load()) return;
    StatusView v = statusView({.devices = connectedDevices(),
                               .paused = paused.load(),
                               .listening = listening.load(),
                               .islandOn = uiPorts().islandOn(),
                               .remote = uiPorts().remoteActive(),
                               .speaker = uiPorts().speakerOn()});
    p->setHidden(TrayItem::halo, v.haloHidden);
    p->setChecked(TrayItem::remote, v.remoteChecked);
    p->setChecked(TrayItem::speaker, v.speakerChecked);
    p->setLook(v.look);
    p->setChecked(TrayItem::pause, v.pauseChecked);
    p->setTitle(TrayItem::status, v.line);
    p->setTooltip(v.tooltip);
    uiPorts().pushState();
}

// The choice is saved even without a menu. The four items then act as a radio group: each is
// checked or cleared by comparison, and a method matching none of them leaves all four clear.
void setMode(const std::string& method) {
    withConfig([&](Config& c) { c.Mode = method; });
    TrayPort* p = port.load();
    if (p == nullptr || !menuReady.load()) return;
    for (TrayItem item : {TrayItem::modeAuto, TrayItem::modeKeys, TrayItem::modeUnicode, TrayItem::modeClipboard})
        p->setChecked(item, itemMethod(item) == method);
}

// Before the menu is ready the version is only stored, and onReady applies it later. An empty
// version hides the item.
void setTrayUpdate(const std::string& version) {
    {
        std::lock_guard lock(updateMu);
        updateVersion = version;
    }
    TrayPort* p = port.load();
    if (p != nullptr && menuReady.load()) applyUpdateItem(*p);
}

void trayNotify(const std::string& title, const std::string& text) {
    TrayPort* p = port.load();
    // Longer texts are shortened: 300 units become 255, or 254 if the cut would split a surrogate
    // pair. Without a port the notification is dropped.
    if (p != nullptr) p->notify(utf16Prefix(title, 63), utf16Prefix(text, 255));
}

bool trayTipDue() {
    if (uiPorts().isWindows11()) return false;
    std::lock_guard lock(cfgMu);
    return !cfg.TrayTipSeen;
}

// Opening the settings does not mark the tip as seen, so it stays due; any other argument ends it
// for good.
void trayTipAction(const std::string& arg) {
    if (arg == "settings") {
        shellOpen("ms-settings:taskbar");
        return;
    }
    withConfig([](Config& c) { c.TrayTipSeen = true; });
}

// Runs on the menu queue, where the next click waits for this one to return; that is why many
// actions are started as tasks of their own. The port may be null here, so each use of p is
// guarded.
bool serveTrayClick(TrayItem item) {
    TrayPort* p = port.load();
    switch (item) {
    case TrayItem::update:
        uiPorts().startUpdate();
        uiPorts().showPage("home");
        break;
    case TrayItem::open:
        resetPairGate(); // the window shows the pairing code: the user is at the PC
        uiPorts().openWindow();
        break;
    case TrayItem::status:
    case TrayItem::address:
    case TrayItem::modeMenu:
        break;
    case TrayItem::pause:
        setPaused(!paused.load());
        break;
    case TrayItem::mic:
        uiPorts().backToWork("tray menu", false);
        toggleListening();
        break;
    case TrayItem::lang:
        switchLanguage();
        break;
    case TrayItem::targets:
        startTask("targets", [] { uiPorts().showTargetsFromPC(); });
        break;
    case TrayItem::pcSound:
        startTask("pc sound", [] { uiPorts().pcListenToggle("tray menu"); });
        break;
    case TrayItem::voiceFile:
        startTask("voice file picker", [] { uiPorts().pickVoiceFiles(); });
        break;
    case TrayItem::sendFile:
        startTask("send file picker", [] { uiPorts().pickFilesToSend(); });
        break;
    case TrayItem::speaker:
        startTask("speaker", [] { uiPorts().speakerSet(!uiPorts().speakerOn(), "tray menu"); });
        break;
    case TrayItem::remote:
        startTask("remote control", [] { uiPorts().remoteSet(!uiPorts().remoteActive(), "tray menu"); });
        break;
    case TrayItem::halo:
        uiPorts().haloShowToMove();
        break;
    case TrayItem::modeAuto:
    case TrayItem::modeKeys:
    case TrayItem::modeUnicode:
    case TrayItem::modeClipboard:
        setMode(std::string(itemMethod(item)));
        break;
    case TrayItem::autostart:
        setAutostart(!autostartEnabled());
        // Read back after the change, so the mark shows the state that took effect rather than the
        // one asked for.
        if (p) p->setChecked(TrayItem::autostart, autostartEnabled());
        break;
    case TrayItem::signin:
        startTask("sign-in switch", [p] {
            // The returned state, not the requested one, is remembered and shown, so a switch that
            // did not take effect keeps its old mark.
            bool on = uiPorts().setLogonEnabled(!signinChecked.load());
            signinChecked.store(on);
            if (p) p->setChecked(TrayItem::signin, on);
        });
        break;
    case TrayItem::unlock:
        startTask("unlock switch", [p] {
            bool on = uiPorts().setUnlockEnabled(!unlockChecked.load());
            unlockChecked.store(on);
            if (p) p->setChecked(TrayItem::unlock, on);
        });
        break;
    case TrayItem::forget:
        withConfig([](Config& c) { c.Phones.clear(); });
        messageBox("Orvalesca", "Paired phones forgotten. Connected phones stay connected until they reconnect.");
        break;
    case TrayItem::logFolder:
        uiPorts().openLogFolder();
        break;
    case TrayItem::firewall:
        uiPorts().ensureFirewallRule(runningExe(), true);
        break;
    case TrayItem::uninstall:
        // A packaged install leaves the switch here and returns true, so the tray goes on serving
        // clicks.
        if (uiPorts().packagedMode()) break;
        uiPorts().uninstall();
        if (p) p->quit();
        return false;
    case TrayItem::quit:
        if (p) p->quit();
        return false;
    }
    return true;
}

void serveTrayClicks() {
    // The port is loaded again for each click, so clearing it with setTrayPort(nullptr) ends the
    // loop.
    while (TrayPort* p = port.load()) {
        std::optional<TrayItem> item = p->takeClick();
        if (!item) return;
        // A failing action is logged and the loop serves the next click.
        bool more = true;
        // If the action throws, the assignment is skipped and more stays true.
        guard("tray click", [&] { more = serveTrayClick(*item); });
        // Quit and Uninstall end the facility: it hands out no more clicks.
        if (!more) return;
    }
}

namespace {
SerialQueue& menuQueue() {
    // Never destroyed: a click may come while the process exits.
    static SerialQueue& menu = *new SerialQueue("tray menu");
    return menu;
}
} // namespace

// One post serves every click waiting, so a later post may find nothing left and simply return.
void trayClicked() { menuQueue().post(serveTrayClicks); }

// Posts a marker behind the work already queued and waits for it, which relies on the queue
// running jobs in order. Calling this from a job on that queue would wait forever. Tasks started
// by a click may still be running afterwards. The promise is shared because it cannot be copied
// along with the job.
void waitTrayClicksServed() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> served = done->get_future();
    menuQueue().post([done] { done->set_value(); });
    served.wait();
}

// With a phone connected a click toggles listening; with none it opens the window, where a phone
// can be paired.
void trayLeftClick() {
    if (uiPorts().trayTapSkipped()) return;
    if (!connectedDevices().empty()) {
        startTask("tray click", [] {
            uiPorts().backToWork("tray icon", false);
            toggleListening();
        });
        return;
    }
    resetPairGate();
    uiPorts().openWindow();
}

} // namespace orv
