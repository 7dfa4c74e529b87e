/*
 * Decides how the sign-in roles start and how input from the phone reaches the locked screen,
 * leaving system calls to the functions and objects passed in. On the tray's side logonRouteWith
 * picks the messages to divert, and LogonConn sends each as one line and waits for its reply. On
 * the helper's side serveLogonPipe reads the line and passes it to an answer function; logonDo
 * checks the lock and acts through SecureDesk in a job for the worker thread. SecureJobs feeds
 * that thread: unless serve is running there, run can only answer "busy".
 */
#include "signin/logon.h"

#include "base/log.h"
#include "base/secret.h"
#include "base/utf.h"
#include "base/task.h"
#include "link/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

namespace orv {

SigninPorts& signinPorts() {
    static SigninPorts p;
    return p;
}

// ---- Roles ----

LogonRole logonRole(const std::vector<std::string>& args) {
    static constexpr std::array<std::pair<std::string_view, LogonRole>, 5> order{{
        {"--logon-service", LogonRole::service},
        {"--logon-helper", LogonRole::helper},
        {"--logon-install", LogonRole::install},
        {"--logon-remove", LogonRole::remove},
        {"--logon-uninstall", LogonRole::uninstall},
    }};
    // The table is the outer loop, so its order decides and not the place on the command line:
    // "--logon-install --logon-service" gives service.
    for (const auto& [sw, role] : order)
        if (std::find(args.begin(), args.end(), sw) != args.end()) return role;
    return LogonRole::none;
}

std::string storeArg(const std::vector<std::string>& args) {
    constexpr std::string_view prefix = "--store=";
    std::string out;
    for (const auto& a : args)
        if (a.starts_with(prefix)) out = a.substr(prefix.size());
    return out;
}

std::optional<std::uint32_t> parentArg(const std::vector<std::string>& args) {
    auto it = std::find(args.begin(), args.end(), "--parent");
    if (it == args.end() || ++it == args.end() || it->empty()) return std::nullopt;
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(it->data(), it->data() + it->size(), pid);
    // The whole argument must be digits that fit 32 bits: "12x", "-5" and "4294967296" all give
    // nothing.
    if (ec != std::errc{} || end != it->data() + it->size()) return std::nullopt;
    return pid;
}

std::string serviceCommandLine(std::string_view exe) {
    return fmt::format("\"{}\" --logon-service", exe);
}

// logonRole and parentArg read these switches back in the new process, so their spelling must
// change in both places. The quotes keep a path with spaces one argument.
std::string helperCommandLine(std::string_view exe, std::uint32_t servicePid) {
    return fmt::format("\"{}\" --logon-helper --parent {}", exe, servicePid);
}

std::string roleLogName(std::string_view role) {
    return fmt::format("signin-{}.log", role);
}
bool roleLogRotates(std::uintmax_t size) {
    return size > roleLogLimit;
}
std::string roleBanner(std::string_view version, std::string_view role, std::uint32_t pid) {
    return fmt::format("Orvalesca {}, sign-in {}, pid {}", version, role, pid);
}

std::string recoveryNote() {
    // The size must match the number of lines: with fewer entries the note would end in blank
    // lines, and with more it does not compile. The drive-letter line is two literals joined into
    // one entry. The folder and DLL names are spelled out here, apart from logonDirName and
    // credProvFileName, so a rename has to reach both.
    static constexpr std::array<std::string_view, 17> lines{
        "Orvalesca phone fingerprint unlock: how to turn it off",
        "",
        "The usual password and PIN still work on the sign-in screen: the Orvalesca tile only adds a way in.",
        "",
        "To turn fingerprint unlock off:",
        "  - Orvalesca tray menu (next to the clock) > untick \"Unlock with phone fingerprint\", or",
        "  - untick \"Sign in from the phone\" (removes the whole service), or",
        "  - uninstall Orvalesca.",
        "",
        "If the sign-in screen itself misbehaves (it should not):",
        "  1. Create an empty file named \"disabled\" in C:\\ProgramData\\Orvalesca Sign-in\\",
        "     The tile is then never shown. Or:",
        "  2. Start Windows in Safe Mode, or open the recovery Command Prompt",
        "     (Settings > Recovery > Advanced startup > Troubleshoot > Advanced options > Command Prompt), and run:",
        "       ren \"C:\\Program Files\\Orvalesca Sign-in\\OxaCredProv.dll\" OxaCredProv.dll.off",
        "     (in the recovery Command Prompt the Windows drive may have another letter: try D: if C: has no "
        "\"Program Files\")",
        "     Without that file Windows skips the Orvalesca tile.",
    };
    std::string out;
    for (auto l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

std::string updateAskedName(std::string_view version) {
    return fmt::format("signin-update-asked-{}", version);
}

std::optional<std::string> storePackagePattern(std::string_view marker) {
    // Cut at the last "_", so the name may hold more of them: "a_b_c" gives "a_b_*__c".
    auto us = marker.rfind('_');
    if (us == std::string_view::npos || us == 0) return std::nullopt;
    return fmt::format("{}_*__{}", marker.substr(0, us), marker.substr(us + 1));
}

bool matchesPackagePattern(std::string_view name, std::string_view pattern) {
    // One "*" at most, as storePackagePattern makes them; compared case-blind like the file system.
    auto lower = [](std::string_view s) {
        std::string o(s);
        for (char& ch : o)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return o;
    };
    std::string n = lower(name), p = lower(pattern);
    auto star = p.find('*');
    if (star == std::string::npos) return n == p;
    std::string_view head(p.data(), star), tail(p.data() + star + 1, p.size() - star - 1);
    // The length test keeps head and tail from sharing characters: for "a_*__b" the name "a__b"
    // starts and ends right, but has 4 characters where 2 + 3 are needed.
    return n.size() >= head.size() + tail.size() && n.starts_with(head) && n.ends_with(tail);
}

// ---- Caller checks ----

Status checkPipeServer(std::string_view ownerSid, const std::optional<ProcFacts>& server, const PipeTrust& trust) {
    std::string_view want = trust.account;
    if (ownerSid != want) {
        if (want == localSystemSid) return fail(fmt::format("pipe owner is {}, not SYSTEM", ownerSid));
        return fail(fmt::format("pipe owner is {}, not {}", ownerSid, want));
    }
    // Having no facts at all is refused even under the right owner; facts with an empty userSid
    // pass the next test, which leaves the account to the owner check.
    if (!server) return fail("can't identify the pipe's server");
    if (!server->userSid.empty() && server->userSid != want)
        return fail(fmt::format("pipe server runs as {}, not {}", server->userSid, want));
    if (trust.session) {
        if (!server->sessionKnown) return fail("can't tell the pipe server's session");
        if (server->session != *trust.session)
            return fail(fmt::format("pipe server runs in session {}, not {}", server->session, *trust.session));
    }
    return {};
}

Status checkPipeClient(const std::optional<ProcFacts>& client, std::uint32_t helperSession,
                       std::string_view sessionUserSid) {
    if (!client || !client->sessionKnown || client->userSid.empty()) return fail("can't identify the client");
    if (client->session != helperSession)
        return fail(fmt::format("client in session {}, not {}", client->session, helperSession));
    if (sessionUserSid.empty()) return fail("no user signed in to this session");
    if (client->userSid != sessionUserSid)
        return fail(fmt::format("client runs as {}, not as the session's user", client->userSid));
    return {};
}

// ---- The secure worker ----

Status SecureJobs::run(std::function<void()> job) {
    // Held by both sides: after a timeout this call returns while the worker may still be running
    // the job and has yet to set the flag.
    auto done = std::make_shared<Done>();
    auto wrapped = [job = std::move(job), done] {
        guard("sign-in", job);
        std::lock_guard lk(done->mu);
        done->done = true;
        done->cv.notify_all();
    };
    {
        std::unique_lock lk(mu_);
        // One deadline covers both waits below: with the default 5 s, 3 s spent waiting for the
        // slot leave 2 s for the worker to take the job.
        auto until = std::chrono::steady_clock::now() + offerWait_;
        // Offers wait their turn for the one slot, then for the worker to take it.
        if (!cv_.wait_until(lk, until, [&] { return stopped_ || !slot_; })) return fail("busy");
        if (stopped_) return fail("busy");
        slot_ = std::move(wrapped);
        // Jobs are taken in the order they were offered, as there is one slot: with 6 taken and
        // none waiting the ticket is 7, and taken_ reaching 7 means this job.
        std::uint64_t ticket = ++offered_;
        cv_.notify_all();
        if (!cv_.wait_until(lk, until, [&] { return taken_ >= ticket; })) {
            if (taken_ < ticket) {
                // Withdrawn, so the job can't run after its caller was told "busy". offered_ steps
                // back too: otherwise the next ticket would be one ahead of taken_ and not be
                // reached by its own job. The notify lets another offer have the slot.
                slot_ = nullptr;
                --offered_;
                cv_.notify_all();
                return fail("busy");
            }
        }
    }
    // mu_ is released by now, so the worker and other offers go on while this caller waits. Giving
    // up here does not cancel the job.
    std::unique_lock lk(done->mu);
    if (!done->cv.wait_for(lk, doneWait_, [&] { return done->done; })) return fail("timed out");
    return {};
}

void SecureJobs::serve(const std::function<void()>& attach) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return stopped_ || slot_; });
            // Stopping wins over a waiting job: that job is not run, and its caller gets "busy"
            // when the offer wait runs out.
            if (stopped_) return;
            job = std::move(slot_);
            // A moved-from std::function may still test as full, and the slot must read as empty
            // for the next offer.
            slot_ = nullptr;
            ++taken_;
            cv_.notify_all();
        }
        if (attach) guard("sign-in", attach);
        job();
    }
}

