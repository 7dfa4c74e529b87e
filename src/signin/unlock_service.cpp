/*
 * Runs the sign-in service's side of fingerprint unlock. One connection carries one line:
 * serveUnlock reads it, identifies the client, applies the rate limit, then answers a tile line
 * itself or passes a decoded request to ulHandle. A set-up takes two requests, enroll and confirm,
 * and is written only by the second. An unlock also takes two, a challenge and its signed answer,
 * and leaves the opened password pending in memory, where ulWaitCred picks it up for the sign-in
 * screen. All of this meets in Shared: storeMu orders changes to the files, mu guards the memory
 * state, and storeMu comes first when both are needed.
 */
#include "signin/unlock_service.h"

#include "base/log.h"
#include "base/quoted.h"
#include "base/utf.h"
#include "base/random.h"
#include "base/secret.h"
#include "link/client.h"
#include "link/tls.h"
#include "signin/logon.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace orv {

// The calls are qualified because this member hides the free function of the same name. The time
// and the served processes are no secrets and stay.
void ulCred::wipe() {
    orv::wipe(pw);
    orv::wipe(user);
    orv::wipe(domain);
}

namespace {

// The store is missing: not set up, nothing to report.
const Error errNoStore("no saved set-up");
// The store opened but its record is damaged: nothing in it can be used, nor names an owner.
const Error errDamagedStore("damaged");

ulResp errorReply(std::string_view e) {
    return ulResp{.Error = std::string(e)};
}

bool isSystem(const std::string& sid) {
    return sid == localSystemSid;
}

// Who may read and change the saved set-up: LocalSystem and the account that made it.
bool manages(const unlockStore& s, const std::string& caller) {
    // The empty check matters: a caller that could not be identified must not match a record whose
    // owner is empty too.
    return isSystem(caller) || (!caller.empty() && caller == s.Owner);
}

// An ordinary local or domain account: the only kind that gets the sign-in tile.
bool tileOwner(const std::string& sid) {
    return sid.size() > 8 && sid.starts_with("S-1-5-21-");
}

// WallTime{} stands for "never happened" and is outside every window. The end is exclusive: with
// 30 s, an event 29 s ago counts and one 30 s ago does not.
bool within(WallTime t, WallTime now, Duration d) {
    return t != WallTime{} && now - t < d;
}

// Stops at the first entry still inside the window, so the queue must be in time order, as
// push_back keeps it. An entry exactly one window old is dropped.
void prune(std::deque<WallTime>& q, WallTime now, Duration window) {
    while (!q.empty() && now - q.front() >= window)
        q.pop_front();
}

std::string account(const unlockStore& s) {
    return s.Domain + "\\" + s.User;
}

} // namespace

// Held through a shared_ptr so that timer callbacks can keep a weak one: a callback that fires
// after the UnlockState is gone finds nothing and returns.
struct UnlockState::Shared {
    // Every change of the saved set-up and its owner file (check, then write or delete) holds
    // storeMu, so two accounts can never both pass the owner check of one PC. It is taken before
    // mu, never under it: it is held across DPAPI and the file writes, which must not keep the
    // tile's hand-off or the timer thread waiting on mu.
    std::mutex storeMu;
    // Not recursive, and noteStoreError takes it. So loadUnlockStore, and whatever calls it, must
    // run before mu is locked, as must refuse.
    std::mutex mu;
    // Signalled with notify_all, since each waiter decides by its own process whether the
    // credential is for it; waking a single one could pick a waiter that may not have it.
    std::condition_variable cond;

    struct Nonce {
        WallTime issued;
        std::string caller;
        std::uint64_t seq; // the order of issue, for times that are equal
    };
    // Keyed by the base64 text that was sent out, which is also what the client returns in
    // req.Text and what gets signed.
    std::map<std::string, Nonce> nonces;
    std::uint64_t nonceSeq = 0;
    // At most one at a time: a new unlock replaces it, and it stays after a hand-off until it
    // expires or is dropped.
    std::optional<ulCred> pending;
    // Goes up with each new credential, so that an expiry timer can tell its own from a later one.
    std::uint64_t pendingGen = 0;
    WallTime want{}, handed{}, waiting{};
    // Per caller: refused unlocks, refused set-ups, requests.
    std::map<std::string, std::deque<WallTime>> fails, enrollFails, requests;

