#include "app/standins.h"

#include "base/log.h"
#include "base/task.h"
#include "link/listen.h"
#include "ui/i18n.h"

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

void heardResult(bool, const std::string&) {
    notBuilt<"heardResult">();
}
void stopNumbers(const ClientPtr&) {
    notBuilt<"stopNumbers">();
}
void hideTargets() {
    notBuilt<"hideTargets">();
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
std::pair<std::uintptr_t, std::uintptr_t> toWork(const std::string&) {
    notBuilt<"toWork">();
    return {0, 0};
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
void noteEnterKey() {
    notBuilt<"noteEnterKey">();
}
void startUpdate() {
    notBuilt<"startUpdate">();
}
std::string siteHost() {
    notBuilt<"siteHost">();
    return "orvalesca.com";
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
void initHotButtons() {
    notBuilt<"initHotButtons">();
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
void logNetworkDiag() {
    notBuilt<"logNetworkDiag">();
}
void updateLoop() {
    notBuilt<"updateLoop">();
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
void handleOtp(const std::string&) {
    notBuilt<"handleOtp">();
}
void handleTranscript(const ClientPtr&, const Msg&) {
    notBuilt<"handleTranscript">();
}
void handleClipGet(const ClientPtr&, const std::string&) {
    notBuilt<"handleClipGet">();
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
Result<std::string> undoLast() {
    notBuilt<"undoLast">();
    return fail("not available yet");
}
Result<std::string> playToggle() {
    notBuilt<"playToggle">();
    return fail("not available yet");
}
Result<std::string> closeOpened(const std::string&) {
    notBuilt<"closeOpened">();
    return fail("not available yet");
}
Result<std::string> openApp(const std::string&) {
    notBuilt<"openApp">();
    return fail("not available yet");
}
void maybeTip(const std::string&) {
    notBuilt<"maybeTip">();
}
DoneAction beforeAction(const Action& a) {
    notBuilt<"beforeAction">();
    return DoneAction{.kind = a.Kind};
}
void remember(const DoneAction&) {
    notBuilt<"remember">();
}
Result<Msg> captureScreen(std::int64_t) {
    notBuilt<"captureScreen">();
    return fail("not available yet");
}

UpdateView updateState() {
    notBuilt<"updateState">();
    return {};
}
void updateAction(const std::string&, const std::string&) {
    notBuilt<"updateAction">();
}
bool firewallBlocked() {
    notBuilt<"firewallBlocked">();
    return false;
}
GuideView guideState() {
    notBuilt<"guideState">();
    return {};
}
void openBugReport(const std::string&) {
    notBuilt<"openBugReport">();
}
void showReport() {
    notBuilt<"showReport">();
}
void startTry(const std::string&, const std::string&) {
    notBuilt<"startTry">();
}
void endTry() {
    notBuilt<"endTry">();
}
void teachHeard(std::int64_t, const std::string&) {
    notBuilt<"teachHeard">();
}
void removeHeard(std::int64_t) {
    notBuilt<"removeHeard">();
}
void clearHeard(bool) {
    notBuilt<"clearHeard">();
}
void startPractice(const std::string&) {
    notBuilt<"startPractice">();
}
std::string windowsName() {
    notBuilt<"windowsName">();
    return "Windows";
}

} // namespace orv::standin
