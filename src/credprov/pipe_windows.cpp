#include "credprov/pipe_windows.h"

#include "base/secret.h"
#include "base/win.h"
#include "credprov/credline.h"
#include "credprov/module_windows.h"
#include "credprov/tile.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace orv::credprov {
namespace {

class Deadline {
public:
    explicit Deadline(DWORD ms) : end_(::GetTickCount64() + ms) {}
    DWORD left() const {
        ULONGLONG now = ::GetTickCount64();
        return now >= end_ ? 0 : static_cast<DWORD>(end_ - now);
    }

private:
    ULONGLONG end_;
};

bool signalled(HANDLE stop) {
    return stop && ::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

PipeServer serverFacts(HANDLE pipe) {
    PipeServer s;
    objectOwnerSid(pipe, s.owner);
    ULONG pid = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &pid)) return s;
    UniqueHandle proc(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!proc) return s;
    s.user = processUserSid(proc.get());
    ULONG session = 0;
    DWORD bySession = 0;
    // The session the kernel recorded for the pipe's server; else the process's own.
    if (::GetNamedPipeServerSessionId(pipe, &session))
        s.session = session;
    else if (::ProcessIdToSessionId(pid, &bySession))
        s.session = bySession;
    return s;
}

// A refusal is logged when it differs from the one before, so a planted pipe cannot fill the log.
void noteTrust(const std::string& why) {
    static std::mutex mu;
    static std::string last;
    std::lock_guard lk(mu);
    if (why == last) return;
    last = why;
    if (!why.empty()) logf("pipe refused: %s", why.c_str());
}

std::string trustProblem(HANDLE pipe) {
    DWORD hostSession = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &hostSession);
    return refuseServer(serverFacts(pipe), processUserSid(::GetCurrentProcess()), hostSession);
}

// Waits for one overlapped operation within the deadline or until stop; a missed one is
// cancelled and waited for, so the buffer and the OVERLAPPED are no longer in use afterwards.
bool finish(HANDLE h, OVERLAPPED& ov, DWORD& done, const Deadline& d, HANDLE stop) {
    HANDLE waits[2] = {ov.hEvent, stop};
    DWORD r = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, d.left());
    if (r == WAIT_OBJECT_0) return ::GetOverlappedResult(h, &ov, &done, FALSE) != 0;
    ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, &done, TRUE);
    return false;
}

// Opens the pipe, waiting a little for a free instance: a missing pipe fails at once.
HANDLE openPipe(DWORD budgetMs, const Deadline& d, HANDLE stop) {
    Deadline instanceWait(std::min<DWORD>(budgetMs < 5000 ? 300 : 2000, budgetMs));
    std::wstring name(unlockPipe);
    for (;;) {
        if (signalled(stop)) return INVALID_HANDLE_VALUE;
        // Identification only: the service may learn who asks, never act as LogonUI.
        HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY) return h;
        DWORD slice = std::min({instanceWait.left(), d.left(), DWORD(100)});
        if (slice == 0) return INVALID_HANDLE_VALUE;
        // In short slices, so a stop is noticed at once.
        ::WaitNamedPipeW(name.c_str(), slice);
    }
}

std::string exchange(HANDLE h, std::string_view request, const Deadline& d, HANDLE stop) {
    UniqueHandle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ev) return {};
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    DWORD done = 0;
    if (!::WriteFile(h, request.data(), static_cast<DWORD>(request.size()), nullptr, &ov) &&
        ::GetLastError() != ERROR_IO_PENDING)
        return {};
    if (!finish(h, ov, done, d, stop) || done != request.size()) return {};

    // Reserved whole, so the reply never moves and leaves a copy of a credential line behind.
    std::string reply;
    reply.reserve(maxReply);
    char buf[4096];
    bool ok = true;
    while (!reply.ends_with('\n')) {
        if (reply.size() >= maxReply) {
            ok = false;
            break;
        }
        ov = OVERLAPPED{};
        ov.hEvent = ev.get();
        ::ResetEvent(ev.get());
        DWORD want = static_cast<DWORD>(std::min(sizeof buf, maxReply - reply.size()));
        if (!::ReadFile(h, buf, want, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) break;
        if (!finish(h, ov, done, d, stop) || done == 0) break;
        reply.append(buf, done);
    }
    orv::wipe(buf, sizeof buf);
    if (!ok || signalled(stop)) orv::wipe(reply);
    return reply;
}

} // namespace

std::string unlockRequest(std::string_view request, DWORD budgetMs, HANDLE stop) {
    Deadline d(budgetMs);
    FileHandle pipe(openPipe(budgetMs, d, stop));
    if (!pipe) return {};
    std::string why = trustProblem(pipe.get());
    noteTrust(why);
    if (!why.empty()) return {};
    return exchange(pipe.get(), request, d, stop);
}

} // namespace orv::credprov
