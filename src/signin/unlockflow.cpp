/*
 * Runs fingerprint unlocking from the signed-in user's side, between the phone, the user's prompts
 * and the sign-in service. fromPhone receives the phone's messages: answers to a set-up go into
 * the phone_ queue, where waitPhone picks them up, while requests and signed answers start tasks
 * that run ask and go. Setting up is a fixed sequence of key request, password, enrolment, storing
 * on the phone and confirmation, and a failure before the last step drops the new set-up. A
 * separate watch asks the service now and then whether a locked PC's sign-in screen wants the
 * phone. Outside access goes through the UnlockFlowPorts functions, so the flow can run with
 * substitutes and another clock.
 */
#include "signin/unlockflow.h"

#include "base/log.h"
#include "base/secret.h"
#include "base/task.h"
#include "core/presence.h"
#include "core/ui.h"
#include "link/addrs.h"
#include "link/dispatch.h"
#include "link/status.h"
#include "signin/logon.h"
#include "ui/i18n.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace orv {

namespace {

constexpr std::string_view textConnectFirst = "Connect the phone first (open Orvalesca on it), then try again.";
constexpr std::string_view textNoAnswerFrom = "The phone didn't answer: ";
constexpr std::string_view textBadPassword =
    "Windows didn't accept that password. Use your account's password (not the PIN) and try again.";
constexpr std::string_view textNotSetUp = "Couldn't set it up:";
constexpr std::string_view textDone =
    "Done. When this PC is locked, press a key to show the sign-in screen, pick the Orvalesca tile (or tap the lock in "
    "the phone's PC screen) and touch the phone's fingerprint sensor. Your password and PIN keep working as before.";
constexpr std::string_view textNotFinished = "Setup wasn't finished on the phone: ";
constexpr std::string_view textTurnOff = "Turn off unlocking this PC with the phone's fingerprint?";
constexpr std::string_view textNotTurnedOff = "Couldn't turn it off:";
constexpr std::string_view textNoAnswer = "no answer";

// A reply that says neither yes nor why not (an older or broken service): never taken as success.
constexpr std::string_view errEmptyReply = "the sign-in service's reply is empty";

// The reason a call failed: the pipe's error, else the reply's; empty when it worked.
std::string callError(const Result<ulResp>& r) {
    // An error without text is given one, since callers read an empty string as success.
    if (!r) return r.error().message().empty() ? std::string("the unlock pipe failed") : r.error().message();
    return r->Error;
}

} // namespace

// ---- The phone's answers ----

bool UlPhone::offer(ClientPtr from, Msg m) {
    std::lock_guard lk(sync_->mu);
    // When the queue is full the new answer is refused and the waiting ones keep their place; the
    // caller logs the drop.
    if (sync_->q.size() >= ulPhoneRoom) return false;
    sync_->q.push_back({std::move(from), std::move(m)});
    sync_->cv.notify_all();
    return true;
}

void UlPhone::clear() {
    std::lock_guard lk(sync_->mu);
    sync_->q.clear();
}

std::optional<UlPhone::Entry> UlPhone::take(WallTime deadline) {
    // Shared with the timer's callback, which may still fire after this call has returned. It is
    // read and written under the queue's mutex.
    auto passed = std::make_shared<bool>(false);
    std::shared_ptr<Timer> timer;
    // A deadline already reached makes no timer: an answer that is waiting is still handed out,
    // otherwise the call returns at once.
    Duration left = deadline - clock_.now();
    if (left > Duration::zero()) {
        // The clock's timer ends the wait: a virtual clock's only when the test moves it on.
        timer = clock_.afterFunc(left, [sync = sync_, passed] {
            std::lock_guard lk(sync->mu);
            *passed = true;
            sync->cv.notify_all();
        });
    }
    std::unique_lock lk(sync_->mu);
    for (;;) {
        // The queue is looked at before the deadline, so an answer that arrived in time wins even
        // if the timer has fired too. The loop also absorbs wake-ups that brought nothing.
        if (!sync_->q.empty()) {
            Entry e = std::move(sync_->q.front());
            sync_->q.pop_front();
            // Unlocked before the timer is stopped, because its callback takes the same mutex.
            lk.unlock();
            if (timer) timer->stop();
            return e;
        }
        if (*passed || !timer) return std::nullopt;
        sync_->cv.wait(lk);
    }
}

