// The unlock flow of the tray application against a scripted sign-in service, a scripted phone and
// the virtual clock: set-up and its failures with their boxes, turning off, the unlock attempt, the
// asking of the phone and the watcher, and the phone's answers queue.
#include "signin/unlockflow.h"

#include "link/dispatch.h"
#include "link/status.h"
#include "ui/i18n.h"
#include "unit/fakes/fake_conn.h"
#include "unit/fakes/log_capture.h"

#include <gmock/gmock.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <thread>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace orv::test {
namespace {

// The leak checks search the log for this exact text and for the key below, so a test that sends
// either one should use these constants and not a short text like "c", which could match by
// chance.
constexpr std::string_view challenge = "q2Vx7mBz0J1cFhS9aLtWn3kYpD5uEoR8iGvXyZ4sMbA=";
constexpr std::string_view phoneKey = "Zm9yIHRoZSB0ZXN0IG9ubHk6IDMyIGJ5dGVzIG9mIGs=";
// The error the failing pipe gives. The tests expect it word for word after a box's text, inside
// the phone's "ul_done" error and in the log, which shows that the flow passes the cause on
// unchanged.
constexpr std::string_view pipeDown = "open pipe: The system cannot find the file specified.";

// Stands in for the translator and marks what went through it. An expected box of T("The phone
// didn't answer: ") + "no fingerprint enrolled" thus says that the sentence is translated and the
// phone's own reason is added as it came, while T("no answer") says that this reason is translated
// too.
std::string T(std::string_view s) {
    return "T(" + std::string(s) + ")";
}

// One message the flow sent, with the phone it went to.
struct Sent {
    // The phone's device name, "Pixel" or "Galaxy", which the tests compare instead of the
    // pointer.
    std::string to;
    Msg m;
    // True when the message left through the sendSecret port; this is all that tells the two send
    // ports apart here.
    bool secret = false;
};

// The scripted sign-in service, a phone or two, and every other port recorded. Open to the
// arrangements of the case tables.
class UnlockWorld : public ::testing::Test {
public:
    // Arranges a world in which every step succeeds, so a test changes only the reply or the flag
    // it is about. The tile is registered and the PC locked by the members' defaults.
    void SetUp() override {
        std::tie(phone, phoneConn) = fakeClient("10.0.0.7:41000");
        phone->device = "Pixel";
        std::tie(other, otherConn) = fakeClient("10.0.0.8:41000");
        other->device = "Galaxy";
        active = phone;
        reply("status", ulResp{.On = true, .User = "DESK\\dana", .V = "2.4.77"});
        reply("challenge", ulResp{.Ok = true, .Text = std::string(challenge)});
        // Text is the id of the set-up, which the later "confirm" or "cancel" has to carry, and K
        // is the key that goes on to the phone in "ul_store". The flow needs both: a reply that
        // lacks either one counts as empty.
        reply("enroll", ulResp{.Ok = true, .Text = "5e7a1d", .K = std::string(phoneKey), .User = "DESK\\dana"});
        reply("confirm", ulResp{.Ok = true, .User = "DESK\\dana"});
        reply("cancel", ulResp{.Ok = true});
        reply("unlock", ulResp{.Ok = true});
        reply("forget", ulResp{.Ok = true});
        reply("sid", ulResp{.Ok = true});
        // Nobody has picked the tile, so a watcher that runs on these defaults looks but never
        // asks the phone.
        reply("wanted", ulResp{});
        reply("taken", ulResp{});
        reply("tail", ulResp{.Text = "--- signin-service.log ()\nunlock: fingerprint checked"});
    }

