#include "core/seams.h"

namespace orv {

Status startServer() { return {}; }
void refreshStatus() {}
void pushState() {}
void previewSet(const std::string&, bool, int) {}
void heardResult(bool, const std::string&) {}
std::string uiLanguage() { return "en"; }
bool pcLocked() { return false; }
void stopNumbers(const ClientPtr&) {}
void hideTargets() {}
void speakerGone(const ClientPtr&) {}
void remoteGone(const ClientPtr&) {}
void fxFromPhone(const ClientPtr&, const Msg&) {}
void streamMsg(const ClientPtr&, const Msg&) {}

std::string hostname() { return "Windows PC"; }
std::string certFinger;
std::vector<std::string> localIPs() { return {}; }
std::string btAddress() { return {}; }
void expectBluetoothPairing(const std::string&) {}
VpnInfo vpnInfo() { return {}; }
bool pcAway() { return false; }
void showPairCode(const std::string&, const std::string&) {}
void closePairCode() {}
bool clearPairingIf(const std::string&) { return false; }
void notePhoneAddr(const std::string&, const std::string&) {}
std::string layoutLanguage() { return {}; }
void callPhones() {}
void postUI(unsigned) {}
void playCue(bool) {}
void quietMedia(bool) {}
void quietMediaNow() {}
void backToWork(const std::string&, bool) {}
void sentenceHeard(const std::string&) {}
void sentenceEnded() {}
void anchorFor(Msg&) {}
void pressKey(const std::string&, int) {}
#ifndef _WIN32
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
TargetScan scanTargets(bool) { return {}; }
void startNumbers(const ClientPtr&, bool) {}
void stopNumbersAll() {}
void streamKick(const ClientPtr&) {}
void runCommand(const ClientPtr&, const std::string&, const std::string&) {}
void confirmCommand(const ClientPtr&, const std::string&) {}
void handleOtp(const std::string&) {}
void handleTranscript(const ClientPtr&, const Msg&) {}
void handleClipGet(const ClientPtr&, const std::string&) {}
bool writeClipboard(const std::string&) { return false; }
bool haloCaptionShown() { return false; }
void haloCaption(const std::string&) {}
void haloSet(const std::string&, std::int64_t) {}
void setLook(const std::string&) {}
void setCountdown(std::int64_t, const std::string&) {}
void noteHeard(const std::string&, const std::string&, const std::string&) {}
void setGuide(const std::string&) {}
void setPractice(const Msg&) {}
void speakerSet(bool, const std::string&) {}
void speakerVolume(std::int64_t) {}
void remoteReply(const ClientPtr&, const Msg&) {}
void remoteClip(const Msg&) {}
void handleVoiceText(const ClientPtr&, const Msg&) {}

} // namespace orv
