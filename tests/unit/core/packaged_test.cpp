#include "core/packaged.h"

#include "unit/fakes/log_capture.h"

#include <gmock/gmock.h>

#include <deque>
#include <vector>

using namespace std::chrono_literals;

namespace orv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Packaged, OnlyABufferTooSmallMeansAPackage) {
    struct Case {
        const char* name;
        std::optional<long> rc;
        bool packaged;
    } cases[] = {
        {"no such procedure", std::nullopt, false}, {"no package", 15700, false},
        {"a package name to give", 122, true},      {"another failure", 87, false},
        {"success with no buffer", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(packagedFromAnswer(c.rc), c.packaged);
    }
}

constexpr int started = 0, completed = 1, canceled = 2, failed = 3;
constexpr std::int32_t classNotRegistered = static_cast<std::int32_t>(0x80040154u);

// An operation that reads out its statuses in turn (the last one for ever); nothing stands for a
// status that cannot be read.
template <class T> class FakeAsync final : public RtAsync<T> {
public:
    FakeAsync(std::vector<std::optional<int>> statuses, std::optional<T> result, int* reads = nullptr)
        : statuses_(std::move(statuses)), result_(std::move(result)), reads_(reads) {}
    std::optional<int> status() override {
        if (reads_) ++*reads_;
        auto s = statuses_.front();
        if (statuses_.size() > 1) statuses_.erase(statuses_.begin());
        return s;
    }
    std::optional<T> results() override { return result_; }

private:
    std::vector<std::optional<int>> statuses_;
    std::optional<T> result_;
    int* reads_;
};

struct RuntimeScript {
    std::int32_t taskFactoryHr = 0;
    std::int32_t instanceFactoryHr = 0;
    bool taskFound = true;                      // GetAsync's operation gives a task
    std::vector<std::optional<int>> lookup{completed};
    std::optional<int> state = 0;               // get_State
    std::vector<std::optional<int>> enabling{completed};
    int enabledState = 2;                       // what the request to enable gives
    std::optional<int> kind = 0;                // the activation's kind
};

// The runtime, with a log of what was asked of it.
class FakeRuntime final : public WinRuntime {
public:
    RuntimeScript s;
    std::vector<std::string> calls;

    class Task final : public RtStartupTask {
    public:
        explicit Task(FakeRuntime& rt) : rt_(rt) {}
        std::unique_ptr<RtAsync<int>> requestEnable() override {
            rt_.calls.push_back("RequestEnableAsync");
            // Windows applies what a completed request gives.
            if (rt_.s.enabling.back() == completed) rt_.s.state = rt_.s.enabledState;
            return std::make_unique<FakeAsync<int>>(rt_.s.enabling, rt_.s.enabledState);
        }
        bool disable() override {
            rt_.calls.push_back("Disable");
            rt_.s.state = 0;
            return true;
        }
        std::optional<int> state() override {
            rt_.calls.push_back("get_State");
            return rt_.s.state;
        }

    private:
        FakeRuntime& rt_;
    };
    class TaskStatics final : public RtStartupTaskStatics {
    public:
        explicit TaskStatics(FakeRuntime& rt) : rt_(rt) {}
        std::unique_ptr<RtAsync<std::shared_ptr<RtStartupTask>>> getAsync(std::string_view id) override {
            rt_.calls.push_back("GetAsync " + std::string(id));
            std::optional<std::shared_ptr<RtStartupTask>> task;
            if (rt_.s.taskFound) task = std::make_shared<Task>(rt_);
            return std::make_unique<FakeAsync<std::shared_ptr<RtStartupTask>>>(rt_.s.lookup, task);
        }

    private:
        FakeRuntime& rt_;
    };
    class InstanceStatics final : public RtAppInstanceStatics {
    public:
        explicit InstanceStatics(FakeRuntime& rt) : rt_(rt) {}
        std::optional<int> activatedKind() override { return rt_.s.kind; }

    private:
        FakeRuntime& rt_;
    };

    RtFactory<RtStartupTaskStatics> startupTaskStatics(std::string_view className) override {
        calls.push_back("factory " + std::string(className));
        if (s.taskFactoryHr < 0) return {s.taskFactoryHr, {}};
        return {0, std::make_unique<TaskStatics>(*this)};
    }
    RtFactory<RtAppInstanceStatics> appInstanceStatics(std::string_view className) override {
        calls.push_back("factory " + std::string(className));
        if (s.instanceFactoryHr < 0) return {s.instanceFactoryHr, {}};
        return {0, std::make_unique<InstanceStatics>(*this)};
    }
    void openStartupSettings() override { calls.push_back("open startup settings"); }
};

class StartupTask : public ::testing::Test {
protected:
    void SetUp() override {
        saved = packagedPorts();
        resetStartupTaskForTests();
        auto& p = packagedPorts();
        p.runtime = [this]() -> WinRuntime& { return rt; };
        p.sleep = [this](Duration d) { slept.push_back(d); };
    }
    void TearDown() override {
        resetStartupTaskForTests();
        packagedPorts() = saved;
    }
    Duration sleptTotal() const {
        Duration t{};
        for (auto d : slept) t += d;
        return t;
    }

