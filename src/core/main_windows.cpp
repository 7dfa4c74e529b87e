/*
 * Gives the Windows program its entry point and binds the start-up steps to the real functions.
 * wWinMain stores the command-line arguments, then runStartup drives a WindowsStartup through the
 * StartupHost interface, so the order of the steps is decided there and not here. Many overrides
 * just forward to the orv function of the same name; others add a little glue, such as a lock,
 * message handlers or a task to run in. Long-running work is chosen by a LongTask value, which
 * longTaskBody turns into a function for startTask.
 */
#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/win.h"
#include "core/config.h"
#include "core/logfile.h"
#include "core/seams.h"
#include "core/startup.h"
#include "core/ui.h"
#include "link/dispatch.h"
#include "link/pair.h"
#include "link/server.h"
#include "typing/typing.h"
#include "ui/icon.h"
#include "ui/tray.h"
#include "ui/uithread.h"

#include <shellapi.h>

#include <functional>
#include <mutex>

namespace orv {
namespace {

Args commandLineArgs() {
    Args args;
    int n = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    // On failure the list stays empty, so start-up goes on as if no arguments were given.
    if (!argv) return args;
    // Entry 0 is the program's own name, so "app.exe a b" gives two arguments, a and b.
    for (int i = 1; i < n; ++i)
        args.push_back(narrow(argv[i]));
    ::LocalFree(argv);
    return args;
}

std::function<void()> longTaskBody(LongTask t) {
    switch (t) {
    case LongTask::logNetworkDiag:
        return logNetworkDiag;
    case LongTask::typeWorker:
        return typeWorker;
    case LongTask::watchForeground:
        return watchForeground;
    case LongTask::watchNotices:
        return watchNotices;
    case LongTask::watchPresence:
        return watchPresence;
    case LongTask::watchUnlockWanted:
        return watchUnlockWanted;
    case LongTask::keepSigninCurrent:
        return keepSigninCurrent;
    case LongTask::uiThread:
        return uiThread;
    case LongTask::showEventLoop:
        return showEventLoop;
    case LongTask::voiceEventLoop:
        return voiceEventLoop;
    case LongTask::registerOpenWith:
        return registerOpenWith;
    case LongTask::sendEventLoop:
        return sendEventLoop;
    case LongTask::registerSendTo:
        return registerSendTo;
    case LongTask::updateLoop:
        return updateLoop;
    }
    // Reached only by a value with no case above; startLongTask tests for this empty function and
    // starts nothing.
    return {};
}

// The composition root: start-up's steps carried out by the real modules.
class WindowsStartup final : public StartupHost {
public:
    void programInit() override {
        makeTrayIcons();
        initLogonRoute();
        startRemoteSender();
        initHotButtons();
        initUnlockHook();
    }
    // The orv:: here and in the overrides below is needed: the bare name would find the member
    // itself and call it without end.
    bool logonMain() override { return orv::logonMain(); }
    void runFirewallSetup() override { orv::runFirewallSetup(); }
    void loadConfig() override {
        orv::loadConfig(configDir());
        installCrashHandler(configDir().native());
    }
    void loadGuide() override { orv::loadGuide(); }
    void loadHeard() override { orv::loadHeard(); }
    bool firstRunSetup() override { return orv::firstRunSetup(); }
    void cleanupOldBrand() override { orv::cleanupOldBrand(); }
    bool handOffSendPath(const std::string& p) override { return orv::handOffSendPath(p); }
    void stageSendPath(const std::string& p) override { orv::stageSendPath(p); }
    std::string openedFile() override { return orv::openedFile(); }
    bool handOffVoiceFile(const std::string& p) override { return orv::handOffVoiceFile(p); }
    void stageVoiceFile(const std::string& p) override { orv::stageVoiceFile(p); }
    bool singleInstance(bool& sig) override {
        bool first = orv::singleInstance();
        // Copied after the call, so sig carries whatever singleInstance left in signalled, whether
        // or not this is the first instance.
        sig = signalled;
        return first;
    }
    void allowConfigSaves() override { orv::allowConfigSaves(); }
    void messageBox(std::string_view title, std::string_view text) override { orv::messageBox(title, text); }
    void warnBox(std::string_view title, std::string_view text) override { orv::warnBox(title, text); }
    void openLog() override {
        // The greeting is logged only once the file is open, so it goes into the new log; a
        // failure is not reported to the caller.
        if (orv::openLog(configDir())) logf("Orvalesca {} started (process {})", ORV_VERSION, ::GetCurrentProcessId());
    }
    Status startServer() override {
        // Set before the server starts, so that a client's first message already finds its
        // handler.
        setLinkHandlers({.unauthed = [](const ClientPtr& c, Msg& m) { handleUnauthed(c, m); },
                         .authed = [](const ClientPtr& c, Msg& m) { handleAuthed(c, m); }});
        return orv::startServer();
    }
    void startLongTask(LongTask t) override {
        auto body = longTaskBody(t);
        // The show-window loop's fault label is its own; the others carry their names.
        std::string label = t == LongTask::showEventLoop ? "event loop" : std::string(longTaskName(t));
        if (body) startTask(std::move(label), std::move(body));
    }
    bool setupDone() override {
        // The configuration is shared between tasks, so even this single flag is read under cfgMu.
        std::lock_guard lk(cfgMu);
        return cfg.Setup;
    }
    void markSetupDone() override {
        withConfig([](Config& c) { c.Setup = true; });
    }
    bool isPackaged() override { return orv::isPackaged(); }
    bool autostartEnabled() override { return orv::autostartEnabled(); }
    void setAutostart(bool on) override { orv::setAutostart(on); }
    bool startedByStartupTask() override { return orv::startedByStartupTask(); }
    void startWindowTask() override {
        startTask("window", [] { openWindow(); });
    }
    void runTrayLoop() override {
        // onReady is only handed over here; the tray loop decides when it runs.
        orv::runTrayLoop([] { onReady(); });
    }
};

} // namespace
} // namespace orv

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Has to come before runStartup, whose first argument reads the stored list back.
    orv::setProcessArgs(orv::commandLineArgs());
    orv::WindowsStartup host;
    return orv::runStartup(orv::processArgs(), host);
}
