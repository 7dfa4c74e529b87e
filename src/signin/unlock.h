#pragma once
// Fingerprint unlock: the records of the unlock pipe, shared by the sign-in service (the store and
// the pipe server), the tray application's client and its set-up and unlock flow.
//
// One request per connection to "\\.\pipe\OrvalescaUnlock": the credential provider sends the
// bare lines "want" and "wait" ("ok\n"; "cred\t<hex>\t<hex>\t<hex>\n", "none\n" or "no\n"), the
// tray application a JSON request (ulReq) answered by one JSON reply (ulResp) and "\n".
//
// Operations (`op`) and who may use them. The owner is the account whose tray application set
// fingerprint unlock up; LocalSystem may do everything. Another account gets the error
// errNotOwner and changes nothing, and junk it sends never counts against the owner.
//   "status"    anyone          {v}; for the owner also {on, user} while a set-up is saved
//   "enroll"    anyone while nothing is set up, then only the owner: user, domain, text (the
//               password), pub, alts → {ok, k, user, text} where text is the set-up's id. The
//               password is checked and sealed, but nothing is saved yet: a working set-up
//               stays in force until the phone has kept k and the tray application confirms.
//   "confirm"   the enrolling account, within enrollConfirmWait: text = the id → {ok, user}.
//               The new set-up replaces the old one in one step and names its owner for the tile.
//   "cancel"    the enrolling account: text = the id → {ok}; drops that set-up, keeps the old
//               one (what a set-up the phone did not finish calls, instead of "forget").
//   "forget"    the owner → {ok}: the saved set-up and its owner file are deleted.
//   "sid", "challenge", "unlock", "wanted", "taken", "tail"   the owner (see unlock_service.h).
#include "base/clock.h"
#include "base/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

class Conn;

inline constexpr std::string_view unlockPipeName = R"(\\.\pipe\OrvalescaUnlock)";

// The context label: the additional data of the password's AES-256-GCM sealing and the prefix of
// the challenge the phone signs. The phone app uses the same 20 bytes (tools/phone/README.md).
inline constexpr std::string_view ulContextLabel = "OrvalescaUnlock/v1.0";
static_assert(ulContextLabel.size() == 20);

// One request line of the tray application. Text carries the password (set-up) and K the phone's
// key (unlock): whoever holds a request wipes it once it is no longer needed.
struct ulReq {
    std::string Op;
    std::string User;
    std::string Domain;
    std::string Text;
    std::string Pub;
    std::string Sig;
    std::string K;
    std::vector<std::string> Alts;
    std::string caller; // the caller's SID, filled in by the server; never serialised

    void wipe();
};

// One reply line. K carries the phone's key after set-up.
struct ulResp {
    bool Ok = false;
    bool On = false;
    std::string Error;
    std::string Text;
    std::string K;
    std::string User;
    std::string V;

    void wipe();
};

// ---- Texts of the replies ----

inline constexpr std::string_view errBadRequest = "bad request";
inline constexpr std::string_view errUnknownOp = "unknown op";
inline constexpr std::string_view errPassword = "password";
inline constexpr std::string_view errBadKey = "bad key";
inline constexpr std::string_view errNotEcKey = "not an EC key";
inline constexpr std::string_view errNotSetUp = "not set up";
inline constexpr std::string_view errOldChallenge = "old or unknown challenge";
inline constexpr std::string_view errBadSignature = "bad signature";
inline constexpr std::string_view errKeyDoesntOpen = "the phone's key doesn't open the saved password";
inline constexpr std::string_view errTooManyFails = "too many failed tries: wait 10 minutes";
inline constexpr std::string_view errNotOwner = "fingerprint unlock is set up for another account";
inline constexpr std::string_view errTooManyRequests = "too many requests: wait a minute";
inline constexpr std::string_view errTooManyChallenges = "too many open challenges: wait 2 minutes";
inline constexpr std::string_view errNoSetupToConfirm = "no set-up waiting to be confirmed: set it up again";
inline constexpr std::string_view errNotTheService = "the unlock pipe isn't the service's";

// ---- The records as lines ----

// Bounds of one line: a request (the server reads through a 64 KiB buffer) and a reply.
inline constexpr std::size_t maxUnlockRequest = 65536;
inline constexpr std::size_t maxUnlockReply = 65536;
// Limits of a request's fields, so a request's cost is bounded.
inline constexpr std::size_t maxAlts = 8;

// `op` always, every other key only when not empty; the JSON object and "\n".
std::string encodeUlReq(const ulReq& r);
std::string encodeUlResp(const ulResp& r);
// Nothing unless the line is one JSON object whose known keys have the record's types, each
// once; other keys are ignored. Strings must be valid UTF-8.
std::optional<ulReq> decodeUlReq(std::string_view line);
std::optional<ulResp> decodeUlResp(std::string_view line);

// The credential line of "wait": "cred\t", user, domain and password as lower-case hexadecimal
// of their UTF-8 bytes, tab-separated, and "\n". The caller wipes it after writing it.
std::string credLine(std::string_view user, std::string_view domain, std::string_view pw);

// Reads from the connection until a line feed; buf, reserved by the caller to limit + 4096 so that
// it is never regrown, gets what was read.
enum class LineRead { line, tooLong, ended, failed };
struct LineResult {
    LineRead how = LineRead::failed;
    std::size_t nl = std::string::npos; // the line feed's position in buf
    Error error;                        // why reading failed
};
LineResult readUnlockLine(Conn& c, std::string& buf, std::size_t limit);

// ---- The tray application's client ----

// Who serves the unlock pipe, as far as the tray application can tell without opening the server
// process: a user may not read a LocalSystem process's token, but the service manager says which
// process the service is.
struct UnlockServerFacts {
    std::string ownerSid;        // the pipe's owner
    std::uint32_t serverPid = 0; // 0 when unknown
    std::optional<std::uint32_t> serverSession;
    std::optional<std::uint32_t> servicePid; // the sign-in service's process, while it runs
};
// LocalSystem owns the pipe, and the sign-in service's own process serves it, in session 0. Only
// an administrator can make the service run as anything else.
Status checkUnlockServer(const UnlockServerFacts& f);

// How long the tray application waits for a reply (a set-up checks up to 1 + maxAlts accounts).
inline constexpr auto ulCallWait = std::chrono::seconds(90);

// One exchange on an open connection: the request and "\n" (its bytes wiped once written), then
// one reply line. The connection is not closed here.
Result<ulResp> ulExchange(Conn& c, const ulReq& req, Clock& clock, Duration wait = ulCallWait);

// The tray application's client: one request per call on a connection of its own, to a pipe that
// only LocalSystem in session 0 may serve ("the unlock pipe isn't the service's" otherwise).
Result<ulResp> ulCall(const ulReq& req);

// The version the service reports ("status"'s `v`).
Result<std::string> serviceVersion();

// The service's pipe server task (the service role only).
void runUnlockPipe();

// Whether the credential provider is registered with Windows (its key under the local machine's
// credential providers can be opened for reading).
bool credProvRegistered();

} // namespace orv
