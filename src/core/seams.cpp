#include "core/seams.h"

namespace orv {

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

std::atomic<bool> listening{false};
VpnInfo vpnInfo() { return {}; }
void startBluetooth() {}

} // namespace orv
