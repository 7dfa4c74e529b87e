// One phone's commands run one at a time in the order they arrived; two phones' run side by side.
#include "base/task.h"
#include "unit/commands/command_world.h"

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace orv::test {
namespace {

// Replaces the dispatcher's startTask port with the real one, so queued commands run away from the
// test's own thread. A test must therefore wait for replies before it checks anything. Two tests
// below put their own startTask over this one to decide for themselves when the queue is served.
class Order : public CommandWorld {
protected:
    void SetUp() override {
        CommandWorld::SetUp();
        dispatchPorts().startTask = [](std::string label, std::function<void()> fn) {
            startTask(std::move(label), std::move(fn));
        };
    }
    // Waits until the connection holds n lines.
    static bool waitLines(FakeConn& c, std::size_t n) {
        // The deadline is fixed once, when the loop starts, so the whole wait is at most about ten
        // seconds. More lines than n also count as success; tests that care about the exact number
        // check it afterwards.
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            if (c.lines().size() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

TEST_F(Order, OnePhoneAtATimeInArrivalOrderPhonesSideBySide) {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> running; // by phone
    // The highest number of commands seen running at once for any single phone. It stays 1 only if
    // no two commands of the same phone overlap.
    int most = 0;
    std::vector<std::string> ranPixel;
    bool tabletRan = false;
    bool tabletSeenWhilePixelWaited = false;

    commandPorts().performAction = [&](const Action& a) -> Result<std::string> {
        // The volume's first digit tells the phones apart: "10" comes from the tablet, "20" to
        // "25" from the pixel.
        std::string who = a.Arg.starts_with("1") ? "tablet" : "pixel";
        std::unique_lock lk(mu);
        most = std::max(most, ++running[who]);
        if (who == "pixel") ranPixel.push_back(a.Arg);
        if (who == "tablet") {
            tabletRan = true;
            cv.notify_all();
        } else if (a.Arg == "20") {
            // The first command of one phone holds it up; the other phone's still runs meanwhile.
            tabletSeenWhilePixelWaited = cv.wait_for(lk, 5s, [&] { return tabletRan; });
        }
        // The sleep happens without the lock while the command still counts as running. A second
        // command of the same phone could then get in and raise the count to 2.
        lk.unlock();
        std::this_thread::sleep_for(2ms);
        lk.lock();
        --running[who];
        return std::string();
    };

    for (const char* v : {"20", "21", "22", "23", "24", "25"})
        runCommand(phone, std::string("volume ") + v, "en");
    runCommand(other, "volume 10", "en");

    ASSERT_TRUE(waitLines(*conn, 6));
    ASSERT_TRUE(waitLines(*otherConn, 1));
    std::lock_guard lk(mu);
    EXPECT_TRUE(tabletSeenWhilePixelWaited);
    EXPECT_EQ(most, 1) << "two commands of one phone ran at once";
    EXPECT_THAT(ranPixel, ElementsAre("20", "21", "22", "23", "24", "25"));
}

// Holds up the first note's write, so a second note running at the same time would land first.
class SlowFirstWrite final : public NoteFiles {
public:
    class File final : public NoteFile {
    public:
        File(std::unique_ptr<NoteFile> f, bool slow) : f_(std::move(f)), slow_(slow) {}
        Result<std::uint64_t> size() override { return f_->size(); }
        Result<std::size_t> write(std::string_view b) override {
            if (slow_) std::this_thread::sleep_for(200ms);
            return f_->write(b);
        }
        Status truncate(std::uint64_t n) override { return f_->truncate(n); }
        Status close() override { return f_->close(); }

    private:
        std::unique_ptr<NoteFile> f_;
        bool slow_;
    };
    Status makeDirs(const std::filesystem::path& d) override { return systemNoteFiles().makeDirs(d); }
    Result<std::unique_ptr<NoteFile>> openAppend(const std::filesystem::path& p) override {
        auto f = systemNoteFiles().openAppend(p);
        if (!f) return fail(f.error());
        // The counter moves only after a successful open, so the first file really opened is the
        // slow one: it sees 0, later ones see 1 and up.
        return std::make_unique<File>(std::move(*f), opened_++ == 0);
    }

private:
    std::atomic<int> opened_{0};
};

TEST_F(Order, TwoNotesSpokenQuicklyKeepTheirOrder) {
    SlowFirstWrite slow;
    setNoteFiles(&slow);
    runCommand(phone, "note first", "en");
    runCommand(phone, "note second", "en");
    ASSERT_TRUE(waitLines(*conn, 2));
    std::ifstream in(notesFile(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string file = s.str();
    // The two spaces before and the line feed after tie each match to the end of a note's line.
    EXPECT_LT(file.find("  first\n"), file.find("  second\n")) << file;
    for (auto& m : sent(*conn))
        EXPECT_EQ(m.Text, "Noted");
}

TEST_F(Order, APhoneCanQueueOnlySoManyCommands) {
    std::function<void()> serving;
    // Keeps the phone's task without running it, so commands pile up until the test calls serving.
    dispatchPorts().startTask = [&](std::string, std::function<void()> fn) { serving = std::move(fn); };
    runCommand(phone, "copy", "en"); // starts the phone's task, which has not run yet
    for (std::size_t i = 0; i < maxQueuedCommands + 3; ++i)
        runCommand(phone, "copy", "en");
    ASSERT_TRUE(serving);
    serving();
    // The first command counts towards the limit too: with a limit of N, N + 4 are sent, N are
    // answered and 4 are dropped.
    EXPECT_EQ(conn->lines().size(), maxQueuedCommands);
    EXPECT_EQ(log.count("commands of this phone are waiting; dropped"), 4);
    // Once served, the phone's commands are taken again.
    runCommand(phone, "copy", "en");
    serving();
    EXPECT_EQ(conn->lines().size(), maxQueuedCommands + 1);
}

TEST_F(Order, AWaitingOverlongTextHoldsOnlyWhatItsReplyEchoes) {
    std::function<void()> serving;
    dispatchPorts().startTask = [&](std::string, std::function<void()> fn) { serving = std::move(fn); };
    runCommand(phone, "copy", "en");
    const std::string huge = "note " + std::string(60000, 'a');
    runCommand(phone, huge, "en");
    // The text is 60005 bytes, yet waiting it may take no more than the cap plus the ellipsis that
    // marks the cut.
    EXPECT_LE(queuedCommandBytes(phone), std::string("copy").size() + maxCommandBytes + std::string("…").size());
    ASSERT_TRUE(serving);
    serving();
    EXPECT_EQ(queuedCommandBytes(phone), 0u);
    auto lines = conn->lines();
    ASSERT_EQ(lines.size(), 2u);
    // The cut text still begins with "note", but it gets a refusal; no shortened note is taken.
    EXPECT_NE(lines[1].find("Didn't understand: note aaaa"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("…"), std::string::npos);
}

TEST_F(Order, AFaultInOneCommandLeavesThePhonesLaterOnes) {
    commandPorts().performAction = [](const Action& a) -> Result<std::string> {
        if (a.Kind == "mute") throw std::runtime_error("the mixer went away");
        return std::string();
    };
    runCommand(phone, "mute", "en");
    runCommand(phone, "copy", "en");
    ASSERT_TRUE(waitLines(*conn, 1));
    auto got = sent(*conn);
    // One phone's commands run in order, so a reply to "mute" would have come before this one.
    // Waiting for a single line is enough to show that the failed command sent none.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Text, "Copied");
    EXPECT_TRUE(log.has("panic in command: the mixer went away"));
}

} // namespace
} // namespace orv::test