    // Builds the ports around this fixture. The lambdas hold the fixture's address and read its
    // members when they are called, so a reply or flag changed after the flow was built still
    // takes effect, and a flow must not outlive the fixture.
    UnlockFlowPorts ports() {
        UnlockFlowPorts p;
        // Stores a copy of the request before the flow can wipe its own. That is why the tests can
        // still read the password and the key from calls, although checkSecretWiped finds the
        // flow's request empty.
        p.call = [this](const ulReq& r) -> Result<ulResp> {
            std::lock_guard lk(mu);
            calls.push_back(r);
            if (r.Op == "unlock" || r.Op == "enroll") {
                // Points at the flow's own request, not at the copy in calls, since only the
                // original can show the wipe. The request therefore has to exist until the next
                // port that calls checkSecretWiped.
                secretReq = &r;
                secretOp = r.Op;
            }
            // A failure of the pipe goes before any scripted reply, and the request is already in
            // calls, so ops() lists attempts that failed too. It differs from a ulResp with Error
            // set, which is a service that answered and refused.
            if (auto it = failing.find(r.Op); it != failing.end()) return fail(it->second);
            return replies[r.Op];
        };
        // Read anew at each look, so onSleep or a test can unlock the PC in the middle of an
        // attempt.
        p.pcLocked = [this] { return locked.load(); };
        // Records the message type and the key, as in "route Pixel key space". Returning false
        // plays a sign-in screen that could not be given the key press.
        p.logonRoute = [this](const ClientPtr& c, const Msg& m) {
            note("route " + c->device + " " + m.T + " " + m.Key);
            checkSecretWiped();
            return routeTakes;
        };
        p.credProvRegistered = [this] { return registered.load(); };
        p.runElevated = [this](const std::string& arg, Duration wait) {
            note(fmt::format("elevated {} {}s", arg, std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
            // The outcome of the run and the tile's registration are set apart, so that a run
            // which reports success and still leaves no tile can be played.
            registered = registersOnInstall;
            return installWorks;
        };
        p.askWindowsPassword = [this] {
            note("prompt");
            // Returns a copy, so the flow may wipe its password and the next prompt still gives
            // the full one.
            return prompt;
        };
        p.msaEmails = [this] { return msa; };
        p.yesNo = [this](const std::string& q) {
            note("ask " + q);
            return yes;
        };
        p.messageBox = [this](const std::string& text) {
            // A set-up that the service refuses ends in a box and not in a message to the phone,
            // so the wipe has to be checked on this path as well.
            checkSecretWiped();
            note("box " + text);
        };
        // The flow's own texts come back marked by T, while the status texts below are the real
        // English ones. Boxes are therefore expected inside T(...) and the errors in "ul_done" as
        // plain sentences.
        p.tr = [](std::string_view s) { return T(s); };
        p.statusText = [](std::string_view k) { return uiTextFor(k, "en"); };
        p.hostname = [] { return std::string("DESK"); };
        p.lastActive = [this] {
            std::lock_guard lk(mu);
            return active;
        };
        p.send = [this](const ClientPtr& c, const Msg& m) { record(c, m, false); };
        p.sendSecret = [this](const ClientPtr& c, const Msg& m) { record(c, m, true); };
        // By default the task runs here, on the caller's thread, and has ended when fromPhone
        // returns. With inlineTasks off it is kept in pending and counts as running until the test
        // calls it.
        p.startTask = [this](std::string label, std::function<void()> fn) {
            note("task " + label);
            if (inlineTasks)
                fn();
            else
                pending.push_back(std::move(fn));
        };
        // Takes no real time: the virtual clock moves first, then onSleep gets the number of this
        // sleep, counted from 1. What onSleep changes is seen at the flow's next look.
        p.sleep = [this](Duration d) {
            clock.advance(d);
            int n = ++sleeps;
            if (onSleep) onSleep(n);
        };
        p.clock = &clock;
        return p;
    }

    void reply(const std::string& op, ulResp r) {
        // The flow may be reading the replies on the set-up's thread at this moment.
        std::lock_guard lk(mu);
        replies[op] = std::move(r);
    }
    void note(const std::string& s) {
        std::lock_guard lk(mu);
        events.push_back(s);
    }
    void record(const ClientPtr& c, const Msg& m, bool secret) {
        // Comes before the lock below because checkSecretWiped takes mu itself, and a std::mutex
        // locked twice by one thread is undefined behaviour.
        checkSecretWiped();
        std::lock_guard lk(mu);
        sent.push_back({c->device, m, secret});
        events.push_back("send " + c->device + " " + m.T);
        // Wakes a waitSent on the test's thread, which then searches the messages again.
        cv.notify_all();
    }
    // The request that carried the password or the phone's key is wiped once the service answered.
    void checkSecretWiped() {
        std::lock_guard lk(mu);
        if (!secretReq) return;
        EXPECT_THAT(secretReq->Text, IsEmpty()) << secretOp << ": the password or challenge";
        EXPECT_THAT(secretReq->K, IsEmpty()) << secretOp << ": the phone's key";
        // Each secret request is checked once, at the first port used after it. Later ports must
        // not follow the pointer, as the request may be gone by then.
        secretReq = nullptr;
    }
    std::vector<std::string> ops() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (auto& r : calls) out.push_back(r.Op);
        return out;
    }
    std::vector<std::string> take() {
        std::lock_guard lk(mu);
        // Empties the record, so a loop over cases sees only the events of its own round. Since
        // boxes() reads the same list, it finds nothing from before a take().
        return std::exchange(events, {});
    }
    std::vector<std::string> boxes() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        // Reads the boxes out of the events and leaves them there, cutting the four characters of
        // "box " off each.
        for (auto& e : events)
            if (e.starts_with("box ")) out.push_back(e.substr(4));
        return out;
    }
    // The next message of the kind sent since the last one taken; waits for it in real time.
    std::optional<Sent> waitSent(std::string_view kind) {
        std::unique_lock lk(mu);
        std::optional<Sent> got;
        // The condition is tested before the first wait, so a message sent before this call is
        // found at once. The five seconds are real ones, since the flow runs on a real thread;
        // when they pass, the result is empty and seen stays where it was.
        cv.wait_for(lk, 5s, [&] {
            for (std::size_t i = seen; i < sent.size(); ++i)
                if (sent[i].m.T == kind) {
                    got = sent[i];
                    // Moves past the match and everything before it. After "ul_keys" and
                    // "ul_store" were sent, waiting for "ul_store" first sets seen to 2, and a
                    // later wait for "ul_keys" would not find it; ask for the kinds in the order
                    // they are sent.
                    seen = i + 1;
                    return true;
                }
            return false;
        });
        return got;
    }
    std::vector<Sent> allSent() {
        std::lock_guard lk(mu);
        return sent;
    }
    // Lets a waiting set-up's time run out: once its wait stands, past the wait.
    void runOut(Duration wait) {
        // Polls for up to 500 times 10 ms, five real seconds, until the flow has a timer on the
        // virtual clock. Advancing earlier would be lost: the flow would count its deadline from
        // the time already moved on and go on waiting.
        for (int i = 0; i < 500 && clock.pendingTimers() == 0; ++i) std::this_thread::sleep_for(10ms);
        // A failed ASSERT here leaves only runOut, not the test that called it.
        ASSERT_GT(clock.pendingTimers(), 0u) << "nothing waits";
        clock.advance(wait);
    }

    VirtualClock clock;
    LogCapture log;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<Sent> sent;
    // Index into sent of the first message that waitSent has not passed yet.
    std::size_t seen = 0;
    std::vector<ulReq> calls;
    // The unlock or enroll request whose wipe is still to be checked, null when there is none.
    const ulReq* secretReq = nullptr;
    std::string secretOp;
    // By the request's Op. An op without an entry gets an empty ulResp, which reports neither
    // success nor an error.
    std::map<std::string, ulResp> replies;
    // Op to error text; an entry here makes the call itself fail, whatever replies holds. Tests
    // that loop over cases clear it, or the failure would carry over to the next one.
    std::map<std::string, std::string> failing;
    std::vector<std::function<void()>> pending; // started tasks not run yet
    bool inlineTasks = true;
    std::atomic<int> sleeps{0};
    std::function<void(int)> onSleep;