void SecureJobs::stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
}

// ---- Requests ----

std::int64_t screenWidth(std::int64_t n) {
    // Out of range means the default, not the nearest bound: 3000 gives 1400, not 2560.
    return n >= 1 && n <= maxScreenWidth ? n : defaultScreenWidth;
}

namespace {

// The reason not to act, or nothing when the session is locked.
std::optional<std::string> notLockedReason(const Result<bool>& locked) {
    if (!locked) return std::string(errCantTellText);
    if (!*locked) return std::string(errNotLockedText);
    return std::nullopt;
}

// Whether the job may go on: the session still locked and the thread still on the sign-in desktop.
using StillLocked = std::function<std::optional<std::string>()>;

// Text typed in chunks, the lock checked before each: a long text must not run on into the user's
// desktop, or into the next secure desktop (UAC's is also "Winlogon"), once the PC is unlocked.
// A chunk never splits a code point or a CR LF pair.
std::optional<std::string> typeChunked(SecureDesk& d, std::string_view text, const StillLocked& still) {
    std::size_t at = 0;
    // Seventy plain letters go as 32, 32 and 6, with three lock checks; when a check fails, the
    // chunks before it stay typed.
    while (at < text.size()) {
        std::size_t end = at;
        for (std::size_t runes = 0; end < text.size() && runes < typeChunkChars; ++runes)
            (void)decodeRune(text, end);
        // A CR as the 32nd character takes its LF along, so this chunk has 33.
        if (end < text.size() && text[end - 1] == '\r' && text[end] == '\n') ++end;
        if (auto why = still()) return why;
        std::string chunk(text.substr(at, end - at));
        d.typeKeys(chunk, "enter");
        wipe(chunk);
        at = end;
    }
    return std::nullopt;
}

// The reply, or the reason the job stopped.
struct Acted {
    std::optional<Msg> reply;
    std::optional<std::string> refused;
};

Acted act(const Msg& m, SecureDesk& d, const StillLocked& still) {
    Acted out;
    if (m.T == "key") {
        d.pressKey(m.Key, std::clamp<std::int64_t>(m.N, 1, maxPresses));
    } else if (m.T == "type") {
        std::string_view t = m.Text;
        // For a text of spaces only, find_first_not_of gives npos, which min turns into the text's
        // length, leaving nothing to type.
        t.remove_prefix(std::min(t.find_first_not_of(' '), t.size()));
        out.refused = typeChunked(d, t, still);
    } else if (m.T == "replace") {
        if (m.Del > 0) d.pressKey("backspace", std::min<std::int64_t>(m.Del, maxPresses));
        out.refused = typeChunked(d, m.Text, still);
    } else if (m.T == "tap") {
        d.clickAt(m.X, m.Y, m.Btn, m.N);
    } else if (m.T == "click" || m.T == "mdown" || m.T == "mup" || m.T == "mouse" || m.T == "scroll") {
        d.mouseInput(m);
    } else if (m.T == "screen") {
        auto shot = d.captureScreen(screenWidth(m.N));
        if (!shot) {
            out.reply = Msg{.T = "screen", .Error = shot.error().message()};
        } else {
            out.reply = std::move(*shot);
            out.reply->T = "screen";
        }
    }
    return out;
}

// Pointer moves come many a second: they are logged as counts, not one line each.
struct MoveCount {
    std::mutex mu;
    int n = 0;
};
MoveCount& moves() {
    static auto* m = new MoveCount;
    return *m;
}
constexpr int movesPerLine = 100;

void logDone(const std::string& kind) {
    int flush = 0;
    {
        std::lock_guard lk(moves().mu);
        if (kind == "mouse") {
            if (++moves().n < movesPerLine) return;
        }
        // Any other kind first flushes the moves before it: 40 moves and a click log "mouse x40",
        // then "click". The counter is reset under the lock and the lines are written outside it.
        flush = std::exchange(moves().n, 0);
    }
    if (flush > 0) logf("done: mouse x{}", flush);
    if (kind != "mouse") logf("done: {}", kind);
}

// A UTF-8 character takes at most 4 bytes, so a text over 16384 bytes is too long without being
// counted.
bool typedTooLong(const Msg& req) {
    return (req.T == "type" || req.T == "replace") &&
           (req.Text.size() > 4 * maxTypedChars || runeCount(req.Text) > maxTypedChars);
}

// What one job shares with the request that offered it. The job may outlive the request (the
// request gives up at the done wait): it owns its copy of the message and its results, and the
// request reads them only once the job is over.
struct SecureJob {
    explicit SecureJob(const Msg& m) : req(m) {}
    // Runs when the later of request and job lets go, so the text is not wiped under a job still
    // typing it.
    ~SecureJob() {
        wipe(req.Text);
        wipe(req.Key);
    }
    Msg req;
    std::mutex mu;
    Acted result;
};

} // namespace