// ---- Helpers of the prompt ----

void WindowsPassword::wipe() {
    // The namespace is needed: a plain wipe here would name this member function, which takes no
    // argument.
    orv::wipe(password);
}

// Splits at the first backslash: "PC7\ann" becomes domain "PC7" and user "ann". A domain already
// given wins and the name stays untouched, as does a name without a backslash.
void splitDomainUser(std::string& user, std::string& domain) {
    if (!domain.empty()) return;
    auto at = user.find('\\');
    if (at == std::string::npos) return;
    domain = user.substr(0, at);
    user.erase(0, at + 1);
}

std::string prefillName(const std::vector<std::string>& msaNames, const std::string& domainUser) {
    // One account name is an unambiguous suggestion. With none or several the domain user is
    // offered instead.
    if (msaNames.size() == 1) return msaNames.front();
    return domainUser;
}

// Keeps the subkeys that contain '@', in the order given, up to maxMsaNames.
std::vector<std::string> msaNamesOf(const std::vector<std::string>& subkeys) {
    std::vector<std::string> out;
    for (const auto& k : subkeys)
        if (k.find('@') != std::string::npos && out.size() < maxMsaNames) out.push_back(k);
    return out;
}

// ---- The flow ----

UnlockFlow::UnlockFlow(UnlockFlowPorts p) : p_(std::move(p)), phone_(*p_.clock) {}

// False when the client is already in the set. The set holds bare addresses, which stay unique
// because a running task keeps its own reference to the client.
bool UnlockFlow::claim(std::set<const Client*>& running, const ClientPtr& c) {
    std::lock_guard lk(runningMu_);
    return running.insert(c.get()).second;
}

void UnlockFlow::release(std::set<const Client*>& running, const ClientPtr& c) {
    std::lock_guard lk(runningMu_);
    running.erase(c.get());
}

// Hands work over instead of doing it here: queued answers wake a waiting set-up, and the slower
// service calls run in tasks. Message kinds not handled below are ignored.
void UnlockFlow::fromPhone(const ClientPtr& c, const Msg& m) {
    if (m.T == "ul_pub" || m.T == "ul_stored") {
        // Another phone cannot crowd out the answer of the one being set up.
        {
            std::lock_guard lk(runningMu_);
            // Outside a set-up settingUp_ is null, so answers nobody waits for are dropped here
            // and do not fill the queue.
            if (settingUp_ != c.get()) return;
        }
        if (!phone_.offer(c, m)) logf("unlock: {} dropped: too many answers waiting", m.T);
        return;
    }
    // A phone gets one task of each kind at a time: a flood of requests cannot pile up threads.
    struct Release {
        // Lives inside the task, so the claim is given back on each way out of it.
        UnlockFlow* f;
        std::set<const Client*>* running;
        ClientPtr c;
        ~Release() { f->release(*running, c); }
    };
    if (m.T == "ul_req") {
        if (!claim(asking_, c)) return;
        p_.startTask("unlock ask", [this, c] {
            Release r{this, &asking_, c};
            ask(c);
        });
        return;
    }
    if (m.T == "ul_go") {
        // Held once, so copies of the task carry no copy of the phone's key.
        auto held = std::make_shared<Msg>(m);
        // The key is wiped by hand on this path because go, which wipes it otherwise, does not
        // run.
        if (!claim(going_, c)) {
            wipe(held->K);
            logLine("unlock: an attempt of this phone is still running: its new answer is dropped");
            return;
        }
        p_.startTask("unlock go", [this, c, held] {
            Release r{this, &going_, c};
            go(c, std::move(*held));
        });
    }
}