    ClientPtr phone, other, active;
    std::shared_ptr<FakeConn> phoneConn, otherConn;
    // Atomic because a set-up reads them on its own thread while the test runs on another.
    std::atomic<bool> locked{true}, registered{true};
    bool installWorks = true, registersOnInstall = true;
    bool routeTakes = true;
    bool yes = true;
    WindowsPassword prompt{.user = "dana", .domain = "DESK", .password = "correct horse", .ok = true};
    std::vector<std::string> msa;
};

// ---- Set-up ----

class SetUp : public UnlockWorld {
protected:
    // The flow's set-up on a thread of its own while the test plays the phone.
    std::future<bool> start(UnlockFlow& flow) {
        // setEnabled(true) returns only when the phone has answered or the time ran out, so it
        // cannot run on the thread that plays the phone. The flow is held by reference: declare it
        // before the future, whose destructor waits for the thread, so that the flow is destroyed
        // after it.
        return std::async(std::launch::async, [&flow] { return flow.setEnabled(true); });
    }
};

// Follows a whole set-up: "ul_keys" to the phone, its public key into "enroll", the returned key
// out in "ul_store", and "confirm" once the phone reports that it is stored.
TEST_F(SetUp, EnrolsThePhonesKeyAndHandsItTheSealingKey) {
    msa = {"dana@example.com"};
    UnlockFlow flow(ports());
    auto done = start(flow);
    // The question must be out before the phone answers, because an answer that comes outside a
    // set-up is not kept.
    ASSERT_TRUE(waitSent("ul_keys"));
    // A confirmation left over from before comes first: the wait for the key drops it.
    flow.fromPhone(phone, Msg{.T = "ul_stored"});
    flow.fromPhone(phone, Msg{.T = "ul_pub", .Text = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"});
    auto store = waitSent("ul_store");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->to, "Pixel");
    EXPECT_EQ(store->m.Text, phoneKey);
    EXPECT_EQ(store->m.Name, "DESK");
    EXPECT_TRUE(store->secret) << "the key went out through a send that keeps a copy";
    flow.fromPhone(phone, Msg{.T = "ul_stored", .Ok = true});
    EXPECT_TRUE(done.get());

    // The new set-up replaces an older one only once the phone kept its key.
    EXPECT_THAT(ops(), ElementsAre("enroll", "confirm"));
    ASSERT_EQ(calls.size(), 2u);
    // The confirmation names the set-up by the id from the "enroll" reply.
    EXPECT_EQ(calls[1].Text, "5e7a1d");
    const ulReq& enroll = calls[0];
    EXPECT_EQ(enroll.User, "dana");
    EXPECT_EQ(enroll.Domain, "DESK");
    // Still readable because calls holds a copy made before the flow wiped its request.
    EXPECT_EQ(enroll.Text, "correct horse");
    EXPECT_EQ(enroll.Pub, "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE");
    // The Microsoft account names found on the PC go along beside the user name that was typed.
    EXPECT_THAT(enroll.Alts, ElementsAre("dana@example.com"));
    EXPECT_THAT(boxes(), ElementsAre(T("Done. When this PC is locked, press a key to show the sign-in screen, pick the "
                                       "Orvalesca tile (or tap the lock in the phone's PC screen) and touch the "
                                       "phone's fingerprint sensor. Your password and PIN keep working as before.")));
    EXPECT_FALSE(log.has("correct horse")) << "the password reached the log";
    EXPECT_FALSE(log.has(phoneKey)) << "the key reached the log";
}

// The install comes before the password prompt, so the password is asked for only once the tile is
// there. The phone's answer here leaves Ok unset and still counts as a yes.
TEST_F(SetUp, InstallsTheSignInPartFirstWhenTheTileIsMissing) {
    registered = false;
    UnlockFlow flow(ports());
    auto done = start(flow);
    ASSERT_TRUE(waitSent("ul_keys"));
    flow.fromPhone(phone, Msg{.T = "ul_pub", .Text = "pub"});
    ASSERT_TRUE(waitSent("ul_store"));
    flow.fromPhone(phone, Msg{.T = "ul_stored"});
    EXPECT_TRUE(done.get());
    auto ev = take();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0], "elevated --logon-install 120s");
    EXPECT_EQ(ev[1], "prompt");
    EXPECT_EQ(sleeps.load(), 1) << "the pause after the install";
}

// What the phone does with each question: answers it, or lets the time run out.
struct PhoneStep {
    std::optional<Msg> answer; // nothing: no answer in time
    bool fromOther = false;    // the answer comes from another signed-in phone, and nothing from this one
};

// One way for a set-up to fail, with all that may be seen of it. The vector phone has one step for
// each question the flow is expected to send, so a shorter one means that the set-up ends earlier.
struct FailCase {
    const char* name;
    // May be null: the default world then stays as it is and the phone's answers alone cause the
    // failure.
    std::function<void(UnlockWorld&)> arrange;
    std::vector<PhoneStep> phone; // to "ul_keys", then to "ul_store"
    std::vector<std::string> boxes;
    std::vector<std::string> ops;
    std::vector<std::string> sentKinds;
};

// GoogleTest finds this function by its name and prints the case with it; otherwise a failure
// would show the struct's raw bytes.
void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.name;
}

class SetUpFails : public SetUp, public ::testing::WithParamInterface<FailCase> {};

