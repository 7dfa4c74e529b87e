#pragma once
// Calls into modules that later work fills in. Until then each does nothing and logs nothing;
// the module that implements one removes it from seams.cpp.
#include "link/client.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace orv {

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

// The phone's microphone is on.
extern std::atomic<bool> listening;

// VPN adapters: the adapter's description (empty when none) and the VPN addresses.
struct VpnInfo {
    std::string name;
    std::set<std::string> addrs;
};
VpnInfo vpnInfo();

// The Bluetooth transport's task.
void startBluetooth();

} // namespace orv