    // A set-up whose password was accepted but which is not saved yet. It holds the encrypted
    // password, not the key that opens it.
    struct Enrolment {
        unlockStore store;
        std::string caller;
        WallTime at;
    };
    // Keyed by the random id that enroll returns and that confirm and cancel must send back.
    std::map<std::string, Enrolment> enrolments;

    WallTime lastTraceSystem{}, lastTraceOthers{}; // ulLastTrace
    WallTime lastRefusal{};
    std::string lastStoreError;
    std::size_t waiters = 0;

    // Call with mu held. The wipe comes first because destroying a string does not clear its
    // memory.
    void dropPending() {
        if (pending) pending->wipe();
        pending.reset();
    }
};

UnlockState::UnlockState(UnlockPorts p) : p_(std::move(p)), s_(std::make_shared<Shared>()) {}

// The lock is needed even here: a timer callback may already have turned its weak pointer into a
// strong one and be working on the same credential.
UnlockState::~UnlockState() {
    std::lock_guard lk(s_->mu);
    s_->dropPending();
}

std::string logonRefusalText(std::uint32_t winError, std::string_view systemText) {
    // No such user, bad password, account restrictions, logon hours, workstation, password
    // expired, disabled, logon type not granted, account expired, must change, locked out.
    static constexpr std::array<std::uint32_t, 12> accountState{1317, 1326, 1327, 1328, 1329, 1330,
                                                                1331, 1385, 1793, 1907, 1909, 1332};
    // A linear search, so the list needs no order. Codes 1317 and 1326 come out as the same
    // sentence; a code outside the list keeps the system's text.
    if (std::find(accountState.begin(), accountState.end(), winError) != accountState.end())
        return "the user name or password is incorrect";
    return std::string(systemText);
}

std::string logonRefusalLine(std::string_view domain, std::string_view user, std::uint32_t winError,
                             std::string_view systemText) {
    return fmt::format("unlock: LogonUser {}\\{}: {}", quoted(domain), quoted(user),
                       logonRefusalText(winError, systemText));
}

// ---- The store ----

Result<unlockStore> UnlockState::loadUnlockStore() {
    // Reads, unseals, then decodes. Callers depend on which error comes back: errNoStore is the
    // normal "not set up" and is not logged, errDamagedStore marks a record that opened but did
    // not decode, and any other error means that the set-up may still be there.
    auto sealed = p_.files->read(unlockStoreName, maxStoreFile);
    if (!sealed) {
        if (sealed.error().is(errNotFound)) return fail(errNoStore);
        noteStoreError(wrap("read", sealed.error()));
        return fail(sealed.error());
    }
    auto json = p_.dpapi(*sealed, false);
    if (!json) {
        noteStoreError(wrap("open", json.error()));
        return fail(json.error());
    }
    auto s = decodeStore(*json);
    // Cleared before the result is looked at, so a failed decode leaves no plain copy either.
    wipe(*json);
    if (!s) {
        noteStoreError(s.error());
        // Keeps the decoder's message for the reader while refusedChange can still recognise the
        // error as errDamagedStore.
        return fail(wrap(s.error().message(), errDamagedStore));
    }
    return s;
}

// An empty result means "go on". With no set-up or a damaged one even an unidentified caller gets
// through here, so enroll and forget test for an empty caller themselves.
std::optional<ulResp> UnlockState::refusedChange(const Result<unlockStore>& s, const std::string& caller) {
    if (s) return manages(*s, caller) ? std::nullopt : std::optional(errorReply(errNotOwner));
    // Only a missing or a damaged set-up has no owner: a read or DPAPI failure may pass, and the
    // set-up behind it still belongs to its owner.
    if (s.error().is(errNoStore) || s.error().is(errDamagedStore) || isSystem(caller)) return std::nullopt;
    return errorReply(fmt::format("can't read the saved set-up: {}", s.error().message()));
}

Status UnlockState::saveUnlockStore(const unlockStore& s) {
    std::string json = encodeStore(s);
    auto sealed = p_.dpapi(json, true);
    // Wiped before the check, so that a failed seal does not leave the plain record in memory.
    wipe(json);
    if (!sealed) return fail(wrap("seal", sealed.error()));
    return p_.files->writeProtected(unlockStoreName, *sealed);
}

void UnlockState::noteStoreError(const Error& e) {
    // A status poll loads the store every second: each distinct fault is logged once.
    {
        // The block ends before the log call, so mu is not held while the line is written.
        std::lock_guard lk(s_->mu);
        if (s_->lastStoreError == e.message()) return;
        s_->lastStoreError = e.message();
    }
    logf("unlock: the saved set-up can't be used: {}", e.message());
}