TEST_P(SetUpFails, EndsWithItsOneBoxAndNothingSetUp) {
    const FailCase& c = GetParam();
    // Calling an empty std::function would throw std::bad_function_call.
    if (c.arrange) c.arrange(*this);
    UnlockFlow flow(ports());
    auto done = start(flow);
    // Questions and waits go by the same index: step 0 answers "ul_keys" within ulPubWait, step 1
    // answers "ul_store" within ulStoredWait.
    const char* asks[] = {"ul_keys", "ul_store"};
    Duration waits[] = {ulPubWait, ulStoredWait};
    for (std::size_t i = 0; i < c.phone.size(); ++i) {
        ASSERT_TRUE(waitSent(asks[i])) << asks[i];
        if (c.phone[i].answer) flow.fromPhone(c.phone[i].fromOther ? other : phone, *c.phone[i].answer);
        // An answer from the other phone must not end the wait, so that case still needs the time
        // to run out, just like a phone that says nothing.
        if (!c.phone[i].answer || c.phone[i].fromOther) runOut(waits[i]);
    }
    if (done.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the set-up still waits for the phone";
        // Moves past both waits, so that a set-up which wrongly goes on waiting ends and the get()
        // below does not block the whole run.
        clock.advance(ulPubWait + ulStoredWait);
    }
    EXPECT_FALSE(done.get());
    EXPECT_EQ(boxes(), c.boxes);
    EXPECT_EQ(ops(), c.ops);
    for (const auto& r : calls) {
        // The failing paths must name the set-up too: "cancel" withdraws the one just enrolled
        // when the phone did not keep the key.
        if (r.Op == "cancel" || r.Op == "confirm") {
            EXPECT_EQ(r.Text, "5e7a1d") << r.Op << " names the set-up";
        }
    }
    std::vector<std::string> kinds;
    for (auto& s : allSent()) kinds.push_back(s.m.T);
    EXPECT_EQ(kinds, c.sentKinds);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetUpFails,
    ::testing::Values(
        FailCase{"NoPhone",
                 [](UnlockWorld& w) { w.active = nullptr; },
                 {},
                 {T("Connect the phone first (open Orvalesca on it), then try again.")},
                 {},
                 {}},
        FailCase{"InstallDeclined", [](UnlockWorld& w) {
                     // The flow ends without a box when the install is declined, as it does for a
                     // cancelled prompt: the expected boxes are empty in both.
                     w.registered = false;
                     w.installWorks = false;
                     w.registersOnInstall = false;
                 },
                 {}, {}, {}, {}},
        // The run said yes but the tile is still not registered.
        FailCase{"InstallLeftNoTile", [](UnlockWorld& w) {
                     w.registered = false;
                     w.registersOnInstall = false;
                 },
                 {}, {}, {}, {}},
        FailCase{"PromptCancelled", [](UnlockWorld& w) { w.prompt = {}; }, {}, {}, {}, {}},
        FailCase{"PromptWithoutPassword", [](UnlockWorld& w) { w.prompt = {.user = "dana", .ok = true}; }, {}, {},
                 {}, {}},
        FailCase{"PhoneSilent",
                 nullptr,
                 {{std::nullopt}},
                 {T("The phone didn't answer: ") + T("no answer")},
                 {},
                 {"ul_keys"}},
        FailCase{"PhoneRefusesTheKeyPair",
                 nullptr,
                 {{Msg{.T = "ul_pub", .Error = "no fingerprint enrolled"}}},
                 {T("The phone didn't answer: ") + "no fingerprint enrolled"},
                 {},
                 {"ul_keys"}},
        FailCase{"PhoneSaysNoWithoutReason",
                 nullptr,
                 {{Msg{.T = "ul_pub", .Text = "pub", .Ok = false}}},
                 {T("The phone didn't answer: ")},
                 {},
                 {"ul_keys"}},
        // Only the phone being set up answers: another phone's key is never enrolled.
        FailCase{"AnotherPhonesKey",
                 nullptr,
                 {{Msg{.T = "ul_pub", .Text = "pub"}, true}},
                 {T("The phone didn't answer: ") + T("no answer")},
                 {},
                 {"ul_keys"}},
        FailCase{"WrongPassword", [](UnlockWorld& w) { w.reply("enroll", ulResp{.Error = "password"}); },
                 {{Msg{.T = "ul_pub", .Text = "pub"}}},
                 {T("Windows didn't accept that password. Use your account's password (not the PIN) and try again.")},
                 {"enroll"},
                 {"ul_keys"}},
        FailCase{"ServiceRefusesTheKey", [](UnlockWorld& w) { w.reply("enroll", ulResp{.Error = "not an EC key"}); },
                 {{Msg{.T = "ul_pub", .Text = "pub"}}},
                 {T("Couldn't set it up:") + " not an EC key"},
                 {"enroll"},
                 {"ul_keys"}},
        FailCase{"NoService", [](UnlockWorld& w) { w.failing["enroll"] = std::string(pipeDown); },
                 {{Msg{.T = "ul_pub", .Text = "pub"}}},
                 {T("Couldn't set it up:") + " " + std::string(pipeDown)},
                 {"enroll"},
                 {"ul_keys"}},
        // A reply without a key is no success: the phone would keep nothing that opens the password.
        FailCase{"ReplyWithoutKey", [](UnlockWorld& w) { w.reply("enroll", ulResp{.Ok = true, .Text = "5e7a1d"}); },
                 {{Msg{.T = "ul_pub", .Text = "pub"}}},
                 {T("Couldn't set it up:") + " the sign-in service's reply is empty"},
                 {"enroll"},
                 {"ul_keys"}},
        // Nor one without the set-up's id: it could never be confirmed.
        FailCase{"ReplyWithoutId",
                 [](UnlockWorld& w) { w.reply("enroll", ulResp{.Ok = true, .K = std::string(phoneKey)}); },
                 {{Msg{.T = "ul_pub", .Text = "pub"}}},
                 {T("Couldn't set it up:") + " the sign-in service's reply is empty"},
                 {"enroll"},
                 {"ul_keys"}},
        FailCase{"PhoneDoesntKeepTheKey",
                 nullptr,
                 {{Msg{.T = "ul_pub", .Text = "pub"}}, {Msg{.T = "ul_stored", .Error = "fingerprint cancelled"}}},
                 {T("Setup wasn't finished on the phone: ") + "fingerprint cancelled"},
                 {"enroll", "cancel"},
                 {"ul_keys", "ul_store"}},
        FailCase{"PhoneNeverConfirms",
                 nullptr,
                 {{Msg{.T = "ul_pub", .Text = "pub"}}, {std::nullopt}},
                 {T("Setup wasn't finished on the phone: ") + T("no answer")},
                 {"enroll", "cancel"},
                 {"ul_keys", "ul_store"}},
        // The service let the set-up go (its wait passed, or it restarted): the phone forgets the
        // key it kept, since nothing on the PC opens with it.
        FailCase{"ServiceDroppedTheSetUp",
                 [](UnlockWorld& w) {
                     // The phone has already stored the key by now, so this is the one failure in
                     // the table after which "ul_forget" must follow.
                     w.reply("confirm", ulResp{.Error = "no set-up waiting to be confirmed: set it up again"});
                 },
                 {{Msg{.T = "ul_pub", .Text = "pub"}}, {Msg{.T = "ul_stored", .Ok = true}}},
                 {T("Couldn't set it up:") + " no set-up waiting to be confirmed: set it up again"},
                 {"enroll", "confirm"},
                 {"ul_keys", "ul_store", "ul_forget"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Turning off ----

TEST_F(UnlockWorld, TurningOffAsksFirstAndNoKeepsItOn) {
    struct Case {
        bool yes;
        // The pipe's error for "forget", or null when the service carries it out.
        const char* forgetFails;
        // What setEnabled returns is the state after the call and not whether it worked: true
        // means that unlocking is still on, either because the user said no or because turning off
        // failed.
        bool result;
        std::vector<std::string> ops;
        std::vector<std::string> events;
    } cases[] = {
        {false, nullptr, true, {}, {"ask " + T("Turn off unlocking this PC with the phone's fingerprint?")}},
        {true,
         nullptr,
         false,
         {"forget"},
         {"ask " + T("Turn off unlocking this PC with the phone's fingerprint?"), "send Pixel ul_forget"}},
        // The password is still sealed on the PC: the item stays checked and the phone keeps its key.
        {true,
         "open pipe: Access is denied.",
         true,
         {"forget"},
         {"ask " + T("Turn off unlocking this PC with the phone's fingerprint?"),
          "box " + T("Couldn't turn it off:") + " open pipe: Access is denied."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yes);
        // The flow is new in each case but the fixture is shared, so the earlier case's calls and
        // failures have to go first.
        calls.clear();
        failing.clear();
        if (c.forgetFails) failing["forget"] = c.forgetFails;
        yes = c.yes;
        UnlockFlow flow(ports());
        EXPECT_EQ(flow.setEnabled(false), c.result);
        // A no must end before the service hears of it, so its list of ops is empty.
        EXPECT_EQ(ops(), c.ops);
        EXPECT_EQ(take(), c.events);
    }
}

// ---- On or off ----

TEST_F(UnlockWorld, OnOnlyWithTheTileRegisteredAndTheServiceSayingOn) {
    // The rows change one condition at a time: the tile missing, the service not saying On, On
    // together with an error, and no service at all. Each alone is enough to make enabled() false.
    struct Case {
        bool registered;
        std::optional<ulResp> status; // nothing: the pipe fails
        bool on;
    } cases[] = {
        {true, ulResp{.On = true}, true},
        {false, ulResp{.On = true}, false},
        {true, ulResp{.V = "2.4.77"}, false},
        {true, ulResp{.On = true, .Error = "unknown op"}, false},
        {true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        registered = c.registered;
        // A failure left in place would hide the reply set for this case, since failing is looked
        // at first.
        failing.clear();
        if (c.status)
            reply("status", *c.status);
        else
            failing["status"] = std::string(pipeDown);
        UnlockFlow flow(ports());
        EXPECT_EQ(flow.enabled(), c.on) << c.registered << " " << (c.status ? c.status->Error : "pipe");
    }
}

// ---- The unlock attempt ----

struct GoCase {
    const char* name;
    bool locked;
    std::optional<ulResp> unlock; // nothing: the pipe fails
    // The number of the sleep during which the PC unlocks, counted from 1.
    int unlocksAtPoll;            // 0: never
    // The answer to "taken", which is asked only when the PC stayed locked to the end. On says
    // that the sign-in screen took the password and Ok that its tile is listening, so Ok alone
    // gives the "didn't take it" text.
    ulResp taken;
    bool routeTakes;
    std::string doneError;
    std::vector<std::string> ops;
    std::vector<std::string> logged;
    // Expected number of sleeps. A full run has 16, and its log line speaks of 8 s, so each look
    // is half a second after the one before.
    int polls;
};

void PrintTo(const GoCase& c, std::ostream* os) {
    *os << c.name;
}

class Go : public UnlockWorld, public ::testing::WithParamInterface<GoCase> {};

// The task runs inline and sleeps on the virtual clock, so the attempt is over when go returns and
// "ul_done" is already there.
TEST_P(Go, AnswersThePhoneWithTheOutcome) {
    const GoCase& c = GetParam();
    locked = c.locked;
    routeTakes = c.routeTakes;
    if (c.unlock)
        reply("unlock", *c.unlock);
    else
        failing["unlock"] = std::string(pipeDown);
    reply("taken", c.taken);
    onSleep = [&](int n) {
        // Sleeps count from 1, so a case with 0 never matches and the PC stays locked.
        if (n == c.unlocksAtPoll) locked = false;
    };
    UnlockFlow flow(ports());
    WallTime start = clock.now();
    flow.go(phone, Msg{.T = "ul_go", .Text = std::string(challenge), .Sig = "MEUCIQDsig", .K = std::string(phoneKey)});

    auto done = waitSent("ul_done");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->to, "Pixel");
    EXPECT_EQ(done->m.Error, c.doneError);
    EXPECT_EQ(ops(), c.ops);
    // When the PC isn't locked the service gets no request, and calls[0] would not exist.
    if (!c.ops.empty()) {
        EXPECT_EQ(calls[0].Text, challenge);
        EXPECT_EQ(calls[0].Sig, "MEUCIQDsig");
        EXPECT_EQ(calls[0].K, phoneKey);
    }
    for (const auto& l : c.logged) EXPECT_TRUE(log.has(l)) << l << "\n" << log.text();
    EXPECT_EQ(sleeps.load(), c.polls);
    // Ties the number of looks to the time they took: three looks must move the clock by exactly
    // three times ulPollEvery, with no other pause in between.
    EXPECT_EQ(clock.now() - start, c.polls * Duration(ulPollEvery));
    EXPECT_FALSE(log.has(phoneKey));
    EXPECT_FALSE(log.has(challenge));
}

// Builds the log line of an attempt that ran out. The order is taken first, then listening,
// whereas the reply holds them as On and Ok.
const std::string stillLocked(bool taken, bool listening) {
    return fmt::format("unlock: still locked after 8 s (password taken by the sign-in screen: {}, its tile listening: {})",
                       taken, listening);
}

// The cases at the edges matter most. An unlock at the 16th sleep is still a success, so the flow
// looks once more after its last pause. A key press that fails is only logged and the wait goes
// on, as the PC may still unlock.
INSTANTIATE_TEST_SUITE_P(
    Table, Go,
    ::testing::Values(
        // The service is not even asked.
        GoCase{"WhileUnlocked", false, ulResp{.Ok = true}, 0, {}, true, "The PC isn't locked", {},
               {"unlock: the PC isn't locked"}, 0},
        GoCase{"BadSignature", true, ulResp{.Error = "bad signature"}, 0, {}, true,
               "The PC didn't unlock (bad signature)", {"unlock"}, {"unlock: refused: bad signature"}, 0},
        GoCase{"TooManyTries", true, ulResp{.Error = "too many failed tries: wait 10 minutes"}, 0, {}, true,
               "The PC didn't unlock (too many failed tries: wait 10 minutes)", {"unlock"}, {}, 0},
        GoCase{"NoService", true, std::nullopt, 0, {}, true,
               "The PC didn't unlock (" + std::string(pipeDown) + ")", {"unlock"},
               {"unlock: refused: " + std::string(pipeDown)}, 0},
        GoCase{"EmptyReplyIsNoSuccess", true, ulResp{}, 0, {}, true,
               "The PC didn't unlock (the sign-in service's reply is empty)", {"unlock"}, {}, 0},
        GoCase{"UnlocksAtTheThirdLook", true, ulResp{.Ok = true}, 3, {}, true, "", {"unlock"},
               {"unlock: fingerprint accepted, waking the sign-in screen", "unlock: the PC is unlocked"}, 3},
        GoCase{"UnlocksAtTheLastLook", true, ulResp{.Ok = true}, 16, {}, true, "", {"unlock"},
               {"unlock: the PC is unlocked"}, 16},
        GoCase{"NoKeyPressOnTheSignInScreen", true, ulResp{.Ok = true}, 1, {}, false, "", {"unlock"},
               {"unlock: couldn't press a key on the sign-in screen", "unlock: the PC is unlocked"}, 1},
        // The tile took the password and Windows still said no: most likely a changed password.
        GoCase{"TakenButStillLocked", true, ulResp{.Ok = true}, 0, ulResp{.Ok = true, .On = true}, true,
               "Windows didn't accept the saved password. If you changed it, set it up again from Orvalesca's menu "
               "on the PC",
               {"unlock", "taken", "tail"},
               {stillLocked(true, true), "unlock: the service's log:\n--- signin-service.log ()\nunlock: fingerprint checked"},
               16},
        GoCase{"NeverTaken", true, ulResp{.Ok = true}, 0, ulResp{.Ok = true}, true,
               "The sign-in screen didn't take it. On the PC: press a key, pick the Orvalesca tile under Sign-in "
               "options, and try again",
               {"unlock", "taken", "tail"}, {stillLocked(false, true)}, 16}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnlockWorld, TheKeyPressGoesToTheSignInScreenAfterTheServiceAnswered) {
    // Unlocks at the first pause, so the events hold just the key press and the outcome. Calls to
    // the service are recorded in calls and do not show up among them.
    onSleep = [&](int) { locked = false; };
    UnlockFlow flow(ports());
    flow.go(phone, Msg{.T = "ul_go", .Text = std::string(challenge), .Sig = "s", .K = std::string(phoneKey)});
    EXPECT_THAT(take(), ElementsAre("route Pixel key space", "send Pixel ul_done"));
}

// ---- Asking the phone ----

TEST_F(UnlockWorld, AskingSendsTheChallengeOrSaysItIsNotSetUp) {
    UnlockFlow flow(ports());
    // With no phone to ask, the flow must not even fetch a challenge.
    flow.ask(nullptr);
    EXPECT_THAT(ops(), IsEmpty());

    flow.ask(phone);
    auto ask = waitSent("ul_ask");
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->to, "Pixel");
    EXPECT_EQ(ask->m.Text, challenge);
    EXPECT_EQ(ask->m.Name, "DESK");
    // The time is kept in nanoseconds since the Unix epoch, by the flow's own clock.
    EXPECT_EQ(flow.askedAt(), unixNanos(clock.now()));
    EXPECT_TRUE(log.has("unlock: asked the phone for the fingerprint"));
    EXPECT_FALSE(log.has(challenge));

    // Moves the clock away from the first ask. Without this step a refused ask that wrongly stored
    // its time would store the same value, and the last check could not see it.
    clock.advance(3s);
    std::int64_t before = flow.askedAt();
    // First a service that answers with an error, then a pipe that fails. The phone is told the
    // same thing for both, and only the log has the real reason.
    for (auto failure : {std::optional<std::string>("not set up"), std::optional<std::string>()}) {
        failing.clear();
        if (failure)
            reply("challenge", ulResp{.Error = *failure});
        else
            failing["challenge"] = std::string(pipeDown);
        flow.ask(phone);
        auto done = waitSent("ul_done");
        ASSERT_TRUE(done);
        EXPECT_EQ(done->m.Error,
                  "Fingerprint unlock isn't set up on this PC. On the PC: Orvalesca's menu › Unlock with phone fingerprint");
        EXPECT_TRUE(log.has("unlock: no challenge: " + (failure ? *failure : std::string(pipeDown))));
    }
    EXPECT_EQ(flow.askedAt(), before) << "a refused ask is no ask";
}

// ---- The watcher ----

TEST_F(UnlockWorld, WatcherAsksOnceWithinEightSecondsOfTheTile) {
    // A pick of the tile at the first look, again 2 s later, and again 9 s after the first.
    std::deque<bool> wanted{true, false, true, false, false, false, false, false, false, true};
    // Counted by the watcher's own condition below, so askedAtRound can say at which look each
    // question went out.
    int rounds = 0;
    std::vector<int> askedAtRound;
    auto p = ports();
    // Answers only "wanted" from the script and hands every other op to the fixture's port, a copy
    // of which is kept in base. The scripted looks therefore do not appear in calls.
    p.call = [&, base = p.call](const ulReq& r) -> Result<ulResp> {
        if (r.Op != "wanted") return base(r);
        bool on = !wanted.empty() && wanted.front();
        if (!wanted.empty()) wanted.pop_front();
        return ulResp{.On = on};
    };
    p.send = [&, base = p.send](const ClientPtr& c, const Msg& m) {
        if (m.T == "ul_ask") askedAtRound.push_back(rounds);
        base(c, m);
    };
    UnlockFlow watcher(p);
    // The condition is tested before each round: it holds for rounds 1 to 10 and ends the watch at
    // the eleventh test.
    watcher.watch([&] { return ++rounds <= 10; });
    // Rounds are a second apart. The pick at round 3 comes 2 s after the question of round 1 and
    // is ignored; the one at round 10 comes 9 s after it, past the eight seconds, and asks again.
    EXPECT_THAT(askedAtRound, ElementsAre(1, 10));
    EXPECT_EQ(sleeps.load(), 10) << "one look a second while locked";
}

TEST_F(UnlockWorld, WatcherOnlyLooksAtTheLockWhileUnlockedAndBacksOffWithoutAService) {
    struct Case {
        bool locked, registered;
        bool pipeFails;
        // How far one round moves the clock: 5 s while the PC is unlocked or has no tile, 10 s
        // when the service can't be reached, 1 s while it can be asked.
        std::int64_t secondsPerRound;
        std::vector<std::string> ops; // after the start's
    } cases[] = {
        {false, true, false, 5, {}},
        {true, false, false, 5, {}},
        {true, true, true, 10, {"wanted", "wanted"}},
        {true, true, false, 1, {"wanted", "wanted"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.locked << c.registered << c.pipeFails);
        locked = c.locked;
        registered = c.registered;
        failing.clear();
        if (c.pipeFails) failing["wanted"] = std::string(pipeDown);
        UnlockFlow flow(ports());
        // Drops the calls of the case before, so that ops() starts with what the watcher does at
        // its start.
        calls.clear();
        int rounds = 0;
        WallTime start = clock.now();
        flow.watch([&] { return ++rounds <= 2; });
        auto o = ops();
        // The owner is recorded at the start only when fingerprint unlock is on.
        std::vector<std::string> want;
        // Without the tile the flow knows that unlocking is off and does not ask the service for
        // its status. With it, the status is on by default and "sid" follows.
        if (c.registered) want = {"status", "sid"};
        want.insert(want.end(), c.ops.begin(), c.ops.end());
        EXPECT_EQ(o, want);
        // Two rounds ran, so the case with the failing pipe must have moved the clock by exactly
        // 20 s.
        EXPECT_EQ(clock.now() - start, std::chrono::seconds(2 * c.secondsPerRound));
    }
}

// ---- The after-lock trace ----

TEST_F(UnlockWorld, AfterTheLockTheTilesLogIsTraced) {
    struct Case {
        // When off, the trace ends after the status and must leave no line in the log at all.
        bool on;
        bool tailFails;
        std::vector<std::string> ops;
        std::string logged;
    } cases[] = {
        {false, false, {"status"}, ""},
        {true, false, {"status", "sid", "tail"},
         "unlock: after the lock, the sign-in tile's log:\n--- signin-service.log ()\nunlock: fingerprint checked"},
        {true, true, {"status", "sid", "tail"}, "unlock: after the lock, no sign-in service: " + std::string(pipeDown)},
    };
    for (const auto& c : cases) {
        calls.clear();
        failing.clear();
        // Lines of the case before could otherwise satisfy the search below.
        log.clear();
        reply("status", ulResp{.On = c.on});
        if (c.tailFails) failing["tail"] = std::string(pipeDown);
        UnlockFlow flow(ports());
        flow.logAfterLock();
        EXPECT_EQ(ops(), c.ops);
        if (c.logged.empty())
            EXPECT_THAT(log.lines(), IsEmpty());
        else
            EXPECT_TRUE(log.has(c.logged)) << log.text();
    }
}

// ---- The dispatch hook ----

TEST_F(UnlockWorld, HookStartsOneTaskPerKindAndPhoneAndQueuesTheAnswers) {
    // Keeps the tasks from running, which is the only way here to have an attempt still running
    // when the next answer comes in.
    inlineTasks = false;
    // Lets the attempts end at once when they are run later: with the PC unlocked they answer the
    // phone without calling the service or pausing.
    locked = false;
    UnlockFlow flow(ports());
    // Started, not run: each stays "running" until the test lets the tasks go.
    flow.fromPhone(phone, Msg{.T = "ul_go", .Text = "c", .K = std::string(phoneKey)});
    // Dropped with a log line, since this phone's first attempt has not ended. The other phone's
    // answer on the next line starts a task of its own, as the limit is for each phone.
    flow.fromPhone(phone, Msg{.T = "ul_go", .Text = "c", .K = std::string(phoneKey)});
    flow.fromPhone(other, Msg{.T = "ul_go", .Text = "c"});
    flow.fromPhone(phone, Msg{.T = "ul_req"});
    // The repeated request is dropped as well. A request and an attempt do not block each other,
    // which is why this phone has one task of each kind.
    flow.fromPhone(phone, Msg{.T = "ul_req"});
    // This and "ul_done" are kinds the PC sends; coming from a phone they start nothing.
    flow.fromPhone(phone, Msg{.T = "ul_forget"});
    flow.fromPhone(phone, Msg{.T = "ul_done"});
    EXPECT_THAT(take(), ElementsAre("task unlock go", "task unlock go", "task unlock ask"));
    EXPECT_TRUE(log.has("unlock: an attempt of this phone is still running: its new answer is dropped"));
    EXPECT_FALSE(log.has(phoneKey));
    EXPECT_THAT(ops(), IsEmpty()) << "the hook itself never calls the service";
    // Once they ended, the phone may start each again.
    for (auto& fn : std::exchange(pending, {})) fn();
    // Throws away what the finished tasks sent, so the next check sees only the newly started
    // ones.
    take();
    flow.fromPhone(phone, Msg{.T = "ul_go", .Text = "c"});
    flow.fromPhone(phone, Msg{.T = "ul_req"});
    EXPECT_THAT(take(), ElementsAre("task unlock go", "task unlock ask"));
    for (auto& fn : std::exchange(pending, {})) fn();
}

TEST_F(SetUp, OnlyThePhoneBeingSetUpIsHeard) {
    UnlockFlow flow(ports());
    // Outside a set-up nothing is kept.
    flow.fromPhone(phone, Msg{.T = "ul_pub", .Text = "stale"});
    auto done = start(flow);
    ASSERT_TRUE(waitSent("ul_keys"));
    // Another signed-in phone cannot fill the room the answer needs.
    for (int i = 0; i < 10; ++i) flow.fromPhone(other, Msg{.T = "ul_pub", .Text = "the other phone's key"});
    // The queue has room for four answers. Had the ten from the other phone been queued, this one
    // would have found it full and been dropped, and the search for "dropped" in the log would
    // show it.
    flow.fromPhone(phone, Msg{.T = "ul_pub", .Text = "this phone's key"});
    ASSERT_TRUE(waitSent("ul_store"));
    flow.fromPhone(other, Msg{.T = "ul_stored"});
    flow.fromPhone(phone, Msg{.T = "ul_stored"});
    EXPECT_TRUE(done.get());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].Pub, "this phone's key");
    EXPECT_FALSE(log.has("dropped"));
}

TEST_F(SetUp, OneSwitchAtATime) {
    UnlockFlow flow(ports());
    auto done = start(flow);
    ASSERT_TRUE(waitSent("ul_keys"));
    // Clicks while the set-up waits for the phone change nothing.
    EXPECT_FALSE(flow.setEnabled(true));
    // Both clicks return at once with the state as it was before the set-up ended or against the
    // request: asking for on gives false, asking for off gives true, and neither reaches a prompt
    // or a question.
    EXPECT_TRUE(flow.setEnabled(false));
    flow.fromPhone(phone, Msg{.T = "ul_pub", .Text = "pub"});
    ASSERT_TRUE(waitSent("ul_store"));
    flow.fromPhone(phone, Msg{.T = "ul_stored"});
    EXPECT_TRUE(done.get());
    auto ev = take();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "prompt"), 1);
    // No question was put, so the click to turn off stopped before the confirmation and not at a
    // refused one.
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.starts_with("ask "); }), 0);
    EXPECT_THAT(ops(), ElementsAre("enroll", "confirm"));
    // Once it ended, the switch works again.
    EXPECT_FALSE(flow.setEnabled(false));
}

