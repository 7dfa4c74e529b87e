#pragma once
// What later work will build, with the real signatures. Each stand-in logs "not built yet: <name>"
// once per run when reached and does the least harm it can; the composition root wires them into
// the ports until the real module replaces each one. When this file is empty, everything is wired.
#include "base/error.h"
#include "commands/command.h"
#include "commands/ports.h"
#include "core/ui.h"
#include "link/client.h"
#include "link/dispatch.h"
#include "link/ports.h"
#include "typing/worker.h"
#include "ui/hooks.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orv::standin {

// Stand-ins reached before the log file is open are logged once it is.
void logOpened();

void pushState();
void previewSet(const std::string&, bool, int);
void heardResult(bool, const std::string&);
std::string uiLanguage();
bool pcLocked();
void stopNumbers(const ClientPtr&);
void hideTargets();
void speakerGone(const ClientPtr&);
void remoteGone(const ClientPtr&);
void fxFromPhone(const ClientPtr&, const Msg&);
void streamMsg(const ClientPtr&, const Msg&);
void micHotkeyDown();
void micHotkeyUp();
void trayMouse(bool, std::int32_t, std::int32_t);
bool trayTapSkipped();
void watchTrayIcon();
void speakerHotkeyDown();
void speakerHotkeyUp();
bool speakerOn();
void speakerSet(bool, const std::string&);
std::string speakerText();
bool remoteActive();
bool remoteKeyHook(std::uint16_t, std::uint16_t, std::uint32_t, bool);
bool remoteMouseHook(const MouseEvent&);
void remoteSet(bool, const std::string&);
std::string remoteText();
void otpPasted();
void noteWorkKey(std::uintptr_t);
void noteWorkWindow(std::uintptr_t);
bool workWindow(std::uintptr_t);
std::pair<std::uintptr_t, std::uintptr_t> lastWork();
std::uintptr_t trayPinned();
bool numbersOn();
void escNumbers();
void showTargetsFromPC();
void updateBadges();
void pcListenToggle(const std::string&);
void pickVoiceFiles();
void pickFilesToSend();
void noteEnterKey();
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
bool islandWheelAt(std::int32_t, std::int32_t, int);
bool islandOn();
void haloShowToMove();
void showPage(const std::string&);
void openLogFolder();
void startUpdate();
std::string siteHost();
bool logonInstalled();
bool setLogonEnabled(bool);
bool unlockEnabled();
bool setUnlockEnabled(bool);
void ensureFirewallRule(const std::string&, bool);
void uninstall();
bool packagedMode();
bool isWindows11();
std::string tr(std::string_view english);
void initLogonRoute();
void startRemoteSender();
void initHotButtons();
void initUnlockHook();
bool logonMain();
void runFirewallSetup();
void loadGuide();
void loadHeard();
bool firstRunSetup();
bool handOffSendPath(const std::string&);
void stageSendPath(const std::string&);
std::string openedFile();
bool handOffVoiceFile(const std::string&);
void stageVoiceFile(const std::string&);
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
void openWindow();
bool mainWindowExists();
void setPairing(const std::optional<PairingCard>&);
bool isPackaged();
bool startedByStartupTask();
bool startupTaskEnabled();
void setStartupTask(bool);
void startBluetooth();
std::string btAddress();
void expectBluetoothPairing(const std::string&);
VpnInfo vpnInfo();
bool pcAway();
bool clearPairingIf(const std::string&);
void notePhoneAddr(const std::string&, const std::string&);
void callPhones();
void playCue(bool);
void quietMedia(bool);
void quietMediaNow();
void backToWork(const std::string&, bool);
void moveTo(std::int64_t, std::int64_t);
void mouseInput(const Msg&);
void notePhoneTyped();
void tryTyped(const std::string&);
bool clickAt(std::int64_t, std::int64_t, const std::string&, std::int64_t);
void numbersAfterClick();
void sendScreen(const ClientPtr&, std::int64_t);
bool clickTarget(std::int64_t, const std::string&);
TargetScan scanTargets(bool);
void startNumbers(const ClientPtr&, bool);
void stopNumbersAll();
void streamKick(const ClientPtr&);
void handleOtp(const std::string&);
void handleTranscript(const ClientPtr&, const Msg&);
void handleClipGet(const ClientPtr&, const std::string&);
bool haloCaptionShown();
void haloCaption(const std::string&);
void haloSet(const std::string&, std::int64_t);
void setLook(const std::string&);
void setCountdown(std::int64_t, const std::string&);
void noteHeard(const std::string&, const std::string&, const std::string&);
void setGuide(const std::string&);
void setPractice(const Msg&);
void speakerVolume(std::int64_t);
void remoteReply(const ClientPtr&, const Msg&);
void remoteClip(const Msg&);
void handleVoiceText(const ClientPtr&, const Msg&);
// The Windows actions and the undo record of the voice commands: each action fails as an action
// that cannot be carried out does, never as a success.
Result<std::string> performAction(const Action&);
Result<std::string> copySelection(std::size_t);
Result<std::string> screenshotPNG();
Result<std::string> undoLast();
DoneAction beforeAction(const Action&);
void remember(const DoneAction&);

} // namespace orv::standin
