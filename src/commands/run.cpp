/*
 * Takes a phone's command from its text to its reply. runCommand and confirmCommand only queue a
 * job on the phone's lane; the job then parses the text and either executes the action or, for a
 * dangerous one, stores it in pending and asks. A yes carrying the question's id takes the action
 * out of pending and executes it. The pending map is shared by all phones, and pendingMu is
 * released before anything is sent or executed.
 */
#include "commands/run.h"

#include "base/lane.h"
#include "base/log.h"
#include "base/quoted.h"
#include "base/random.h"
#include "base/task.h"
#include "base/utf.h"
#include "commands/notes.h"
#include "commands/ports.h"
#include "core/config.h"
#include "link/addrs.h"
#include "link/dispatch.h"
#include "link/pair.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

namespace orv {

std::mutex& pendingMu = *new std::mutex;
std::map<std::string, PendingCmd>& pending = *new std::map<std::string, PendingCmd>;

namespace {

// The text must already be in the phone's language; error is a short code beside it ("locked",
// "undo", "silent") and may stay empty on a failure.
void result(const ClientPtr& c, bool ok, std::string text, std::string error = {}) {
    c->send(Msg{.T = "cmd_result", .Text = std::move(text), .Error = std::move(error), .Ok = ok});
}

// Read anew for each dangerous command, so a changed setting counts from the next one.
bool confirmDangerous() {
    std::lock_guard lk(cfgMu);
    return cfg.ConfirmDangerous;
}

// The connection that asked matches directly; after a reconnect the token decides. Two empty
// tokens don't match, or clients without one could confirm each other's shutdown.
bool samePhone(const PendingCmd& p, const ClientPtr& c) {
    if (auto asker = p.asker.lock(); asker && asker == c) return true;
    return !p.token.empty() && p.token == c->token;
}

// At most the parser's cap of the text, cut where a character begins.
std::string echoed(std::string_view text) {
    if (text.size() <= maxCommandBytes) return std::string(text);
    std::size_t end = 0;
    // end trails i by one character: with a cap of 10 and a three-byte character at offset 9, i
    // jumps to 12 and the cut stays at 9. The ellipsis comes on top of the cap.
    for (std::size_t i = 0; i < text.size();) {
        decodeRune(text, i);
        if (i > maxCommandBytes) break;
        end = i;
    }
    return std::string(text.substr(0, end)) + "…";
}

void ask(const ClientPtr& c, const Action& a, const std::string& lang) {
    std::string id = randomHex(6);
    WallTime now = linkClock().now();
    {
        std::lock_guard lk(pendingMu);
        // Expired questions go first, so they don't count against the phone's limit below.
        std::erase_if(pending, [now](const auto& e) { return now > e.second.expires; });
        // A phone repeating the question keeps only its latest few open.
        for (;;) {
            auto oldest = pending.end();
            std::size_t mine = 0;
            // Counted by token, so questions from the phone's earlier connections count too. With
            // four open, the oldest is erased, the recount finds three, and the new one makes four
            // again.
            for (auto it = pending.begin(); it != pending.end(); ++it) {
                if (it->second.token != c->token) continue;
                ++mine;
                if (oldest == pending.end() || it->second.expires < oldest->second.expires) oldest = it;
            }
            if (mine < maxPendingPerPhone) break;
            pending.erase(oldest);
        }
        pending[id] = PendingCmd{.action = a, .lang = lang, .expires = now + confirmFor, .asker = c, .token = c->token};
    }
    // Sent only after the question is stored, so even a quick yes finds its id.
    c->send(Msg{.T = "cmd_confirm", .Text = confirmQuestion(a, lang, hostname()), .ID = id});
}

void notUnderstood(const ClientPtr& c, const std::string& said, const std::string& lang) {
    result(c, false, reply(lang, "Didn't understand: ", "לא הבנתי: ") + said);
}

void runNow(const ClientPtr& c, const std::string& text, const std::string& lang) {
    auto a = parseCommand(text);
    if (!a) {
        notUnderstood(c, echoed(trimSpace(text)), lang);
        return;
    }
    // Asking ends this job, so the phone's queue doesn't stand still for the answer; the yes
    // arrives as a job of its own.
    if (a->dangerous() && confirmDangerous()) {
        ask(c, *a, lang);
        return;
    }
    execute(c, *a, lang);
}

void confirmNow(const ClientPtr& c, const std::string& id) {
    std::optional<PendingCmd> found;
    {
        std::lock_guard lk(pendingMu);
        auto it = pending.find(id);
        if (it != pending.end()) {
            // Only the phone that asked may say yes; another phone's answer leaves the question open.
            if (!samePhone(it->second, c)) {
                logLine("command confirm: not from the phone that asked; ignored");
                return;
            }
            // Taken out under the lock, so a repeated yes finds nothing and can't run the action
            // twice.
            found = std::move(it->second);
            pending.erase(it);
        }
    }
    // Checked again here because old entries are removed only when a new question is asked. A
    // question asked at second 100 still holds at 190, not at 191.
    if (found && linkClock().now() <= found->expires) {
        execute(c, found->action, found->lang);
        return;
    }
    result(c, false, reply(found ? found->lang : lastLang(), "That request expired", "הבקשה פגה"));
}

// One phone's commands, served in arrival order by one task at a time. Never destroyed: a
// command task may still run while the process exits.
Lanes& lanes = *new Lanes(maxQueuedCommands, "commands");

void enqueue(const ClientPtr& c, const char* label, std::function<void()> fn, std::size_t bytes) {
    // Each job holds the client, so its address stays the phone's while the job waits.
    lanes.post(c.get(), label, std::move(fn), bytes,
               [](std::string l, std::function<void()> f) { dispatchPorts().startTask(std::move(l), std::move(f)); },
               "command");
}

} // namespace

// Any kind but "restart" reads as a shutdown, so a further dangerous kind needs its own verb here.
std::string confirmQuestion(const Action& a, std::string_view lang, std::string_view host) {
    std::string verb =
        a.Kind == "restart" ? reply(lang, "Restart", "להפעיל מחדש את") : reply(lang, "Shut down", "לכבות את");
    return fmt::format("{} {}?", verb, host);
}

std::string loggedArg(const Action& a, bool pcIsLocked) {
    // A note can hold anything, a PIN included: like dictation, only its length while locked.
    if (pcIsLocked && a.Kind == "note") return fmt::format("<{} chars, PC locked: not logged>", runeCount(a.Arg));
    return quoted(a.Arg);
}

void runCommand(const ClientPtr& c, const std::string& text, const std::string& lang) {
    if (text.size() > maxCommandBytes) {
        // Never parsed: only what its reply echoes waits in the queue.
        std::string said = echoed(trimSpace(text));
        // Taken before the call: inside it, said might already be moved from when its size is
        // read.
        std::size_t n = said.size();
        enqueue(c, "command", [c, said = std::move(said), lang] { notUnderstood(c, said, lang); }, n);
        return;
    }
    // The job copies the client, text and language, since it may run after the caller's references
    // are gone.
    enqueue(c, "command", [c, text, lang] { runNow(c, text, lang); }, text.size());
}

void confirmCommand(const ClientPtr& c, const std::string& id) {
    enqueue(c, "command confirm", [c, id] { confirmNow(c, id); }, id.size());
}

std::size_t queuedCommandBytes(const ClientPtr& c) { return lanes.queuedBytes(c.get()); }

void execute(const ClientPtr& c, const Action& a, const std::string& lang) {
    auto& p = commandPorts();
    // Asked once, so the log line and the refusal below go by the same answer.
    bool locked = p.pcLocked();
    logf("command {} {}", a.Kind, loggedArg(a, locked || p.pcLockedForLog()));
    if (a.needsScreen() && locked) {
        logf("command {}: the PC is locked", a.Kind);
        result(c, false, readError(lang, errLocked), "locked");
        return;
    }
    // Handled ahead of beforeAction and remember, so undo isn't recorded as an action to undo.
    // errLocked needs readError because its message isn't in the translation tables.
    if (a.Kind == "undo") {
        auto r = p.undoLast();
        if (!r) {
            const Error& e = r.error();
            result(c, false, e.is(errLocked) ? readError(lang, e) : localize(lang, e.message()), "undo");
        } else {
            result(c, true, localize(lang, *r));
        }
        return;
    }
    // Must come before the action changes anything: a volume of 40 has to be noted before the
    // command sets another. It is passed to remember only after success, so a failed command
    // doesn't replace the earlier record.
    DoneAction done = p.beforeAction(a);
    if (a.Kind == "help") {
        p.showPage("remote");
        result(c, true, localize(lang, a.Say));
        return;
    }
    if (a.Kind == "note") {
        if (auto st = appendNote(a.Arg); !st) {
            logf("note: {}", st.error().message());
            result(c, false, reply(lang, "Couldn't save the note", "לא הצלחתי לשמור את ההערה"));
            return;
        }
        p.remember(done);
        result(c, true, reply(lang, "Noted", "רשמתי"));
        return;
    }
    if (a.Kind == "read") {
        auto text = p.copySelection(maxReadRunes);
        // A successful read answers with "say" in place of "cmd_result"; neither outcome is
        // remembered for undo.
        if (!text)
            result(c, false, readError(lang, text.error()));
        else
            c->send(Msg{.T = "say", .Text = *text, .Speak = true});
        return;
    }
    if (a.Kind == "peek") {
        auto png = p.screenshotPNG();
        if (!png)
            result(c, false, localize(lang, "Screenshot failed: " + png.error().message()));
        else
            c->send(Msg{.T = "shot", .Png = *png});
        return;
    }
    auto r = p.performAction(a);
    if (!r) {
        const Error& e = r.error();
        result(c, false, localize(lang, e.message()), e.is(errSilent) ? "silent" : "");
        return;
    }
    p.remember(done);
    // An empty reply from the port means the command's default text.
    result(c, true, localize(lang, r->empty() ? a.Say : *r));
}

} // namespace orv