// Answers "hello" in any state, and refuses long texts and an unlocked PC before any job is
// offered. The job checks the lock again and leaves its result in SecureJob, from which the reply
// is built once onInputDesktop reports success.
Msg logonDo(const Msg& req, const LogonDoPorts& p) {
    if (req.T == "hello") return Msg{.T = "hello", .Text = ORV_VERSION, .V = 1};
    // The program's own client only ever sends a PIN or a password this way.
    if (typedTooLong(req)) return Msg{.T = req.T, .Error = std::string(errTooLongText)};
    if (auto why = notLockedReason(p.sessionLocked())) return Msg{.T = req.T, .Error = *why};

    auto job = std::make_shared<SecureJob>(req);
    Status st = p.onInputDesktop([job, locked = p.sessionLocked, desk = p.desk] {
        // Seconds may pass between the check above and this job, and between its chunks: the user
        // may have unlocked meanwhile, and keys typed then would land on their desktop as LocalSystem.
        StillLocked still = [&]() -> std::optional<std::string> {
            if (auto why = notLockedReason(locked())) return why;
            if (desk->desktopName() != "Winlogon") return std::string(errNotLockedText);
            return std::nullopt;
        };
        Acted out;
        if (auto why = still())
            out.refused = std::move(why);
        else
            out = act(job->req, *desk, still);
        std::lock_guard lk(job->mu);
        job->result = std::move(out);
    });
    // A job that timed out may still be running: its results are not read.
    if (!st) return Msg{.T = req.T, .Error = st.error().message()};
    Acted out;
    {
        std::lock_guard lk(job->mu);
        out = std::move(job->result);
    }
    if (out.refused) return Msg{.T = req.T, .Error = *out.refused};
    if (req.T != "screen") logDone(req.T);
    return out.reply ? std::move(*out.reply) : Msg{.T = "ok"};
}

