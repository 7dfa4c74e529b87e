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
#include "media/ports.h"
#include "typing/worker.h"
#include "ui/hooks.h"
#include "ui/state.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

namespace orv::standin {

// Stand-ins reached before the log file is open are logged once it is.
void logOpened();

void heardResult(bool, const std::string&);
void stopNumbers(const ClientPtr&);
void hideTargets();
void otpPasted();
void noteWorkKey(std::uintptr_t);
void noteWorkWindow(std::uintptr_t);
bool workWindow(std::uintptr_t);
std::pair<std::uintptr_t, std::uintptr_t> lastWork();
// Gives the focus to nothing: nothing gets pinned by a tray press.
std::pair<std::uintptr_t, std::uintptr_t> toWork(const std::string&);
bool numbersOn();
void escNumbers();
void showTargetsFromPC();
void updateBadges();
void noteEnterKey();
void startUpdate();
std::string siteHost();
void ensureFirewallRule(const std::string&, bool);
void uninstall();
bool packagedMode();
bool isWindows11();
void initHotButtons();
void runFirewallSetup();
void loadGuide();
void loadHeard();
bool firstRunSetup();
void logNetworkDiag();
void updateLoop();
bool isPackaged();
bool startedByStartupTask();
bool startupTaskEnabled();
void setStartupTask(bool);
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
void handleOtp(const std::string&);
void handleTranscript(const ClientPtr&, const Msg&);
void handleClipGet(const ClientPtr&, const std::string&);
void noteHeard(const std::string&, const std::string&, const std::string&);
void setGuide(const std::string&);
void setPractice(const Msg&);
// Undo, play and pause, opening applications by name and the tips: each fails as an action that
// cannot be carried out does, never as a success.
Result<std::string> undoLast();
Result<std::string> playToggle();
Result<std::string> closeOpened(const std::string&);
Result<std::string> openApp(const std::string&);
void maybeTip(const std::string&);
DoneAction beforeAction(const Action&);
void remember(const DoneAction&);
// The secure desktop's screen snapshot.
Result<Msg> captureScreen(std::int64_t);
// What the page shows and does for features not built yet: nothing on offer, nothing running,
// every request refused or ignored.
UpdateView updateState();
void updateAction(const std::string&, const std::string&);
bool firewallBlocked();
GuideView guideState();
void openBugReport(const std::string&);
void showReport();
void startTry(const std::string&, const std::string&);
void endTry();
void teachHeard(std::int64_t, const std::string&);
void removeHeard(std::int64_t);
void clearHeard(bool);
void startPractice(const std::string&);
std::string windowsName();

} // namespace orv::standin
