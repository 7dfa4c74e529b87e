#include "credprov/worker_windows.h"

#include "base/secret.h"
#include "credprov/pipe_windows.h"
#include "credprov/tile.h"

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
    auto* start = static_cast<WorkerStart*>(param);
    Core* core = start->core;
    HANDLE stop = start->stop;
    delete start;
    runWorker(*core, stop);
    ::CloseHandle(stop);
    core->release();
    // The module reference taken for this thread goes with it, after its last instruction in here.
    ::FreeLibraryAndExitThread(thisModule, 0);
}

} // namespace

void Worker::start(Core* core) {
    HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop) return;
    HANDLE theirs = nullptr;
    HMODULE self = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), stop, ::GetCurrentProcess(), &theirs, 0, FALSE,
                           DUPLICATE_SAME_ACCESS) ||
        !::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&workerMain), &self)) {
        if (theirs) ::CloseHandle(theirs);
        ::CloseHandle(stop);
        logLine("Advise: the worker was not started");
        return;
    }
    core->addRef();
    auto* start = new (std::nothrow) WorkerStart{core, theirs};
    HANDLE t = start ? ::CreateThread(nullptr, 0, workerMain, start, 0, nullptr) : nullptr;
    if (!t) {
        delete start;
        ::CloseHandle(theirs);
        ::CloseHandle(stop);
        core->release();
        ::FreeLibrary(self);
        logLine("Advise: the worker was not started");
        return;
    }
    thread_ = t;
    stop_ = stop;
}

void Worker::stop() {
    if (!thread_) return;
    ::SetEvent(stop_);
    if (::GetThreadId(thread_) != ::GetCurrentThreadId() && ::WaitForSingleObject(thread_, stopWaitMs) != WAIT_OBJECT_0)
        logLine("the worker did not stop within 3 s");
    ::CloseHandle(thread_);
    ::CloseHandle(stop_);
    thread_ = nullptr;
    stop_ = nullptr;
}

} // namespace orv::credprov
