#pragma once
// The sign-in service's half of fingerprint unlock: the unlock state `ul` and its operations on
// the sealed store, the hand-off of a checked password to the sign-in screen, and one connection
// of the unlock pipe. Portable: the platform comes in through UnlockPorts (DPAPI, LogonUser, the
// files with their DACLs, process start times), tests bring fakes and a virtual clock.
//
// Who may ask (unlock.h lists the operations): the owner of the saved set-up (the SID recorded
// when it was made) and LocalSystem. A request is refused before it touches any state when it
// comes from anyone else; failures, rate limits and open challenges are counted per caller, so
// one account's junk never locks out another.
#include "base/clock.h"
#include "base/error.h"
#include "signin/unlock.h"
#include "signin/unlock_store.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orv {

class Conn;

inline constexpr auto challengeLife = std::chrono::seconds(120);
inline constexpr auto failWindow = std::chrono::minutes(10);
inline constexpr std::size_t maxFails = 5;
inline constexpr auto credLife = std::chrono::seconds(12);
inline constexpr auto credWait = std::chrono::seconds(25);
inline constexpr auto takenWindow = std::chrono::seconds(15);
inline constexpr auto waitingWindow = std::chrono::seconds(40);
inline constexpr auto wantWindow = std::chrono::seconds(30);
inline constexpr auto traceQuiet = std::chrono::seconds(60);
// The tray application waits 120 s for the phone to keep its key, then confirms.
inline constexpr auto enrollConfirmWait = std::chrono::minutes(3);
// Requests of one caller (LocalSystem is not counted) within a window: the tray application's
// watcher asks once a second while the PC is locked.
inline constexpr auto requestWindow = std::chrono::seconds(60);
inline constexpr std::size_t maxRequests = 120;
inline constexpr std::size_t maxCallers = 256;
inline constexpr std::size_t maxCallerChallenges = 8;
inline constexpr std::size_t maxChallenges = 64;
inline constexpr std::size_t maxPendingEnrolls = 8;
// A connection's request line must arrive within this; the reply is written within replyWait.
inline constexpr auto unlockLineWait = std::chrono::seconds(10);
inline constexpr auto replyWait = std::chrono::seconds(5);
inline constexpr std::size_t tailBytes = 2500;
inline constexpr std::string_view credProvLogName = "credprov.log";
inline constexpr std::string_view microsoftAccountDomain = "MicrosoftAccount";

inline constexpr std::string_view errUnknownCaller = "can't identify the caller";

// The files of the sign-in data folder.
class UnlockFiles {
public:
    virtual ~UnlockFiles() = default;
    // The whole file; errNotFound (wrapped) only when it does not exist.
    virtual Result<std::string> read(std::string_view name, std::size_t limit) = 0;
    // Written whole under a temporary name, readable only by LocalSystem and administrators, then
    // moved over the old one in one step: a reader sees the old file or the new one, never a part.
    virtual Status writeProtected(std::string_view name, std::string_view bytes) = 0;
    // A missing file is no error.
    virtual Status remove(std::string_view name) = 0;
    // Nothing when the file exists; else why it cannot be found (errNotFound when it is missing).
    virtual Status stat(std::string_view name) = 0;
    // Up to the last n bytes.
    virtual Result<std::string> tail(std::string_view name, std::size_t n) = 0;
};

struct UnlockPorts {
    Clock* clock = nullptr;
    UnlockFiles* files = nullptr;
    // DPAPI in machine scope: seals data (true) or opens it; empty data is the error "empty".
    std::function<Result<std::string>(std::string_view data, bool seal)> dpapi;
    // Whether Windows accepts the password for the account (domain as given, never empty).
    std::function<bool(const std::string& user, const std::string& domain, const std::string& pw)> logonUserOK;
    // When the process was created; WallTime{} when that cannot be read.
    std::function<WallTime(std::uint32_t pid)> processStart;
    std::function<std::string()> computerName;
    std::function<bool()> credProvRegistered;
};

