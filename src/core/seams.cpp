/*
 * Gives callers neutral answers for features such as phone control, numbered targets, overlays and
 * sign-in, so the program links and runs without them. The bodies are empty or return a fixed
 * value, apart from tr, which copies its argument, the two status texts that pass through it, and
 * micHotkeyDown, which starts a task. No state is kept here, so a setter never changes what the
 * matching query returns, and these functions need no order of calls among themselves.
 */
#include "core/seams.h"

#include "base/task.h"
#include "link/listen.h"

#include "base/task.h"
#include "ui/hooks.h"

namespace orv {

void pushState() {}
void previewSet(const std::string&, bool, int) {}
void heardResult(bool, const std::string&) {}
// Agrees with tr below, which hands back the English text; the two have to change together.
std::string uiLanguage() { return "en"; }
bool pcLocked() { return false; }
void stopNumbers(const ClientPtr&) {}
void hideTargets() {}
void speakerGone(const ClientPtr&) {}
void remoteGone(const ClientPtr&) {}
void fxFromPhone(const ClientPtr&, const Msg&) {}
void streamMsg(const ClientPtr&, const Msg&) {}

// The press hands the toggle to a task instead of calling toggleListening itself. As the release
// does nothing, how long the key is held makes no difference.
void micHotkeyDown() { startTask("toggle listening", [] { toggleListening(); }); }
void micHotkeyUp() {}
void trayMouse(bool, std::int32_t, std::int32_t) {}
bool trayTapSkipped() { return false; }
void watchTrayIcon() {}
void speakerHotkeyDown() {}
void speakerHotkeyUp() {}
bool speakerOn() { return false; }
void speakerSet(bool, const std::string&) {}
std::string speakerText() { return tr("Play this PC's sound on the phone"); }
bool remoteActive() { return false; }
// False for each key, in line with remoteActive, which reports no phone control under way.
bool remoteKeyHook(std::uint16_t, std::uint16_t, std::uint32_t, bool) { return false; }
bool remoteMouseHook(const MouseEvent&) { return false; }
void remoteSet(bool, const std::string&) {}
std::string remoteText() { return tr("Control the phone with this mouse and keyboard"); }
void otpPasted() {}
void noteTouched() {}
void noteEdited(std::uintptr_t) {}
void noteWorkKey(std::uintptr_t) {}
void noteWorkWindow(std::uintptr_t) {}
bool numbersOn() { return false; }
void escNumbers() {}
void showTargetsFromPC() {}
void updateBadges() {}
void pcListenToggle(const std::string&) {}
void pickVoiceFiles() {}
void pickFilesToSend() {}
void noteEnterKey() {}
void createPreviewWindow() {}
void createHaloWindows() {}
void createIslandWindow() {}
void updatePreviewWindow() {}
void countdownChanged() {}
void haloChanged() {}
void islandRefresh() {}
void lookChanged() {}
// Zero is the null window handle as an integer, so it matches no real window.
std::uintptr_t previewHwnd() { return 0; }
std::uintptr_t islandHwnd() { return 0; }
bool islandWheelAt(std::int32_t, std::int32_t, int) { return false; }
bool islandOn() { return false; }
void haloShowToMove() {}
void showPage(const std::string&) {}
void openLogFolder() {}
void startUpdate() {}
std::string siteHost() { return "orvalesca.com"; }
bool logonInstalled() { return false; }
// The answer is false for on and off alike, and logonInstalled stays false after either.
bool setLogonEnabled(bool) { return false; }
bool unlockEnabled() { return false; }
bool setUnlockEnabled(bool) { return false; }
void ensureFirewallRule(const std::string&, bool) {}
void uninstall() {}
bool packagedMode() { return false; }
bool isWindows11() { return false; }
// The view is copied into a string of its own, so the result may outlive the text passed in.
std::string tr(std::string_view english) { return std::string(english); }

void initLogonRoute() {}
void startRemoteSender() {}
void initHotButtons() {}
void initUnlockHook() {}
bool logonMain() { return false; }
void runFirewallSetup() {}
void loadGuide() {}
void loadHeard() {}
// False lets this process carry on; true would mean that the installed copy was started and this
// one should end.
bool firstRunSetup() { return false; }
// False says that no running instance took the path, so the caller still has it to deal with.
bool handOffSendPath(const std::string&) { return false; }
void stageSendPath(const std::string&) {}
std::string openedFile() { return {}; }
bool handOffVoiceFile(const std::string&) { return false; }
void stageVoiceFile(const std::string&) {}
void logNetworkDiag() {}
void watchForeground() {}
void watchNotices() {}
void watchPresence() {}
void watchUnlockWanted() {}
void keepSigninCurrent() {}
void voiceEventLoop() {}
void registerOpenWith() {}
void sendEventLoop() {}
void registerSendTo() {}
void updateLoop() {}
void openWindow() {}
bool mainWindowExists() { return false; }
void setPairing(const std::optional<PairingCard>&) {}
bool isPackaged() { return false; }
bool startedByStartupTask() { return false; }
bool startupTaskEnabled() { return false; }
void setStartupTask(bool) {}

void startBluetooth() {}

std::string btAddress() { return {}; }
void expectBluetoothPairing(const std::string&) {}
// The empty name is the sign that no VPN adapter is up; the address set is empty as well.
VpnInfo vpnInfo() { return {}; }
bool pcAway() { return false; }
// False whatever the code, since setPairing above keeps no card that could match.
bool clearPairingIf(const std::string&) { return false; }
void notePhoneAddr(const std::string&, const std::string&) {}
void callPhones() {}
void playCue(bool) {}
void quietMedia(bool) {}
void quietMediaNow() {}
void backToWork(const std::string&, bool) {}
void sentenceHeard(const std::string&) {}
void sentenceEnded() {}
void anchorFor(Msg&) {}
void pressKey(const std::string&, int) {}
#ifndef _WIN32
// Windows builds take this from typing/input_windows.cpp; without the guard the two definitions
// would clash at link time.
bool desktopLocked() { return false; }
#endif
void moveTo(std::int64_t, std::int64_t) {}
void mouseInput(const Msg&) {}
void notePhoneTyped() {}
void tryTyped(const std::string&) {}
bool clickAt(std::int64_t, std::int64_t, const std::string&, std::int64_t) { return false; }
void numbersAfterClick() {}
void sendScreen(const ClientPtr&, std::int64_t) {}
bool clickTarget(std::int64_t, const std::string&) { return false; }
// Title and items are both empty, so a loop over the targets runs zero times.
TargetScan scanTargets(bool) { return {}; }
void startNumbers(const ClientPtr&, bool) {}
void stopNumbersAll() {}
void streamKick(const ClientPtr&) {}
void runCommand(const ClientPtr&, const std::string&, const std::string&) {}
void confirmCommand(const ClientPtr&, const std::string&) {}
void handleOtp(const std::string&) {}
void handleTranscript(const ClientPtr&, const Msg&) {}
void handleClipGet(const ClientPtr&, const std::string&) {}
// False tells the caller that the text did not reach the clipboard.
bool writeClipboard(const std::string&) { return false; }
bool haloCaptionShown() { return false; }
void haloCaption(const std::string&) {}
void haloSet(const std::string&, std::int64_t) {}
void setLook(const std::string&) {}
void setCountdown(std::int64_t, const std::string&) {}
void noteHeard(const std::string&, const std::string&, const std::string&) {}
void setGuide(const std::string&) {}
void setPractice(const Msg&) {}
void speakerVolume(std::int64_t) {}
void remoteReply(const ClientPtr&, const Msg&) {}
void remoteClip(const Msg&) {}
void handleVoiceText(const ClientPtr&, const Msg&) {}

} // namespace orv
