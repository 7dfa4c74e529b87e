/*
 * Pins down how the program starts: what the command line means, which texts the user sees, in
 * what order the start-up steps run and how the log file rotates. Arguments, the window decision
 * and the step order are tested from tables, each case under its own trace name. For the order,
 * runStartup drives a recording host whose prepared answers choose the branch, and the calls it
 * made are compared with a complete expected list. The log tests work on real files in a temporary
 * folder, and they have to put the process-wide log settings back afterwards.
 */
#include "app/startup.h"
#include "core/ui.h"

#include "base/file.h"
#include "base/log.h"
#include "core/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orv {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// One command line with the answers expected from it. Every case checks both switches and the
// path, so a switch that reacts to another one's input shows up. An empty sendPath means that no
// path was given.
struct ArgCase {
    const char* name;
    Args args;
    bool autostart;
    bool firewall;
    std::string sendPath;
};

TEST(StartupArgs, SwitchesAndSendPath) {
    const ArgCase cases[] = {
        {"none", {}, false, false, ""},
        {"autostart first", {"--autostart", "x"}, true, false, ""},
        {"autostart last", {"a", "b", "--autostart"}, true, false, ""},
        {"case matters", {"--AUTOSTART", "--Firewall"}, false, false, ""},
        {"whole argument only", {"--autostart=1", "x--firewall", "--firewall "}, false, false, ""},
        {"firewall anywhere", {"a", "--firewall", "b"}, false, true, ""},
        {"send path", {"--send-to-phone", "C:\\a b\\f.txt"}, false, false, "C:\\a b\\f.txt"},
        {"send path after others", {"--autostart", "--send-to-phone", "p"}, true, false, "p"},
        {"send switch last is ignored", {"x", "--send-to-phone"}, false, false, ""},
        {"first occurrence with an argument wins",
         {"--send-to-phone", "one", "--send-to-phone", "two"},
         false,
         false,
         "one"},
        {"a trailing second switch does not matter",
         {"--send-to-phone", "one", "--send-to-phone"},
         false,
         false,
         "one"},
        {"the next argument is the path whatever it is",
         {"--send-to-phone", "--autostart"},
         true,
         false,
         "--autostart"},
        {"unicode path",
         {"--send-to-phone", "C:\\\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.txt"},
         false,
         false,
         "C:\\\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Looking for a switch does not skip the argument that serves as a path. For
        // {"--send-to-phone", "--autostart"} hasArg finds --autostart, and sendArgPath returns
        // that same text.
        EXPECT_EQ(hasArg(c.args, "--autostart"), c.autostart);
        EXPECT_EQ(hasArg(c.args, "--firewall"), c.firewall);
        // The path is whatever follows the first send switch that has an argument after it.
        // {"--send-to-phone", "one", "--send-to-phone", "two"} gives "one", while a lone switch at
        // the end gives "".
        EXPECT_EQ(sendArgPath(c.args), c.sendPath);
    }
}

TEST(StartupArgs, ProcessArgumentsAnswerTheSameQuestions) {
    // The overloads without a list read arguments stored for the whole process, so they must agree
    // with the ones tested above on the same input.
    setProcessArgs({"--send-to-phone", "f", "--autostart"});
    EXPECT_TRUE(hasArg("--autostart"));
    EXPECT_FALSE(hasArg("--firewall"));
    EXPECT_EQ(sendArgPath(), "f");
    // Storing an empty list must replace the earlier arguments, not add to them. It also leaves
    // nothing behind for later tests in this process.
    setProcessArgs({});
    EXPECT_FALSE(hasArg("--autostart"));
    EXPECT_EQ(sendArgPath(), "");
}

// The facts carry what the command line alone cannot tell, such as whether an argument is a voice
// file or whether the packaged startup task began this run.
struct WindowCase {
    const char* name;
    Args args;
    WindowFacts facts;
    bool opens;
};

TEST(StartupArgs, WindowDecision) {
    const WindowCase cases[] = {
        {"plain start", {}, {}, true},
        {"autostart", {"--autostart"}, {}, false},
        {"autostart among others", {"x", "--autostart", "y"}, {}, false},
        {"send path", {"--send-to-phone", "f"}, {}, false},
        {"send switch last opens the window", {"--send-to-phone"}, {}, true},
        {"voice file", {"C:\\v.ogg"}, {.voiceFile = true}, false},
        {"packaged startup task", {}, {.packagedByStartupTask = true}, false},
        {"unknown switches", {"--verbose"}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A window is the default, and only a recognised reason suppresses it. "--verbose" still
        // opens one, and so does "--send-to-phone" without a path, because there is nothing to
        // send.
        EXPECT_EQ(opensWindow(c.args, c.facts), c.opens);
    }
}

TEST(StartupTexts, PairCodeAndListenFailure) {
    // A six-digit code is shown in two groups of three, "123456" as "123 456", on a line of its
    // own.
    EXPECT_EQ(pairCodeText("Pixel 8", "123456"),
              "Pixel 8 wants to pair with this PC.\n\nEnter this code on the phone:\n\n        123 456\n\n"
              "Ignore this if it wasn't you.");
    EXPECT_THAT(pairCodeText("", "123456"), ::testing::StartsWith("A phone wants to pair"));
    // The device name has to come out exactly as given. Braces in it would be taken as a
    // placeholder if the name ever became part of a format string.
    EXPECT_THAT(pairCodeText("{}", "12"), HasSubstr("{} wants"));
    // A code as short as "12" is not split, so no stray space appears in it.
    EXPECT_THAT(pairCodeText("x", "12"), HasSubstr("\n        12\n"));
    EXPECT_EQ(pairDeviceName(""), "A phone");
    EXPECT_EQ(listenFailedText(47321, Error("listen tcp: address in use")),
              "Couldn't listen on port 47321:\nlisten tcp: address in use");
}

TEST(StartupTexts, TaskNamesInStartOrder) {
    std::vector<std::string> names;
    // The cast needs the LongTask values to run without gaps from 0 to longTaskCount - 1.
    for (int i = 0; i < longTaskCount; ++i)
        names.emplace_back(longTaskName(static_cast<LongTask>(i)));
    // Written out by hand on purpose: the order test below builds its task list from the enum
    // itself, so it would follow a reordered or renamed task without failing. This list is what
    // catches such a change.
    EXPECT_THAT(names, ElementsAreArray({"logNetworkDiag", "typeWorker", "watchForeground", "watchNotices",
                                         "watchPresence", "watchUnlockWanted", "keepSigninCurrent", "uiThread",
                                         "showEventLoop", "voiceEventLoop", "registerOpenWith", "sendEventLoop",
                                         "registerSendTo", "updateLoop"}));
}

// Records every step start-up takes; the answers decide the path.
struct Answers {
    // The defaults describe a plain later start: the only instance, set up before, not packaged,
    // with no autostart entry and a working server. A case therefore names only the answers in
    // which it differs.
    bool logon = false;
    bool firstRunStarted = false;
    bool sendHandedOff = false;
    std::string voiceFile;
    bool voiceHandedOff = false;
    bool first = true;
    // Matters only when first is false: it tells a second start that ends silently from one that
    // has to show a message.
    bool signalled = false;
    bool serverFails = false;
    bool setupDone = true;
    bool packaged = false;
    bool autostartOn = false;
    bool byStartupTask = false;
    // Any name in here makes the start end with exit code 1; the warning shows the first of them.
    std::vector<std::string> unwired;
};

// Stands in for the system side of start-up. A call is written down before its prepared answer is
// returned, so the step that ends a run is still the last entry in the list.
class Recorder final : public StartupHost {
public:
    explicit Recorder(Answers a) : a_(std::move(a)) {}
    std::vector<std::string> calls;

    void programInit() override { calls.push_back("programInit"); }
    // The one call that leaves no entry, so the expected lists pass over it. Its effect shows only
    // when the answer is not empty.
    std::vector<std::string> unwiredPorts() override { return a_.unwired; }
    bool logonMain() override { return rec("logonMain", a_.logon); }
    int runFirewallSetup() override {
        calls.push_back("runFirewallSetup");
        return 0;
    }
    void loadConfig() override { calls.push_back("loadConfig"); }
    void loadGuide() override { calls.push_back("loadGuide"); }
    void loadHeard() override { calls.push_back("loadHeard"); }
    bool firstRunSetup() override { return rec("firstRunSetup", a_.firstRunStarted); }
    void cleanupOldBrand() override { calls.push_back("cleanupOldBrand"); }
    // The argument becomes part of the entry, so a case checks the path that was passed as well as
    // the call.
    bool handOffSendPath(const std::string& p) override { return rec("handOffSendPath " + p, a_.sendHandedOff); }
    void stageSendPath(const std::string& p) override { calls.push_back("stageSendPath " + p); }
    std::string openedFile() override {
        calls.push_back("openedFile");
        return a_.voiceFile;
    }
    bool handOffVoiceFile(const std::string& p) override { return rec("handOffVoiceFile " + p, a_.voiceHandedOff); }
    void stageVoiceFile(const std::string& p) override { calls.push_back("stageVoiceFile " + p); }
    // Answers twice: the return value says whether this is the first instance, and sig says
    // whether the running one could be signalled. sig is set on every call, even when the answer
    // is true.
    bool singleInstance(bool& sig) override {
        sig = a_.signalled;
        return rec("singleInstance", a_.first);
    }
    void allowConfigSaves() override { calls.push_back("allowConfigSaves"); }
    void messageBox(std::string_view t, std::string_view x) override {
        calls.push_back(std::string("messageBox ") + std::string(t) + ": " + std::string(x));
    }
    void warnBox(std::string_view t, std::string_view x) override {
        calls.push_back(std::string("warnBox ") + std::string(t) + ": " + std::string(x));
    }
    void openLog() override { calls.push_back("openLog"); }
    Status startServer() override {
        calls.push_back("startServer");
        // This text comes back in the expected warning, below the line with the port, which shows
        // that the server's own reason reaches the user.
        if (a_.serverFails) return fail("certificate: bad key");
        return {};
    }
    void startLongTask(LongTask t) override { calls.push_back("task " + std::string(longTaskName(t))); }
    bool setupDone() override { return rec("setupDone", a_.setupDone); }
    void markSetupDone() override { calls.push_back("markSetupDone"); }
    bool isPackaged() override { return rec("isPackaged", a_.packaged); }
    bool autostartEnabled() override { return rec("autostartEnabled", a_.autostartOn); }
    void setAutostart(bool on) override { calls.push_back(on ? "setAutostart on" : "setAutostart off"); }
    bool startedByStartupTask() override { return rec("startedByStartupTask", a_.byStartupTask); }
    void startWindowTask() override { calls.push_back("startWindowTask"); }
    void runTrayLoop() override { calls.push_back("runTrayLoop"); }

private:
    // Lets an override note its call and give its answer in a single expression.
    bool rec(std::string call, bool answer) {
        calls.push_back(std::move(call));
        return answer;
    }
    Answers a_;
};

// Entries have the same "task " prefix that startLongTask writes; the two must change together.
// The length follows longTaskCount, whatever the name says.
std::vector<std::string> fourteenTasks() {
    std::vector<std::string> v;
    for (int i = 0; i < longTaskCount; ++i)
        v.push_back("task " + std::string(longTaskName(static_cast<LongTask>(i))));
    return v;
}

// Flattens the parts in the order given, so a case can be written as the shared beginning, its own
// steps and the task list.
std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The calls shared by every start that gets past the sign-in, firewall and first-run exits. A
// first run that started the installed copy stops one call earlier, before cleanupOldBrand.
const std::vector<std::string> head = {"programInit", "logonMain",     "loadConfig",     "loadGuide",
                                       "loadHeard",   "firstRunSetup", "cleanupOldBrand"};

struct OrderCase {
    const char* name;
    Args args;
    Answers answers;
    std::vector<std::string> calls;
};

TEST(StartupOrder, EveryPath) {
    // Takes the wording from the program, so a changed text does not break the order cases.
    const std::string older = "messageBox Orvalesca: " + std::string(olderRunningText);
    // Each list is the whole run. Handing over a file comes before singleInstance, where a second
    // start would otherwise end without delivering it. allowConfigSaves comes after it, so a start
    // that loses the instance test never gets to save settings. With setupDone false and
    // autostartOn true, "setAutostart on" appears twice: once from the first set-up, once from the
    // rewrite of an existing entry. A packaged program is asked startedByStartupTask instead of
    // autostartEnabled, so it gets no rewrite.
    const OrderCase cases[] = {
        {"an unwired port ends the start before any role runs",
         {"--logon-service"},
         {.logon = true, .unwired = {"dispatch.pressKey", "ui.tr"}},
         {"programInit", "openLog", "warnBox Orvalesca: This build of Orvalesca is incomplete (dispatch.pressKey not wired)."}},
        {"sign-in role ends after its run", {"--logon-service"}, {.logon = true}, {"programInit", "logonMain"}},
        {"firewall run ends before the settings", {"--firewall"}, {}, {"programInit", "logonMain", "runFirewallSetup"}},
        {"first run started the installed copy",
         {},
         {.firstRunStarted = true},
         {"programInit", "logonMain", "loadConfig", "loadGuide", "loadHeard", "firstRunSetup"}},
        {"send path handed over: before the instance test, no message, no saves",
         {"--send-to-phone", "f.txt"},
         {.sendHandedOff = true},
         join({head, {"handOffSendPath f.txt"}})},
        {"voice file handed over",
         {"v.ogg"},
         {.voiceFile = "v.ogg", .voiceHandedOff = true},
         join({head, {"openedFile", "handOffVoiceFile v.ogg"}})},
        {"second start that signalled ends silently",
         {},
         {.first = false, .signalled = true},
         join({head, {"openedFile", "singleInstance"}})},
        {"second start that could not signal tells the user",
         {},
         {.first = false},
         join({head, {"openedFile", "singleInstance", older}})},
        {"server failure warns and starts nothing",
         {},
         {.serverFails = true},
         join({head,
               {"openedFile", "singleInstance", "allowConfigSaves", "openLog", "startServer",
                "warnBox Orvalesca: Couldn't listen on port 47321:\ncertificate: bad key"}})},
        {"plain later start",
         {},
         {},
         join({head,
               {"openedFile", "singleInstance", "allowConfigSaves", "openLog", "startServer"},
               fourteenTasks(),
               {"setupDone", "isPackaged", "autostartEnabled", "startWindowTask", "runTrayLoop"}})},
        {"very first start creates the entry, then rewrites it",
         {},
         {.setupDone = false, .autostartOn = true},
         join({head,
               {"openedFile", "singleInstance", "allowConfigSaves", "openLog", "startServer"},
               fourteenTasks(),
               {"setupDone", "markSetupDone", "setAutostart on", "isPackaged", "autostartEnabled", "setAutostart on",
                "startWindowTask", "runTrayLoop"}})},
        {"autostart start with an entry: rewritten, no window",
         {"--autostart"},
         {.autostartOn = true},
         join({head,
               {"openedFile", "singleInstance", "allowConfigSaves", "openLog", "startServer"},
               fourteenTasks(),
               {"setupDone", "isPackaged", "autostartEnabled", "setAutostart on", "runTrayLoop"}})},
        {"send path staged when no instance runs: no window",
         {"--send-to-phone", "f.txt"},
         {},
         join({head,
               {"handOffSendPath f.txt", "stageSendPath f.txt", "openedFile", "singleInstance", "allowConfigSaves",
                "openLog", "startServer"},
               fourteenTasks(),
               {"setupDone", "isPackaged", "autostartEnabled", "runTrayLoop"}})},
        {"voice file staged: no window",
         {"v.ogg"},
         {.voiceFile = "v.ogg"},
         join({head,
               {"openedFile", "handOffVoiceFile v.ogg", "stageVoiceFile v.ogg", "singleInstance", "allowConfigSaves",
                "openLog", "startServer"},
               fourteenTasks(),
               {"setupDone", "isPackaged", "autostartEnabled", "runTrayLoop"}})},
        {"send switch last is ignored: window opens",
         {"--send-to-phone"},
         {},
         join({head,
               {"openedFile", "singleInstance", "allowConfigSaves", "openLog", "startServer"},
               fourteenTasks(),
               {"setupDone", "isPackaged", "autostartEnabled", "startWindowTask", "runTrayLoop"}})},
        {"packaged started by its task: no Run rewrite, no window",
         {},
         {.packaged = true, .byStartupTask = true},
         join({head,
               {"openedFile", "singleInstance", "allowConfigSaves", "openLog", "startServer"},
               fourteenTasks(),
               {"setupDone", "isPackaged", "startedByStartupTask", "runTrayLoop"}})},
        {"packaged started by the user: window",
         {},
         {.packaged = true},
         join({head,
               {"openedFile", "singleInstance", "allowConfigSaves", "openLog", "startServer"},
               fourteenTasks(),
               {"setupDone", "isPackaged", "startedByStartupTask", "startWindowTask", "runTrayLoop"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, so no calls carry over from the one before.
        Recorder r(c.answers);
        // Only an unwired port gives exit code 1. The other early ends, a failed server among
        // them, return 0.
        EXPECT_EQ(runStartup(c.args, r), c.answers.unwired.empty() ? 0 : 1);
        // Compares order and length, so an extra call fails just as a missing or moved one does.
        EXPECT_THAT(r.calls, ElementsAreArray(c.calls));
    }
}

// The log of the previous run survives exactly one further start.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's folder.
        dir = std::filesystem::temp_directory_path() / ("orv-log-" + std::to_string(::getpid()));
        // Ids are reused, and a log left by an earlier process would be rotated in as a previous
        // run.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        setLogToStderr(false);
    }
    void TearDown() override {
        // The sink goes before the folder does, so no later line is written to a file that is
        // being removed. Both log settings belong to the process and would otherwise carry over
        // into other tests.
        setLogFileSink(nullptr);
        setLogToStderr(true);
        std::filesystem::remove_all(dir);
    }
    std::string read(std::string_view name) {
        auto r = readFile(dir / u8path(name));
        // A marker instead of an empty string keeps a file that is absent apart from one that is
        // there but empty.
        return r ? *r : "<missing>";
    }
    std::filesystem::path dir;
};

TEST_F(LogFileTest, RotatesAcrossStarts) {
    // Calling openLog again in the same process stands for a further start. Each call must move
    // the current file to the previous name and begin an empty one.
    ASSERT_TRUE(openLog(dir));
    logLine("run one");
    EXPECT_THAT(read(logFileName), HasSubstr(" run one\n"));
    // On the first start there is nothing to rotate, and no empty previous file may appear.
    EXPECT_EQ(read(previousLogFileName), "<missing>");

    ASSERT_TRUE(openLog(dir));
    logLine("run two");
    EXPECT_THAT(read(previousLogFileName), HasSubstr(" run one\n"));
    EXPECT_THAT(read(logFileName), HasSubstr(" run two\n"));
    EXPECT_THAT(read(logFileName), Not(HasSubstr("run one")));

    ASSERT_TRUE(openLog(dir));
    logLine("run three");
    EXPECT_THAT(read(previousLogFileName), HasSubstr(" run two\n"));
    // Only one older run is kept: the third start puts run two in the previous file, which
    // replaces run one instead of growing.
    EXPECT_THAT(read(previousLogFileName), Not(HasSubstr("run one")));
    EXPECT_THAT(read(logFileName), Not(HasSubstr("run two")));
}

TEST_F(LogFileTest, FileHoldsWholeLinesInTheLogFormat) {
    ASSERT_TRUE(openLog(dir));
    // A line break inside a message is written as it stands. The time goes in front of the message
    // once, so "second" has none.
    logLine("first\nsecond");
    logf("port {} and {}", 47321, "x");
    // Read while the log is still open, so each line must have reached the file by the time the
    // logging call returns.
    std::string text = read(logFileName);
    // MatchesRegex has to match the whole text, so a heading, a blank line or a missing final line
    // break would fail.
    EXPECT_THAT(text,
                ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} first\n"
                                        "second\n"
                                        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} port 47321 and x\n"));
    // Only the owner may have access, since the log can tell what the user does: mode 0600 passes,
    // while 0644 leaves 0044 after the mask and fails.
    auto perms = std::filesystem::status(dir / u8path(logFileName)).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
}

TEST_F(LogFileTest, UnopenableFileLeavesLoggingOnStderr) {
    // A folder in the log's place cannot be opened as a file.
    std::filesystem::create_directories(dir / u8path(logFileName) / "x");
    // Both folders have something in them, so a rename cannot put one in the other's place, and
    // rotation cannot clear the way for a new log file.
    std::filesystem::create_directories(dir / u8path(previousLogFileName) / "y");
    EXPECT_FALSE(openLog(dir));
    logLine("nowhere"); // must not crash with no sink set
    // A folder that does not exist is reported as a failure; openLog is not expected to create it.
    EXPECT_FALSE(openLog(dir / "missing-folder"));
}

} // namespace
} // namespace orv
