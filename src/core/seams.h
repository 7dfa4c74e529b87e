#pragma once
// Calls into modules that later work fills in. Until then each does nothing and logs nothing;
// the module that implements one removes it from seams.cpp.
#include "core/ui.h"
#include "link/addrs.h"
#include "link/client.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

struct MouseEvent; // ui/hooks.h

// Page.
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

// Hold-to-talk. Until it lands, the microphone hotkey's press only toggles.
void micHotkeyDown();
void micHotkeyUp();
void trayMouse(bool down, std::int32_t x, std::int32_t y);
bool trayTapSkipped();
void watchTrayIcon();

// Phone speaker.
void speakerHotkeyDown();
void speakerHotkeyUp();
bool speakerOn();
void speakerSet(bool on, const std::string& src);
std::string speakerText();

// Phone control from the PC.
bool remoteActive();
bool remoteKeyHook(std::uint16_t vk, std::uint16_t vkUS, std::uint32_t scanCode, bool down);
bool remoteMouseHook(const MouseEvent& e);
void remoteSet(bool on, const std::string& src);
std::string remoteText();

// Activity marks, work window, one-time codes.
void otpPasted();
void noteTouched();
void noteEdited(std::uintptr_t top);
void noteWorkKey(std::uintptr_t top);
void noteWorkWindow(std::uintptr_t top);

// Numbered targets.
bool numbersOn();
void escNumbers();
void showTargetsFromPC();
void updateBadges();

// PC sound, voice-message files, files to the phone.
void pcListenToggle(const std::string& src);
void pickVoiceFiles();
void pickFilesToSend();

// Guide: the user's own Enter.
void noteEnterKey();

// Overlays owned by the UI thread.
void createPreviewWindow();
void createHaloWindows();
void createIslandWindow();
void updatePreviewWindow();
void countdownChanged();
void haloChanged();
void islandRefresh();
void lookChanged();
std::uintptr_t previewHwnd();
std::uintptr_t islandHwnd();
bool islandWheelAt(std::int32_t x, std::int32_t y, int delta);
bool islandOn();
void haloShowToMove();

// Main window.
void showPage(const std::string& page);
void openLogFolder();

// Update check.
void startUpdate();
std::string siteHost();

// Start-up, install, sign-in, system.
bool logonInstalled();
bool setLogonEnabled(bool on);
bool unlockEnabled();
bool setUnlockEnabled(bool on);
void ensureFirewallRule(const std::string& exe, bool force);
void uninstall();
bool packagedMode();
bool isWindows11();

// Interface translations: the English text until the table lands.
std::string tr(std::string_view english);

// Program initialisation, in every role, in this order.
void initLogonRoute();    // the sign-in route hook
void startRemoteSender(); // phone control's sender task
void initHotButtons();    // the set of hot button names
void initUnlockHook();    // the unlock hook

// Sign-in roles: true when the command line named one and it ran.
bool logonMain();
// The elevated firewall run.
void runFirewallSetup();

// Guide catalogue and heard log.
void loadGuide();
void loadHeard();

// First-run install: true when it started the installed copy and this one should end.
bool firstRunSetup();

// Files handed over from a second start: true when a running instance took it.
bool handOffSendPath(const std::string& path);
void stageSendPath(const std::string& path);
// The voice-message file named on the command line; empty when there is none.
std::string openedFile();
bool handOffVoiceFile(const std::string& path);
void stageVoiceFile(const std::string& path);

// The long-lived tasks of the tray application (besides the show-window loop).
void logNetworkDiag();
void watchForeground();
void watchNotices();
void watchPresence();
void watchUnlockWanted();
void keepSigninCurrent();
void voiceEventLoop();
void registerOpenWith();
void sendEventLoop();
void registerSendTo();
void updateLoop();

// Main window: opens it or brings it to the front; returns at once.
void openWindow();
// Under the window lock: whether the main window exists.
bool mainWindowExists();

// The page's pairing card; nullopt clears it.
struct PairingCard {
    std::string device;
    std::string code;
};
void setPairing(const std::optional<PairingCard>& card);

// Packaged mode.
bool isPackaged();
bool startedByStartupTask();
bool startupTaskEnabled();
void setStartupTask(bool on);

// The Bluetooth transport's task.
void startBluetooth();

// The link's neighbours (pairing, sign-in, dispatch and the listening state).
std::string btAddress(); // empty while the Bluetooth listener is down
void expectBluetoothPairing(const std::string& device);
struct VpnInfo {
    std::string name; // the VPN adapter's description; empty when none is up
    std::set<std::string> addrs;
};
VpnInfo vpnInfo();
bool pcAway();
// Under the page's pairing-record lock: clears the card when it still shows code; true when cleared.
bool clearPairingIf(const std::string& code);
void notePhoneAddr(const std::string& token, const std::string& addr);
void callPhones();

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
void speakerVolume(std::int64_t n);
void remoteReply(const ClientPtr& c, const Msg& m);
void remoteClip(const Msg& m);
void handleVoiceText(const ClientPtr& c, const Msg& m);

} // namespace orv