TEST(UlPhoneQueue, WaitEndsWithAMessageOrWhenTheClockPassesTheDeadline) {
    VirtualClock clock;
    UlPhone q(clock);
    auto [c, conn] = fakeClient();
    // Already there.
    ASSERT_TRUE(q.offer(c, Msg{.T = "ul_pub"}));
    // An answer that is already queued comes back at once, without the clock having to move.
    auto e = q.take(clock.now() + 10s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->msg.T, "ul_pub");
    EXPECT_EQ(e->from, c);
    // A deadline already past takes nothing.
    EXPECT_FALSE(q.take(clock.now()));
    // Arrives while waiting.
    auto waiting = std::async(std::launch::async, [&] { return q.take(clock.now() + 60s); });
    while (clock.pendingTimers() == 0) std::this_thread::sleep_for(1ms);
    // The loop above waits until the take has its timer on the clock, so this answer really
    // reaches a waiting thread and not a queue that is read later.
    q.offer(c, Msg{.T = "ul_stored"});
    auto got = waiting.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->msg.T, "ul_stored");
    // Nothing arrives: only the clock ends the wait, at the deadline and not before.
    auto empty = std::async(std::launch::async, [&] { return q.take(clock.now() + 60s); });
    while (clock.pendingTimers() == 0) std::this_thread::sleep_for(1ms);
    clock.advance(59s);
    // Waits 50 ms of real time to show that 59 of the 60 virtual seconds do not end the wait; the
    // last second below does.
    EXPECT_EQ(empty.wait_for(50ms), std::future_status::timeout);
    clock.advance(1s);
    EXPECT_FALSE(empty.get());
    // Cleared answers are gone.
    q.offer(c, Msg{.T = "ul_pub"});
    q.clear();
    EXPECT_FALSE(q.take(clock.now()));
    // Room for four; a fifth is dropped at once, and the first stays first.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.offer(c, Msg{.T = "ul_stored", .N = i}));
    // offer returns false when the queue is full: the newest answer is lost, and the four before
    // it keep their places.
    EXPECT_FALSE(q.offer(c, Msg{.T = "ul_stored", .N = 4}));
    // The first one offered comes out first, so N is 0. The deadline is already reached, which
    // does not keep a queued answer from being taken.
    EXPECT_EQ(q.take(clock.now())->msg.N, 0);
}

