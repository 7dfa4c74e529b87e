#include "core/packaged.h"

#include "base/log.h"

#include <cstdint>
#include <mutex>

namespace orv {

namespace {

std::mutex taskMu;
int taskState = -1; // -1: not read yet

bool taskEnabled(int state) {
    return state == 2 || state == 4;
}

} // namespace

bool packagedFromAnswer(std::optional<long> rc) {
    constexpr long insufficientBuffer = 122; // ERROR_INSUFFICIENT_BUFFER
    return rc && *rc == insufficientBuffer;
}

PackagedPorts& packagedPorts() {
    static PackagedPorts& p = *new PackagedPorts;
    return p;
}

bool factoryFound(std::string_view className, std::int32_t hr, bool got) {
    if (hr >= 0 && got) return true;
    logf("winrt {}: 0x{:x}", className, static_cast<std::uint32_t>(hr));
    return false;
}

bool awaitCompleted(const std::function<std::optional<int>()>& status) {
    for (int i = 0; i < awaitPolls; ++i) {
        auto s = status();
        if (!s) return false;
        if (*s == 1) return true;
        if (*s != 0) return false;
        packagedPorts().sleep(awaitPollEvery);
    }
    return false;
}

std::shared_ptr<RtStartupTask> startupTask() {
    auto statics = winrtFactory(startupTaskClass, packagedPorts().runtime().startupTaskStatics(startupTaskClass));
    if (!statics) return nullptr;
    auto op = statics->getAsync(startupTaskId);
    return awaitResult(op.get()).value_or(nullptr);
}

bool packagedAutostart() {
    std::lock_guard lk(taskMu);
    if (taskState < 0) {
        taskState = 0;
        if (auto task = startupTask()) taskState = task->state().value_or(0);
    }
    return taskEnabled(taskState);
}

void setPackagedAutostart(bool on) {
    std::lock_guard lk(taskMu);
    auto task = startupTask();
    if (!task) {
        logf("autostart: startup task not found");
        return;
    }
    if (on) {
        auto op = task->requestEnable();
        taskState = awaitResult(op.get()).value_or(0);
        // The user's "off" in Windows' settings binds the program: only the user can undo it there.
        if (taskState == 1) packagedPorts().runtime().openStartupSettings();
    } else {
        task->disable();
        taskState = 0;
    }
    if (auto s = task->state()) taskState = *s;
}

bool startedByStartupTask() {
    auto statics = winrtFactory(appInstanceClass, packagedPorts().runtime().appInstanceStatics(appInstanceClass));
    if (!statics) return false;
    return statics->activatedKind() == startupTaskActivation;
}

void resetStartupTaskForTests() {
    std::lock_guard lk(taskMu);
    taskState = -1;
}

} // namespace orv