// The text a refused password check is logged with: Windows' own text, except where it would
// tell which accounts exist or what state they are in (the service's log is readable on disk).
std::string logonRefusalText(std::uint32_t winError, std::string_view systemText);
// The log line of a refused check: the account as asked for, quoted (it comes from the caller).
std::string logonRefusalLine(std::string_view domain, std::string_view user, std::uint32_t winError,
                             std::string_view systemText);

// A checked password waiting for the sign-in screen, or a copy handed to it.
struct ulCred {
    std::string user, domain, pw;
    WallTime at{};                 // when the fingerprint was checked
    std::set<std::uint32_t> given; // processes already served
    void wipe();
};

// The unlock state of one service process, every field under `mu`; waiters block on `cond`.
class UnlockState {
public:
    explicit UnlockState(UnlockPorts p);
    ~UnlockState();
    UnlockState(const UnlockState&) = delete;
    UnlockState& operator=(const UnlockState&) = delete;

    // The operation dispatcher; req.caller names who asks. The caller wipes req and the reply.
    ulResp ulHandle(const ulReq& req);
    // The pending credential for the process, once, when it existed before the check; none when
    // the wait passes first.
    std::optional<ulCred> ulWaitCred(Duration wait, std::uint32_t pid);

    // The tile's lines: a "want", a "wait", a credential written to the tile.
    void noteWant();
    void noteWaiting();
    void noteHanded();
    // Whether the caller may make another request now (LocalSystem always may).
    bool admit(const std::string& caller);
    // Whether a "want" or "wait" line is logged now: at most once a minute for LocalSystem (the
    // tile asks all the time) and once a minute for everyone else together.
    bool traceDue(bool system);
    // Whether a refused "wait" is logged now: at most once a minute.
    bool refusalDue();

    Result<unlockStore> loadUnlockStore();
    Status saveUnlockStore(const unlockStore& s);

    Clock& clock() { return *p_.clock; }

    // For tests.
    std::size_t openChallenges();
    std::size_t waiters();
    bool credPending();

private:
    struct Shared;
    ulResp status(const ulReq& req);
    ulResp ulEnroll(const ulReq& req);
    ulResp confirm(const ulReq& req);
    ulResp cancel(const ulReq& req);
    ulResp forget(const ulReq& req);
    ulResp sid(const ulReq& req);
    ulResp challenge(const ulReq& req);
    ulResp ulUnlock(const ulReq& req);
    ulResp wanted(const ulReq& req);
    ulResp taken(const ulReq& req);
    ulResp tail(const ulReq& req);
    ulResp refuse(const std::string& caller, std::string_view reason);
    // {} when nothing usable is saved, the owner refusal for anyone who does not manage it, else
    // nothing: the caller may go on.
    std::optional<ulResp> refusedUnlessOwner(const ulReq& req);
    // Whether the caller may replace or delete the set-up as loaded: nothing when it may.
    std::optional<ulResp> refusedChange(const Result<unlockStore>& s, const std::string& caller);
    void noteStoreError(const Error& e);

    UnlockPorts p_;
    std::shared_ptr<Shared> s_;
};

// Who is at the other end of a connection, known once its request line is in.
struct UnlockCaller {
    std::string sid; // "" when it cannot be found
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> session;        // the client's session, as the kernel recorded it
    std::optional<std::uint32_t> consoleSession; // the active console session when it asked
};

// Whether a "wait" may be handed the password: LocalSystem in the active console session (every
// sign-in screen loads the tile, also a remote one or another session's).
bool credHandOffAllowed(const UnlockCaller& who);

// One connection: one request line (bounded, within unlockLineWait), one reply, then closed.
// identify runs after the line is read (a pipe can name its client only then).
void serveUnlock(Conn& c, UnlockState& ul, const std::function<UnlockCaller()>& identify);

} // namespace orv