// The deadline is fixed once, so skipped messages of another kind or from another phone do not
// lengthen the wait.
Result<Msg> UnlockFlow::waitPhone(std::string_view kind, Duration wait, const ClientPtr& from) {
    WallTime deadline = p_.clock->now() + wait;
    for (;;) {
        auto e = phone_.take(deadline);
        if (!e) return fail(p_.tr(textNoAnswer));
        // Only the phone being set up answers: another phone's key must never be enrolled.
        if (e->msg.T != kind || e->from != from) continue;
        // A reply without Ok counts as yes as long as it carries no error; an explicit false is a
        // failure.
        if (e->msg.Error.empty() && e->msg.Ok.value_or(true)) return std::move(e->msg);
        return fail(e->msg.Error);
    }
}

// Returns the position the switch should show afterwards, not whether the click worked. A second
// click during a running one gets the opposite of what it asked for: turning on while busy returns
// false.
bool UnlockFlow::setEnabled(bool on) {
    // Two prompts and two set-ups sharing the phone's answers would mix them up.
    if (switching_.exchange(true)) {
        logLine("unlock: the switch is busy with an earlier click");
        return !on;
    }
    // Clears the flag on each way out; left set, it would refuse later clicks until the process
    // ends.
    struct Done {
        std::atomic<bool>& f;
        ~Done() { f = false; }
    } done{switching_};
    return on ? turnOn() : turnOff();
}

// Returns true only after the service has confirmed the set-up. The phone picked at the start is
// used throughout, even if another one becomes the active one meanwhile.
bool UnlockFlow::turnOn() {
    ClientPtr phone = p_.lastActive();
    if (!phone) {
        logLine("unlock: set-up: no phone connected");
        p_.messageBox(p_.tr(textConnectFirst));
        return false;
    }
    if (!p_.credProvRegistered()) {
        // Registration is tested again after the elevated run, since a finished installer does not
        // prove that the sign-in part is there.
        if (!p_.runElevated("--logon-install", ulInstallWait) || !p_.credProvRegistered()) {
            logLine("unlock: set-up: the sign-in part isn't installed");
            return false;
        }
        p_.sleep(ulAfterInstall);
    }
    WindowsPassword pw = p_.askWindowsPassword();
    // Covers the returns below, including the one where the phone does not answer; the explicit
    // wipe further down only shortens the password's life.
    struct WipePw {
        WindowsPassword& pw;
        ~WipePw() { pw.wipe(); }
    } wipePw{pw};
    if (!pw.ok || pw.password.empty()) {
        logLine("unlock: set-up: no password given");
        return false;
    }

    // Ends the acceptance of set-up answers on each exit, under the same mutex fromPhone uses to
    // compare the client.
    struct Talking {
        UnlockFlow* f;
        ~Talking() {
            std::lock_guard lk(f->runningMu_);
            f->settingUp_ = nullptr;
        }
    } talking{this};
    {
        std::lock_guard lk(runningMu_);
        // Set before the phone is asked, because fromPhone would drop an answer that came back
        // earlier.
        settingUp_ = phone.get();
    }
    phone_.clear();
    p_.send(phone, Msg{.T = "ul_keys"});
    auto pub = waitPhone("ul_pub", ulPubWait, phone);
    if (!pub) {
        logf("unlock: set-up: the phone didn't answer: {}", pub.error().message());
        p_.messageBox(p_.tr(textNoAnswerFrom) + pub.error().message());
        return false;
    }

    // Carries its own copy of the password, so both the prompt's copy and this one are wiped, the
    // second right after the call.
    ulReq req{.Op = "enroll",
              .User = pw.user,
              .Domain = pw.domain,
              .Text = pw.password,
              .Pub = pub->Text,
              .Alts = p_.msaEmails()};
    pw.wipe();
    Result<ulResp> r = p_.call(req);
    req.wipe();
    std::string key;
    // Declared after key, so it runs before key is destroyed and wipes whatever is still in it.
    WipeOnExit wipeKey(key);
    // Takes the key out of the reply, because r is still needed below for the set-up's id and
    // would otherwise hold it to the end.
    if (r) key = std::exchange(r->K, {});
    std::string err = callError(r);
    // The set-up's id names it for the confirmation; without one nothing could be kept.
    if (err.empty() && (!r->Ok || key.empty() || r->Text.empty())) err = std::string(errEmptyReply);
    if (!err.empty()) {
        logf("unlock: set-up refused: {}", err);
        // The service names this one case by a fixed word; it gets a text about the password,
        // other errors are shown as they came.
        if (r && r->Error == "password")
            p_.messageBox(p_.tr(textBadPassword));
        else
            p_.messageBox(p_.tr(textNotSetUp) + " " + err);
        return false;
    }

    // Anything that came before the key was sent cannot be the phone's answer to it.
    phone_.clear();
    // The message needs a copy of the key, so the local one is wiped at once and the message's own
    // after sending.
    Msg store{.T = "ul_store", .Text = key, .Name = p_.hostname()};
    wipe(key);
    p_.sendSecret(phone, store);
    wipe(store.Text);
    // The same id goes into cancel or confirm, so the service knows which pending set-up is meant.
    const std::string setup = r->Text;
    auto stored = waitPhone("ul_stored", ulStoredWait, phone);
    if (!stored) {
        logf("unlock: set-up: the phone didn't keep the key: {}", stored.error().message());
        // The service saved nothing yet: dropping the new set-up leaves a working older one as it was.
        if (auto c = p_.call(ulReq{.Op = "cancel", .Text = setup}); !c || !c->Error.empty())
            logf("unlock: set-up not dropped: {}", callError(c));
        p_.messageBox(p_.tr(textNotFinished) + stored.error().message());
        return false;
    }
    // Only now does the new set-up replace the old one.
    auto confirmed = p_.call(ulReq{.Op = "confirm", .Text = setup});
    // An empty error also means there is a reply, which is what lets the line after this block
    // read the user's name from it.
    if (std::string cerr = callError(confirmed); !cerr.empty()) {
        logf("unlock: set-up not saved: {}", cerr);
        // The phone kept a key that nothing on this PC opens.
        p_.send(phone, Msg{.T = "ul_forget"});
        p_.messageBox(p_.tr(textNotSetUp) + " " + cerr);
        return false;
    }
    logf("unlock: set up with {}", confirmed->User);
    p_.messageBox(p_.tr(textDone));
    return true;
}

