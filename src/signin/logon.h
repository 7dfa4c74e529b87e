#pragma once
// Sign-in from the phone: the process roles of the one executable, the sign-in service and its
// helper on the secure desktop, and the sign-in pipe between the tray application and that helper.
// The decisions live here, portable and tested on the host; logon_windows.cpp performs them.
#include "base/clock.h"
#include "base/error.h"
#include "base/port.h"
#include "link/client.h"
#include "link/msg.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// ---- Roles -------------------------------------------------------------------------------------

enum class LogonRole { none, service, helper, install, remove, uninstall };

// The role the switches name, wherever they stand; the first in this order wins: service, helper,
// install, remove, uninstall.
LogonRole logonRole(const std::vector<std::string>& args);
// The text after the last "--store=" argument; empty when none.
std::string storeArg(const std::vector<std::string>& args);
// The process id after "--parent", when it is a decimal number.
std::optional<std::uint32_t> parentArg(const std::vector<std::string>& args);

inline constexpr std::string_view logonServiceName = "OrvalescaLogon";
inline constexpr std::string_view logonDisplayName = "Orvalesca sign-in from the phone";
inline constexpr std::string_view logonDescription =
    "Shows the Windows sign-in screen in Orvalesca's PC screen view on your phone and types the PIN or password you "
    "enter there. Turn it off from the Orvalesca tray menu.";
inline constexpr std::string_view logonDirName = "Orvalesca Sign-in";
inline constexpr std::string_view logonExeName = "OrvalescaLogon.exe";
inline constexpr std::string_view credProvFileName = "OxaCredProv.dll";
inline constexpr std::string_view storeMarkerName = "store-package";
inline constexpr std::string_view recoveryNoteName = "HOW-TO-TURN-OFF.txt";
inline constexpr std::string_view packagedCopyDirName = "Orvalesca Sign-in setup";
inline constexpr std::string_view credProvClsid = "{3D9D309A-F68A-4571-B5C5-51C5454B5A2D}";
inline constexpr std::string_view credProvTitle = "Orvalesca phone fingerprint";
inline constexpr std::string_view localSystemSid = "S-1-5-18";

// The service's command line: the quoted executable and " --logon-service".
std::string serviceCommandLine(std::string_view exe);
// The helper's command line: the quoted executable, " --logon-helper --parent " and the service's id.
std::string helperCommandLine(std::string_view exe, std::uint32_t servicePid);

// The role logs: "signin-<role>.log", moved aside as ".old" at the role's start when past 1 MiB.
inline constexpr std::uintmax_t roleLogLimit = 1048576;
std::string roleLogName(std::string_view role);
bool roleLogRotates(std::uintmax_t size);
std::string roleBanner(std::string_view version, std::string_view role, std::uint32_t pid);

// The how-to note, every line ended by CR LF.
std::string recoveryNote();

// The update-asked marker of the configuration folder for a program version.
std::string updateAskedName(std::string_view version);

// The store marker's family ("name_publisher"): the pattern of its install folders under
// "WindowsApps" ("name_*__publisher"); nothing when the text holds no "_" after its first character.
std::optional<std::string> storePackagePattern(std::string_view marker);
// Whether a folder name matches such a pattern ("*" matches any run of characters, case-blind).
bool matchesPackagePattern(std::string_view name, std::string_view pattern);

// ---- Security descriptors ------------------------------------------------------------------------

// Both pipes of the sign-in part: owner and group LocalSystem, a protected DACL with LocalSystem
// full access and interactive users read, write-data and synchronize (0x0012019B): generic write
// would also grant FILE_CREATE_PIPE_INSTANCE, so any user could serve an impostor instance.
inline constexpr std::string_view pipeSddl = "O:SYG:SYD:P(A;;GA;;;SY)(A;;0x0012019B;;;IU)";
// The sign-in data folder: a protected DACL (nothing inherited from ProgramData, which users may
// write), LocalSystem and Administrators full, users read and list; children inherit it.
inline constexpr std::string_view dataDirSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// The access interactive users get to a pipe: read, write data, synchronize; never create-instance.
inline constexpr std::uint32_t pipeUserAccess = 0x0012019B;
inline constexpr std::uint32_t fileCreatePipeInstance = 0x0004;

// ---- Caller checks ---------------------------------------------------------------------------------

// What the platform told about the process at the other end of a pipe.
struct ProcFacts {
    std::string userSid;       // the token's user, in text form; empty when it could not be read
    std::uint32_t session = 0; // its Terminal Services session
    bool sessionKnown = false;
};

