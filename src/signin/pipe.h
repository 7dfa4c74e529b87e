#pragma once
// The sign-in pipe on Windows, for the helper, the tray application and the Windows tests: the
// server loop, the client's dial with its checks of the server, and the facts those checks read.
#include "signin/logon.h"
#include "signin/unlock_service.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orv {

struct PipeServerOptions {
    std::wstring name;
    std::string sddl{pipeSddl};
    // Who may talk to this server; a refused client is disconnected before anything is read.
    // Empty: every client that the pipe's DACL lets in.
    std::function<Status(std::uintptr_t pipe)> checkClient;
    std::function<Msg(const Msg&)> answer;
    // Serves each accepted connection in place of the exchange of answers; pipe is its handle,
    // valid while the connection lives.
    std::function<void(const std::shared_ptr<Conn>&, std::uintptr_t pipe)> serve;
    std::string label = "sign-in pipe"; // the task of each connection
    std::string what = "pipe";          // what a failed instance is logged as
    std::uint32_t outBuffer = 0x100000;
    // A failed first instance ends the server unless retryFirst; any other is retried after the wait.
    bool retryFirst = false;
    Duration retryWait = std::chrono::seconds(1);
    std::function<void()> ready; // after each instance is created (tests wait for the first)
    std::atomic<bool>* stop = nullptr;
};
// Serves instances until stop is set; an error when the descriptor or the first instance fails.
Status runPipeServer(const PipeServerOptions& o);

// An overlapped pipe handle (either end) as a connection with deadlines; it closes the handle.
std::shared_ptr<Conn> pipeConnection(std::uintptr_t handle);

// Opens the pipe for identification only and checks who serves it (checkLogonPipe).
PipeDialer pipeDialer(std::wstring name, PipeTrust trust);
Status checkLogonPipe(std::uintptr_t pipe, const PipeTrust& trust);
// The helper's check of a connected client: its session and user against the helper's session
// and that session's signed-in user (checkPipeCallerAs takes the user as given).
Status checkPipeCaller(std::uintptr_t pipe, std::uint32_t helperSession);
Status checkPipeCallerAs(std::uintptr_t pipe, std::uint32_t helperSession, const std::string& sessionUser);

// The sign-in data folder under ProgramData, made or reset to its protected DACL; refused when a
// link, a file or a folder not owned by SYSTEM or Administrators stands in its place.
Status ensureSigninDataDir();
// The same for any folder; with takeOver (the elevated set-up) whatever is not ours is moved aside
// and the folder made anew.
Status prepareSigninDataFolder(const std::wstring& dir, bool takeOver);

// A role's log file, appended to and kept under roleLogLimit: moved aside as ".old" when past it
// at the open, and again whenever a line would take it past. Empty when it cannot be opened.
// With an SDDL, the file is made with that DACL and an existing one is given it again.
std::function<void(std::string_view)> boundedLogFile(const std::wstring& path, std::string_view sddl = {});

std::optional<ProcFacts> processFacts(std::uint32_t pid);
// The SID of a pipe's owner, in text form.
Result<std::string> pipeOwnerSid(std::uintptr_t pipe);
// The user of an access token, in text form; empty when it cannot be read.
std::string tokenUserSid(std::uintptr_t token);
// The sign-in data folder: "Orvalesca Sign-in" under ProgramData; the service's program folder,
// the same name under Program Files. Both from the system's known folders.
std::wstring signinDataDir();
std::wstring signinProgramDir();
std::string currentUserSid();
std::string sessionUserSid(std::uint32_t session);

// ---- The unlock pipe ----

// The sign-in data folder's files (ensureDir: made or reset to its protected DACL before a write).
std::unique_ptr<UnlockFiles> unlockFilesIn(std::wstring dir, bool ensureDir);
// The service's ports on this machine over those files: DPAPI in machine scope, LogonUserW,
// process times, the computer name, the credential provider's registration.
UnlockPorts windowsUnlockPorts(UnlockFiles& files);
Result<std::string> dpapi(std::string_view data, bool seal);
WallTime processStart(std::uint32_t pid);

// Serves the unlock pipe of that name with the state until stop is set (runUnlockPipe: the real
// name, the service's state, the pipes' descriptor). An error only when the descriptor fails.
Status serveUnlockPipe(const std::wstring& name, std::shared_ptr<UnlockState> ul, std::atomic<bool>* stop = nullptr,
                       std::function<void()> ready = {}, std::string_view sddl = pipeSddl);
// The client's SID, by impersonating it on the calling thread; "" when it cannot be found.
std::string pipeCallerSid(std::uintptr_t pipe);
// Opens the pipe for identification only (the server may know who calls but not act as it),
// waiting once for a free instance; 0 when it cannot, with the error in GetLastError.
std::uintptr_t openPipeClient(const std::wstring& name);
// ulCall on a pipe of that name, written to only when check accepts its server.
Result<ulResp> ulCallOn(const std::wstring& name, const std::function<Status(std::uintptr_t pipe)>& check,
                        const ulReq& req);
// ulCall's check: checkUnlockServer on the facts of the open pipe.
UnlockServerFacts unlockServerFacts(std::uintptr_t pipe);
Status checkUnlockPipe(std::uintptr_t pipe);

} // namespace orv