// Like turnOn it returns whether unlocking is on afterwards, so declining the question and a
// failed call both give true.
bool UnlockFlow::turnOff() {
    if (!p_.yesNo(p_.tr(textTurnOff))) return true;
    auto r = p_.call(ulReq{.Op = "forget"});
    if (std::string err = callError(r); !err.empty()) {
        // The password is still sealed on the PC and the phone still holds its key: it stays on.
        logf("unlock: not turned off: {}", err);
        p_.messageBox(p_.tr(textNotTurnedOff) + " " + err);
        return true;
    }
    // Sent after the service has forgotten, so a failed call does not cost the phone its key. With
    // no phone connected the message is left out.
    if (ClientPtr phone = p_.lastActive()) p_.send(phone, Msg{.T = "ul_forget"});
    logLine("unlock: turned off on this PC");
    return false;
}

// The registry test comes first and saves a pipe call when the sign-in part is not installed. A
// failed call or an error in the reply counts as off.
bool UnlockFlow::enabled() {
    if (!p_.credProvRegistered()) return false;
    auto r = p_.call(ulReq{.Op = "status"});
    return r && r->Error.empty() && r->On;
}

// Accepts no client, since the watch passes the last active phone, which may be none.
void UnlockFlow::ask(const ClientPtr& c) {
    if (!c) return;
    auto r = p_.call(ulReq{.Op = "challenge"});
    std::string err = callError(r);
    if (err.empty() && r->Text.empty()) err = std::string(errEmptyReply);
    if (!err.empty()) {
        logf("unlock: no challenge: {}", err);
        p_.send(c, Msg{.T = "ul_done", .Error = p_.statusText("unlockoff")});
        return;
    }
    // Stored only once a challenge is in hand, so a failed attempt does not hold back the next one
    // from watchStep.
    askedAt_.store(unixNanos(p_.clock->now()));
    p_.send(c, Msg{.T = "ul_ask", .Text = r->Text, .Name = p_.hostname()});
    logLine("unlock: asked the phone for the fingerprint");
}

