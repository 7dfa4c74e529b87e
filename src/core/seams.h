#pragma once
// Calls into modules that later work fills in. Until then each does nothing and logs nothing;
// the module that implements one removes it from seams.cpp.
#include "link/client.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
void uiThread();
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

// Tray: the ready callback, and the loop that holds the main thread until the user quits.
void onReady();
void runTrayLoop(const std::function<void()>& ready, const std::function<void()>& exit);

} // namespace orv
