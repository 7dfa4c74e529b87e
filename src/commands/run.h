#pragma once
// Running one voice command from a phone: parsing it, asking first for a shutdown or a restart,
// refusing what needs the screen while the PC is locked, carrying it out, and its one reply
// ("cmd_result", "say" or "shot", possibly after one "cmd_confirm").
#include "base/clock.h"
#include "base/error.h"
#include "commands/command.h"
#include "link/client.h"
#include "typing/clipboard.h" // errClipboardBusy, errClipboardLocked

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orv {

// The fixed errors of the voice commands, compared by identity.
extern const Error errNothingSelected; // "nothing is selected"
extern const Error errTerminal;        // "the foreground window is a terminal"
extern const Error errLocked;          // "the PC is locked"
extern const Error errAdmin;           // "the foreground window runs as administrator"
extern const Error errSilent;          // "I pressed play, but no music started"
extern const Error errNothingToUndo;   // "Nothing to undo"
extern const Error errCantUndo;        // "That can't be undone"

constexpr std::size_t maxReadRunes = 3000;
constexpr auto confirmFor = std::chrono::seconds(90);
// Commands of one phone waiting behind the running one; more are dropped.
constexpr std::size_t maxQueuedCommands = 16;
// Shutdown or restart questions one phone may leave open; a new one drops its oldest.
constexpr std::size_t maxPendingPerPhone = 4;

// A shutdown or restart waiting for the phone that asked to confirm it.
struct PendingCmd {
    Action action;
    std::string lang;
    WallTime expires{};
    std::weak_ptr<Client> asker; // the connection that asked
    std::string token;           // and its phone, which may confirm over a new connection
};
// Never destroyed: a command task may still run while the process exits.
extern std::mutex& pendingMu;
extern std::map<std::string, PendingCmd>& pending; // by id, under pendingMu

// Called on the reader task: each queues its work behind the phone's earlier commands, which run
// one at a time in arrival order on one task per phone ("command").
void runCommand(const ClientPtr& c, const std::string& text, const std::string& lang);
void confirmCommand(const ClientPtr& c, const std::string& id);
// The bytes of text the phone's waiting commands hold.
std::size_t queuedCommandBytes(const ClientPtr& c);

// Carries the action out and sends its one reply.
void execute(const ClientPtr& c, const Action& a, const std::string& lang);

// The reply for the language: Hebrew where the tables know the English text.
std::string localize(std::string_view lang, std::string_view english);
// The text for a failed read of the selection.
std::string readError(std::string_view lang, const Error& err);
std::string reply(std::string_view lang, std::string_view english, std::string_view hebrew);
// The language of the phone's last "state" that carried one.
std::string lastLang();

// Pure pieces, for tests.
// The confirmation question: "Restart OFFICE-PC?".
std::string confirmQuestion(const Action& a, std::string_view lang, std::string_view host);
// The text a log line shows of a command's argument: its length only while the PC is locked.
std::string loggedArg(const Action& a, bool pcIsLocked);

} // namespace orv
