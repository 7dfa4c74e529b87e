#include "credprov/worker_windows.h"

#include "base/secret.h"
#include "credprov/pipe_windows.h"
#include "credprov/tile.h"

#include <memory>
#include <string>

namespace orv::credprov {
namespace {

constexpr DWORD waitBudgetMs = 30000;
constexpr DWORD stopWaitMs = 3000;

struct WorkerStart {
    Core* core;
    HANDLE stop;
};

// True when stopped during the pause.
bool pause(HANDLE stop, DWORD ms) {
    return ::WaitForSingleObject(stop, ms) == WAIT_OBJECT_0;
}

void workerLoop(Core& core, HANDLE stop) {
    std::string lastLogged;
    while (!pause(stop, 0)) {
        std::string reply = unlockRequest("wait\n", waitBudgetMs, stop);
        WipeOnExit wipeReply(reply);
        if (pause(stop, 0)) return;
        if (reply.starts_with("cred\t")) {
            logLine("wait: got the credential");
            lastLogged.clear();
            Cred c;
            if (parseCredLine(reply, c)) {
                orv::wipe(reply);
                core.store(c);
                continue;
            }
            logLine("wait: a credential line that does not parse: ignored");
            orv::wipe(reply);
            if (pause(stop, 200)) return;
            continue;
        }
        // Only a change is logged: the same answer every 30 s for months would fill the log.
        std::string seen = reply.empty() ? "(no answer)" : replyPreview(reply);
        if (seen != lastLogged) {
            logf("wait: %s", seen.c_str());
            lastLogged = seen;
        }
        bool empty = reply.empty();
        orv::wipe(reply);
        if (pause(stop, empty ? 1500 : 200)) return;
    }
}

void runWorker(Core& core, HANDLE stop) noexcept {
    try {
        workerLoop(core, stop);
    } catch (...) {
        logLine("worker: unexpected failure: stopped");
    }
}

void nameThisThread() {
    using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
    // Windows 10 1607 and later only: found by name, so the DLL still loads without it.
    auto fn = k ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(k, "SetThreadDescription"))) : nullptr;
    if (fn) fn(::GetCurrentThread(), L"Orvalesca credential provider");
}

DWORD WINAPI workerMain(void* param) {
    nameThisThread();
    Core* core = nullptr;
    {
        // Closed here, before the thread's end below, which runs no destructors.
        std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(param));
        core = start->core;
        UniqueHandle stop(start->stop);
        start.reset();
        runWorker(*core, stop.get());
    }
    core->release();
    // The module reference taken for this thread goes with it, after its last instruction in here.
    ::FreeLibraryAndExitThread(thisModule, 0);
}

} // namespace

void Worker::start(Core* core) {
    UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop) return;
    HANDLE dup = nullptr;
    bool duplicated = ::DuplicateHandle(::GetCurrentProcess(), stop.get(), ::GetCurrentProcess(), &dup, 0, FALSE,
                                        DUPLICATE_SAME_ACCESS) != FALSE;
    UniqueHandle theirs(duplicated ? dup : nullptr);
    HMODULE module = nullptr;
    if (!duplicated ||
        !::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&workerMain), &module)) {
        logLine("Advise: the worker was not started");
        return;
    }
    UniqueHmodule self(module);
    core->addRef();
    std::unique_ptr<WorkerStart> start(new (std::nothrow) WorkerStart{core, theirs.get()});
    HANDLE t = start ? ::CreateThread(nullptr, 0, workerMain, start.get(), 0, nullptr) : nullptr;
    if (!t) {
        core->release();
        logLine("Advise: the worker was not started");
        return;
    }
    // The thread owns these now: the start block, its copy of the stop event, the module reference.
    start.release();
    theirs.release();
    self.release();
    thread_.reset(t);
    stop_ = std::move(stop);
}

void Worker::stop() {
    if (!thread_) return;
    ::SetEvent(stop_.get());
    if (::GetThreadId(thread_.get()) != ::GetCurrentThreadId() &&
        ::WaitForSingleObject(thread_.get(), stopWaitMs) != WAIT_OBJECT_0)
        logLine("the worker did not stop within 3 s");
    thread_.reset();
    stop_.reset();
}

} // namespace orv::credprov
