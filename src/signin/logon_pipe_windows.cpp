// The sign-in pipe on Windows: an overlapped pipe handle as a connection with deadlines, the
// checks of who is at the other end, the dialer and the server loop.
#include "signin/logon.h"
#include "signin/logon_windows.h"
#include "signin/pipe.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/win.h"

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace orv {
namespace {

// The other end has closed the pipe: for a read, the end of the stream.
const Error& errPipeEnded() {
    static const Error e(winErrorText(ERROR_BROKEN_PIPE));
    return e;
}

// lastError(what), with the fixed error for a broken pipe.
Error pipeIoError(const char* what) {
    DWORD err = ::GetLastError();
    return err == ERROR_BROKEN_PIPE ? wrap(what, errPipeEnded()) : winError(what, err);
}

DWORD msUntil(WallTime t) {
    if (t == WallTime{}) return INFINITE;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - systemClock().now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<std::int64_t>(left, 0x7FFFFFFF));
}

// An overlapped pipe handle as a connection with deadlines: a read or write that misses its
// deadline is cancelled and fails.
class PipeConn final : public Conn {
public:
    explicit PipeConn(HANDLE h) : h_(h), ev_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    Result<std::size_t> read(char* buf, std::size_t n) override {
        if (closed_.load()) return fail("pipe closed");
        DWORD got = 0;
        Status st = io([&](OVERLAPPED* ov) { return ::ReadFile(h_.get(), buf, static_cast<DWORD>(n), nullptr, ov); },
                       readDeadline_.load(), got, "pipe read");
        if (!st) {
            if (st.error().is(errPipeEnded())) return std::size_t(0);
            return fail(st.error());
        }
        return std::size_t(got);
    }
    Status write(std::string_view bytes) override {
        while (!bytes.empty()) {
            if (closed_.load()) return fail("pipe closed");
            DWORD put = 0;
            Status st = io(
                [&](OVERLAPPED* ov) {
                    return ::WriteFile(h_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, ov);
                },
                writeDeadline_.load(), put, "pipe write");
            if (!st) {
                close();
                return st;
            }
            bytes.remove_prefix(put);
        }
        return {};
    }
    void close() override {
        if (!closed_.exchange(true)) ::CancelIoEx(h_.get(), nullptr);
    }
    std::string remoteAddr() const override { return "pipe"; }
    void setReadDeadline(WallTime t) override { readDeadline_.store(t); }
    void setWriteDeadline(WallTime t) override { writeDeadline_.store(t); }
    HANDLE handle() const { return h_.get(); }

private:
    template <class Start> Status io(Start start, WallTime deadline, DWORD& done, const char* what) {
        std::lock_guard lk(ioMu_);
        OVERLAPPED ov{};
        ov.hEvent = ev_.get();
        ::ResetEvent(ev_.get());
        if (!start(&ov) && ::GetLastError() != ERROR_IO_PENDING) return fail(pipeIoError(what));
        if (::WaitForSingleObject(ev_.get(), msUntil(deadline)) != WAIT_OBJECT_0) {
            ::CancelIoEx(h_.get(), &ov);
            ::GetOverlappedResult(h_.get(), &ov, &done, TRUE);
            close();
            return fail(std::string(what) + ": timed out");
        }
        if (!::GetOverlappedResult(h_.get(), &ov, &done, FALSE)) return fail(pipeIoError(what));
        return {};
    }

    UniqueHandle h_;
    UniqueHandle ev_;
    std::mutex ioMu_;
    std::atomic<bool> closed_{false};
    std::atomic<WallTime> readDeadline_{WallTime{}}, writeDeadline_{WallTime{}};
};


} // namespace

Result<std::string> pipeOwnerSid(std::uintptr_t pipe) {
    std::string text;
    if (DWORD rc = objectOwnerSid(reinterpret_cast<HANDLE>(pipe), text); rc != ERROR_SUCCESS)
        return fail(winError("pipe owner", rc));
    return text;
}

Status checkLogonPipe(std::uintptr_t pipe, const PipeTrust& trust) {
    HANDLE h = reinterpret_cast<HANDLE>(pipe);
    auto ownerSid = pipeOwnerSid(pipe);
    if (!ownerSid) return fail(ownerSid.error());
    // A standard user may open neither a LocalSystem process nor its token: the server's session
    // comes from the kernel's record of the pipe, and its user from the token only when readable
    // (the owner already proves it, since users may not create instances of the pipe).
    ULONG pid = 0, session = 0;
    std::optional<ProcFacts> server;
    if (::GetNamedPipeServerProcessId(h, &pid)) {
        server = processFacts(pid).value_or(ProcFacts{});
        server->sessionKnown = ::GetNamedPipeServerSessionId(h, &session) != FALSE;
        server->session = session;
    }
    return checkPipeServer(*ownerSid, server, trust);
}