// ---- Requests ----

ulResp UnlockState::ulHandle(const ulReq& req) {
    using Op = ulResp (UnlockState::*)(const ulReq&);
    static constexpr std::array<std::pair<std::string_view, Op>, 11> ops{{{"status", &UnlockState::status},
                                                                          {"enroll", &UnlockState::ulEnroll},
                                                                          {"confirm", &UnlockState::confirm},
                                                                          {"cancel", &UnlockState::cancel},
                                                                          {"forget", &UnlockState::forget},
                                                                          {"sid", &UnlockState::sid},
                                                                          {"challenge", &UnlockState::challenge},
                                                                          {"unlock", &UnlockState::ulUnlock},
                                                                          {"wanted", &UnlockState::wanted},
                                                                          {"taken", &UnlockState::taken},
                                                                          {"tail", &UnlockState::tail}}};
    // Names must match exactly, including case. The handlers decide by req.caller, so it has to be
    // set from the connection's identity before this call.
    for (const auto& [name, op] : ops)
        if (req.Op == name) return (this->*op)(req);
    return errorReply(errUnknownOp);
}

ulResp UnlockState::status(const ulReq& req) {
    ulResp r{.V = ORV_VERSION};
    auto s = loadUnlockStore();
    // Someone else's set-up gives the same reply as none at all: the version and nothing more.
    // Status therefore doesn't tell a caller that another account uses unlock.
    if (s && manages(*s, req.caller)) {
        r.On = true;
        r.User = account(*s);
    }
    return r;
}

// First half of a set-up. It proves the password with Windows, encrypts it under a fresh key and
// returns that key for the phone to keep. The service holds on to the ciphertext alone, and
// nothing reaches the disk until confirm.
ulResp UnlockState::ulEnroll(const ulReq& req) {
    auto old = loadUnlockStore();
    if (auto no = refusedChange(old, req.caller)) return *no;
    // The failure count, the pending set-up and the stored owner all hang on the caller's SID, so
    // an empty one has to stop here.
    if (req.caller.empty()) return errorReply(errUnknownCaller);
    WallTime now = p_.clock->now();
    {
        std::lock_guard lk(s_->mu);
        auto& f = s_->enrollFails[req.caller];
        prune(f, now, failWindow);
        // After five refused passwords within ten minutes the sixth request ends before Windows is
        // asked. It is not recorded itself, so the block lifts once the oldest failure is ten
        // minutes old.
        if (f.size() >= maxFails) return errorReply(errTooManyFails);
    }

    // The phone's key is checked before the password, so a bad key costs the caller no failed
    // attempt.
    auto pub = fromBase64(req.Pub);
    if (!pub) return errorReply(errBadKey);
    switch (checkPhoneKey(*pub)) {
    case PubKeyCheck::ok:
        break;
    case PubKeyCheck::notEc:
        return errorReply(errNotEcKey);
    case PubKeyCheck::bad:
        return errorReply(errBadKey);
    }

    // The account checked is the account stored: a name without a domain is the local account,
    // resolved before the check (LogonUser would otherwise also search the domains).
    std::string here = p_.computerName();
    if (here.empty()) here = ".";
    std::vector<std::pair<std::string, std::string>> candidates;
    auto add = [&](const std::string& user, std::string domain) {
        if (user.empty() || user.size() > maxNameBytes || domain.size() > maxNameBytes) return;
        if (domain.empty() || domain == ".") domain = here;
        // Compared after the domain is filled in. If req.User and req.Alts name the same
        // MicrosoftAccount user, one candidate remains, and a wrong password is tried against
        // Windows once instead of twice, which matters for account lockout.
        for (const auto& c : candidates)
            if (c.first == user && c.second == domain) return;
        candidates.emplace_back(user, std::move(domain));
    };
    add(req.User, req.Domain);
    for (const auto& a : req.Alts)
        add(a, std::string(microsoftAccountDomain));
    // Points into candidates, so nothing may be added to that vector from here on.
    const std::pair<std::string, std::string>* chosen = nullptr;
    // An empty or overlong password is not shown to Windows at all, but it still ends as a refusal
    // below and counts as a failure.
    if (!req.Text.empty() && req.Text.size() <= maxPasswordBytes) {
        for (const auto& c : candidates) {
            if (p_.logonUserOK(c.first, c.second, req.Text)) {
                chosen = &c;
                break;
            }
        }
    }
    if (!chosen) {
        logLine("unlock: setup refused: Windows didn't accept that password");
        std::lock_guard lk(s_->mu);
        // One failure for each request, however many candidate accounts were tried.
        s_->enrollFails[req.caller].push_back(now);
        return errorReply(errPassword);
    }

    std::string k(ulKeySize, '\0'), nonce(ulNonceSize, '\0');
    // Clears the raw key on every return path. The base64 copy in the reply is left to whoever
    // wipes the reply.
    WipeOnExit wipeK(k);
    if (!cryptoRandom(k.data(), k.size()) || !cryptoRandom(nonce.data(), nonce.size()))
        return errorReply("no random numbers");
    auto ct = sealPassword(k, nonce, req.Text);
    if (!ct) return errorReply(ct.error().message());
    unlockStore store{.User = chosen->first,
                      .Domain = chosen->second,
                      .IV = std::move(nonce),
                      .CT = std::move(*ct),
                      .Pub = std::move(*pub),
                      .Owner = req.caller};
    // Taken now because store is moved into the map below.
    std::string who = account(store);
    std::string id = randomHex(16);
    {
        std::lock_guard lk(s_->mu);
        // Dropping the caller's earlier set-up along with the expired ones leaves each caller at
        // most one, so the limit below counts different callers.
        std::erase_if(s_->enrolments, [&](const auto& e) {
            return e.second.caller == req.caller || now - e.second.at > enrollConfirmWait;
        });
        if (s_->enrolments.size() >= maxPendingEnrolls) return errorReply(errTooManyRequests);
        s_->enrolments[id] = Shared::Enrolment{std::move(store), req.caller, now};
    }
    logf("unlock: password checked for {} ({}): waiting for the phone to keep its key", who, req.caller);
    return ulResp{.Ok = true, .Text = std::move(id), .K = toBase64(k), .User = std::move(who)};
}