// The key goes to the phone as the same one line any message is.
TEST(UnlockSend, ASecretMessageIsWrittenAsOneLineLikeAnyOther) {
    auto [c, conn] = fakeClient();
    Msg store{.T = "ul_store", .Text = std::string(phoneKey), .Name = "DESK"};
    c->sendSecret(store);
    c->send(store);
    auto lines = conn->lines();
    ASSERT_EQ(lines.size(), 2u);
    // Both sends must write the same text, so the phone needs no second way to read a message that
    // carries the key.
    EXPECT_EQ(lines[0], lines[1]);
    auto m = decodeMsg(lines[0]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Text, phoneKey);
    EXPECT_EQ(m->Name, "DESK");
}

// ---- The prompt's helpers ----

TEST(UnlockPrompt, DomainBeforeTheFirstBackslashWhenTheDomainFieldIsEmpty) {
    // A row with "CORP\\dana" and an empty domain gives "dana" and "CORP". Only the first
    // backslash splits, a leading one leaves the domain empty, and a domain that was filled in
    // leaves the user name as typed.
    struct Case {
        std::string user, domain, wantUser, wantDomain;
    } cases[] = {
        {"CORP\\dana", "", "dana", "CORP"},
        {"CORP\\dana\\x", "", "dana\\x", "CORP"},
        {"dana", "", "dana", ""},
        {"dana@example.com", "", "dana@example.com", ""},
        {"CORP\\dana", "OTHER", "CORP\\dana", "OTHER"},
        {"\\dana", "", "dana", ""},
    };
    for (auto c : cases) {
        // splitDomainUser changes both strings in place, so it works on copies and the case keeps
        // its input for the failure message.
        std::string u = c.user, d = c.domain;
        splitDomainUser(u, d);
        EXPECT_EQ(u, c.wantUser) << c.user;
        EXPECT_EQ(d, c.wantDomain) << c.user;
    }
}