// ---- Lines on a pipe ----

namespace {
constexpr std::size_t readChunk = 4096;
} // namespace

PipeLineReader::PipeLineReader(Conn& c, Clock& clock, std::size_t limit, Duration deadline, bool holdsSecrets)
    : c_(c), clock_(clock), limit_(limit), deadline_(deadline), secrets_(holdsSecrets) {
    // A read starts with at most limit_ bytes held and adds at most one chunk, so this capacity is
    // not outgrown.
    if (secrets_) buf_.reserve(limit_ + 2 * readChunk);
}

PipeLineReader::~PipeLineReader() {
    if (secrets_) wipe(buf_);
}

// Bytes after the returned line stay in buf_ for the next call. The deadline is set once per line,
// so a sender that trickles single bytes does not extend it.
Result<std::optional<std::string>> PipeLineReader::next(bool idleWaits) {
    WallTime until{};
    auto arm = [&] {
        if (until == WallTime{}) {
            until = clock_.now() + deadline_;
            c_.setReadDeadline(until);
        }
    };
    // Leftover bytes mean a line has begun, so its time runs at once; with nothing held and
    // idleWaits set, the deadline is cleared and then set by the first bytes to arrive.
    if (!buf_.empty() || !idleWaits)
        arm();
    else
        c_.setReadDeadline(WallTime{});
    for (;;) {
        if (auto nl = buf_.find('\n'); nl != std::string::npos) {
            if (nl > limit_) return fail("request too long");
            std::string line = buf_.substr(0, nl);
            std::size_t before = buf_.size();
            buf_.erase(0, nl + 1);
            if (secrets_) {
                // The bytes past the rest still hold what it was moved from: resize writes zeros there.
                std::size_t after = buf_.size();
                buf_.resize(before);
                buf_.resize(after);
            }
            return line;
        }
        if (buf_.size() > limit_) return fail("request too long");
        char chunk[readChunk];
        auto n = c_.read(chunk, sizeof chunk);
        if (n && *n > 0) buf_.append(chunk, *n);
        if (secrets_) wipe(chunk, sizeof chunk);
        if (!n) return fail(n.error());
        if (*n == 0) {
            if (!buf_.empty()) return fail("request cut short");
            return std::optional<std::string>();
        }
        arm();
    }
}