// Owns its message, so it can wipe the key wherever it leaves. An empty error in the final ul_done
// means the PC is unlocked.
void UnlockFlow::go(const ClientPtr& c, Msg m) {
    WipeOnExit wipeKey(m.K);
    auto done = [&](std::string error) { p_.send(c, Msg{.T = "ul_done", .Error = std::move(error)}); };
    if (!p_.pcLocked()) {
        logLine("unlock: the PC isn't locked");
        done(p_.statusText("notlocked"));
        return;
    }
    ulReq req{.Op = "unlock", .Text = m.Text, .Sig = m.Sig, .K = m.K};
    // The request now has its own copy, which is wiped after the call; the wiper above is left for
    // the early return.
    wipe(m.K);
    auto r = p_.call(req);
    req.wipe();
    std::string err = callError(r);
    if (err.empty() && !r->Ok) err = std::string(errEmptyReply);
    if (!err.empty()) {
        logf("unlock: refused: {}", err);
        done(p_.statusText("unlockfail") + " (" + err + ")");
        return;
    }
    logLine("unlock: fingerprint accepted, waking the sign-in screen");
    // The service holding the password is not enough: the lock screen has to give way to the
    // sign-in screen first. A failed key press is only logged, as the user may press one.
    if (!p_.logonRoute(c, Msg{.T = "key", .Key = "space"})) logLine("unlock: couldn't press a key on the sign-in screen");
    // Sleeps before each look, so the sign-in screen has time to act before the lock state is
    // read.
    for (int i = 0; i < ulPolls; ++i) {
        p_.sleep(ulPollEvery);
        if (!p_.pcLocked()) {
            logLine("unlock: the PC is unlocked");
            done("");
            return;
        }
    }
    // Asked only after the polls have run out, to tell two failures apart: a password handed over
    // but not accepted, or a tile that did not fetch it. If this call fails both flags are false
    // and the phone gets the second text.
    auto taken = p_.call(ulReq{.Op = "taken"});
    bool handed = taken && taken->On, listening = taken && taken->Ok;
    logf("unlock: still locked after 8 s (password taken by the sign-in screen: {}, its tile listening: {})", handed,
         listening);
    if (auto tail = p_.call(ulReq{.Op = "tail"})) logf("unlock: the service's log:\n{}", tail->Text);
    done(p_.statusText(handed ? "unlockrefused" : "unlocktile"));
}

// The watch as a plain loop on the calling thread; more is asked before each round, so a stop
// takes effect once the current waits are over.
void UnlockFlow::watch(const std::function<bool()>& more) {
    watchStart();
    while (more()) {
        p_.sleep(ulWatchEvery);
        if (Duration extra = watchStep(); extra > Duration::zero()) p_.sleep(extra);
    }
}

// Sends "sid" only when unlocking is on; the reply is not needed, so a failure has no effect.
void UnlockFlow::watchStart() {
    if (enabled()) (void)p_.call(ulReq{.Op = "sid"});
}

// True when there is nothing to ask the service: the PC is unlocked or the sign-in part is
// missing. It makes no pipe call.
bool UnlockFlow::watchCheap() {
    return !p_.pcLocked() || !p_.credProvRegistered();
}

// Returns the extra wait to add to ulWatchEvery, zero meaning the normal pace.
Duration UnlockFlow::watchStep() {
    if (watchCheap()) return ulWatchUnlocked;
    auto r = p_.call(ulReq{.Op = "wanted"});
    if (!r) return ulWatchNoService;
    if (!r->On) return Duration::zero();
    std::int64_t asked = askedAt_.load();
    std::int64_t now = unixNanos(p_.clock->now());
    // Zero stands for "not asked yet". Otherwise a phone asked less than ulAskAgainAfter ago is
    // left alone, so repeated looks at one lock screen do not prompt it each time.
    if (asked != 0 && now - asked < std::chrono::nanoseconds(ulAskAgainAfter).count()) return Duration::zero();
    ask(p_.lastActive());
    return Duration::zero();
}

