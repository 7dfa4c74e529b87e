#pragma once
// Calls into modules that later work fills in. Until then each does nothing and logs nothing;
// the module that implements one removes it from seams.cpp.
#include "link/client.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// The link server: certificate, TCP listener, discovery.
Status startServer();

// Tray and page.
void refreshStatus();
void pushState();

// The preview line on the bubble or the island; an empty text hides it.
void previewSet(const std::string& text, bool sticky, int ms);

// Heard log: the outcome of a command reply.
void heardResult(bool ok, const std::string& text);

// Interface translations: the language of the page and the tray ("en", "he", ...).
std::string uiLanguage();

// Presence.
bool pcLocked();

// Status texts: tells the phone how many leading spaces the typing dropped ("trimmed" {n}).
void trimmedSpace(std::int64_t n);

// Numbered targets and their badges.
void stopNumbers(const ClientPtr& owner);
void hideTargets();

// Features of a phone that left.
void speakerGone(const ClientPtr& c);
void remoteGone(const ClientPtr& c);
void fxFromPhone(const ClientPtr& c, const Msg& m);
void streamMsg(const ClientPtr& c, const Msg& m);

// The link's neighbours (pairing, sign-in, dispatch and the listening state).
std::string hostname();
extern std::string certFinger; // set once at start, read without a lock
std::vector<std::string> localIPs();
std::string btAddress(); // empty while the Bluetooth listener is down
void expectBluetoothPairing(const std::string& device);
struct VpnInfo {
    std::string name; // the VPN adapter's description; empty when none is up
    std::set<std::string> addrs;
};
VpnInfo vpnInfo();
bool pcAway();
void showPairCode(const std::string& device, const std::string& code);
void closePairCode();
// Under the page's pairing-record lock: clears the card when it still shows code; true when cleared.
bool clearPairingIf(const std::string& code);
void notePhoneAddr(const std::string& token, const std::string& addr);
std::string layoutLanguage();
void callPhones();

// The UI thread's parameterless messages.
constexpr unsigned wmIsland = 0x8000 + 6; // WM_APP+6
void postUI(unsigned msg);

// Status line, cues, media, focus.
void playCue(bool on);
void quietMedia(bool on);
void quietMediaNow();
void backToWork(const std::string& reason, bool mainWindow);

// Typing: anchors, queue, keys, pointer.
void sentenceHeard(const std::string& text);
void sentenceEnded();
void anchorFor(Msg& m);
void pressKey(const std::string& combo, int n);
bool desktopLocked(); // typing/input_windows.cpp; a stand-in on the host
void moveTo(std::int64_t x, std::int64_t y);
void mouseInput(const Msg& m);
void notePhoneTyped();
void tryTyped(const std::string& text);

// Targets, snapshot clicks and the screen stream.
bool clickAt(std::int64_t x, std::int64_t y, const std::string& btn, std::int64_t n);
void numbersAfterClick();
void sendScreen(const ClientPtr& c, std::int64_t n);
bool clickTarget(std::int64_t n, const std::string& btn);
struct TargetScan {
    std::string title;
    std::vector<Target> items;
};
TargetScan scanTargets(bool all);
void startNumbers(const ClientPtr& c, bool all);
void stopNumbersAll(); // whichever phone owns them
void streamKick(const ClientPtr& c);

// Commands, one-time codes, transcripts, clipboard.
void runCommand(const ClientPtr& c, const std::string& text, const std::string& lang);
void confirmCommand(const ClientPtr& c, const std::string& id);
void handleOtp(const std::string& code);
void handleTranscript(const ClientPtr& c, const Msg& m);
void handleClipGet(const ClientPtr& c, const std::string& lang);
bool writeClipboard(const std::string& text);

// Halo, look, countdown, heard log, guide, practice.
bool haloCaptionShown();
void haloCaption(const std::string& cap);
void haloSet(const std::string& state, std::int64_t level);
void setLook(const std::string& look);
void setCountdown(std::int64_t endMs, const std::string& label);
void noteHeard(const std::string& text, const std::string& key, const std::string& fix);
void setGuide(const std::string& guide);
void setPractice(const Msg& m);

// Phone speaker, phone control, voice messages.
void speakerSet(bool on, const std::string& reason);
void speakerVolume(std::int64_t n);
void remoteReply(const ClientPtr& c, const Msg& m);
void remoteClip(const Msg& m);
void handleVoiceText(const ClientPtr& c, const Msg& m);

} // namespace orv
