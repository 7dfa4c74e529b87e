/*
 * Gathers what the page shows into one record, writes it as JSON, and carries out the actions the
 * page sends back. An action changes the config, calls a port or starts a task, and its answer is
 * then a newly built state, so the page sees the effect of whatever finished at once. The pairing
 * card and the pending page are the data kept here, each behind its own mutex; settings are read
 * under cfgMu and changed through withConfig. Locks are held briefly and one at a time, and the
 * ports must be filled before a state is built.
 */
#include "ui/state.h"

#include "core/config.h"
#include "link/addrs.h"
#include "link/cert.h"
#include "link/client.h"
#include "link/listen.h"
#include "link/pair.h"
#include "link/ports.h"
#include "ui/hotkey.h"
#include "ui/i18n.h"
#include "ui/ports.h"
#include "ui/tray.h"
#include "ui/uithread.h"

#include <mbedtls/sha256.h>

#include <charconv>
#include <cctype>
#include <mutex>

namespace orv {

namespace {

PagePorts& pageSlots = *new PagePorts; // never destroyed: a detached task may still call a port at exit

std::mutex pairingMu;
std::optional<uiPairing> pairingNow; // under pairingMu

std::mutex pageMu;
std::string pendingPage; // under pageMu

using ojson = nlohmann::ordered_json;

// The exchange leaves the string empty, so the page name goes into a single state; later ones
// leave the "page" key out until setPendingPage is called again.
std::string takePendingPage() {
    std::lock_guard lk(pageMu);
    return std::exchange(pendingPage, {});
}

// A decimal integer after optional leading blanks; nothing when none is there or it overflows.
std::optional<std::int64_t> readInt(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
    // Text after the digits is ignored: "42x" reads as 42. A leading "+" is refused, since
    // from_chars doesn't accept one.
    if (ec != std::errc{} || end == s.data() + i) return std::nullopt;
    return v;
}

bool switchOn(const std::string& arg) { return arg == "1"; }

std::string lowerTrimmed(std::string_view s) {
    std::string out = trimSpace(s);
    // The cast keeps bytes above 127 from reaching tolower as negative numbers, which is undefined
    // behaviour.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The argument is "which:combo": "lang:Ctrl+L" splits into "lang" and "ctrl+l". An empty combo, or
// no colon at all, skips the parse check and clears that hotkey; a combo that parseHotkey refuses
// leaves the settings as they were.
void hotkeyAction(const std::string& arg) {
    auto colon = arg.find(':');
    std::string which = arg.substr(0, colon);
    std::string combo = colon == std::string::npos ? std::string() : lowerTrimmed(std::string_view(arg).substr(colon + 1));
    if (!combo.empty() && !parseHotkey(combo).ok) return;
    withConfig([&](Config& c) {
        if (which == "lang") {
            c.LangHotkey = combo;
        } else if (which == "targets") {
            c.TargetsHotkey = combo;
            // The flag is set for an empty combo too, so clearing the hotkey is recorded as a
            // choice as well.
            c.TargetsHotkeySet = true;
        } else if (which == "speaker") {
            c.SpeakerHotkey = combo;
            c.SpeakerHotkeySet = true;
        } else if (which == "remote") {
            c.RemoteHotkey = combo;
            c.RemoteHotkeySet = true;
        } else if (which == "voice") {
            c.VoiceHotkey = combo;
            c.VoiceHotkeySet = true;
        } else {
            c.Hotkey = combo;
        }
    });
    // Posted after withConfig has returned, so that the handler finds the new combos in the
    // settings.
    pageSlots.postUI(wmReregister);
}

// The page sends a digest, so the phone is found by hashing each stored token again. The token is
// copied before erase destroys it, and kickToken runs once the config change is over. A digest
// that matches no phone leaves token empty and nothing happens.
void forgetAction(const std::string& arg) {
    std::string token;
    if (arg.empty()) return;
    withConfig([&](Config& c) {
        for (auto it = c.Phones.begin(); it != c.Phones.end(); ++it)
            if (phoneKey(it->Token) == arg) {
                token = it->Token;
                c.Phones.erase(it);
                // erase makes the iterator invalid, so the loop must end here.
                return;
            }
    });
    if (!token.empty()) kickToken(token);
}

void shareAction() {
    pageSlots.writeClipboard("Orvalesca: dictate from your phone straight into any text field on your PC, in Hebrew or "
                         "English. https://" + uiPorts().siteHost());
}

// "a|b" split at the first "|"; nothing when there is none.
std::optional<std::pair<std::string, std::string>> splitBar(const std::string& arg) {
    auto bar = arg.find('|');
    if (bar == std::string::npos) return std::nullopt;
    return std::pair{arg.substr(0, bar), arg.substr(bar + 1)};
}

ojson updateJSON(const uiUpdate& u) {
    ojson j;
    j["version"] = u.version;
    if (!u.notes.empty()) j["notes"] = u.notes;
    j["state"] = u.state;
    if (u.pct != 0) j["pct"] = u.pct;
    if (!u.error.empty()) j["error"] = u.error;
    if (u.later) j["later"] = true;
    return j;
}


// The JSON text as a script expression too: U+2028 and U+2029 end a line in older script engines.
std::string scriptSafe(std::string s) {
    for (std::size_t at = 0; (at = s.find("\xE2\x80", at)) != std::string::npos;) {
        if (at + 2 < s.size() && (s[at + 2] == '\xA8' || s[at + 2] == '\xA9')) {
            s.replace(at, 3, s[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
            // Steps over the six characters just written.
            at += 6;
        } else {
            at += 2;
        }
    }
    return s;
}

} // namespace

ojson fxJSON(const fxView& f) {
    ojson j;
    j["name"] = f.name;
    j["pct"] = f.pct;
    j["sent"] = f.sent;
    j["size"] = f.size;
    j["queued"] = f.queued;
    j["line"] = f.line;
    return j;
}

PagePorts& pagePorts() { return pageSlots; }

// Uses the first 8 of the 32 SHA-256 bytes, high half first, so a byte 0xAF becomes "af" and the
// key has 16 characters. The same token always gives the same key, which lets forgetAction find
// the phone without a stored table of ids.
std::string phoneKey(const std::string& token) {
    unsigned char sum[32];
    mbedtls_sha256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), sum, 0);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out += hex[sum[i] >> 4];
        out += hex[sum[i] & 15];
    }
    return out;
}

void setPendingPage(const std::string& p) {
    std::lock_guard lk(pageMu);
    pendingPage = p;
}

void setPairing(const std::optional<PairingCard>& p) {
    {
        std::lock_guard lk(pairingMu);
        if (p)
            pairingNow = uiPairing{p->device, p->code};
        else
            pairingNow.reset();
    }
    // Pushed after the lock is released: currentState locks pairingMu, and a std::mutex can't be
    // locked twice by one thread.
    uiPorts().pushState();
}

// Comparison and reset share one lock, so a newer card can't slip in between them and be cleared
// by mistake. Answers false when there is no card.
bool clearPairingIf(const std::string& code) {
    std::lock_guard lk(pairingMu);
    if (!pairingNow || pairingNow->code != code) return false;
    pairingNow.reset();
    return true;
}

// Not a snapshot of a single moment: the sources are read in turn, and a change made between two
// reads may show only in the next state. Config values are copied out so that no port is called
// while cfgMu is held.
uiState currentState() {
    uiState s;
    s.version = ORV_VERSION;
    auto [words, minutes] = dictStats();
    std::tie(s.statsBig, s.statsSub) = savedText(words, minutes);
    std::set<std::string> signedIn = connectedTokens();
    s.devices = connectedDevices();
    s.ips = localIPs();
    std::vector<PairedPhone> phones;
    {
        std::lock_guard lk(cfgMu);
        // Copied so that the hashing and matching of tokens below runs without cfgMu.
        phones = cfg.Phones;
        s.mode = cfg.Mode.empty() ? "auto" : cfg.Mode;
        s.confirmDangerous = cfg.ConfirmDangerous;
        // Several settings are stored as their opposite and turned round here, just as uiAction
        // does when writing: "bubble" with "1" stores HideBubble = false, which comes back as
        // showBubble = true.
        s.showBubble = !cfg.HideBubble;
        s.look = cfg.Look == "halo" ? "halo" : "island";
        s.islandAlways = !cfg.IslandIdleOff;
        s.sound = !cfg.NoSound;
        s.followLayout = !cfg.FollowLayoutOff;
        s.quietMedia = !cfg.KeepMedia;
        s.saveVoice = cfg.SaveVoiceText;
        // 0 stands for not set. It can't clash with a choice made on the page, as uiAction accepts
        // only 20 to 100.
        s.bubbleOpacity = cfg.BubbleOpacity == 0 ? 93 : cfg.BubbleOpacity;
        s.hotkey = cfg.Hotkey;
        s.langHotkey = cfg.LangHotkey;
        s.targetsHotkey = cfg.TargetsHotkey;
        s.speakerHotkey = cfg.SpeakerHotkey;
        s.remoteHotkey = cfg.RemoteHotkey;
        s.voiceHotkey = cfg.VoiceHotkey;
    }
    for (auto& p : phones) s.phones.push_back({p.Name, signedIn.count(p.Token) > 0, phoneKey(p.Token)});
    {
        std::lock_guard lk(pairingMu);
        s.pairing = pairingNow;
    }
    s.vpn = linkPorts().vpnInfo().name;
    UpdateView u = pageSlots.updateState();
    s.update = u.update;
    s.updateLine = u.line;
    {
        std::lock_guard lk(cfgMu);
        // The lock is taken afresh instead of being kept from the block above, because updateState
        // and vpnInfo are called in between.
        s.updateAuto = !cfg.UpdateCheckOff;
    }
    UILanguage lang = uiLanguage();
    s.uiLang = lang.shown;
    s.uiLangSet = lang.set;
    s.fileSend = pageSlots.fxState();
    s.phoneFiles = pageSlots.phoneFiles();
    s.fwBlocked = pageSlots.firewallBlocked();
    s.host = hostname();
    s.fp = certFinger;
    s.paused = paused.load();
    s.autostart = pageSlots.autostartEnabled();
    s.packaged = uiPorts().packagedMode();
    s.trayTip = trayTipDue();
    s.bluetooth = pageSlots.btStatus();
    if (s.bluetooth.empty()) s.bluetooth = "Bluetooth: starting\u2026";
    // Readiness follows from having an address, not from the wording of the status line.
    s.btReady = !pageSlots.btAddress().empty();
    s.live = phoneLive();
    s.qr = pageSlots.qrPNG();
    s.speaker = uiPorts().speakerOn();
    s.remote = uiPorts().remoteActive();
    s.wake = phoneWake();
    return s;
}

// ordered_json keeps insertion order, so the order of these statements is the order of the keys.
// page, packaged, trayTip, fwBlocked and guide are left out when unset; pairing, update and
// fileSend are always written, as null when there is none.
std::string stateJSON(const uiState& s) {
    ojson j;
    j["version"] = s.version;
    j["host"] = s.host;
    j["ips"] = s.ips;
    j["fp"] = s.fp;
    j["devices"] = s.devices;
    j["paused"] = s.paused;
    if (!s.page.empty()) j["page"] = s.page;
    j["mode"] = s.mode;
    j["autostart"] = s.autostart;
    if (s.packaged) j["packaged"] = true;
    if (s.trayTip) j["trayTip"] = true;
    j["confirmDangerous"] = s.confirmDangerous;
    j["showBubble"] = s.showBubble;
    j["look"] = s.look;
    j["islandAlways"] = s.islandAlways;
    j["sound"] = s.sound;
    j["followLayout"] = s.followLayout;
    j["quietMedia"] = s.quietMedia;
    j["saveVoice"] = s.saveVoice;
    j["live"] = s.live;
    j["wake"] = s.wake;
    j["bubbleOpacity"] = s.bubbleOpacity;
    j["statsBig"] = s.statsBig;
    j["statsSub"] = s.statsSub;
    j["protocol"] = s.protocol;
    j["bluetooth"] = s.bluetooth;
    j["btReady"] = s.btReady;
    j["vpn"] = s.vpn;
    // Set before the loop so that having no phones gives [] and not a missing key.
    j["phones"] = ojson::array();
    for (auto& p : s.phones) j["phones"].push_back(ojson{{"name", p.name}, {"connected", p.connected}, {"id", p.id}});
    j["pairing"] = s.pairing ? ojson{{"device", s.pairing->device}, {"code", s.pairing->code}} : ojson();
    j["qr"] = s.qr;
    j["hotkey"] = s.hotkey;
    j["langHotkey"] = s.langHotkey;
    j["targetsHotkey"] = s.targetsHotkey;
    j["speakerHotkey"] = s.speakerHotkey;
    j["speaker"] = s.speaker;
    j["remoteHotkey"] = s.remoteHotkey;
    j["voiceHotkey"] = s.voiceHotkey;
    j["remote"] = s.remote;
    j["update"] = s.update ? updateJSON(*s.update) : ojson();
    j["updateAuto"] = s.updateAuto;
    j["updateLine"] = s.updateLine;
    j["fileSend"] = s.fileSend ? fxJSON(*s.fileSend) : ojson();
    j["phoneFiles"] = s.phoneFiles;
    if (s.fwBlocked) j["fwBlocked"] = true;
    j["uiLang"] = s.uiLang;
    j["uiLangSet"] = s.uiLangSet;
    const GuideView& g = s.guide;
    if (!g.guide.is_null() && !g.guide.empty()) j["guide"] = g.guide;
    // Anything but an array is replaced by an empty one, so the page can always loop over it.
    j["heard"] = g.heard.is_array() ? g.heard : ojson::array();
    j["practice"] = g.practice;
    j["try"] = g.tryState;
    return scriptSafe(j.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

// The pending page is taken here and not in currentState, so calling currentState alone doesn't
// use it up.
std::string stateJSON() {
    uiState s = currentState();
    s.guide = pageSlots.guideState();
    s.page = takePendingPage();
    return stateJSON(s);
}

// Each name leads to one branch, and every path ends in stateJSON, an unknown name included. Work
// handed to task may still be running when the answer is built, so its effect may be missing from
// that answer.
std::string uiAction(const std::string& name, const std::string& arg) {
    auto& u = uiPorts();
    auto task = [](const char* label, std::function<void()> fn) { pageSlots.startTask(label, std::move(fn)); };
    // Worked out for every action but meaningful only for the switches, where any argument other
    // than "1" means off.
    const bool on = switchOn(arg);
    if (name == "mic") {
        task("window mic", [] {
            uiPorts().backToWork("window", true);
            toggleListening();
        });
    } else if (name == "lang") {
        switchLanguage();
    } else if (name == "pause") {
        bool now = !paused.load();
        paused.store(now);
        broadcast(Msg{.T = "status", .Paused = now});
        refreshStatus();
    } else if (name == "live") {
        broadcast(Msg{.T = "set", .Live = on});
    } else if (name == "newqr") {
        // The user at the PC asks to pair: a guesser's back-off no longer holds a phone back.
        resetPairGate();
        rotateQRSecret();
    } else if (name == "forget") {
        forgetAction(arg);
    } else if (name == "btsettings") {
        pageSlots.openBluetoothSettings();
    } else if (name == "mode") {
        // Only these four names are let through, so an unknown mode never reaches setMode.
        if (arg == "auto" || arg == "keys" || arg == "unicode" || arg == "clipboard") setMode(arg);
    } else if (name == "confirm") {
        withConfig([&](Config& c) { c.ConfirmDangerous = on; });
    } else if (name == "quiet") {
        withConfig([&](Config& c) { c.KeepMedia = !on; });
    } else if (name == "layout") {
        withConfig([&](Config& c) { c.FollowLayoutOff = !on; });
    } else if (name == "savevoice") {
        withConfig([&](Config& c) { c.SaveVoiceText = on; });
    } else if (name == "sound") {
        withConfig([&](Config& c) { c.NoSound = !on; });
        if (on) pageSlots.playCue(true); // after the change: the cue reads the settings itself
    } else if (name == "bubble") {
        withConfig([&](Config& c) { c.HideBubble = !on; });
        if (!on) pageSlots.previewSet("", false, 4000);
        pageSlots.postUI(wmIsland);
    } else if (name == "islandalways") {
        withConfig([&](Config& c) { c.IslandIdleOff = !on; });
        pageSlots.postUI(wmIsland);
    } else if (name == "opacity") {
        auto n = readInt(arg);
        // "19" and "abc" change nothing, while "50%" counts as 50 because readInt stops at the
        // first non-digit.
        if (n && *n >= 20 && *n <= 100) {
            withConfig([&](Config& c) { c.BubbleOpacity = *n; });
            pageSlots.applyBubbleOpacity();
        }
    } else if (name == "look") {
        pageSlots.setLook(arg);
    } else if (name == "hotkey") {
        hotkeyAction(arg);
    } else if (name == "uilang") {
        setUILanguage(arg);
    } else if (name == "autostart") {
        pageSlots.setAutostart(on);
        refreshStatus();
    } else if (name == "traytip") {
        trayTipAction(arg);
    } else if (name == "firewall") {
        u.ensureFirewallRule(runningExe(), true);
    } else if (name == "log") {
        u.openLogFolder();
    } else if (name == "report") {
        pageSlots.openBugReport(arg);
    } else if (name == "reportfile") {
        pageSlots.showReport();
    } else if (name == "share") {
        shareAction();
    } else if (name == "uninstall") {
        if (!u.packagedMode())
            task("uninstall", [] {
                // quit must wait until uninstall has returned, since it comes second in the same
                // task. There may be no tray port, hence the null check.
                uiPorts().uninstall();
                if (TrayPort* p = trayPort()) p->quit();
            });
    } else if (name == "update" || name == "updateauto" || name == "updatecheck" || name == "updatelater") {
        pageSlots.updateAction(name, arg);
    } else if (name == "resetstats") {
        withConfig([](Config& c) {
            c.DictChars = 0;
            c.DictSince = 0;
        });
    } else if (name == "remote") {
        // on is captured by value: the task may run after uiAction has returned and its locals are
        // gone.
        task("window remote", [on] { uiPorts().remoteSet(on, "window"); });
    } else if (name == "speaker") {
        task("window speaker", [on] { uiPorts().speakerSet(on, "window"); });
    } else if (name == "targets") {
        task("window targets", [] { uiPorts().showTargetsFromPC(); });
    } else if (name == "fxpick") {
        task("window file picker", [] { uiPorts().pickFilesToSend(); });
    } else if (name == "fxcancel") {
        pageSlots.fxStop();
    } else if (name == "try") {
        // Only the first bar splits, so the second part may hold bars itself: "a|b|c" gives "a"
        // and "b|c". Without a bar nothing starts.
        if (auto parts = splitBar(arg)) pageSlots.startTry(parts->first, parts->second);
    } else if (name == "tryclose") {
        pageSlots.endTry();
    } else if (name == "teach") {
        // "7|text" teaches entry 7 with "text". A missing bar or a first part that isn't a number
        // is ignored.
        if (auto parts = splitBar(arg))
            if (auto id = readInt(parts->first)) pageSlots.teachHeard(*id, parts->second);
    } else if (name == "heardrm") {
        if (auto id = readInt(arg)) pageSlots.removeHeard(*id);
    } else if (name == "heardclear") {
        pageSlots.clearHeard(arg == "miss");
    } else if (name == "practice") {
        pageSlots.startPractice("");
    }
    // Built last, so that settings changed above are already in the answer. It also takes the
    // pending page, if one is waiting.
    return stateJSON();
}

} // namespace orv