TEST(UnlockPrompt, PrefilledWithTheOnlyMicrosoftAccountElseDomainAndUser) {
    EXPECT_EQ(prefillName({"dana@example.com"}, "DESK\\dana"), "dana@example.com");
    // With two accounts there is no telling which one is meant, so the name falls back to the
    // domain and user.
    EXPECT_EQ(prefillName({"dana@example.com", "d@work.example"}, "DESK\\dana"), "DESK\\dana");
    EXPECT_EQ(prefillName({}, "DESK\\dana"), "DESK\\dana");
    EXPECT_EQ(prefillName({}, ""), "");
}

TEST(UnlockPrompt, MicrosoftAccountsAreTheNamesWithAnAtSignAFewAtMost) {
    EXPECT_THAT(msaNamesOf({"dana@example.com", "S-1-5-21-1", "", "x@y"}), ElementsAre("dana@example.com", "x@y"));
    std::vector<std::string> many;
    // More names than maxMsaNames allows, so the cut must show. The names keep their order, and
    // the first ones are those that stay.
    for (int i = 0; i < 50; ++i) many.push_back(fmt::format("u{}@example.com", i));
    auto got = msaNamesOf(many);
    ASSERT_EQ(got.size(), maxMsaNames);
    EXPECT_EQ(got.front(), "u0@example.com");
}