// What the tray application (or a test) trusts as the pipe's server: the account, and for the
// sign-in pipe the session the server must run in.
struct PipeTrust {
    std::string account{localSystemSid};
    std::optional<std::uint32_t> session;
};

// The client's check of a pipe before anything is written to it: the pipe's owner must be the
// trusted account (an impostor instance of a user cannot have it), and so must the server process's
// user where its token could be read (a standard user cannot read a LocalSystem process's: empty);
// when a session is asked for, the server must run in it.
Status checkPipeServer(std::string_view ownerSid, const std::optional<ProcFacts>& server, const PipeTrust& trust);

// The helper's check of a client: it runs in the helper's session and as that session's user, so
// another user's process (fast user switching) cannot type into this console.
Status checkPipeClient(const std::optional<ProcFacts>& client, std::uint32_t helperSession,
                       std::string_view sessionUserSid);

// ---- The secure worker ------------------------------------------------------------------------------

inline constexpr auto secureOfferWait = std::chrono::seconds(5);
inline constexpr auto secureDoneWait = std::chrono::seconds(15);

// Jobs for the one thread that acts on the input desktop: an offer waits until the worker takes
// it (up to the offer wait: "busy"), then for its end (up to the done wait: "timed out").
class SecureJobs {
public:
    explicit SecureJobs(Duration offerWait = secureOfferWait, Duration doneWait = secureDoneWait)
        : offerWait_(offerWait), doneWait_(doneWait) {}
    SecureJobs(const SecureJobs&) = delete;
    SecureJobs& operator=(const SecureJobs&) = delete;

    // onInputDesktop: the job runs on the worker under the crash guard labelled "sign-in".
    Status run(std::function<void()> job);
    // The worker's loop: before each job, attach runs (the thread moves to the input desktop).
    // Returns once stop() was called.
    void serve(const std::function<void()>& attach);
    void stop();

private:
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    Duration offerWait_, doneWait_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> slot_;
    std::uint64_t offered_ = 0, taken_ = 0;
    bool stopped_ = false;
};

// ---- Requests on the helper's side --------------------------------------------------------------------

inline constexpr std::string_view errNotLockedText = "the PC isn't locked";
inline constexpr std::string_view errCantTellText = "can't tell if the PC is locked";
inline constexpr std::string_view errTooLongText = "too long to type: at most 4096 characters";
// A PIN or a password and its keys: the tray application never sends more in one request.
inline constexpr std::size_t maxTypedChars = 4096;
// The lock is checked again before each chunk of a request's typing (presses, at most maxPresses,
// go in one).
inline constexpr std::size_t typeChunkChars = 32;
inline constexpr int maxPresses = 256;
inline constexpr std::int64_t defaultScreenWidth = 1400;
inline constexpr std::int64_t maxScreenWidth = 2560;

// The input operations the helper performs on the input desktop.
class SecureDesk {
public:
    virtual ~SecureDesk() = default;
    virtual void pressKey(const std::string& combo, std::int64_t n) = 0;
    virtual void typeKeys(const std::string& text, std::string_view nl) = 0;
    virtual bool clickAt(std::int64_t x, std::int64_t y, const std::string& btn, std::int64_t n) = 0;
    virtual void mouseInput(const Msg& m) = 0;
    // The whole virtual screen at the width: a "screen" reply with png, dx, dy, sw, sh.
    virtual Result<Msg> captureScreen(std::int64_t width) = 0;
    // The name of the desktop the worker's thread is on ("Winlogon" on the sign-in screen).
    virtual std::string desktopName() = 0;
};

// The job a request hands onInputDesktop owns copies of the request and of sessionLocked, so it may
// outlive the request; desk must outlive every job.
struct LogonDoPorts {
    std::function<Result<bool>()> sessionLocked;
    std::function<Status(std::function<void()>)> onInputDesktop;
    SecureDesk* desk = nullptr;
};

// The reply to one request.
Msg logonDo(const Msg& req, const LogonDoPorts& p);

// The screen width a "screen" request asks for.
std::int64_t screenWidth(std::int64_t n);

inline constexpr std::size_t maxPipeRequest = 1048576;
// A reply may carry a whole screen as PNG.
inline constexpr std::size_t maxPipeReply = 32u << 20;
inline constexpr auto pipeExchangeDeadline = std::chrono::seconds(20);

