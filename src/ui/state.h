#pragma once
// The page's state record, built afresh for every push and answer, and the page's actions.
#include "base/port.h"
#include "core/ui.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv {

struct uiPhone {
    std::string name;
    bool connected = false;
    // Names the phone in "forget": a digest of its pairing token, so an answer built from an older
    // state can only ever reach the phone it showed, and the token itself never reaches the page.
    std::string id;
};

struct uiPairing {
    std::string device; // empty when the phone gave no name: the page names it in its language
    std::string code;
};

struct uiUpdate {
    std::string version;
    std::string notes; // omitted when empty
    std::string state; // "available", "downloading", "started", "error"
    std::int64_t pct = 0; // omitted when 0
    std::string error;    // omitted when empty
    bool later = false;   // omitted when false
};

struct UpdateView {
    std::optional<uiUpdate> update;
    std::string line;
};

struct fxView {
    std::string name;
    std::int64_t pct = 0;
    std::int64_t sent = 0;
    std::int64_t size = 0;
    std::int64_t queued = 0;
    std::string line; // only in the view made when no transfer runs
    bool operator==(const fxView&) const = default;
};
// As the page gets it: every key written.
nlohmann::ordered_json fxJSON(const fxView& f);

// The Voice control view's part of the state, as its owner hands it over.
struct GuideView {
    nlohmann::ordered_json guide;                                   // omitted when null or empty
    nlohmann::ordered_json heard = nlohmann::ordered_json::array(); // newest first
    nlohmann::ordered_json practice;                                // null when none
    nlohmann::ordered_json tryState;                                // null when none
};

struct uiState {
    std::string version;
    std::string host;
    std::vector<std::string> ips;
    std::string fp;
    std::vector<std::string> devices;
    bool paused = false;
    std::string page;
    std::string mode;
    bool autostart = false;
    bool packaged = false;
    bool trayTip = false;
    bool confirmDangerous = false;
    bool showBubble = true;
    std::string look;
    bool islandAlways = true;
    bool sound = true;
    bool followLayout = true;
    bool quietMedia = true;
    bool saveVoice = false;
    bool live = false;
    std::string wake;
    std::int64_t bubbleOpacity = 93;
    std::string statsBig, statsSub;
    std::int64_t protocol = 7;
    std::string bluetooth;
    bool btReady = false;
    std::string vpn;
    std::vector<uiPhone> phones;
    std::optional<uiPairing> pairing;
    std::string qr;
    std::string hotkey, langHotkey, targetsHotkey, speakerHotkey;
    bool speaker = false;
    std::string remoteHotkey, voiceHotkey;
    bool remote = false;
    std::optional<uiUpdate> update;
    bool updateAuto = true;
    std::string updateLine;
    std::optional<fxView> fileSend;
    bool phoneFiles = false;
    bool fwBlocked = false;
    std::string uiLang, uiLangSet;
    GuideView guide;
};

// Everything but page and the Voice control keys, each source read under its own lock, one at a
// time.
uiState currentState();
// The record as compact JSON, keys in their fixed order. Invalid UTF-8 is replaced, and the line
// and paragraph separators are escaped, so the text is also a valid script expression.
std::string stateJSON(const uiState& s);
// currentState with the Voice control keys and the pending page (taken once), as JSON.
std::string stateJSON();

// The pairing card (none clears it), then a push.
void setPairing(const std::optional<PairingCard>& p);
// Clears the card only while it still shows this code (a newer request's card stays); no push:
// the caller pushes when this answers true.
bool clearPairingIf(const std::string& code);

// Carries out one of the page's actions and answers with the state built after it. Unknown
// names, unreadable arguments and values out of range change nothing.
std::string uiAction(const std::string& name, const std::string& arg);

// The page to show once (showPage), taken by the next state build.
void setPendingPage(const std::string& p);

// The digest that names a paired phone in the state and in "forget".
std::string phoneKey(const std::string& token);

// What the page's state and actions reach outside this module, or in parts not built yet; the
// composition root fills every member.
struct PagePorts {
    Port<std::string()> btStatus{"page.btStatus"};
    Port<std::string()> btAddress{"page.btAddress"};
    Port<UpdateView()> updateState{"page.updateState"};
    Port<void(const std::string&, const std::string&)> updateAction{"page.updateAction"};
    Port<std::optional<fxView>()> fxState{"page.fxState"};
    Port<bool()> phoneFiles{"page.phoneFiles"};
    Port<bool()> firewallBlocked{"page.firewallBlocked"};
    Port<GuideView()> guideState{"page.guideState"};
    Port<std::string()> qrPNG{"page.qrPNG"};
    Port<bool()> autostartEnabled{"page.autostartEnabled"};
    Port<void(bool)> setAutostart{"page.setAutostart"};
    Port<void(bool)> playCue{"page.playCue"};
    Port<void(const std::string&, bool, int)> previewSet{"page.previewSet"};
    Port<void()> applyBubbleOpacity{"page.applyBubbleOpacity"};
    Port<void(const std::string&)> setLook{"page.setLook"};
    Port<void()> openBluetoothSettings{"page.openBluetoothSettings"};
    Port<void(const std::string&)> openBugReport{"page.openBugReport"};
    Port<void()> showReport{"page.showReport"};
    Port<void(const std::string&)> writeClipboard{"page.writeClipboard"};
    Port<void()> fxStop{"page.fxStop"};
    Port<void(const std::string&, const std::string&)> startTry{"page.startTry"};
    Port<void()> endTry{"page.endTry"};
    Port<void(std::int64_t, const std::string&)> teachHeard{"page.teachHeard"};
    Port<void(std::int64_t)> removeHeard{"page.removeHeard"};
    Port<void(bool)> clearHeard{"page.clearHeard"};
    Port<void(const std::string&)> startPractice{"page.startPractice"};
    Port<std::string(const std::string&, const std::string&, const std::string&)> windowFile{"page.windowFile"};
    Port<std::string()> windowsName{"page.windowsName"};
    Port<void(std::string, std::function<void()>)> startTask{"page.startTask"};
    Port<void(unsigned)> postUI{"page.postUI"};
};
PagePorts& pagePorts();

} // namespace orv