// Second half of a set-up. The pending entry is taken out under mu, and mu is released before
// storeMu is locked, which keeps the lock order. The entry is used up even if it is too old or the
// save fails; the caller then has to enroll again.
ulResp UnlockState::confirm(const ulReq& req) {
    WallTime now = p_.clock->now();
    std::optional<unlockStore> store;
    std::string enroller;
    {
        std::lock_guard lk(s_->mu);
        auto it = s_->enrolments.find(req.Text);
        if (it == s_->enrolments.end() || (it->second.caller != req.caller && !isSystem(req.caller)))
            return errorReply(errNoSetupToConfirm);
        bool fresh = now - it->second.at <= enrollConfirmWait;
        if (fresh) store = std::move(it->second.store);
        // Copied before the erase, which ends the life of the entry that the iterator points to.
        enroller = it->second.caller;
        s_->enrolments.erase(it);
        if (!fresh) return errorReply(errNoSetupToConfirm);
    }
    {
        // Another account may have set up meanwhile: its set-up is not replaced.
        std::lock_guard changing(s_->storeMu);
        auto old = loadUnlockStore();
        if (auto no = refusedChange(old, req.caller)) return *no;
        if (auto st = saveUnlockStore(*store); !st) {
            logf("unlock: set-up not saved: {}", st.error().message());
            return errorReply(st.error().message());
        }
        // The tile belongs to the account that set up, also when LocalSystem confirms for it.
        if (tileOwner(enroller)) {
            // A failure here does not undo the set-up: while the owner file is missing, a later
            // "sid" request from the owner writes it.
            if (auto st = p_.files->writeProtected(unlockSidName, enroller); !st)
                logf("unlock: the tile's owner not saved: {}", st.error().message());
        }
    }
    std::string who = account(*store);
    logf("unlock: set up for {} ({})", who, req.caller);
    return ulResp{.Ok = true, .User = std::move(who)};
}

ulResp UnlockState::cancel(const ulReq& req) {
    std::lock_guard lk(s_->mu);
    auto it = s_->enrolments.find(req.Text);
    if (it != s_->enrolments.end() && (it->second.caller == req.caller || isSystem(req.caller)))
        s_->enrolments.erase(it);
    // The same answer whether the id was found, unknown or another caller's, so a reply doesn't
    // show which ids exist.
    return ulResp{.Ok = true};
}