// One line from the stream: bytes up to a line feed (not kept). An idle stream may wait without
// limit; once a line has begun it must end within the deadline, else the error closes the
// connection, so no request is ever left half read. Longer than limit: an error.
// With holdsSecrets (the helper's side: requests carry PINs) the buffer is reserved once, so it
// never moves and leaves a copy behind, and every byte of it is wiped once read or at the end.
class PipeLineReader {
public:
    PipeLineReader(Conn& c, Clock& clock, std::size_t limit, Duration deadline, bool holdsSecrets = false);
    ~PipeLineReader();
    PipeLineReader(const PipeLineReader&) = delete;
    PipeLineReader& operator=(const PipeLineReader&) = delete;
    // Nothing at the end of the stream.
    Result<std::optional<std::string>> next(bool idleWaits);

private:
    Conn& c_;
    Clock& clock_;
    std::size_t limit_;
    Duration deadline_;
    bool secrets_;
    std::string buf_;
};

// Serves one pipe connection: each request line answered by its reply line, until the client
// goes, a line is bad or too long, or an exchange misses its deadline.
void serveLogonPipe(Conn& c, Clock& clock, const std::function<Msg(const Msg&)>& answer);

// ---- The tray application's client ---------------------------------------------------------------------

inline constexpr auto dialQuiet = std::chrono::seconds(3);

// Opens the pipe and checks who serves it; an error leaves nothing open.
using PipeDialer = std::function<Result<std::shared_ptr<Conn>>()>;

class LogonConn {
public:
    LogonConn(PipeDialer dial, Clock& clock) : dial_(std::move(dial)), clock_(clock) {}
    // One exchange, whole: other callers wait until it is over.
    Result<Msg> call(const Msg& m);
    void drop();

private:
    Status dialLocked();
    void closeLocked();

    std::mutex mu_;
    PipeDialer dial_;
    Clock& clock_;
    std::shared_ptr<Conn> f_;
    std::unique_ptr<PipeLineReader> dec_;
    WallTime last_{};
};

// ---- Routing while locked ----------------------------------------------------------------------------

// The kinds that go over the pipe while the PC is locked.
bool routedKind(std::string_view t);

struct RoutePorts {
    std::function<bool()> locked;
    std::function<Result<Msg>(const Msg&)> call;
    std::function<std::string(std::string_view)> statusText; // uiText
};

// logonRoute's decision: true when the message was handled here (sent to the helper, or a
// "screen" answered); replies for the phone go through send.
bool logonRouteWith(const RoutePorts& p, const Msg& m, const std::function<void(const Msg&)>& send);

// ---- What the rest of the program provides ------------------------------------------------------------

struct SigninPorts {
    // The screen snapshot of the secure desktop.
    Port<Result<Msg>(std::int64_t)> captureScreen{"signin.captureScreen"};
    // The service's unlock pipe server.
    Port<void()> runUnlockPipe{"signin.runUnlockPipe"};
    // The service's version: the `v` of the unlock pipe's "status" reply.
    Port<Result<std::string>()> serviceVersion{"signin.serviceVersion"};
    // The program's own typing and pointer operations.
    Port<void(const std::string&, std::int64_t)> pressKey{"signin.pressKey"};
    Port<void(const std::string&, std::string_view)> typeKeys{"signin.typeKeys"};
    // Makes the typing of pressKey and typeKeys log nothing of what it types (the helper's role).
    Port<void()> quietTyping{"signin.quietTyping"};
    Port<bool(std::int64_t, std::int64_t, const std::string&, std::int64_t)> clickAt{"signin.clickAt"};
    Port<void(const Msg&)> mouseInput{"signin.mouseInput"};
    Port<std::string(std::string_view)> tr{"signin.tr"};
    Port<bool()> isPackaged{"signin.isPackaged"};
};
SigninPorts& signinPorts();

// ---- Keeping the service current ----------------------------------------------------------------------

// What keepSigninCurrent does after its wait, given what it found.
enum class KeepStep { end, ask };
KeepStep keepStep(bool installed, const Result<std::string>& serviceVersion, std::string_view version,
                  bool askedBefore);

// ---- The tray's switch ---------------------------------------------------------------------------------

// One set-up or removal at a time: a click while one runs is logged and changes nothing (the
// answer is the state before the click, !on). Else the answer of change(on).
bool logonSwitchOnce(std::atomic<bool>& busy, bool on, const std::function<bool(bool)>& change);

// ---- The platform side (logon_windows.cpp; the host has none) -----------------------------------------

// The first step of every start: runs the role the command line names; true when one ran.
bool logonMain(const std::vector<std::string>& args);
bool logonInstalled();
bool setLogonEnabled(bool on);
// Starts this executable with administrator rights and the argument text; true only when that
// run ended with exit code 0 within the wait.
bool runElevated(std::string arg, std::chrono::milliseconds wait);
// Arms the check 15 s after the start and returns at once.
void keepSigninCurrent();
// Installs logonRouteWin as the link's logonRoute.
void initLogonRoute();

} // namespace orv