void serveLogonPipe(Conn& c, Clock& clock, const std::function<Msg(const Msg&)>& answer) {
    PipeLineReader rd(c, clock, maxPipeRequest, pipeExchangeDeadline, true);
    for (;;) {
        auto line = rd.next(true);
        if (!line) {
            logf("sign-in pipe: {}", line.error().message());
            break;
        }
        if (!*line) break;
        auto m = decodeMsg(**line);
        // The request may carry a PIN: its bytes do not outlive the exchange.
        wipe(line->value());
        if (!m) {
            logLine("sign-in pipe: bad request");
            break;
        }
        Msg reply = answer(*m);
        wipe(m->Text);
        wipe(m->Key);
        c.setWriteDeadline(clock.now() + pipeExchangeDeadline);
        if (!c.write(encodeLine(reply))) break;
    }
    c.close();
}

// ---- The client ----

Status LogonConn::dialLocked() {
    if (f_) return {};
    // Only a failed dial sets last_: for 3 s after one, calls fail at once instead of each trying
    // the pipe again.
    if (last_ != WallTime{} && clock_.now() - last_ < dialQuiet) return fail("sign-in helper not reachable");
    auto f = dial_();
    if (!f) {
        last_ = clock_.now();
        return fail(f.error());
    }
    f_ = *f;
    dec_ = std::make_unique<PipeLineReader>(*f_, clock_, maxPipeReply, pipeExchangeDeadline);
    return {};
}