ulResp UnlockState::forget(const ulReq& req) {
    // A set-up that is damaged has no known owner, and nothing in it can be used: whoever asks may
    // clear it. One that cannot be read just now still has its owner.
    std::lock_guard changing(s_->storeMu);
    auto s = loadUnlockStore();
    if (auto no = refusedChange(s, req.caller)) return *no;
    // Needed after refusedChange, which lets an unidentified caller pass when the store is missing
    // or damaged.
    if (req.caller.empty()) return errorReply(errUnknownCaller);
    // The store goes first. If it can't be deleted, the set-up is still in force, so the owner
    // file, the pending credential and the challenges are left as they were.
    if (auto st = p_.files->remove(unlockStoreName); !st) {
        logf("unlock: not turned off: {}", st.error().message());
        return errorReply(fmt::format("couldn't delete the saved set-up: {}", st.error().message()));
    }
    if (auto st = p_.files->remove(unlockSidName); !st)
        logf("unlock: the tile's owner not deleted: {}", st.error().message());
    {
        // Locking mu under storeMu is the permitted order. The pending password is dropped so that
        // one checked just before can't be handed out after the turn-off, and every caller's
        // challenges go with it.
        std::lock_guard lk(s_->mu);
        std::erase_if(s_->enrolments, [&](const auto& e) { return e.second.caller == req.caller; });
        s_->dropPending();
        s_->nonces.clear();
    }
    logLine("unlock: turned off");
    return ulResp{.Ok = true};
}

std::optional<ulResp> UnlockState::refusedUnlessOwner(const ulReq& req) {
    auto s = loadUnlockStore();
    if (!s) return ulResp{};
    if (!manages(*s, req.caller)) return errorReply(errNotOwner);
    return std::nullopt;
}

ulResp UnlockState::sid(const ulReq& req) {
    // Checked and written in one step, as set-up and turn-off change the files.
    std::lock_guard changing(s_->storeMu);
    if (auto no = refusedUnlessOwner(req)) return *no;
    auto cur = p_.files->read(unlockSidName, 256);
    // Writes only when the file is really missing: another read error might hide an existing
    // owner. LocalSystem is no tile owner, so its request writes nothing.
    if (!cur && cur.error().is(errNotFound) && tileOwner(req.caller)) {
        if (auto st = p_.files->writeProtected(unlockSidName, req.caller); st)
            logf("unlock: the tile belongs to {}", req.caller);
        else
            logf("unlock: the tile's owner not saved: {}", st.error().message());
    }
    return ulResp{.Ok = true};
}

ulResp UnlockState::challenge(const ulReq& req) {
    auto s = loadUnlockStore();
    if (!s) return errorReply(errNotSetUp);
    if (!manages(*s, req.caller)) return errorReply(errNotOwner);
    std::string raw(32, '\0');
    if (!cryptoRandom(raw.data(), raw.size())) return errorReply("no random numbers");
    std::string text = toBase64(raw);
    WallTime now = p_.clock->now();
    std::lock_guard lk(s_->mu);
    auto& nonces = s_->nonces;
    // Expired challenges go first, so they count towards neither limit.
    std::erase_if(nonces, [&](const auto& n) { return now - n.second.issued > challengeLife; });
    // A caller's own oldest challenge makes room for its next one; nobody else's is touched.
    std::size_t mine = 0;
    auto oldest = nonces.end();
    for (auto it = nonces.begin(); it != nonces.end(); ++it) {
        if (it->second.caller != req.caller) continue;
        ++mine;
        if (oldest == nonces.end() || it->second.seq < oldest->second.seq) oldest = it;
    }
    if (mine >= maxCallerChallenges) nonces.erase(oldest);
    // With 64 open, a caller holding 8 has just given up its oldest, so 63 remain and the new one
    // fits. A caller with fewer than 8 is refused until others are used or expire.
    if (nonces.size() >= maxChallenges) return errorReply(errTooManyChallenges);
    nonces[text] = Shared::Nonce{now, req.caller, ++s_->nonceSeq};
    return ulResp{.Ok = true, .Text = std::move(text)};
}

// Records a failure against the caller, which leads to the lock-out in ulUnlock. It locks mu, so
// call it without holding mu.
ulResp UnlockState::refuse(const std::string& caller, std::string_view reason) {
    logf("unlock: refused: {}", reason);
    WallTime now = p_.clock->now();
    std::lock_guard lk(s_->mu);
    s_->fails[caller].push_back(now);
    return errorReply(reason);
}

