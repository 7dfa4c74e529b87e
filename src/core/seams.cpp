#include "core/seams.h"

namespace orv {

Status startServer() { return {}; }
void refreshStatus() {}
void pushState() {}
void previewSet(const std::string&, bool, int) {}
void heardResult(bool, const std::string&) {}
std::string uiLanguage() { return "en"; }
bool pcLocked() { return false; }
void trimmedSpace(std::int64_t) {}
void stopNumbers(const ClientPtr&) {}
void hideTargets() {}
void speakerGone(const ClientPtr&) {}
void remoteGone(const ClientPtr&) {}
void fxFromPhone(const ClientPtr&, const Msg&) {}
void streamMsg(const ClientPtr&, const Msg&) {}

void initLogonRoute() {}
void startRemoteSender() {}
void initHotButtons() {}
void initUnlockHook() {}
bool logonMain() { return false; }
void runFirewallSetup() {}
void loadGuide() {}
void loadHeard() {}
bool firstRunSetup() { return false; }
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
void uiThread() {}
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
void onReady() {}

} // namespace orv
