#include "app/standins.h"

#include "base/log.h"
#include "base/task.h"
#include "link/listen.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace orv::standin {

namespace {

// Never destroyed: a detached task may reach a stand-in while the process exits.
struct Early {
    std::mutex mu;
    std::vector<const char*> names;
    bool logReady = false;
};
Early& early = *new Early;

void logNotBuilt(const char* name) {
    {
        std::lock_guard lk(early.mu);
        if (!early.logReady) {
            early.names.push_back(name);
            return;
        }
    }
    // Hooks and the UI thread reach stand-ins too: they never write the log themselves.
    startTask("not built", [name] { logf("not built yet: {}", name); });
}

template <std::size_t N> struct Name {
    char s[N];
    constexpr Name(const char (&v)[N]) { std::copy_n(v, N, s); }
};

template <Name name> void notBuilt() {
    static std::atomic<bool> reached{false};
    if (!reached.exchange(true)) logNotBuilt(name.s);
}

} // namespace

void logOpened() {
    std::vector<const char*> names;
    {
        std::lock_guard lk(early.mu);
        early.logReady = true;
        names.swap(early.names);
    }
    for (const char* n : names)
        logf("not built yet: {}", n);
}

void pushState() {
    notBuilt<"pushState">();
}
void previewSet(const std::string&, bool, int) {
    notBuilt<"previewSet">();
}
void heardResult(bool, const std::string&) {
    notBuilt<"heardResult">();
}
std::string uiLanguage() {
    notBuilt<"uiLanguage">();
    return "en";
}
bool pcLocked() {
    notBuilt<"pcLocked">();
    return false;
}
void stopNumbers(const ClientPtr&) {
    notBuilt<"stopNumbers">();
}
void hideTargets() {
    notBuilt<"hideTargets">();
}
void speakerGone(const ClientPtr&) {
    notBuilt<"speakerGone">();
}
void remoteGone(const ClientPtr&) {
    notBuilt<"remoteGone">();
}
void fxFromPhone(const ClientPtr&, const Msg&) {
    notBuilt<"fxFromPhone">();
}
void streamMsg(const ClientPtr&, const Msg&) {
    notBuilt<"streamMsg">();
}
void micHotkeyDown() {
    notBuilt<"micHotkeyDown">();
    startTask("toggle listening", [] { toggleListening(); });
}
void micHotkeyUp() {
    notBuilt<"micHotkeyUp">();
}
void trayMouse(bool, std::int32_t, std::int32_t) {
    notBuilt<"trayMouse">();
}
bool trayTapSkipped() {
    notBuilt<"trayTapSkipped">();
    return false;
}
void watchTrayIcon() {
    notBuilt<"watchTrayIcon">();
}
void speakerHotkeyDown() {
    notBuilt<"speakerHotkeyDown">();
}
void speakerHotkeyUp() {
    notBuilt<"speakerHotkeyUp">();
}
bool speakerOn() {
    notBuilt<"speakerOn">();
    return false;
}
void speakerSet(bool, const std::string&) {
    notBuilt<"speakerSet">();
}
std::string speakerText() {
    notBuilt<"speakerText">();
    return tr("Play this PC's sound on the phone");
}
bool remoteActive() {
    notBuilt<"remoteActive">();
    return false;
}
bool remoteKeyHook(std::uint16_t, std::uint16_t, std::uint32_t, bool) {
    notBuilt<"remoteKeyHook">();
    return false;
}
bool remoteMouseHook(const MouseEvent&) {
    notBuilt<"remoteMouseHook">();
    return false;
}
void remoteSet(bool, const std::string&) {
    notBuilt<"remoteSet">();
}
std::string remoteText() {
    notBuilt<"remoteText">();
    return tr("Control the phone with this mouse and keyboard");
}
void otpPasted() {
    notBuilt<"otpPasted">();
}
void noteWorkKey(std::uintptr_t) {
    notBuilt<"noteWorkKey">();
}
void noteWorkWindow(std::uintptr_t) {
    notBuilt<"noteWorkWindow">();
}
// Every window counts as a work window, and none is remembered: a sentence goes where it started.
bool workWindow(std::uintptr_t h) {
    notBuilt<"workWindow">();
    return h != 0;
}
std::pair<std::uintptr_t, std::uintptr_t> lastWork() {
    notBuilt<"lastWork">();
    return {0, 0};
}
std::uintptr_t trayPinned() {
    notBuilt<"trayPinned">();
    return 0;
}
bool numbersOn() {
    notBuilt<"numbersOn">();
    return false;
}
void escNumbers() {
    notBuilt<"escNumbers">();
}
void showTargetsFromPC() {
    notBuilt<"showTargetsFromPC">();
}
void updateBadges() {
    notBuilt<"updateBadges">();
}
void pcListenToggle(const std::string&) {
    notBuilt<"pcListenToggle">();
}
void pickVoiceFiles() {
    notBuilt<"pickVoiceFiles">();
}
void pickFilesToSend() {
    notBuilt<"pickFilesToSend">();
}
void noteEnterKey() {
    notBuilt<"noteEnterKey">();
}
void createPreviewWindow() {
    notBuilt<"createPreviewWindow">();
}
void createHaloWindows() {
    notBuilt<"createHaloWindows">();
}
void createIslandWindow() {
    notBuilt<"createIslandWindow">();
}
void updatePreviewWindow() {
    notBuilt<"updatePreviewWindow">();
}
void countdownChanged() {
    notBuilt<"countdownChanged">();
}
void haloChanged() {
    notBuilt<"haloChanged">();
}
void islandRefresh() {
    notBuilt<"islandRefresh">();
}
void lookChanged() {
    notBuilt<"lookChanged">();
}
std::uintptr_t previewHwnd() {
    notBuilt<"previewHwnd">();
    return 0;
}
std::uintptr_t islandHwnd() {
    notBuilt<"islandHwnd">();
    return 0;
}
bool islandWheelAt(std::int32_t, std::int32_t, int) {
    notBuilt<"islandWheelAt">();
    return false;
}
bool islandOn() {
    notBuilt<"islandOn">();
    return false;
}
void haloShowToMove() {
    notBuilt<"haloShowToMove">();
}
void showPage(const std::string&) {
    notBuilt<"showPage">();
}
void openLogFolder() {
    notBuilt<"openLogFolder">();
}
void startUpdate() {
    notBuilt<"startUpdate">();
}
std::string siteHost() {
    notBuilt<"siteHost">();
    return "orvalesca.com";
}
bool logonInstalled() {
    notBuilt<"logonInstalled">();
    return false;
}
bool setLogonEnabled(bool) {
    notBuilt<"setLogonEnabled">();
    return false;
}
bool unlockEnabled() {
    notBuilt<"unlockEnabled">();
    return false;
}
bool setUnlockEnabled(bool) {
    notBuilt<"setUnlockEnabled">();
    return false;
}
void ensureFirewallRule(const std::string&, bool) {
    notBuilt<"ensureFirewallRule">();
}
void uninstall() {
    notBuilt<"uninstall">();
}
bool packagedMode() {
    notBuilt<"packagedMode">();
    return false;
}
bool isWindows11() {
    notBuilt<"isWindows11">();
    return false;
}
std::string tr(std::string_view english) {
    notBuilt<"tr">();
    return std::string(english);
}
void initLogonRoute() {
    notBuilt<"initLogonRoute">();
}
void startRemoteSender() {
    notBuilt<"startRemoteSender">();
}
void initHotButtons() {
    notBuilt<"initHotButtons">();
}
void initUnlockHook() {
    notBuilt<"initUnlockHook">();
}
bool logonMain() {
    notBuilt<"logonMain">();
    return false;
}
void runFirewallSetup() {
    notBuilt<"runFirewallSetup">();
}
void loadGuide() {
    notBuilt<"loadGuide">();
}
void loadHeard() {
    notBuilt<"loadHeard">();
}
bool firstRunSetup() {
    notBuilt<"firstRunSetup">();
    return false;
}
bool handOffSendPath(const std::string&) {
    notBuilt<"handOffSendPath">();
    return false;
}
void stageSendPath(const std::string&) {
    notBuilt<"stageSendPath">();
}
std::string openedFile() {
    notBuilt<"openedFile">();
    return {};
}
bool handOffVoiceFile(const std::string&) {
    notBuilt<"handOffVoiceFile">();
    return false;
}
void stageVoiceFile(const std::string&) {
    notBuilt<"stageVoiceFile">();
}
void logNetworkDiag() {
    notBuilt<"logNetworkDiag">();
}
void watchForeground() {
    notBuilt<"watchForeground">();
}
void watchNotices() {
    notBuilt<"watchNotices">();
}
void watchPresence() {
    notBuilt<"watchPresence">();
}
void watchUnlockWanted() {
    notBuilt<"watchUnlockWanted">();
}
void keepSigninCurrent() {
    notBuilt<"keepSigninCurrent">();
}
void voiceEventLoop() {
    notBuilt<"voiceEventLoop">();
}
void registerOpenWith() {
    notBuilt<"registerOpenWith">();
}
void sendEventLoop() {
    notBuilt<"sendEventLoop">();
}
void registerSendTo() {
    notBuilt<"registerSendTo">();
}
void updateLoop() {
    notBuilt<"updateLoop">();
}
void openWindow() {
    notBuilt<"openWindow">();
}
bool mainWindowExists() {
    notBuilt<"mainWindowExists">();
    return false;
}
void setPairing(const std::optional<PairingCard>&) {
    notBuilt<"setPairing">();
}
bool isPackaged() {
    notBuilt<"isPackaged">();
    return false;
}
bool startedByStartupTask() {
    notBuilt<"startedByStartupTask">();
    return false;
}
bool startupTaskEnabled() {
    notBuilt<"startupTaskEnabled">();
    return false;
}
void setStartupTask(bool) {
    notBuilt<"setStartupTask">();
}
void startBluetooth() {
    notBuilt<"startBluetooth">();
}
std::string btAddress() {
    notBuilt<"btAddress">();
    return {};
}
void expectBluetoothPairing(const std::string&) {
    notBuilt<"expectBluetoothPairing">();
}
VpnInfo vpnInfo() {
    notBuilt<"vpnInfo">();
    return {};
}
bool pcAway() {
    notBuilt<"pcAway">();
    return false;
}
bool clearPairingIf(const std::string&) {
    notBuilt<"clearPairingIf">();
    return false;
}
void notePhoneAddr(const std::string&, const std::string&) {
    notBuilt<"notePhoneAddr">();
}
void callPhones() {
    notBuilt<"callPhones">();
}
void playCue(bool) {
    notBuilt<"playCue">();
}
void quietMedia(bool) {
    notBuilt<"quietMedia">();
}
void quietMediaNow() {
    notBuilt<"quietMediaNow">();
}
void backToWork(const std::string&, bool) {
    notBuilt<"backToWork">();
}
void moveTo(std::int64_t, std::int64_t) {
    notBuilt<"moveTo">();
}
void mouseInput(const Msg&) {
    notBuilt<"mouseInput">();
}
void notePhoneTyped() {
    notBuilt<"notePhoneTyped">();
}
void tryTyped(const std::string&) {
    notBuilt<"tryTyped">();
}
bool clickAt(std::int64_t, std::int64_t, const std::string&, std::int64_t) {
    notBuilt<"clickAt">();
    return false;
}
void numbersAfterClick() {
    notBuilt<"numbersAfterClick">();
}
void sendScreen(const ClientPtr&, std::int64_t) {
    notBuilt<"sendScreen">();
}
bool clickTarget(std::int64_t, const std::string&) {
    notBuilt<"clickTarget">();
    return false;
}
TargetScan scanTargets(bool) {
    notBuilt<"scanTargets">();
    return {};
}
void startNumbers(const ClientPtr&, bool) {
    notBuilt<"startNumbers">();
}
void stopNumbersAll() {
    notBuilt<"stopNumbersAll">();
}
void streamKick(const ClientPtr&) {
    notBuilt<"streamKick">();
}
void handleOtp(const std::string&) {
    notBuilt<"handleOtp">();
}
void handleTranscript(const ClientPtr&, const Msg&) {
    notBuilt<"handleTranscript">();
}
void handleClipGet(const ClientPtr&, const std::string&) {
    notBuilt<"handleClipGet">();
}
bool haloCaptionShown() {
    notBuilt<"haloCaptionShown">();
    return false;
}
void haloCaption(const std::string&) {
    notBuilt<"haloCaption">();
}
void haloSet(const std::string&, std::int64_t) {
    notBuilt<"haloSet">();
}
void setLook(const std::string&) {
    notBuilt<"setLook">();
}
void setCountdown(std::int64_t, const std::string&) {
    notBuilt<"setCountdown">();
}
void noteHeard(const std::string&, const std::string&, const std::string&) {
    notBuilt<"noteHeard">();
}
void setGuide(const std::string&) {
    notBuilt<"setGuide">();
}
void setPractice(const Msg&) {
    notBuilt<"setPractice">();
}
void speakerVolume(std::int64_t) {
    notBuilt<"speakerVolume">();
}
void remoteReply(const ClientPtr&, const Msg&) {
    notBuilt<"remoteReply">();
}
void remoteClip(const Msg&) {
    notBuilt<"remoteClip">();
}
void handleVoiceText(const ClientPtr&, const Msg&) {
    notBuilt<"handleVoiceText">();
}
Result<std::string> performAction(const Action&) {
    notBuilt<"performAction">();
    return fail("not available yet");
}
Result<std::string> copySelection(std::size_t) {
    notBuilt<"copySelection">();
    return fail("not available yet");
}
Result<std::string> screenshotPNG() {
    notBuilt<"screenshotPNG">();
    return fail("not available yet");
}
Result<std::string> undoLast() {
    notBuilt<"undoLast">();
    return fail("not available yet");
}
DoneAction beforeAction(const Action& a) {
    notBuilt<"beforeAction">();
    return DoneAction{.kind = a.Kind};
}
void remember(const DoneAction&) {
    notBuilt<"remember">();
}

} // namespace orv::standin