// Checks run from cheap to costly: owner, challenge, failure limit, stored key, signature, then
// decryption. A refusal from the challenge's age onwards counts as a failure; the owner and limit
// refusals do not.
ulResp UnlockState::ulUnlock(const ulReq& req) {
    auto s = loadUnlockStore();
    // Refused before it counts or uses anything: another account cannot lock the owner out.
    if (s && !manages(*s, req.caller)) return errorReply(errNotOwner);
    WallTime now = p_.clock->now();
    std::optional<WallTime> issued;
    {
        std::lock_guard lk(s_->mu);
        auto& f = s_->fails[req.caller];
        prune(f, now, failWindow);
        // A challenge serves one attempt, whatever follows; only its own caller can use it up.
        if (auto it = s_->nonces.find(req.Text); it != s_->nonces.end() && it->second.caller == req.caller) {
            issued = it->second.issued;
            // Erased before the limit is tested, so an attempt made while locked out uses up its
            // challenge as well.
            s_->nonces.erase(it);
        }
        if (f.size() >= maxFails) return errorReply(errTooManyFails);
    }
    // A missing, used, foreign or expired challenge gets the same answer. Exactly 120 s old is
    // still accepted.
    if (!issued || now - *issued > challengeLife) return refuse(req.caller, errOldChallenge);
    if (!s) return refuse(req.caller, errNotSetUp);
    if (checkPhoneKey(s->Pub) != PubKeyCheck::ok) return refuse(req.caller, errBadKey);
    // A DER signature on P-256 is at most 72 bytes.
    std::optional<std::string> sig = req.Sig.size() <= 256 ? fromBase64(req.Sig) : std::nullopt;
    // The signature covers the challenge text as it was sent, in base64, not the random bytes
    // behind it.
    if (!sig || !verifyChallenge(s->Pub, req.Text, *sig)) return refuse(req.caller, errBadSignature);
    auto k = req.K.size() <= 64 ? fromBase64(req.K) : std::nullopt;
    if (!k || k->size() != ulKeySize) {
        if (k) wipe(*k);
        return refuse(req.caller, errBadKey);
    }
    auto pw = openPassword(*k, s->IV, s->CT);
    wipe(*k);
    if (!pw) return refuse(req.caller, errKeyDoesntOpen);

    std::uint64_t gen = 0;
    {
        std::lock_guard lk(s_->mu);
        // The older password is wiped and the new credential starts with an empty list of served
        // processes, so a process that got the last one can get this one too.
        s_->dropPending();
        // Made in place: a moved-from short string keeps its bytes.
        auto& cred = s_->pending.emplace();
        cred.user = s->User;
        cred.domain = s->Domain;
        cred.pw.assign(*pw);
        // The time at which this request began, which is the moment a process must predate in
        // ulWaitCred.
        cred.at = now;
        gen = ++s_->pendingGen;
        s_->cond.notify_all();
    }
    wipe(*pw);
    std::weak_ptr<Shared> weak = s_;
    // The generation protects a newer credential. With one made at 0 s and another at 5 s, the
    // first timer fires at 12 s, sees a different number and does nothing; the second drops its
    // own at 17 s.
    p_.clock->afterFunc(credLife, [weak, gen] {
        auto sh = weak.lock();
        if (!sh) return;
        std::lock_guard lk(sh->mu);
        if (sh->pending && sh->pendingGen == gen) sh->dropPending();
    });
    logLine("unlock: fingerprint checked: waiting for the sign-in screen");
    return ulResp{.Ok = true};
}

ulResp UnlockState::wanted(const ulReq& req) {
    if (auto no = refusedUnlessOwner(req)) return *no;
    WallTime now = p_.clock->now();
    std::lock_guard lk(s_->mu);
    bool on = within(s_->want, now, wantWindow);
    // Cleared by the reading, so one "want" is reported to one request.
    s_->want = WallTime{};
    return ulResp{.On = on};
}

ulResp UnlockState::taken(const ulReq& req) {
    if (auto no = refusedUnlessOwner(req)) return *no;
    WallTime now = p_.clock->now();
    std::lock_guard lk(s_->mu);
    // Ok says a tile asked to wait within 40 s, On that a password was written out within 15 s. A
    // wait lasts about 25 s, so a tile that asks again straight away stays inside the first
    // window.
    return ulResp{.Ok = within(s_->waiting, now, waitingWindow), .On = within(s_->handed, now, takenWindow)};
}

