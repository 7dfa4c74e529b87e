/*
 * Decides what one process does with its command line. runStartup asks the host for one step after
 * another and returns early when the process has a helper role, has handed its file to a running
 * instance, or is not the session's tray application. A process that passes those gates opens the
 * log, starts the server and the long tasks, and stays in the tray loop. The argument helpers work
 * on a given list; the overloads without one use the list stored by setProcessArgs.
 */
#include "app/startup.h"

#include "base/log.h"
#include "commands/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

namespace orv {

namespace {
// Made on first use, so reading before setProcessArgs gives an empty list. There is no lock: the
// list must be set before other threads read it.
Args& argStore() {
    static Args args;
    return args;
}
constexpr std::string_view sendSwitch = "--send-to-phone";
} // namespace

bool hasArg(const Args& args, std::string_view sw) {
    return std::find(args.begin(), args.end(), sw) != args.end();
}

std::string sendArgPath(const Args& args) {
    // Comparing i + 1 keeps the look-ahead inside the list and also holds for an empty one, where
    // size() - 1 would wrap. A switch in last place has no path: {"--autostart",
    // "--send-to-phone"} gives an empty string.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == sendSwitch) return args[i + 1];
    return {};
}

void setProcessArgs(Args args) {
    argStore() = std::move(args);
}
const Args& processArgs() {
    return argStore();
}
bool hasArg(std::string_view sw) {
    return hasArg(processArgs(), sw);
}
std::string sendArgPath() {
    return sendArgPath(processArgs());
}

bool opensWindow(const Args& args, const WindowFacts& facts) {
    return !hasArg(args, "--autostart") && sendArgPath(args).empty() && !facts.voiceFile &&
           !facts.packagedByStartupTask;
}

std::string listenFailedText(int port, const Error& err) {
    return fmt::format("Couldn't listen on port {}:\n{}", port, err.message());
}

std::string_view longTaskName(LongTask t) {
    // The names must stand in the order of the enum, since the value is the index. Too many names
    // fail to compile, but a missing one would leave an empty name at the end.
    static constexpr std::array<std::string_view, longTaskCount> names = {
        "logNetworkDiag",    "typeWorker",        "watchForeground", "watchNotices",  "watchPresence",
        "watchUnlockWanted", "keepSigninCurrent", "uiThread",        "showEventLoop", "voiceEventLoop",
        "registerOpenWith",  "sendEventLoop",     "registerSendTo",  "updateLoop",
    };
    // A negative value becomes a huge index here, so it also ends as "?".
    auto i = static_cast<std::size_t>(t);
    return i < names.size() ? names[i] : "?";
}

// The result is the exit code: 1 for an incomplete build, the firewall set-up's own code for that
// role, and 0 for the other ends, including a failed listen.
int runStartup(const Args& args, StartupHost& host) {
    host.programInit();
    // A port left empty is a fault of the build: refuse to run rather than drop requests.
    if (auto empty = host.unwiredPorts(); !empty.empty()) {
        // The log normally opens much later; it is opened here so that the missing ports can be
        // written down. All of them are logged, while the box names just the first.
        host.openLog();
        for (const auto& name : empty)
            logf("start-up: port {} is not wired", name);
        host.warnBox(appTitle, fmt::format("This build of Orvalesca is incomplete ({} not wired).", empty.front()));
        return 1;
    }
    // The command table is compiled once; a row that does not compile is a fault of the build too.
    try {
        initCommands();
    } catch (const std::exception& e) {
        host.openLog();
        logf("start-up: {}", e.what());
        host.warnBox(appTitle, fmt::format("This build of Orvalesca is incomplete ({}).", e.what()));
        return 1;
    }
    // The helper roles end before loadConfig, so they run without the settings.
    if (host.logonMain()) return 0;
    if (hasArg(args, "--firewall")) {
        return host.runFirewallSetup();
    }
    host.loadConfig();
    host.loadGuide();
    host.loadHeard();
    if (host.firstRunSetup()) return 0;
    host.cleanupOldBrand();

    std::string sendPath = sendArgPath(args);
    if (!sendPath.empty()) {
        // A running instance is offered the file first. If none takes it, this process stages it
        // for itself before its own server and loops start.
        if (host.handOffSendPath(sendPath)) return 0;
        host.stageSendPath(sendPath);
    }
    std::string voiceFile = host.openedFile();
    if (!voiceFile.empty()) {
        if (host.handOffVoiceFile(voiceFile)) return 0;
        host.stageVoiceFile(voiceFile);
    }

    bool signalled = false;
    if (!host.singleInstance(signalled)) {
        if (!signalled) host.messageBox(appTitle, olderRunningText);
        return 0;
    }
    // Only the session's instance may write the settings: a start that hands over leaves them alone.
    host.allowConfigSaves();

    // Opened after the instance check, so a process that hands over ends without opening the log
    // here.
    host.openLog();
    if (auto st = host.startServer(); !st) {
        host.warnBox(appTitle, listenFailedText(linkPort, st.error()));
        return 0;
    }
    // The enum counts up from 0 without gaps, so the cast visits the tasks in declared order.
    for (int i = 0; i < longTaskCount; ++i)
        host.startLongTask(static_cast<LongTask>(i));

    // Autostart is switched on once, at the first complete start. Later starts skip this, so a
    // user who turns it off keeps it off. Saving the mark relies on allowConfigSaves above.
    if (!host.setupDone()) {
        host.markSetupDone();
        host.setAutostart(true);
    }
    bool packaged = host.isPackaged();
    // An entry written by a copy in another folder follows the program to where it runs now.
    if (!packaged && host.autostartEnabled()) host.setAutostart(true);

    // The startup task is asked about only in a packaged program, because && stops at the first
    // false.
    WindowFacts facts{.voiceFile = !voiceFile.empty(),
                      .packagedByStartupTask = packaged && host.startedByStartupTask()};
    if (opensWindow(args, facts)) host.startWindowTask();

    host.runTrayLoop();
    return 0;
}

} // namespace orv
