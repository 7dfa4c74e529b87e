/*
 * Sets up everything a voice command touches, so a test can run one and read back what it did.
 * Each replaced port notes its call and returns a Result held in a member, which a test overwrites
 * to make that step fail. Two phones are signed in, so tests can check that what one does leaves
 * the other alone. The ports, the settings, the pending confirmations and HOME are shared by the
 * whole process, so SetUp saves or clears them and TearDown puts them back.
 */
#pragma once
// A small world for running voice commands: the link's test world, the actions, undo and the
// main window replaced by recorders, commands run inline, and a home folder of the test's own.
#include "commands/notes.h"
#include "commands/ports.h"
#include "commands/run.h"
#include "core/config.h"
#include "link/ports.h"
#include "unit/fakes/fake_link.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace orv::test {

class CommandWorld : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        // Runs before the ports are saved, so the saved copies hold them as this call leaves them.
        initCommands();
        savedCommands = commandPorts();
        savedLink = linkPorts();
        {
            std::lock_guard lk(cfgMu);
            savedConfirm = cfg.ConfirmDangerous;
            // Off by default, so dangerous commands run without a question. Tests of the question
            // switch it on with confirmDangerous.
            cfg.ConfirmDangerous = false;
        }
        clearPending();

        dispatchPorts().startTask = [this](std::string label, std::function<void()> fn) {
            note("task " + label);
            fn();
        };
        auto& p = commandPorts();
        p.performAction = [this](const Action& a) -> Result<std::string> {
            note("performAction " + a.Kind + (a.Arg.empty() ? "" : " " + a.Arg));
            // An empty argument adds no trailing space: "lock" is noted as "performAction lock".
            return action;
        };
        p.copySelection = [this](std::size_t limit) -> Result<std::string> {
            note("copySelection " + std::to_string(limit));
            return selection;
        };
        p.screenshotPNG = [this]() -> Result<std::string> {
            note("screenshotPNG");
            return shot;
        };
        p.undoLast = [this]() -> Result<std::string> {
            note("undoLast");
            return undone;
        };
        p.beforeAction = [this](const Action& a) {
            note("beforeAction " + a.Kind);
            return DoneAction{.kind = a.Kind};
        };
        p.remember = [this](const DoneAction& d) { note("remember " + d.kind); };
        p.showPage = [this](const std::string& page) { note("showPage " + page); };
        // Reads the member at the time of the call, so a test can lock the PC halfway through.
        p.pcLocked = [this] { return locked; };
        p.pcLockedForLog = [this] { return locked; };
        linkPorts().heardResult = [this](bool ok, const std::string& t) {
            std::lock_guard lk(heardMu);
            heard.push_back((ok ? "ok " : "fail ") + t);
        };

        const char* h = std::getenv("HOME");
        if (h) savedHome = h;
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folder.
        home =
            std::filesystem::temp_directory_path() / ("orv-commands-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run that did not finish may have left under the same name.
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);

        std::tie(phone, conn) = signedIn("Pixel", "127.0.0.1:4001");
        // The two phones get different tokens, so state kept by token stays apart.
        phone->token = "token-pixel";
        std::tie(other, otherConn) = signedIn("Tablet", "127.0.0.1:4002");
        other->token = "token-tablet";
    }

    void TearDown() override {
        // Comes before the folder is removed, so the notes no longer refer to files in it.
        setNoteFiles(nullptr);
        if (savedHome)
            ::setenv("HOME", savedHome->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::filesystem::remove_all(home);
        clearPending();
        {
            std::lock_guard lk(cfgMu);
            cfg.ConfirmDangerous = savedConfirm;
        }
        // The replaced ports capture this fixture and must not outlive it.
        commandPorts() = savedCommands;
        linkPorts() = savedLink;
        LinkTest::TearDown();
    }

    static void clearPending() {
        std::lock_guard lk(pendingMu);
        pending.clear();
    }
    static void confirmDangerous(bool on) {
        std::lock_guard lk(cfgMu);
        cfg.ConfirmDangerous = on;
    }

    // The calls of the actions and undo only (not the tasks).
    std::vector<std::string> actionCalls() {
        std::vector<std::string> out;
        // Drops the entries that startTask notes and keeps the others in order.
        for (auto& c : takeCalls())
            if (!c.starts_with("task ")) out.push_back(c);
        return out;
    }

    std::filesystem::path notesFile() const { return home / "Documents" / "Orvalesca" / "Notes.md"; }

    ClientPtr phone, other;
    std::shared_ptr<FakeConn> conn, otherConn;
    bool locked = false;
    Result<std::string> action = std::string();
    Result<std::string> selection = std::string("selected");
    Result<std::string> shot = std::string("aGVsbG8=");
    Result<std::string> undone = std::string("Closed it");
    std::mutex heardMu; // two phones' commands reach it at once
    std::vector<std::string> heard;
    std::filesystem::path home;

private:
    CommandPorts savedCommands;
    LinkPorts savedLink;
    bool savedConfirm = false;
    // Empty when HOME was not set at all, in which case TearDown unsets it instead of leaving an
    // empty value.
    std::optional<std::string> savedHome;
};

} // namespace orv::test