void LogonConn::closeLocked() {
    // The reader holds a reference to the connection, so it goes first.
    dec_.reset();
    if (f_) f_->close();
    f_.reset();
}

Result<Msg> LogonConn::call(const Msg& m) {
    std::lock_guard lk(mu_);
    std::string line = encodeLine(m);
    WipeOnExit wipeLine(line);
    // Only a failed write is tried again, on a fresh connection: one kept from an earlier call may
    // have been closed by the helper. Once the line is written the helper may have acted on it,
    // and sending it again could type it twice.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto st = dialLocked(); !st) return fail(st.error());
        f_->setWriteDeadline(clock_.now() + pipeExchangeDeadline);
        if (!f_->write(line)) {
            closeLocked();
            continue;
        }
        auto reply = dec_->next(false);
        // A late reply left in the stream would be taken for the answer to the next request, so
        // the connection goes.
        if (!reply || !*reply) {
            closeLocked();
            return fail(reply ? Error("sign-in helper closed the pipe") : reply.error());
        }
        auto r = decodeMsg(**reply);
        if (!r) {
            closeLocked();
            return fail("sign-in helper: bad reply");
        }
        return *r;
    }
    return fail("broken pipe");
}

void LogonConn::drop() {
    std::lock_guard lk(mu_);
    closeLocked();
}

// ---- Routing ----

bool routedKind(std::string_view t) {
    // Each kind here has its branch in act; one added without a branch would be answered "ok" with
    // nothing done.
    static constexpr std::array<std::string_view, 10> kinds{"key", "type",  "replace", "mouse", "mdown",
                                                            "mup", "click", "scroll",  "tap",   "screen"};
    return std::find(kinds.begin(), kinds.end(), t) != kinds.end();
}

bool logonRouteWith(const RoutePorts& p, const Msg& m, const std::function<void(const Msg&)>& send) {
    if (!routedKind(m.T) || !p.locked()) return false;
    auto reply = p.call(m);
    if (reply && reply->Error.empty()) {
        if (m.T == "screen") send(*reply);
        return true;
    }
    if (reply) logf("sign-in helper: {}: {}", m.T, reply->Error);
    // A diverted "screen" request gets a "screen" reply even on failure; other kinds that fail
    // return false and send nothing.
    if (m.T == "screen") {
        send(Msg{.T = "screen", .Error = p.statusText("lockedscreen")});
        return true;
    }
    return false;
}

// ---- The tray's switch ----

bool logonSwitchOnce(std::atomic<bool>& busy, bool on, const std::function<bool(bool)>& change) {
    // Two elevated set-ups at once would race on the same files and service.
    if (busy.exchange(true)) {
        logLine("sign-in: the switch is busy with an earlier click");
        return !on;
    }
    // The destructor clears the flag on every way out, also when change throws; a flag left set
    // would turn away later clicks.
    struct Done {
        std::atomic<bool>& f;
        ~Done() { f = false; }
    } done{busy};
    return change(on);
}

// ---- Keeping the service current ----

KeepStep keepStep(bool installed, const Result<std::string>& serviceVersion, std::string_view version,
                  bool askedBefore) {
    if (!installed) return KeepStep::end;
    // A version that can't be read counts as different, so a service that gives no answer also
    // leads to ask, unless that was done before.
    if (serviceVersion && *serviceVersion == version) return KeepStep::end;
    if (askedBefore) return KeepStep::end;
    return KeepStep::ask;
}

} // namespace orv
