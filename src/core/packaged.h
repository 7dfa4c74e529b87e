#pragma once
// Whether this process runs from a Store package, answered once for the whole program, and the
// package's start-with-Windows task. The Windows Runtime is reached through WinRuntime, which the
// Windows build fills (systemRuntime()); the decisions around it are here.
#include "base/clock.h"
#include "base/port.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// The answer of GetCurrentPackageFullName asked for its length (nothing when the system lacks the
// procedure): only "the buffer is too small" means there is a package name to give. Any failure,
// no package (15700) included, counts as not packaged.
bool packagedFromAnswer(std::optional<long> rc);

// Computed on the first call, then constant; false outside Windows.
bool isPackaged();
// Where a packaged copy's configuration folder really lies; configDir() in every other case.
std::filesystem::path packageDataDir();

// The task the package manifest declares, and the classes asked for.
inline constexpr std::string_view startupTaskId = "OrvalescaStartup";
inline constexpr std::string_view startupTaskClass = "Windows.ApplicationModel.StartupTask";
inline constexpr std::string_view appInstanceClass = "Windows.ApplicationModel.AppInstance";
// The activation kind of a start by the startup task.
inline constexpr int startupTaskActivation = 1020;
// An asynchronous operation is polled this often, this many times (about 5 s) before giving up.
inline constexpr auto awaitPollEvery = std::chrono::milliseconds(10);
inline constexpr int awaitPolls = 500;

// A Windows Runtime asynchronous operation that gives a T when it completes.
template <class T> class RtAsync {
public:
    virtual ~RtAsync() = default;
    // 0 started, 1 completed, above 1 canceled or failed; nothing when the operation has no
    // status to give (no IAsyncInfo) or the read fails.
    virtual std::optional<int> status() = 0;
    // Once completed: the results; nothing when the call fails.
    virtual std::optional<T> results() = 0;
};

// The start-with-Windows task. Its states: 0 disabled, 1 disabled by the user, 2 enabled,
// 3 disabled by policy, 4 enabled by policy.
class RtStartupTask {
public:
    virtual ~RtStartupTask() = default;
    // The request to enable it, which gives the new state; null when the call fails.
    virtual std::unique_ptr<RtAsync<int>> requestEnable() = 0;
    virtual bool disable() = 0;
    virtual std::optional<int> state() = 0;
};

class RtStartupTaskStatics {
public:
    virtual ~RtStartupTaskStatics() = default;
    // The lookup of the package's task by its id; null when the call fails.
    virtual std::unique_ptr<RtAsync<std::shared_ptr<RtStartupTask>>> getAsync(std::string_view id) = 0;
};

class RtAppInstanceStatics {
public:
    virtual ~RtAppInstanceStatics() = default;
    // The kind of the activation that started this process; nothing when it cannot be read.
    virtual std::optional<int> activatedKind() = 0;
};

// A class's activation factory, or the failing result that stands for it.
template <class T> struct RtFactory {
    std::int32_t hr = 0; // an HRESULT
    std::unique_ptr<T> factory;
};

// The Windows Runtime as this program reaches it. Each factory call initialises the runtime for
// the calling thread (multithreaded) and asks for the named class's factory.
class WinRuntime {
public:
    virtual ~WinRuntime() = default;
    virtual RtFactory<RtStartupTaskStatics> startupTaskStatics(std::string_view className) = 0;
    virtual RtFactory<RtAppInstanceStatics> appInstanceStatics(std::string_view className) = 0;
    // Windows' own page of the apps that start with it.
    virtual void openStartupSettings() = 0;
};
// The system's runtime; outside Windows every factory fails.
WinRuntime& systemRuntime();

struct PackagedPorts {
    Port<WinRuntime&()> runtime{"packaged.runtime"};
    Port<void(Duration)> sleep{"packaged.sleep"};
};
PackagedPorts& packagedPorts();

// The factory when there is one; a failure is logged with the class name and gives nothing.
bool factoryFound(std::string_view className, std::int32_t hr, bool got);
template <class T> std::unique_ptr<T> winrtFactory(std::string_view className, RtFactory<T> f) {
    if (!factoryFound(className, f.hr, f.factory != nullptr)) return nullptr;
    return std::move(f.factory);
}

// Reads the status until it is no longer "started", sleeping between reads, at most awaitPolls
// times: true when it reads completed.
bool awaitCompleted(const std::function<std::optional<int>()>& status);
// The results of a completed operation; nothing for none, a failure, a cancel or no end in time.
template <class T> std::optional<T> awaitResult(RtAsync<T>* op) {
    if (!op || !awaitCompleted([op] { return op->status(); })) return std::nullopt;
    return op->results();
}

// The package's task; null when there is none or it cannot be had.
std::shared_ptr<RtStartupTask> startupTask();
// Whether the task is enabled (by the user or by policy). Read from Windows once, then served
// from what this program last saw or set.
bool packagedAutostart();
// Enables or disables the task. A task the user turned off in Windows' settings cannot be turned
// on by the program: Windows' page for it is opened instead.
void setPackagedAutostart(bool on);
// Whether Windows started this process through the startup task.
bool startedByStartupTask();

// Forgets the task's state read so far.
void resetStartupTaskForTests();

} // namespace orv
