/*
 * Exercises first-run installation, the firewall rule and uninstallation without touching the real
 * system. The fixture swaps the function table returned by installPorts() for lambdas that record
 * each request in member lists, while environment variables point the folder lookups at a
 * temporary tree. A test presets the fakes' answers, calls the code and then compares the recorded
 * lists and the files left in the tree. Ports, environment and configuration are process-wide
 * state, so SetUp sets them and TearDown puts back the ports and environment. The last two tests
 * need no fixture.
 */
#include "core/install.h"

#include "base/file.h"
#include "core/config.h"
#include "core/logfile.h"
#include "unit/fakes/log_capture.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <deque>

using namespace std::chrono_literals;

namespace orv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets an environment variable for one test and puts back what was there.
class EnvVar {
public:
    EnvVar(const char* name, const std::string& value) : name_(name) {
        // Copied into a string before setenv runs, because the pointer from getenv may no longer
        // be valid after the environment changes.
        if (const char* v = std::getenv(name)) old_ = v;
        ::setenv(name, value.c_str(), 1);
    }
    // An unset variable and an empty one are different: old_ has no value only when the variable
    // did not exist, and then it is removed again rather than set to "".
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, possibly while another object still relies
    // on its value.
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied before the table is overwritten below, since TearDown assigns this copy back.
        saved = installPorts();
        // The fixture's address and the seed go into the name to keep runs apart; the removal
        // below clears what an aborted run may have left under the same name.
        root = std::filesystem::temp_directory_path() /
               ("orv-install-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "Downloads");
        std::filesystem::create_directories(root / "Roaming" / "Orvalesca");
        local.emplace("LOCALAPPDATA", (root / "Local").string());
        appData.emplace("APPDATA", (root / "Roaming").string());
        exe = root / "Downloads" / "Orvalesca.exe";
        ASSERT_TRUE(writeFileInPlace(exe, "program").has_value());
        // Accepts each save and drops it, so changes to cfg stay in memory and no configuration
        // file is written.
        setConfigWriter([](const std::filesystem::path&, std::string_view) { return Status{}; });
        {
            // cfg is shared by the tests in this process. Without the reset, a FirewallAsked flag
            // set by one test would suppress the request that the next one expects.
            std::lock_guard lk(cfgMu);
            cfg = Config{};
        }
        setInstallClockForTests(clock);
        auto& p = installPorts();
        p.isPackaged = [this] { return packaged; };
        p.runningExe = [this] { return exe; };
        p.systemTool = [](std::string_view t) { return std::filesystem::path("C:/Windows/System32") / t; };
        // Each command takes the next queued exit code, and 1 once the queue is empty. For the
        // netsh query 1 means "no rule", so a test that queues nothing runs as if the rule were
        // missing.
        p.runHidden = [this](const std::filesystem::path& e, const std::string& a) -> Result<std::uint32_t> {
            ran.push_back(pathText(e) + " " + a);
            if (!exitCodes.empty()) {
                auto c = exitCodes.front();
                exitCodes.pop_front();
                return c;
            }
            return std::uint32_t(1);
        };
        // Shares the started list with startProgram below. Entries from here carry arguments after
        // the path, those from startProgram are the bare path.
        p.startHidden = [this](const std::filesystem::path& e, const std::string& a) -> Status {
            started.push_back(pathText(e) + " " + a);
            return {};
        };
        // The request is recorded before the refusal, so a declined prompt still counts in
        // elevated.
        p.runAsAdmin = [this](const std::filesystem::path& e, const std::string& a) -> Status {
            elevated.push_back(pathText(e) + " " + a);
            if (!elevationOK) return fail("the operation was canceled by the user");
            return {};
        };
        p.startProgram = [this](const std::filesystem::path& e) -> Status {
            started.push_back(pathText(e));
            return {};
        };
        p.createShortcut = [this](const std::filesystem::path& t, const std::filesystem::path& l) {
            steps.push_back("shortcut " + pathText(t) + " -> " + pathText(l));
        };
        p.processId = [] { return std::uint32_t(4242); };
        // Returns at once and notes the wait in milliseconds. The hook runs after the entry is
        // added, so it can read steps.back() to tell which wait it is in and change the files at
        // that moment.
        p.sleep = [this](Duration d) {
            steps.push_back("sleep " +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
            if (onSleep) onSleep();
        };
        p.phoneConnected = [this] { return phone; };
        p.pushState = [this] { ++pushes; };
        // Runs the task inside the call by default. With runTasks false it is parked in pending,
        // which lets a test look at the state between the request and its answer.
        p.startTask = [this](std::string label, std::function<void()> fn) {
            tasks.push_back(label);
            if (runTasks)
                fn();
            else
                pending.push_back(std::move(fn));
        };
        p.logonInstalled = [this] { return logon; };
        // With logonRemoves false the service stays installed after the attempt, which is how a
        // test plays a declined prompt.
        p.removeLogon = [this] {
            steps.push_back("removeLogon");
            if (logonRemoves) logon = false;
        };
        p.setAutostart = [this](bool on) { steps.push_back(on ? "autostart on" : "autostart off"); };
        p.unregisterOpenWith = [this] { steps.push_back("unregisterOpenWith"); };
        p.unregisterSendTo = [this] { steps.push_back("unregisterSendTo"); };
        p.closeLog = [this] { steps.push_back("closeLog"); };
        p.tellUser = [this](const std::string& t) { told.push_back(t); };
    }
    // The fake ports capture this fixture, so the saved table must be back before the object is
    // destroyed. The variables are restored before the tree they point to is deleted.
    void TearDown() override {
        resetInstallForTests();
        installPorts() = saved;
        setConfigWriter({});
        local.reset();
        appData.reset();
        std::filesystem::remove_all(root);
    }
    // Builds the same path text as the fake systemTool, for use in expected command lines.
    std::string sys(const char* tool) { return pathText(std::filesystem::path("C:/Windows/System32") / tool); }

    LogCapture log;
    VirtualClock clock;
    InstallPorts saved;
    std::filesystem::path root, exe;
    // Optional so that SetUp can create them once root is known and TearDown can end them before
    // root is removed.
    std::optional<EnvVar> local, appData;
    bool packaged = false, phone = false, elevationOK = true, runTasks = true;
    bool logon = false, logonRemoves = true;
    std::deque<std::uint32_t> exitCodes;
    std::function<void()> onSleep;
    std::vector<std::string> ran, started, elevated, steps, tasks, told;
    std::vector<std::function<void()>> pending;
    int pushes = 0;
};

TEST_F(Install, AFirstStartElsewhereInstallsMakesTheShortcutAsksOnceAndHandsOver) {
    // Only the first query has a queued answer; later commands fall back to 1, so the rule stays
    // missing through the waits checked below.
    exitCodes = {1}; // no rule yet
    EXPECT_TRUE(firstRunSetup());
    EXPECT_EQ(*readFile(installedExe()), "program");
    // A leftover with this suffix would mean that the copy was not moved to its final name.
    EXPECT_FALSE(std::filesystem::exists(pathText(installedExe()) + ".new"));
    EXPECT_EQ(installedExe(), root / "Local" / "Programs" / "Orvalesca" / "Orvalesca.exe");
    EXPECT_EQ(steps.front(),
              "shortcut " + pathText(installedExe()) + " -> " +
                  pathText(root / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Orvalesca.lnk"));
    EXPECT_EQ(ran.front(), sys("netsh.exe") + " advfirewall firewall show rule name=Orvalesca");
    // The running copy asks for the rule: it is the one the elevation prompt names.
    EXPECT_EQ(elevated, std::vector<std::string>{pathText(exe) + " --firewall"});
    EXPECT_EQ(started.back(), pathText(installedExe()));
    {
        std::lock_guard lk(cfgMu);
        EXPECT_TRUE(cfg.FirewallAsked);
    }
    // The whole list is compared, so an extra wait fails too. The four waits add up to 20 seconds
    // that the fake sleep never spends.
    EXPECT_THAT(steps, ElementsAre(::testing::StartsWith("shortcut "), "sleep 2000", "sleep 3000", "sleep 5000",
                                   "sleep 10000"));
    EXPECT_EQ(pushes, 1);
}

TEST_F(Install, TheInstalledCopyInstallsNothingAndAsksOnlyOnce) {
    exe = installedExe();
    ASSERT_TRUE(copyFile(root / "Downloads" / "Orvalesca.exe", exe).has_value());
    // "Orvalesca.exe" has 13 characters, so this swaps just the file name for its upper-case form.
    // The copy must still be recognised as the installed one, as Windows paths ignore case.
    exe = std::filesystem::path(pathText(exe).substr(0, pathText(exe).size() - 13) + "ORVALESCA.EXE");
    EXPECT_FALSE(firstRunSetup());
    EXPECT_EQ(elevated.size(), 1u);
    EXPECT_TRUE(started.empty());
    EXPECT_FALSE(firstRunSetup()); // asked before: not again
    EXPECT_EQ(elevated.size(), 1u);
    // Forced (the tray's and the page's request), it asks again; a declined prompt is logged.
    elevationOK = false;
    ensureFirewallRule(exe, true);
    EXPECT_EQ(elevated.size(), 2u);
    EXPECT_EQ(log.count("firewall rule: not added: the operation was canceled by the user"), 1);
}

// Each case has a single reason not to ask. The marker case queues 1, "no rule", so that only the
// marker file can hold the request back.
TEST_F(Install, NoRequestWhenTheRuleExistsTheMarkerIsThereOrThePackageRuns) {
    struct Case {
        const char* name;
        std::deque<std::uint32_t> codes;
        bool marker;
        bool packaged;
    } cases[] = {
        {"rule present", {0}, false, false},
        {"marker file", {1}, true, false},
        {"packaged", {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        elevated.clear();
        exitCodes = c.codes;
        packaged = c.packaged;
        std::filesystem::create_directories(installDir());
        if (c.marker)
            ASSERT_TRUE(writeFileInPlace(installDir() / "firewall.asked", "").has_value());
        else
            std::filesystem::remove(installDir() / "firewall.asked");
        ensureFirewallRule(exe, false);
        EXPECT_TRUE(elevated.empty());
    }
}

TEST_F(Install, AHeldInstalledFileEndsTheOtherCopiesAndIsRetriedOnce) {
    // A folder with something in it where the file goes: the copy fails.
    std::filesystem::create_directories(installedExe() / "held");
    // Clears the obstacle during the 700 ms wait between the taskkill and the second attempt, so
    // the retry succeeds.
    onSleep = [this] {
        if (steps.back() == "sleep 700") std::filesystem::remove_all(installedExe());
    };
    EXPECT_TRUE(firstRunSetup());
    ASSERT_GE(ran.size(), 1u);
    // The filter spares process 4242, the fake's own id; without it the command would end the
    // installer along with the other copies.
    EXPECT_EQ(ran[0], sys("taskkill.exe") + " /F /IM Orvalesca.exe /FI \"PID ne 4242\"");
    EXPECT_EQ(log.count("- closing the running copy and retrying"), 1);
    EXPECT_EQ(*readFile(installedExe()), "program");

    // Failing twice: the copy runs on where it is.
    std::filesystem::remove_all(installedExe());
    std::filesystem::create_directories(installedExe() / "held");
    onSleep = nullptr;
    ran.clear();
    started.clear();
    EXPECT_FALSE(firstRunSetup());
    // One command means one round of closing copies: the second failure is not followed by
    // another.
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_TRUE(started.empty());
    // The log still holds the first run's entry: one failed copy there plus two here makes 3.
    EXPECT_EQ(log.count("install copy: "), 3);
}

TEST_F(Install, TheElevatedRunGivesTheThreeRulesByFullPath) {
    exitCodes = {0, 0, 0};
    EXPECT_EQ(runFirewallSetup(), 0);
    const std::string prog = "\"" + pathText(exe) + "\"";
    // Order matters: both deletions come before the add, or they would remove the new rule. The
    // second one matches by program under any rule name, because a block rule for the same program
    // would win over the allow rule.
    EXPECT_THAT(ran, ElementsAre(sys("netsh.exe") + " advfirewall firewall delete rule name=Orvalesca",
                                 sys("netsh.exe") + " advfirewall firewall delete rule name=all program=" + prog,
                                 sys("netsh.exe") +
                                     " advfirewall firewall add rule name=Orvalesca dir=in action=allow "
                                     "enable=yes profile=any program=" +
                                     prog));
    // The installed copy is the program when there is one; a failed add ends with 1.
    ASSERT_TRUE(copyFile(exe, installedExe()).has_value());
    ran.clear();
    exitCodes = {1, 1, 1};
    EXPECT_EQ(runFirewallSetup(), 1);
    // Index 2 is the add command, after the two deletions; ran was cleared above so that the first
    // run's entries do not shift it.
    EXPECT_THAT(ran[2], ::testing::EndsWith("program=\"" + pathText(installedExe()) + "\""));
}

TEST_F(Install, TheFirewallWarningChecksAtMostOnceAMinuteAndNeverWithAPhone) {
    runTasks = false;
    // No answer is known yet, so the call queues a check and reports false. The second call finds
    // that check still waiting and queues no other.
    EXPECT_FALSE(firewallBlocked());
    EXPECT_FALSE(firewallBlocked());
    ASSERT_EQ(pending.size(), 1u);
    exitCodes = {1};
    pending[0]();
    // The answer went from false to true, and that change is what triggers the push.
    EXPECT_EQ(pushes, 1);
    EXPECT_TRUE(firewallBlocked());
    EXPECT_EQ(pending.size(), 1u); // within 60 s of the check: none
    clock.advance(61s);
    // The previous answer is returned while the new check waits in pending; the caller never waits
    // for netsh.
    EXPECT_TRUE(firewallBlocked());
    ASSERT_EQ(pending.size(), 2u);
    exitCodes = {1};
    pending[1]();
    EXPECT_EQ(pushes, 1); // the same answer: no push
    phone = true;
    // The last check said blocked, yet a connected phone overrides it. The packaged case below
    // does the same.
    EXPECT_FALSE(firewallBlocked());
    phone = false;
    packaged = true;
    EXPECT_FALSE(firewallBlocked());
}

TEST_F(Install, UninstallUndoesEverythingAndRemovesTheFolderAfterExit) {
    std::filesystem::path link =
        root / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Orvalesca.lnk";
    std::filesystem::create_directories(link.parent_path());
    ASSERT_TRUE(writeFileInPlace(link, "lnk").has_value());
    ASSERT_TRUE(writeFileInPlace(root / "Roaming" / "Orvalesca" / "config.json", "{}").has_value());
    logon = true;
    EXPECT_TRUE(uninstall());
    // The sign-in service goes first, since the rest depends on its removal, as the next test
    // shows.
    EXPECT_THAT(steps,
                ElementsAre("removeLogon", "autostart off", "unregisterOpenWith", "unregisterSendTo", "closeLog"));
    EXPECT_EQ(elevated,
              std::vector<std::string>{sys("netsh.exe") + " advfirewall firewall delete rule name=Orvalesca"});
    EXPECT_FALSE(std::filesystem::exists(link));
    EXPECT_FALSE(std::filesystem::exists(root / "Roaming" / "Orvalesca"));
    // A running program's file cannot be deleted on Windows, so a separate cmd does it later.
    // Three pings to the local host take about two seconds, which gives the process time to exit.
    // The outer quotes are there because cmd strips the first and last quote of such a line,
    // leaving the inner pairs around the paths.
    EXPECT_EQ(started,
              std::vector<std::string>{sys("cmd.exe") + " /c \"\"" + sys("ping.exe") +
                                       "\" -n 3 127.0.0.1 >nul & rmdir /s /q \"" + pathText(installDir()) + "\"\""});
    EXPECT_TRUE(told.empty());
}

TEST_F(Install, UninstallStopsWhenTheSignInServiceStays) {
    logon = true;
    logonRemoves = false; // the elevation prompt was declined
    EXPECT_FALSE(uninstall());
    // Nothing after the failed removal may run: no autostart change, no firewall prompt, no
    // deletion.
    EXPECT_EQ(steps, std::vector<std::string>{"removeLogon"});
    EXPECT_TRUE(elevated.empty());
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(std::filesystem::exists(root / "Roaming" / "Orvalesca"));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_THAT(told[0], HasSubstr("nothing was uninstalled"));
}

// cmd expands %NAME% even inside quotes, so rmdir could hit a different folder than intended. Such
// a folder is left in place and named in a message, while uninstall still returns true.
TEST_F(Install, UninstallLeavesAFolderCmdWouldMisreadAndSaysSo) {
    struct Case {
        const char* name;
        std::string local, appData;
        bool installGoes, configGoes;
    } cases[] = {
        {"a percent sign in the install folder", (root / "Lo%USERNAME%cal").string(), (root / "Roaming").string(),
         false, true},
        {"no local folder: the install folder lies under a relative configuration folder", "", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        told.clear();
        started.clear();
        EnvVar l("LOCALAPPDATA", c.local), a("APPDATA", c.appData);
        // EnvVar has just set an empty value; this makes the variable truly absent. Its destructor
        // still restores the fixture's value at the end of the pass.
        if (c.local.empty()) ::unsetenv("LOCALAPPDATA");
        if (c.appData.empty()) ::unsetenv("APPDATA");
        // Made again on each pass, because the first case deletes it.
        std::filesystem::create_directories(root / "Roaming" / "Orvalesca");
        EXPECT_TRUE(uninstall());
        EXPECT_EQ(started.empty(), !c.installGoes);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_THAT(told[0], HasSubstr(pathText(installDir())));
        // The message names the configuration folder only if it stays. In the second case it must
        // appear, being the relative parent of the install folder.
        EXPECT_EQ(told[0].find(pathText(configDir())) == std::string::npos, c.configGoes);
    }
}

TEST(SafeToRemove, AbsoluteAndFreeOfWhatCmdExpands) {
    EXPECT_TRUE(safeToRemove("/home/u/AppData/Local/Programs/Orvalesca"));
    EXPECT_FALSE(safeToRemove("Orvalesca"));
    EXPECT_FALSE(safeToRemove("Orvalesca/Programs/Orvalesca"));
    EXPECT_FALSE(safeToRemove("/home/%TEMP%/Orvalesca"));
    // Absolute and free of percent signs, but refused all the same: it would mean deleting the
    // whole file system.
    EXPECT_FALSE(safeToRemove("/"));
    EXPECT_FALSE(safeToRemove(""));
}

TEST(CloseLog, TheFileGetsNothingMore) {
    auto dir = std::filesystem::temp_directory_path() /
               ("orv-closelog-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Keeps the two test lines out of the test output; switched back on once they are written.
    setLogToStderr(false);
    ASSERT_TRUE(openLog(dir));
    logf("before");
    closeLog();
    // Logging after the close must be harmless: the call returns and the file stays as it was.
    logf("after");
    setLogToStderr(true);
    auto text = readFile(dir / "orvalesca.log");
    ASSERT_TRUE(text.has_value());
    EXPECT_THAT(*text, HasSubstr("before"));
    EXPECT_THAT(*text, ::testing::Not(HasSubstr("after")));
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace orv::test
