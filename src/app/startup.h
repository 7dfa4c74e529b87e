#pragma once
// The entry of every process role: the command line and the order of start-up. The order lives
// here, behind StartupHost, so it runs the same against the real adapters and a test's recorder.
#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

constexpr int linkPort = 47321;

// The arguments after the program name, in UTF-8.
using Args = std::vector<std::string>;

// Whether any argument equals the switch exactly (case-sensitive, any position).
bool hasArg(const Args& args, std::string_view sw);
// The argument after the first "--send-to-phone" that has one; empty when there is none.
std::string sendArgPath(const Args& args);

// The process's own arguments, set once by the entry before anything reads them.
void setProcessArgs(Args args);
const Args& processArgs();
bool hasArg(std::string_view sw);
std::string sendArgPath();

// Whether the main window opens at the end of start-up.
struct WindowFacts {
    bool voiceFile = false;             // a voice-message file was given
    bool packagedByStartupTask = false; // packaged and started by its startup task
};
bool opensWindow(const Args& args, const WindowFacts& facts);

// Texts of the start-up boxes.
inline constexpr std::string_view appTitle = "Orvalesca";
inline constexpr std::string_view olderRunningText =
    "An older Orvalesca is still running. Quit it from the tray icon (next to the clock), then start Orvalesca again.";
std::string listenFailedText(int port, const Error& err);

// The long-lived tasks of a tray application, in start order.
enum class LongTask {
    logNetworkDiag,
    typeWorker,
    watchForeground,
    watchNotices,
    watchPresence,
    watchUnlockWanted,
    keepSigninCurrent,
    uiThread,
    showEventLoop,
    voiceEventLoop,
    registerOpenWith,
    sendEventLoop,
    registerSendTo,
    updateLoop,
};
inline constexpr int longTaskCount = 14;
std::string_view longTaskName(LongTask t);

// What start-up asks of the rest of the program. The Windows entry implements it with the real
// modules; tests record the calls.
class StartupHost {
public:
    virtual ~StartupHost() = default;
    virtual void programInit() = 0;
    // The ports that programInit left empty.
    virtual std::vector<std::string> unwiredPorts() = 0;
    virtual bool logonMain() = 0;
    // The process's exit code.
    virtual int runFirewallSetup() = 0;
    virtual void loadConfig() = 0;
    virtual void loadGuide() = 0;
    virtual void loadHeard() = 0;
    virtual bool firstRunSetup() = 0;
    virtual void cleanupOldBrand() = 0;
    virtual bool handOffSendPath(const std::string& path) = 0;
    virtual void stageSendPath(const std::string& path) = 0;
    virtual std::string openedFile() = 0;
    virtual bool handOffVoiceFile(const std::string& path) = 0;
    virtual void stageVoiceFile(const std::string& path) = 0;
    // True when this process is the session's tray application; else whether it signalled the
    // running one.
    virtual bool singleInstance(bool& signalled) = 0;
    virtual void allowConfigSaves() = 0;
    virtual void messageBox(std::string_view title, std::string_view text) = 0;
    virtual void warnBox(std::string_view title, std::string_view text) = 0;
    virtual void openLog() = 0;
    virtual Status startServer() = 0;
    virtual void startLongTask(LongTask t) = 0;
    virtual bool setupDone() = 0;
    virtual void markSetupDone() = 0;
    virtual bool isPackaged() = 0;
    virtual bool autostartEnabled() = 0;
    virtual void setAutostart(bool on) = 0;
    virtual bool startedByStartupTask() = 0;
    virtual void startWindowTask() = 0;
    virtual void runTrayLoop() = 0;
};

// Runs start-up to its end: returns when the process should end.
int runStartup(const Args& args, StartupHost& host);

} // namespace orv