Status checkPipeCaller(std::uintptr_t pipe, std::uint32_t helperSession) {
    return checkPipeCallerAs(pipe, helperSession, sessionUserSid(helperSession));
}

Status checkPipeCallerAs(std::uintptr_t pipe, std::uint32_t helperSession, const std::string& sessionUser) {
    HANDLE h = reinterpret_cast<HANDLE>(pipe);
    // The connection's own token, by impersonating it: a process id names whatever process has it
    // now, which need not be the one that opened the pipe.
    std::optional<ProcFacts> client = ProcFacts{.userSid = pipeCallerSid(pipe)};
    // The session the kernel recorded for the connection, not one the process could change.
    ULONG session = 0;
    if (::GetNamedPipeClientSessionId(h, &session)) {
        client->session = session;
        client->sessionKnown = true;
    }
    return checkPipeClient(client, helperSession, sessionUser);
}

PipeDialer pipeDialer(std::wstring name, PipeTrust trust) {
    return [name = std::move(name), trust = std::move(trust)]() -> Result<std::shared_ptr<Conn>> {
        HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h == INVALID_HANDLE_VALUE) return fail(lastError("open pipe"));
        auto conn = std::make_shared<PipeConn>(h);
        if (auto st = checkLogonPipe(reinterpret_cast<std::uintptr_t>(h), trust); !st) {
            logf("sign-in: refusing the pipe: {}", st.error().message());
            return fail(st.error());
        }
        return std::static_pointer_cast<Conn>(conn);
    };
}

Status runPipeServer(const PipeServerOptions& o) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(o.sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
        return fail(lastError("pipe security"));
    UniqueLocal heldSd(sd);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    bool first = true;
    // The code of the failure last logged: one that repeats is logged once.
    DWORD lastFailure = ERROR_SUCCESS;
    bool failing = false;
    UniqueHandle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto stopped = [&] { return o.stop && o.stop->load(); };
    while (!stopped()) {
        DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        HANDLE h = ::CreateNamedPipeW(o.name.c_str(), mode,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 255,
                                      o.outBuffer, 0x10000, 0, &sa);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD err = ::GetLastError();
            Error e = winError(o.what, err);
            // A name another process holds fails every retry the same way: said once.
            if (!failing || err != lastFailure) logf("{}", e.message());
            lastFailure = err;
            failing = true;
            if (first && !o.retryFirst) return fail(e);
            for (auto left = o.retryWait; left > Duration::zero() && !stopped(); left -= std::chrono::milliseconds(100))
                std::this_thread::sleep_for(std::min<Duration>(left, std::chrono::milliseconds(100)));
            continue;
        }
        first = false;
        failing = false;
        if (o.ready) o.ready();
        auto conn = std::make_shared<PipeConn>(h);
        OVERLAPPED ov{};
        ov.hEvent = ev.get();
        ::ResetEvent(ev.get());
        bool ok = ::ConnectNamedPipe(h, &ov) != 0;
        if (!ok) {
            DWORD err = ::GetLastError();
            if (err == ERROR_PIPE_CONNECTED)
                ok = true;
            else if (err == ERROR_IO_PENDING) {
                while (::WaitForSingleObject(ev.get(), 500) == WAIT_TIMEOUT)
                    if (stopped()) {
                        ::CancelIoEx(h, &ov);
                        break;
                    }
                DWORD n = 0;
                ok = ::GetOverlappedResult(h, &ov, &n, TRUE) != 0;
            }
        }
        if (!ok) continue;
        auto pipe = reinterpret_cast<std::uintptr_t>(h);
        if (o.checkClient) {
            if (auto st = o.checkClient(pipe); !st) {
                logf("sign-in pipe: refusing a client: {}", st.error().message());
                conn->close();
                continue;
            }
        }
        if (o.serve) {
            auto serve = o.serve;
            startTask(o.label, [conn, serve, pipe] { serve(conn, pipe); });
            continue;
        }
        auto answer = o.answer;
        startTask(o.label, [conn, answer] { serveLogonPipe(*conn, systemClock(), answer); });
    }
    return {};
}

std::shared_ptr<Conn> pipeConnection(std::uintptr_t handle) {
    return std::make_shared<PipeConn>(reinterpret_cast<HANDLE>(handle));
}

std::string tokenUserSid(std::uintptr_t token) {
    return tokenUserSid(reinterpret_cast<HANDLE>(token));
}

std::wstring signinDataDir() {
    return logonwin::dataDir();
}

std::wstring signinProgramDir() {
    return logonwin::logonDir();
}

} // namespace orv