ulResp UnlockState::tail(const ulReq& req) {
    // LocalSystem gets the logs even when nothing is set up, which is when they help to find out
    // why. Other callers need a readable set-up of their own.
    if (!isSystem(req.caller)) {
        auto s = loadUnlockStore();
        if (!s) return errorReply(errNotSetUp);
        if (!manages(*s, req.caller)) return errorReply(errNotOwner);
    }
    std::string text;
    for (std::string name : {roleLogName("service"), std::string(credProvLogName)}) {
        auto t = p_.files->tail(name, tailBytes);
        // A log that can't be read becomes a line in the report instead of failing the request.
        if (t)
            text += fmt::format("--- {}\n{}\n", name, *t);
        else
            text += fmt::format("--- {} ({})\n\n", name, t.error().message());
    }
    auto st = p_.files->stat(unlockStoreName);
    text += fmt::format("--- {}: {}, provider registered: {}\n", unlockStoreName,
                        st ? std::string("found") : st.error().message(), p_.credProvRegistered());
    return ulResp{.Text = std::move(text)};
}

// ---- The tile's side ----

std::optional<ulCred> UnlockState::ulWaitCred(Duration wait, std::uint32_t pid) {
    // Looked up once, before mu is taken. WallTime{} means the start time is unknown, and such a
    // process is given nothing.
    WallTime born = p_.processStart(pid);
    std::weak_ptr<Shared> weak = s_;
    auto timer = p_.clock->afterFunc(wait, [weak] {
        auto sh = weak.lock();
        if (!sh) return;
        std::lock_guard lk(sh->mu);
        sh->cond.notify_all();
    });
    std::optional<ulCred> out;
    {
        std::unique_lock lk(s_->mu);
        WallTime deadline = p_.clock->now() + wait;
        ++s_->waiters;
        for (;;) {
            WallTime now = p_.clock->now();
            auto& pending = s_->pending;
            // Expiry is checked here as well, so a credential past its 12 s is not handed out even
            // if its timer is late.
            if (pending && now - pending->at >= credLife) s_->dropPending();
            // Once to each process, and only to one that already ran when the fingerprint was
            // checked (the sign-in screen's own process does).
            if (pending && !pending->given.contains(pid) && born != WallTime{} && born < pending->at) {
                pending->given.insert(pid);
                auto& cred = out.emplace();
                cred.user = pending->user;
                cred.domain = pending->domain;
                // A copy: the original stays pending for other processes that qualify, and the
                // receiver must wipe its own.
                cred.pw.assign(pending->pw);
                cred.at = pending->at;
                break;
            }
            // Tested after the credential, so one that arrives just as the time runs out is still
            // handed over.
            if (now >= deadline) break;
            s_->cond.wait(lk);
        }
        --s_->waiters;
    }
    // Done after mu is released, because the callback locks mu too.
    timer->stop();
    return out;
}

void UnlockState::noteWant() {
    WallTime now = p_.clock->now();
    std::lock_guard lk(s_->mu);
    s_->want = now;
}

void UnlockState::noteWaiting() {
    // Read by "taken" to tell whether a sign-in screen is listening.
    WallTime now = p_.clock->now();
    std::lock_guard lk(s_->mu);
    s_->waiting = now;
}

void UnlockState::noteHanded() {
    WallTime now = p_.clock->now();
    std::lock_guard lk(s_->mu);
    s_->handed = now;
}

bool UnlockState::admit(const std::string& caller) {
    if (isSystem(caller)) return true;
    WallTime now = p_.clock->now();
    std::lock_guard lk(s_->mu);
    auto& all = s_->requests;
    // Caps the memory that callers can take up. When 256 are known, a new one first clears out
    // those with no request in the last minute, and is turned away if that frees no place.
    if (!all.contains(caller) && all.size() >= maxCallers) {
        for (auto it = all.begin(); it != all.end();) {
            prune(it->second, now, requestWindow);
            it = it->second.empty() ? all.erase(it) : std::next(it);
        }
        if (all.size() >= maxCallers) return false;
    }
    auto& q = all[caller];
    prune(q, now, requestWindow);
    // The 121st request within 60 s is refused and not recorded, so asking while blocked does not
    // prolong the block.
    if (q.size() >= maxRequests) return false;
    q.push_back(now);
    return true;
}

bool UnlockState::traceDue(bool system) {
    WallTime now = p_.clock->now();
    std::lock_guard lk(s_->mu);
    WallTime& last = system ? s_->lastTraceSystem : s_->lastTraceOthers;
    // Only a line that is logged moves the time forward, so a steady stream still gives a line
    // after each quiet minute instead of falling silent.
    if (last != WallTime{} && now - last <= traceQuiet) return false;
    last = now;
    return true;
}