TEST(UnlockPrompt, PasswordWipeEmptiesItAndKeepsTheNames) {
    // Longer than the small buffer inside a std::string, so the password lies on the heap, unlike
    // a short one.
    WindowsPassword pw{.user = "dana", .domain = "DESK", .password = "a long password of forty characters!!!!", .ok = true};
    pw.wipe();
    EXPECT_EQ(pw.password, "");
    EXPECT_EQ(pw.user, "dana");
}

// ---- The texts ----

TEST(UnlockTexts, TheFlowsBoxesAreInHebrewAndStayEnglishElsewhere) {
    // The English sentence itself is the key of the translation, so a text changed in the flow
    // must be changed here and in the table too. A language without an entry gets the English text
    // back unchanged.
    for (const char* s : {
             "Connect the phone first (open Orvalesca on it), then try again.",
             "The phone didn't answer: ",
             "Windows didn't accept that password. Use your account's password (not the PIN) and try again.",
             "Couldn't set it up:",
             "Done. When this PC is locked, press a key to show the sign-in screen, pick the Orvalesca tile (or tap "
             "the lock in the phone's PC screen) and touch the phone's fingerprint sensor. Your password and PIN keep "
             "working as before.",
             "Setup wasn't finished on the phone: ",
             "Turn off unlocking this PC with the phone's fingerprint?",
             "Couldn't turn it off:",
             "no answer",
             "Once only: your Windows account password (for a Microsoft account, its password). From now on the "
             "phone's fingerprint unlocks; the password stays encrypted on this PC and only the fingerprint can open "
             "it.",
             "Orvalesca: unlock with phone fingerprint",
         }) {
        EXPECT_NE(trIn("he", s), s) << s;
        for (const char* lang : {"es", "ru", "ar", "en"}) EXPECT_EQ(trIn(lang, s), s) << lang << ": " << s;
    }
    // The texts that go on with an error keep their space.
    EXPECT_TRUE(trIn("he", "The phone didn't answer: ").ends_with(" "));
    // The reason is joined directly to these two texts, so the space must be part of the
    // translation. "Couldn't set it up:" and "Couldn't turn it off:" end without one, and the flow
    // puts it in itself.
    EXPECT_TRUE(trIn("he", "Setup wasn't finished on the phone: ").ends_with(" "));
}

} // namespace
} // namespace orv::test
