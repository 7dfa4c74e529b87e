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
void pcListenToggle(const std::string&);
void pickVoiceFiles();
bool isVoiceFile(const std::string&);
void transcribeFiles(const std::vector<std::string>&);
std::string vnText(const std::string&);
bool vnBusy();
void initHotButtons();
std::string openedFile();
bool handOffVoiceFile(const std::string&);
void stageVoiceFile(const std::string&);
void voiceEventLoop();
void registerOpenWith();
void unregisterOpenWith();
bool startedByStartupTask();
bool startupTaskEnabled();
void setStartupTask(bool);
void backToWork(const std::string&, bool);
void moveTo(std::int64_t, std::int64_t);
void mouseInput(const Msg&);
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
void handleVoiceText(const ClientPtr&, const Msg&);
// Undo, play and pause, opening applications by name and the tips: each fails as an action that
// cannot be carried out does, never as a success.
Result<std::string> undoLast();
Result<std::string> playToggle();
Result<std::string> closeOpened(const std::string&);
Result<std::string> openApp(const std::string&);
DoneAction beforeAction(const Action&);
void remember(const DoneAction&);
// The secure desktop's screen snapshot.
Result<Msg> captureScreen(std::int64_t);
// What the page shows and does for features not built yet: nothing on offer, nothing running,
// every request refused or ignored.

} // namespace orv::standin