bool UnlockState::refusalDue() {
    WallTime now = p_.clock->now();
    std::lock_guard lk(s_->mu);
    if (s_->lastRefusal != WallTime{} && now - s_->lastRefusal <= traceQuiet) return false;
    s_->lastRefusal = now;
    return true;
}

std::size_t UnlockState::openChallenges() {
    std::lock_guard lk(s_->mu);
    return s_->nonces.size();
}

std::size_t UnlockState::waiters() {
    std::lock_guard lk(s_->mu);
    return s_->waiters;
}

bool UnlockState::credPending() {
    std::lock_guard lk(s_->mu);
    return s_->pending.has_value();
}

// ---- One connection ----

bool credHandOffAllowed(const UnlockCaller& who) {
    // Both sessions must be known: two unknown ones are not a match.
    return isSystem(who.sid) && who.session && who.consoleSession && *who.session == *who.consoleSession;
}

void serveUnlock(Conn& c, UnlockState& ul, const std::function<UnlockCaller()>& identify) {
    Clock& clock = ul.clock();
    std::string buf;
    // Room for a full request up front, so the buffer need not move while it fills within that
    // size: a reallocation would free the old block without clearing it, and the line may hold a
    // password or key.
    buf.reserve(maxUnlockRequest + 4096);
    WipeOnExit wipeBuf(buf);
    c.setReadDeadline(clock.now() + unlockLineWait);
    auto got = readUnlockLine(c, buf, maxUnlockRequest);
    if (got.how == LineRead::ended || got.how == LineRead::failed) {
        // Gone, slow or broken before a whole line: no reply.
        c.close();
        return;
    }
    bool tooLong = got.how == LineRead::tooLong;
    std::size_t nl = got.nl;

    UnlockCaller who = identify();
    bool system = isSystem(who.sid);
    std::string reply;
    WipeOnExit wipeReply(reply);
    bool handed = false;
    // A view into buf, which must therefore stay unchanged until the line has been handled.
    std::string_view line = tooLong ? std::string_view() : trimAscii(std::string_view(buf).substr(0, nl));
    if (tooLong) {
        reply = encodeUlResp(errorReply(errBadRequest));
    } else if (line == "want" || line == "wait") {
        if (ul.traceDue(system)) logf("unlock pipe: {} from SYSTEM={}", quoted(line), system);
        if (!ul.admit(who.sid)) {
            reply = "no\n";
        } else if (line == "want") {
            ul.noteWant();
            reply = "ok\n";
        } else if (!system) {
            // "want" is open to any admitted caller, but "wait" can return a password, so everyone
            // except LocalSystem stops here.
            reply = "no\n";
        } else if (!credHandOffAllowed(who)) {
            if (ul.refusalDue()) {
                auto text = [](const std::optional<std::uint32_t>& s) {
                    return s ? std::to_string(*s) : std::string("unknown");
                };
                logf("unlock pipe: \"wait\" refused: the sign-in screen is in session {}, the console is {}",
                     text(who.session), text(who.consoleSession));
            }
            reply = "no\n";
        } else {
            // Noted before blocking, so that "taken" already sees the tile during the wait.
            ul.noteWaiting();
            if (auto cred = ul.ulWaitCred(credWait, who.pid)) {
                reply = credLine(cred->user, cred->domain, cred->pw);
                cred->wipe();
                handed = true;
            } else {
                reply = "none\n";
            }
        }
    } else if (!ul.admit(who.sid)) {
        reply = encodeUlResp(errorReply(errTooManyRequests));
    } else if (auto req = decodeUlReq(line)) {
        // Set from the connection after decoding, so nothing written in the line decides who is
        // asking.
        req->caller = who.sid;
        ulResp r = ul.ulHandle(*req);
        req->wipe();
        reply = encodeUlResp(r);
        r.wipe();
    } else {
        reply = encodeUlResp(errorReply(errBadRequest));
    }
    // Counted from now, since a "wait" may already have spent 25 s before there was anything to
    // write.
    c.setWriteDeadline(clock.now() + replyWait);
    bool wrote = c.write(reply).has_value();
    // Noted only after a successful write, so "taken" does not report a password that failed to go
    // out.
    if (handed && wrote) {
        ul.noteHanded();
        logf("unlock: handed to the sign-in screen (pid {})", who.pid);
    }
    c.close();
}

} // namespace orv
