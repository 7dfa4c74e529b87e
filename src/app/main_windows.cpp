/*
 * Enters the program on Windows and lends start-up its real functions. wWinMain stores the command
 * line, makes a WindowsStartup and gives it to runStartup, which decides the order and calls back
 * through the StartupHost methods. Those methods mostly forward to free functions of the same name
 * and add what start-up needs around them, such as logging a failure or taking the settings lock.
 * The long-lived work is started one LongTask at a time, each as a task of its own, before the
 * main thread enters the tray loop.
 */
#include "commands/apps.h"
#include "commands/targets.h"
#include "app/startup.h"
#include "app/wiring.h"
#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/win.h"
#include "core/config.h"
#include "core/install.h"
#include "core/logfile.h"
#include "core/packaged.h"
#include "core/report.h"
#include "core/update.h"
#include "core/presence.h"
#include "core/ui.h"
#include "link/listen.h"
#include "link/server.h"
#include "link/status.h"
#include "media/notices.h"
#include "media/openwith.h"
#include "media/sendto.h"
#include "signin/logon.h"
#include "signin/unlockflow.h"
#include "typing/anchor.h"
#include "typing/caret.h"
#include "typing/typing.h"
#include "typing/worker.h"
#include "ui/guide.h"
#include "ui/icon.h"
#include "ui/preview.h"
#include "ui/tray.h"
#include "ui/uithread.h"
#include "ui/window.h"

#include <shellapi.h>

#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace orv {
namespace {

// The worker is a local that lives as long as its loop. Since the function is declared noreturn,
// run must not come back: returning from here would be undefined behaviour.
[[noreturn]] void typeWorker() {
    TypeWorker worker({.engine = typingEngine(),
                       .clip = clipboardService(),
                       .desk = systemDesktop(),
                       .clock = systemClock(),
                       .anchors = focusAnchors(),
                       .caret = caretRule(),
                       .mode = [] { return getMode(); },
                       .addDictated = [](std::int64_t n) { addDictated(n); },
                       .trimmedSpace = [](std::int64_t n) { trimmedSpace(n); },
                       .previewSet = [](const std::string& t, bool sticky, int ms) { previewSet(t, sticky, ms); },
                       .warnPhone = [](const std::string& t) { warnPhone(t); },
                       .sleep = [](Duration d) { std::this_thread::sleep_for(d); }});
    worker.run(typeQueue);
}

// GetCommandLineW includes the program name, so the loop starts at 1. If Windows cannot split the
// line the list is empty, and the program starts as if it had been given no switches.
Args commandLineArgs() {
    Args args;
    int n = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!argv) return args;
    for (int i = 1; i < n; ++i)
        args.push_back(narrow(argv[i]));
    ::LocalFree(argv);
    // The strings were converted into args before LocalFree, which releases the pointer array and
    // its text as one block.
    return args;
}

// Each LongTask needs a case here. A value without one falls through to an empty function, which
// startLongTask skips without a word. The switch has no default label, so a compiler that warns
// about unhandled enumerators can point out a forgotten task.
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
    return {};
}

