#pragma once
// The sign-in pipe on Windows, for the helper, the tray application and the Windows tests: the
// server loop, the client's dial with its checks of the server, and the facts those checks read.
#include "signin/logon.h"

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
    std::function<Status(std::uintptr_t pipe)> checkClient;
    std::function<Msg(const Msg&)> answer;
    std::function<void()> ready; // after each instance is created (tests wait for the first)
    std::atomic<bool>* stop = nullptr;
};
// Serves instances until stop is set; an error when the descriptor or the first instance fails.
Status runPipeServer(const PipeServerOptions& o);

// Opens the pipe for identification only and checks who serves it (checkLogonPipe).
PipeDialer pipeDialer(std::wstring name, PipeTrust trust);
Status checkLogonPipe(std::uintptr_t pipe, const PipeTrust& trust);
// The helper's check of a connected client: its session and user against the helper's session
// and that session's signed-in user (checkPipeCallerAs takes the user as given).
Status checkPipeCaller(std::uintptr_t pipe, std::uint32_t helperSession);
Status checkPipeCallerAs(std::uintptr_t pipe, std::uint32_t helperSession, const std::string& sessionUser);

// The sign-in data folder under ProgramData, made or reset to its protected DACL; refused when a
// link stands in its place.
Status ensureSigninDataDir();

// A role's log file, appended to and kept under roleLogLimit: moved aside as ".old" when past it
// at the open, and again whenever a line would take it past. Empty when it cannot be opened.
std::function<void(std::string_view)> boundedLogFile(const std::wstring& path);

std::optional<ProcFacts> processFacts(std::uint32_t pid);
std::string currentUserSid();
std::string sessionUserSid(std::uint32_t session);

} // namespace orv