// Collects diagnostics after a lock, and only when unlocking is on. A failed tail call is itself
// worth a line, as it shows the service could not be reached.
void UnlockFlow::logAfterLock() {
    if (!enabled()) return;
    (void)p_.call(ulReq{.Op = "sid"});
    auto t = p_.call(ulReq{.Op = "tail"});
    if (!t)
        logf("unlock: after the lock, no sign-in service: {}", t.error().message());
    else
        logf("unlock: after the lock, the sign-in tile's log:\n{}", t->Text);
}

// ---- The process's flow ----

UnlockFlowPorts unlockFlowPorts() {
    // Binds the flow to the running program. The functions are called from several tasks, so what
    // they reach has to cope with that.
    UnlockFlowPorts p;
    p.call = ulCall;
    p.pcLocked = [] { return pcLocked(); };
    p.logonRoute = logonRoute;
    p.credProvRegistered = credProvRegistered;
    p.runElevated = [](const std::string& arg, Duration wait) {
        return runElevated(arg, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    };
    p.askWindowsPassword = askWindowsPassword;
    p.msaEmails = msaEmails;
    p.yesNo = yesNo;
    p.messageBox = [](const std::string& text) { messageBox("Orvalesca", text); };
    p.tr = [](std::string_view s) { return tr(s); };
    p.statusText = [](std::string_view k) { return uiText(k); };
    p.hostname = hostname;
    // Copies the shared pointer under the mutex; the client then stays alive for the caller after
    // the lock is gone.
    p.lastActive = [] {
        std::lock_guard lk(clientsMu);
        return lastActive;
    };
    p.send = [](const ClientPtr& c, const Msg& m) { c->send(m); };
    p.sendSecret = [](const ClientPtr& c, const Msg& m) { c->sendSecret(m); };
    p.startTask = startTask;
    p.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
    p.clock = &systemClock();
    return p;
}

UnlockFlow& unlockFlow() {
    // Never destroyed: its tasks may still run while the process exits.
    static auto* f = new UnlockFlow(unlockFlowPorts());
    return *f;
}

// Entry points that pass everything on to the one flow of the process, so its claims, queue and
// busy flag hold across all callers.
void unlockFromPhone(const ClientPtr& c, const Msg& m) {
    unlockFlow().fromPhone(c, m);
}
bool setUnlockEnabled(bool on) {
    return unlockFlow().setEnabled(on);
}
bool unlockEnabled() {
    return unlockFlow().enabled();
}
void ulAsk(const ClientPtr& c) {
    unlockFlow().ask(c);
}
Result<Msg> ulWaitPhone(std::string_view kind, Duration wait, const ClientPtr& from) {
    return unlockFlow().waitPhone(kind, wait, from);
}
namespace {
// Arms a single timer that arms the next one after its look is done, so two looks do not overlap.
void watchUnlockAfter(Duration d) {
    // The look while unlocked (the lock state and a registry value) is cheap and runs on the timer
    // thread; only a locked PC's question to the service gets a task. No thread waits in between.
    systemClock().afterFunc(d, [] {
        if (unlockFlow().watchCheap()) {
            // The same delay the task below would arrive at, since watchStep returns
            // ulWatchUnlocked in this case.
            watchUnlockAfter(ulWatchEvery + ulWatchUnlocked);
            return;
        }
        // watchStep runs first, as the argument, so its service call happens inside the task and
        // the next timer is counted from its end.
        startTask("unlock watch", [] { watchUnlockAfter(ulWatchEvery + unlockFlow().watchStep()); });
    });
}
} // namespace

// Returns after arming the first timer; the watch then keeps itself going.
void watchUnlockWanted() {
    unlockFlow().watchStart();
    watchUnlockAfter(ulWatchEvery);
}
void ulLogAfterLock() {
    unlockFlow().logAfterLock();
}
// Until this has run, the phone's unlock messages have no way into the flow, so it belongs in
// start-up.
void initUnlockHook() {
    setUnlockMsg(unlockFromPhone);
}

} // namespace orv