// The composition root: start-up's steps carried out by the real modules.
class WindowsStartup final : public StartupHost {
public:
    // runStartup calls this first in every role, before the settings are loaded and before the log
    // is opened, so a step added here can rely on neither.
    void programInit() override {
        wireProgram({.engine = typingEngine(), .clip = clipboardService()});
        makeTrayIcons();
        initLogonRoute();
        initHotButtons();
        initUnlockHook();
    }
    // The orv:: prefix is needed here and in the methods below: inside the class the bare name
    // finds the member itself, which would then call itself without end.
    std::vector<std::string> unwiredPorts() override { return orv::unwiredPorts(); }
    bool logonMain() override { return orv::logonMain(processArgs()); }
    int runFirewallSetup() override { return orv::runFirewallSetup(); }
    // The crash handler goes in as soon as the settings are read, and is given the same folder.
    void loadConfig() override {
        orv::loadConfig(configDir());
        installCrashHandler(configDir().native());
    }
    void loadGuide() override { guide().loadGuide(); }
    void loadHeard() override { guide().loadHeard(); }
    bool firstRunSetup() override { return orv::firstRunSetup(); }
    void cleanupOldBrand() override { orv::cleanupOldBrand(); }
    bool handOffSendPath(const std::string& p) override { return orv::handOffSendPath(p); }
    // A failure to stage is logged and goes no further: runStartup gets no result and carries on
    // with the start.
    void stageSendPath(const std::string& p) override {
        if (auto st = orv::stageSendPath(p); !st) logf("send to phone: stage {}: {}", p, st.error().message());
    }
    std::string openedFile() override { return orv::openedFile(); }
    bool handOffVoiceFile(const std::string& p) override { return orv::handOffVoiceFile(p); }
    void stageVoiceFile(const std::string& p) override {
        if (auto st = orv::stageVoiceFile(p); !st) logf("open with: stage {}: {}", p, st.error().message());
    }
    // The flag is copied out after the call, not before, so it tells what this attempt did.
    // runStartup looks at it only when the result is false.
    bool singleInstance(bool& sig) override {
        bool first = orv::singleInstance();
        sig = signalled;
        return first;
    }
    void allowConfigSaves() override { orv::allowConfigSaves(); }
    void messageBox(std::string_view title, std::string_view text) override { orv::messageBox(title, text); }
    void warnBox(std::string_view title, std::string_view text) override { orv::warnBox(title, text); }
    // The first line is written only when the log could be opened. The early exits for an
    // incomplete build come through here too, so their messages follow the version and process
    // number.
    void openLog() override {
        if (orv::openLog(configDir())) logf("Orvalesca {} started (process {})", ORV_VERSION, ::GetCurrentProcessId());
    }
    Status startServer() override {
        return orv::startServer();
    }
    void startLongTask(LongTask t) override {
        auto body = longTaskBody(t);
        // The show-window loop's fault label is its own; the others carry their names.
        std::string label = t == LongTask::showEventLoop   ? "event loop"
                            : t == LongTask::watchPresence ? "presence"
                            : t == LongTask::sendEventLoop ? "send to phone"
                                                           : std::string(longTaskName(t));
        // An empty body means longTaskBody did not know the value, and nothing is started.
        if (body) startTask(std::move(label), std::move(body));
    }
    // Read under the lock because the long tasks are already running when runStartup asks.
    bool setupDone() override {
        std::lock_guard lk(cfgMu);
        return cfg.Setup;
    }
    void markSetupDone() override {
        withConfig([](Config& c) { c.Setup = true; });
    }
    // Has a side effect: each call in a packaged program starts the task below. runStartup
    // therefore asks once and keeps the answer.
    bool isPackaged() override {
        bool packaged = orv::isPackaged();
        // The task's first read can take seconds: it is done here, off the tray and page threads,
        // which then find it ready.
        if (packaged) startTask("startup task", [] { packagedAutostart(); });
        return packaged;
    }
    bool autostartEnabled() override { return orv::autostartEnabled(); }
    void setAutostart(bool on) override { orv::setAutostart(on); }
    bool startedByStartupTask() override { return orv::startedByStartupTask(); }
    // The window gets its own task because the main thread goes on to the tray loop straight
    // after.
    void startWindowTask() override {
        startTask("window", [] { openWindow(); });
    }
    // Holds the main thread while the tray lives; when it returns, runStartup returns 0 and the
    // process ends.
    void runTrayLoop() override {
        orv::runTrayLoop([] { onReady(); });
    }
};

} // namespace
} // namespace orv

// The arguments are stored before the host exists because logonMain and others read them through
// processArgs. The result of runStartup is the process's exit code.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    try {
        orv::setProcessArgs(orv::commandLineArgs());
        orv::WindowsStartup host;
        return orv::runStartup(orv::processArgs(), host);
    } catch (const std::exception& e) {
        // These handlers see only what is thrown on the main thread; an exception in a task's own
        // thread does not arrive here.
        orv::crashExit(std::string("start-up: ") + e.what());
    } catch (...) {
        orv::crashExit("start-up: unknown exception");
    }
}