    PackagedPorts saved;
    FakeRuntime rt;
    std::vector<Duration> slept;
    LogCapture log;
};

TEST_F(StartupTask, AwaitResultGivesTheResultOnlyOfACompletedOperation) {
    struct Case {
        const char* name;
        std::vector<std::optional<int>> statuses;
        std::optional<int> results;
        std::optional<int> want;
        int reads;
    } cases[] = {
        {"completed at once", {completed}, 7, 7, 1},
        {"completed after three polls", {started, started, started, completed}, 7, 7, 4},
        {"canceled", {started, canceled}, 7, std::nullopt, 2},
        {"failed", {failed}, 7, std::nullopt, 1},
        {"no status to read", {std::nullopt}, 7, std::nullopt, 1},
        {"status lost while waiting", {started, std::nullopt}, 7, std::nullopt, 2},
        {"completed but its results fail", {completed}, std::nullopt, std::nullopt, 1},
        {"never done", {started}, 7, std::nullopt, awaitPolls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        slept.clear();
        int reads = 0;
        FakeAsync<int> op(c.statuses, c.results, &reads);
        EXPECT_EQ(awaitResult<int>(&op), c.want);
        EXPECT_EQ(reads, c.reads);
        // A sleep of 10 ms between reads, none after the last.
        EXPECT_EQ(slept.size(), std::size_t(c.reads == awaitPolls ? awaitPolls : c.reads - 1));
        for (auto d : slept) EXPECT_EQ(d, 10ms);
    }
    EXPECT_EQ(awaitResult<int>(nullptr), std::nullopt);
}

TEST_F(StartupTask, AnOperationThatNeverCompletesIsGivenUpAfterAboutFiveSeconds) {
    rt.s.lookup = {started};
    EXPECT_FALSE(packagedAutostart());
    EXPECT_EQ(slept.size(), std::size_t(awaitPolls));
    EXPECT_EQ(sleptTotal(), 5s);
    // No task: its state is never asked for.
    EXPECT_THAT(rt.calls, ElementsAre("factory Windows.ApplicationModel.StartupTask", "GetAsync OrvalescaStartup"));
}

TEST_F(StartupTask, TheStateIsReadFromWindowsOnceAndServedAfterwards) {
    struct Case {
        int state;
        bool enabled;
    } cases[] = {{0, false}, {1, false}, {2, true}, {3, false}, {4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        resetStartupTaskForTests();
        rt.calls.clear();
        rt.s.state = c.state;
        EXPECT_EQ(packagedAutostart(), c.enabled);
        EXPECT_EQ(packagedAutostart(), c.enabled);
        EXPECT_THAT(rt.calls, ElementsAre("factory Windows.ApplicationModel.StartupTask", "GetAsync OrvalescaStartup",
                                          "get_State"));
    }
}

TEST_F(StartupTask, EnablingAndDisablingFollowWhatWindowsAnswers) {
    struct Case {
        const char* name;
        bool on;
        int stateBefore;
        int enabledState;
        std::vector<std::optional<int>> enabling;
        bool enabledAfter;
        std::vector<std::string> calls;
    } cases[] = {
        {"enabled", true, 0, 2, {started, completed}, true, {"RequestEnableAsync", "get_State"}},
        // The user's own "off" in Windows' settings: the program can only show that page.
        {"turned off by the user",
         true,
         1,
         1,
         {completed},
         false,
         {"RequestEnableAsync", "open startup settings", "get_State"}},
        {"refused by policy", true, 3, 3, {completed}, false, {"RequestEnableAsync", "get_State"}},
        {"the request fails", true, 0, 2, {failed}, false, {"RequestEnableAsync", "get_State"}},
        {"disabled", false, 2, 0, {completed}, false, {"Disable", "get_State"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetStartupTaskForTests();
        rt.calls.clear();
        rt.s.state = c.stateBefore;
        rt.s.enabledState = c.enabledState;
        rt.s.enabling = c.enabling;
        setPackagedAutostart(c.on);
        std::vector<std::string> want = {"factory Windows.ApplicationModel.StartupTask", "GetAsync OrvalescaStartup"};
        want.insert(want.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(rt.calls, want);
        rt.calls.clear();
        EXPECT_EQ(packagedAutostart(), c.enabledAfter);
        EXPECT_THAT(rt.calls, IsEmpty()) << "served from what was last read";
    }
}

TEST_F(StartupTask, ARuntimeWithoutTheClassesGivesTheNeutralAnswers) {
    rt.s.taskFactoryHr = classNotRegistered;
    rt.s.instanceFactoryHr = classNotRegistered;
    EXPECT_FALSE(packagedAutostart());
    setPackagedAutostart(true);
    EXPECT_FALSE(startedByStartupTask());
    EXPECT_EQ(log.count("winrt Windows.ApplicationModel.StartupTask: 0x80040154"), 2);
    EXPECT_EQ(log.count("winrt Windows.ApplicationModel.AppInstance: 0x80040154"), 1);
    EXPECT_EQ(log.count("autostart: startup task not found"), 1);
    EXPECT_THAT(slept, IsEmpty());
}

TEST_F(StartupTask, AMissingTaskIsLoggedWhenItIsToBeChanged) {
    rt.s.taskFound = false;
    for (bool on : {true, false}) {
        log.clear();
        setPackagedAutostart(on);
        EXPECT_EQ(log.count("autostart: startup task not found"), 1);
    }
    EXPECT_FALSE(packagedAutostart());
    for (const auto& c : rt.calls) EXPECT_TRUE(c.starts_with("factory") || c.starts_with("GetAsync")) << c;
}

TEST_F(StartupTask, OnlyAnActivationByTheStartupTaskCounts) {
    struct Case {
        std::optional<int> kind;
        bool byTask;
    } cases[] = {{1020, true}, {0, false}, {1021, false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.value_or(-1));
        rt.s.kind = c.kind;
        EXPECT_EQ(startedByStartupTask(), c.byTask);
    }
    EXPECT_FALSE(log.has("winrt"));
}

} // namespace
} // namespace orv::test
