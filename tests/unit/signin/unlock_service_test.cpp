// The sign-in service's unlock state: set-up kept until confirmed, challenges on the virtual clock,
// the caller checks and limits, the hand-off of a checked password, and one pipe connection.
#include "signin/unlock_service.h"

#include "signin/logon.h"
#include "unit/fakes/fake_conn.h"
#include "unit/fakes/log_capture.h"
#include "unit/signin/unlock_fakes.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <condition_variable>
#include <thread>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace orv::test {
namespace {

// Three separate callers for the access checks. In most tests "owner" sets up the PC, "otherUser"
// stands for a second account that has to be refused, and "system" is the well-known SID of
// LocalSystem, which is treated apart from both.
const std::string owner = "S-1-5-21-1-2-3-1001";
const std::string otherUser = "S-1-5-21-1-2-3-1002";
const std::string system = "S-1-5-18";
// Has spaces and a character outside ASCII on purpose. In UTF-8 it is 14 ASCII bytes and 3 for the
// snowman, so 17 bytes, and the credential line carries it as 34 hex digits. A plain ASCII
// password would not exercise bytes above 0x7f.
const std::string pw = "correct horse ☃";

// LocalSystem's sign-in screen in the active console session (1).
UnlockCaller consoleTile(std::uint32_t pid) {
    // The two session numbers must be equal for the hand-off to be allowed. A test that needs a
    // refused sign-in screen builds its own UnlockCaller with differing numbers instead of using
    // this.
    return UnlockCaller{.sid = system, .pid = pid, .session = 1, .consoleSession = 1};
}

// Drives a real UnlockState through ulHandle with its surroundings faked. Time moves only when a
// test advances the virtual clock, so expiry tests can hit exact limits, and the fakes stay
// reachable as members so that a test can change them between requests.
class Unlock : public ::testing::Test {
public:
    Unlock() {
        logon.accounts[{"ada", "PC1"}] = pw;
        // The state is built on the fakes by pointer and by lambdas that capture this fixture, so
        // accounts, process starts and file failures changed after this point still take effect on
        // the next request.
        ul = std::make_unique<UnlockState>(ports());
    }

    // Kept apart from the constructor so that a derived fixture can take the same ports, swap one
    // of them and build its own UnlockState, as UnlockRace does with the files.
    UnlockPorts ports() {
        return UnlockPorts{.clock = &clock,
                           .files = &files,
                           .dpapi = fakeDpapi,
                           .logonUserOK = [this](const std::string& u, const std::string& d,
                                                 const std::string& p) { return logon.check(u, d, p); },
                           .processStart =
                               [this](std::uint32_t pid) {
                                   // Tests call ulWaitCred from threads of their own, so this
                                   // lookup can run beside startedAt in the test's thread. The map
                                   // has its own lock for that reason.
                                   std::lock_guard lk(startedMu);
                                   auto it = started.find(pid);
                                   // A pid that no test registered yields the zero time, meaning
                                   // "unknown". The service has to refuse it: read as an ordinary
                                   // time it would lie long before the fingerprint check and would
                                   // pass as an old process.
                                   return it == started.end() ? WallTime{} : it->second;
                               },
                           .computerName = [] { return std::string("PC1"); },
                           .credProvRegistered = [] { return true; }};
    }
    void startedAt(std::uint32_t pid, WallTime t) {
        std::lock_guard lk(startedMu);
        started[pid] = t;
    }

    ulResp call(ulReq r, const std::string& caller = owner) {
        // The caller's identity is set here, over whatever the request holds, just as it belongs
        // to the connection and not to the message. The request is taken by value, so the entries
        // of the parameter tables are not changed.
        r.caller = caller;
        return ul->ulHandle(r);
    }
    ulResp enroll(TestPhone& p, const std::string& caller = owner) {
        // The reply to a good enrolment carries two things the next steps need: K, the key the
        // phone keeps, and Text, the id that "confirm" or "cancel" has to send back. Nothing is
        // saved yet at this point.
        return call({.Op = "enroll", .User = "ada", .Domain = "PC1", .Text = pw, .Pub = p.pub()}, caller);
    }
    // A set-up the phone finished: enrolled, k kept by the phone, confirmed.
    void setUp(TestPhone& p, const std::string& caller = owner) {
        auto e = enroll(p, caller);
        // A failed ASSERT returns from this helper but not from the test that called it. That is
        // why tests wrap the call in ASSERT_NO_FATAL_FAILURE; without it they would go on with a
        // phone that has no key.
        ASSERT_TRUE(e.Ok) << e.Error;
        p.k = e.K;
        auto c = call({.Op = "confirm", .Text = e.Text}, caller);
        ASSERT_TRUE(c.Ok) << c.Error;
    }
    std::string challenge(const std::string& caller = owner) {
        auto r = call({.Op = "challenge"}, caller);
        // This has to be EXPECT, because ASSERT returns without a value and does not compile in a
        // function that returns a string. On failure the test carries on with whatever text came
        // back.
        EXPECT_TRUE(r.Ok) << r.Error;
        return r.Text;
    }
    // Takes the challenge as an argument so that a test can use one twice, let it grow old or send
    // one issued to a different caller. The phone signs exactly the text it sends, and adds the
    // key it kept from set-up.
    ulResp unlockWith(TestPhone& p, const std::string& ch, const std::string& caller = owner) {
        return call({.Op = "unlock", .Text = ch, .Sig = p.sign(ch), .K = p.k}, caller);
    }
    ulResp unlock(TestPhone& p, const std::string& caller = owner) { return unlockWith(p, challenge(caller), caller); }

    // The order of these members matters. The clock, files, logon and started map are declared
    // before the state that uses them, so they are built first, and "ul" as the last member is
    // destroyed before them.
    VirtualClock clock;
    FakeUnlockFiles files;
    FakeLogon logon;
    std::mutex startedMu;
    std::map<std::uint32_t, WallTime> started;
    std::unique_ptr<UnlockState> ul;
};

// ---- Set-up and unlock ----

TEST_F(Unlock, SetUpThenTheFingerprintReleasesThePasswordToTheSignInScreenOnce) {
    // Both start times lie before the fingerprint check, which is what makes these two processes
    // eligible for the password. Pid 101 is held back to ask late, when 11 of the 12 seconds have
    // passed.
    startedAt(100, clock.now() - 1h);
    startedAt(101, clock.now() - 1min);
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    auto st = call({.Op = "status"});
    EXPECT_TRUE(st.On);
    EXPECT_EQ(st.User, "PC1\\ada");
    EXPECT_EQ(st.V, ORV_VERSION);
    // 44 characters is the length of 32 bytes in Base64: 32 bytes make 11 groups of up to three,
    // and each group takes four characters, padding included.
    EXPECT_EQ(phone.k.size(), 44u);
    auto saved = files.get("unlock.dat");
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->starts_with("DPAPI(")) << "sealed by DPAPI";
    // The fake DPAPI leaves its contents readable between the marks, so this search looks at the
    // record itself. It shows that the password is already encrypted inside, and that the phone's
    // key, needed to open it, is not stored next to it.
    EXPECT_EQ(saved->find(pw), std::string::npos);
    EXPECT_EQ(saved->find(phone.k), std::string::npos);
    EXPECT_EQ(files.get("unlock.sid"), owner);

    std::string ch = challenge();
    EXPECT_EQ(ch.size(), 44u);
    auto r = unlockWith(phone, ch);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_TRUE(ul->credPending());

    // A wait of zero seconds asks once and returns at once, so no thread is needed and the clock
    // can stay still.
    auto cred = ul->ulWaitCred(0s, 100);
    ASSERT_TRUE(cred.has_value());
    EXPECT_EQ(cred->user, "ada");
    EXPECT_EQ(cred->domain, "PC1");
    EXPECT_EQ(cred->pw, pw);
    // Once to each process, and only to processes that ran before the fingerprint was checked.
    EXPECT_FALSE(ul->ulWaitCred(0s, 100).has_value());
    // The check happened at the current virtual time, so a start 1 ms later is just too late. Such
    // a process could not have been the sign-in screen that was waiting for this fingerprint.
    startedAt(200, clock.now() + 1ms);
    EXPECT_FALSE(ul->ulWaitCred(0s, 200).has_value());
    EXPECT_FALSE(ul->ulWaitCred(0s, 300).has_value()) << "a process whose start is unknown";
    clock.advance(11s);
    EXPECT_TRUE(ul->ulWaitCred(0s, 101).has_value());
    // 12 s after the check the password is gone.
    startedAt(102, clock.now() - 1h);
    // The life of the password ends at 12 s exactly: at 11 s pid 101 still got it, one second
    // later it is gone. Pid 102 is eligible by its start time and never asked before, so age alone
    // explains its refusal.
    clock.advance(1s);
    EXPECT_FALSE(ul->credPending());
    EXPECT_FALSE(ul->ulWaitCred(0s, 102).has_value());
}

TEST_F(Unlock, NoPasswordKeyOrChallengeReachesTheLog) {
    // The capture starts before set-up, so the lines written by enrolment and confirmation are
    // searched too, along with those of the unlock and the hand-off.
    LogCapture log;
    startedAt(100, clock.now() - 1h);
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    std::string ch = challenge();
    std::string sig = phone.sign(ch);
    ASSERT_TRUE(call({.Op = "unlock", .Text = ch, .Sig = sig, .K = phone.k}).Ok);
    // Refused ones too, with the key and signature of the good one.
    EXPECT_FALSE(call({.Op = "unlock", .Text = ch, .Sig = sig, .K = phone.k}).Ok);
    EXPECT_FALSE(call({.Op = "enroll", .User = "ada", .Domain = "PC1", .Text = pw + "x", .Pub = phone.pub()}).Ok);
    FakeConn c;
    // The line goes through serveUnlock instead of ulWaitCred so that the pipe's own log lines are
    // covered. The password is already pending, so the call answers at once and needs no second
    // thread.
    c.feed("wait\n");
    serveUnlock(c, *ul, [] { return consoleTile(100); });
    ASSERT_EQ(c.lines().size(), 1u);
    EXPECT_TRUE(c.lines()[0].starts_with("cred\t"));
    std::string all = log.text();
    EXPECT_THAT(all, HasSubstr("unlock: set up for PC1\\ada (" + owner + ")"));
    EXPECT_THAT(all, HasSubstr("unlock: fingerprint checked: waiting for the sign-in screen"));
    EXPECT_THAT(all, HasSubstr("unlock: handed to the sign-in screen (pid 100)"));
    // substr(5) cuts off "cred" and its tab, which leaves the hex fields as they were sent.
    // Searching for them as well catches a log line that repeats the reply in its encoded form.
    for (const std::string& secret : {pw, pw + "x", phone.k, ch, sig, c.lines()[0].substr(5)})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// ---- Keep the old set-up until the new one is confirmed ----

TEST_F(Unlock, ANewSetUpWaitsForItsConfirmationWhileTheOldOneKeepsWorking) {
    TestPhone first, second;
    ASSERT_NO_FATAL_FAILURE(setUp(first));
    auto before = files.get("unlock.dat");
    auto e = enroll(second);
    ASSERT_TRUE(e.Ok) << e.Error;
    second.k = e.K;
    // Between enrolment and confirmation the new set-up must not touch the saved file. The write
    // count backs up the comparison of contents: it is still 1, from the first phone's set-up, so
    // the file was not even rewritten with equal bytes.
    EXPECT_EQ(files.get("unlock.dat"), before) << "nothing saved before the phone confirms";
    EXPECT_EQ(files.writesOf("unlock.dat"), 1);
    EXPECT_TRUE(unlock(first).Ok);

    auto c = call({.Op = "confirm", .Text = e.Text});
    ASSERT_TRUE(c.Ok) << c.Error;
    EXPECT_EQ(c.User, "PC1\\ada");
    EXPECT_EQ(files.writesOf("unlock.dat"), 2);
    // The first phone now fails on two counts, its signature and its key. The expected error is
    // the one for the signature, so the signature has to be judged before the service tries the
    // key on the stored password.
    EXPECT_EQ(unlock(first).Error, errBadSignature);
    EXPECT_TRUE(unlock(second).Ok);
    EXPECT_EQ(call({.Op = "confirm", .Text = e.Text}).Error, errNoSetupToConfirm) << "a set-up is confirmed once";
}

struct Unfinished {
    const char* what;
    // Ends a pending set-up in its own way and returns the reply. It gets the fixture, so it can
    // move the clock or enrol again, and the id of the pending set-up. An empty "error" below
    // means the step itself succeeds.
    std::function<ulResp(Unlock&, const std::string& id)> end;
    std::string error;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the raw bytes of the struct, since a std::function has no readable form. The
// other PrintTo functions serve the same end.
void PrintTo(const Unfinished& u, std::ostream* os) {
    *os << u.what;
}

class UnfinishedSetUp : public Unlock, public ::testing::WithParamInterface<Unfinished> {};

// The three ways to leave a set-up unconfirmed must have the same result: the saved bytes are
// unchanged, the first phone still unlocks, and the id is dead. The last check matters because a
// late confirm would otherwise replace a working set-up.
TEST_P(UnfinishedSetUp, LeavesTheOldOneInForce) {
    TestPhone first, second;
    ASSERT_NO_FATAL_FAILURE(setUp(first));
    auto before = files.get("unlock.dat");
    auto e = enroll(second);
    ASSERT_TRUE(e.Ok);
    auto r = GetParam().end(*this, e.Text);
    EXPECT_EQ(r.Error, GetParam().error);
    EXPECT_EQ(files.get("unlock.dat"), before);
    EXPECT_TRUE(unlock(first).Ok);
    // Whatever happened, that set-up can no longer be confirmed.
    EXPECT_EQ(call({.Op = "confirm", .Text = e.Text}).Error, errNoSetupToConfirm);
}

INSTANTIATE_TEST_SUITE_P(Table, UnfinishedSetUp,
                         ::testing::Values(Unfinished{"cancelled",
                                                      [](Unlock& t, const std::string& id) {
                                                          return t.call({.Op = "cancel", .Text = id});
                                                      },
                                                      ""},
                                           Unfinished{"confirmed too late",
                                                      [](Unlock& t, const std::string& id) {
                                                          // One second past the limit, so the id has expired
                                                          // whichever way the exact boundary is treated.
                                                          t.clock.advance(enrollConfirmWait + 1s);
                                                          return t.call({.Op = "confirm", .Text = id});
                                                      },
                                                      std::string(errNoSetupToConfirm)},
                                           Unfinished{"a newer enrolment by the same account",
                                                      [](Unlock& t, const std::string&) {
                                                          // The third phone can go out of scope right after
                                                          // enrolling, because the service holds its public
                                                          // key and nobody confirms it. The reply is cut down
                                                          // to its error, as the test compares nothing else.
                                                          TestPhone third;
                                                          auto r = t.enroll(third);
                                                          return ulResp{.Error = r.Ok ? "" : r.Error};
                                                      },
                                                      ""}));

// A pending set-up is tied to the account that enrolled it. A confirm by another account gets the
// same error as an unknown id, so the reply does not reveal that the id exists, and that account's
// cancel reports success while dropping nothing.
TEST_F(Unlock, ConfirmingForAnotherAccountOrAnUnknownSetUpChangesNothing) {
    TestPhone first, second;
    ASSERT_NO_FATAL_FAILURE(setUp(first));
    auto e = enroll(second);
    ASSERT_TRUE(e.Ok);
    EXPECT_EQ(call({.Op = "confirm", .Text = e.Text}, otherUser).Error, errNoSetupToConfirm);
    EXPECT_EQ(call({.Op = "confirm", .Text = "0123"}).Error, errNoSetupToConfirm);
    EXPECT_TRUE(call({.Op = "cancel", .Text = e.Text}, otherUser).Ok);
    // Another account's cancel did not drop it: the owner still confirms it.
    EXPECT_TRUE(call({.Op = "confirm", .Text = e.Text}).Ok);
}

// ---- Two accounts at once, on a PC with nothing set up ----

// The data folder with a meeting point once armed: a read of the saved set-up waits (a while at
// most) for the other caller's read, and a delete of it waits for a write of it. A service that
// checks the owner and changes the files in two steps lets both callers pass the check there.
class MeetingFiles final : public UnlockFiles {
public:
    explicit MeetingFiles(FakeUnlockFiles& f) : f_(f) {}
    // Called just before the two threads start. Until then reads pass straight through, since
    // enrolments made one after the other on the test's thread would otherwise each wait the full
    // time for a partner that isn't coming.
    void arm() {
        std::lock_guard lk(mu_);
        armed_ = true;
    }
    Result<std::string> read(std::string_view name, std::size_t limit) override {
        if (name == unlockStoreName) {
            std::unique_lock lk(mu_);
            if (armed_) {
                // The reader counts itself before it waits, so the second one to arrive finds the
                // count at 2, goes on at once and has already woken the first. The count isn't
                // reset, so later reads don't wait either.
                ++reads_;
                cv_.notify_all();
                // The time limit is essential. A service that holds one lock over check and change
                // keeps the second caller out until the first is done, so the second read cannot
                // come and the first must go on by itself after 500 ms. Waiting without a limit
                // would deadlock there.
                cv_.wait_for(lk, meetWait, [this] { return reads_ >= 2; });
            }
        }
        // The meeting lock is released by now, so the two readers can reach the real fake
        // together.
        return f_.read(name, limit);
    }
    Status writeProtected(std::string_view name, std::string_view bytes) override {
        // The write is passed on before the flag is set. A delete that wakes on the flag therefore
        // finds the new file in place and would remove it, which is the order of events the race
        // test wants to provoke.
        auto st = f_.writeProtected(name, bytes);
        if (name == unlockStoreName) {
            std::lock_guard lk(mu_);
            wrote_ = true;
            cv_.notify_all();
        }
        return st;
    }
    Status remove(std::string_view name) override {
        if (name == unlockStoreName) {
            std::unique_lock lk(mu_);
            // Holds a delete back until the other caller has written, or for 500 ms at most. The
            // flag is also set by writes made before arming, so a test that relies on this wait
            // must not save a set-up first.
            if (armed_) cv_.wait_for(lk, meetWait, [this] { return wrote_; });
        }
        return f_.remove(name);
    }
    Status stat(std::string_view name) override { return f_.stat(name); }
    Result<std::string> tail(std::string_view name, std::size_t n) override { return f_.tail(name, n); }

private:
    static constexpr auto meetWait = 500ms;
    FakeUnlockFiles& f_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool armed_ = false, wrote_ = false;
    int reads_ = 0;
};

// Runs the same service over MeetingFiles, with a second account "eve" that Windows also accepts.
// The meeting point passes everything on to the fixture's own fake files, so tests still inspect
// the results there.
class UnlockRace : public Unlock {
public:
    UnlockRace() {
        logon.accounts[{"eve", "PC1"}] = "eve pass";
        auto p = ports();
        p.files = &meeting;
        // Replaces the state the base fixture built. No request has been made yet, so nothing is
        // lost with the old one.
        ul = std::make_unique<UnlockState>(p);
    }
    // Two requests on two threads at the same moment.
    std::pair<ulResp, ulResp> atOnce(ulReq a, const std::string& byA, ulReq b, const std::string& byB) {
        // Each thread writes its own reply object, and both are joined before the replies are
        // read, so no lock is needed for them. The helper takes the requests by value and "call"
        // copies them once more.
        meeting.arm();
        ulResp ra, rb;
        std::thread ta([&] { ra = call(a, byA); });
        std::thread tb([&] { rb = call(b, byB); });
        ta.join();
        tb.join();
        return {ra, rb};
    }
    MeetingFiles meeting{files};
};

TEST_F(UnlockRace, TwoAccountsConfirmingLeaveOneOwnerAndTheOtherIsRefused) {
    TestPhone ada, eve;
    auto ea = enroll(ada);
    // Both accounts can have an enrolment pending together, because the PC has no owner until one
    // of them confirms. The confirmations are where they collide.
    auto ee = call({.Op = "enroll", .User = "eve", .Domain = "PC1", .Text = "eve pass", .Pub = eve.pub()}, otherUser);
    ASSERT_TRUE(ea.Ok && ee.Ok) << ea.Error << ee.Error;
    ada.k = ea.K;
    eve.k = ee.K;
    auto [ra, re] = atOnce({.Op = "confirm", .Text = ea.Text}, owner, {.Op = "confirm", .Text = ee.Text}, otherUser);
    // Comparing the two flags for inequality rejects both bad outcomes in one step: two winners,
    // where one set-up would overwrite the other, and no winner at all. Which account wins is left
    // open, and the checks below adapt to it.
    ASSERT_NE(ra.Ok, re.Ok) << "exactly one sets up this PC: \"" << ra.Error << "\", \"" << re.Error << "\"";
    const std::string& winner = ra.Ok ? owner : otherUser;
    const std::string& loser = ra.Ok ? otherUser : owner;
    EXPECT_EQ((ra.Ok ? re : ra).Error, errNotOwner);
    EXPECT_EQ(files.writesOf("unlock.dat"), 1) << "the refused set-up was never written";
    EXPECT_EQ(files.get("unlock.sid"), winner);
    EXPECT_TRUE(call({.Op = "status"}, winner).On);
    EXPECT_FALSE(call({.Op = "status"}, loser).On);
    EXPECT_TRUE(unlock(ra.Ok ? ada : eve, winner).Ok);
    EXPECT_EQ(call({.Op = "challenge"}, loser).Error, errNotOwner);
}

// Two orders are possible. If the forget runs first, there is nothing to clear and it succeeds; if
// the confirm runs first, the forget is refused. In neither may a forget that found no owner go on
// to delete the set-up confirmed in the meantime.
TEST_F(UnlockRace, AnotherAccountTurningOffWhileTheOwnerConfirmsLeavesTheSetUp) {
    TestPhone ada;
    auto ea = enroll(ada);
    ASSERT_TRUE(ea.Ok) << ea.Error;
    ada.k = ea.K;
    auto [rc, rf] = atOnce({.Op = "confirm", .Text = ea.Text}, owner, {.Op = "forget"}, otherUser);
    ASSERT_TRUE(rc.Ok) << rc.Error;
    // Before the set-up there was nothing to clear; after it, that account may not.
    EXPECT_TRUE(rf.Ok || rf.Error == errNotOwner) << rf.Error;
    EXPECT_TRUE(call({.Op = "status"}).On) << "the owner's set-up stands";
    EXPECT_EQ(files.get("unlock.sid"), owner);
    EXPECT_TRUE(unlock(ada).Ok);
}

// A set-up made by LocalSystem works but names no account for the tile, so unlock.sid must stay
// absent. The "sid" request succeeds for it as well, yet still may not write LocalSystem's SID
// into that file.
TEST_F(Unlock, LocalSystemNeverBecomesTheTilesOwner) {
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone, system));
    EXPECT_EQ(files.get("unlock.sid"), std::nullopt);
    EXPECT_TRUE(call({.Op = "sid"}, system).Ok);
    EXPECT_EQ(files.get("unlock.sid"), std::nullopt);
}

TEST_F(Unlock, ASetUpConfirmedByLocalSystemNamesTheEnrollingAccountForTheTile) {
    TestPhone phone;
    auto e = enroll(phone);
    ASSERT_TRUE(e.Ok) << e.Error;
    // The enrolling account is the one that gets written, not the one that confirms. LocalSystem
    // may confirm another account's pending set-up, whereas an ordinary account may not.
    ASSERT_TRUE(call({.Op = "confirm", .Text = e.Text}, system).Ok);
    EXPECT_EQ(files.get("unlock.sid"), owner);
    EXPECT_TRUE(call({.Op = "status"}).On);
}

TEST_F(Unlock, TheOwnerFileIsWrittenByTheSidOpOnlyWhenMissing) {
    LogCapture log;
    EXPECT_FALSE(call({.Op = "sid"}).Ok) << "not set up: {}";
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    // Deletes the owner file directly in the fake and leaves unlock.dat alone, which gives a PC
    // that is set up but whose tile has no named owner. The "sid" request from the owner then
    // restores the file.
    ASSERT_TRUE(files.remove("unlock.sid"));
    EXPECT_TRUE(call({.Op = "sid"}).Ok);
    EXPECT_EQ(files.get("unlock.sid"), owner);
    EXPECT_TRUE(log.has("unlock: the tile belongs to " + owner));
    int writes = files.writesOf("unlock.sid");
    EXPECT_TRUE(call({.Op = "sid"}).Ok);
    EXPECT_EQ(files.writesOf("unlock.sid"), writes) << "an existing owner is never replaced here";
}

// ---- Who may ask ----

struct Foreign {
    const char* what;
    // A template for the request. For "unlock" the test fills in the challenge, signature and key
    // while it runs, since they don't exist when the table is built.
    ulReq req;
    std::string error;
};

void PrintTo(const Foreign& f, std::ostream* os) {
    *os << f.what;
}

class ForeignCaller : public Unlock, public ::testing::WithParamInterface<Foreign> {};

// The enrolment in the table carries "x" as its public key and still expects the owner error, so
// ownership has to be checked before the key is looked at.
TEST_P(ForeignCaller, IsRefusedAndChangesNothing) {
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    startedAt(9, clock.now() - 1h);
    // Leaves a fresh want and a fresh hand-over behind, so that "wanted" and "taken" have
    // something to tell. Otherwise an empty answer could mean that there was nothing to report
    // instead of a refusal.
    ul->noteWant();
    ul->noteHanded();
    std::string ch = challenge();
    auto filesBefore = files.files;
    // The empty string stands for a caller whose identity could not be found out. It has to be
    // refused like a known stranger.
    for (const std::string& who : {otherUser, std::string()}) {
        ulReq r = GetParam().req;
        // The strangers send the owner's real challenge with a correct signature and key, so the
        // caller's identity is the one thing wrong. The same challenge is used again by the owner
        // below, which fails if a refused try consumes it.
        if (r.Op == "unlock") {
            r.Text = ch;
            r.Sig = phone.sign(ch);
            r.K = phone.k;
        }
        auto reply = call(r, who);
        EXPECT_EQ(reply.Error, GetParam().error) << GetParam().what << " from " << (who.empty() ? "nobody" : who);
        EXPECT_FALSE(reply.Ok || reply.On);
        EXPECT_TRUE(reply.Text.empty() && reply.K.empty() && reply.User.empty());
    }
    EXPECT_EQ(files.files, filesBefore);
    EXPECT_FALSE(ul->credPending());
    // The owner's challenge, "want" and failure count are untouched.
    EXPECT_TRUE(call({.Op = "wanted"}).On);
    EXPECT_TRUE(unlockWith(phone, ch).Ok);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForeignCaller,
    ::testing::Values(Foreign{"set up over the owner",
                              ulReq{.Op = "enroll", .User = "ada", .Domain = "PC1", .Text = pw, .Pub = "x"},
                              std::string(errNotOwner)},
                      Foreign{"turn off", ulReq{.Op = "forget"}, std::string(errNotOwner)},
                      Foreign{"claim the tile", ulReq{.Op = "sid"}, std::string(errNotOwner)},
                      Foreign{"ask for a challenge", ulReq{.Op = "challenge"}, std::string(errNotOwner)},
                      Foreign{"unlock with the owner's own answer", ulReq{.Op = "unlock"}, std::string(errNotOwner)},
                      Foreign{"take the tile's want", ulReq{.Op = "wanted"}, std::string(errNotOwner)},
                      Foreign{"ask about the hand-over", ulReq{.Op = "taken"}, std::string(errNotOwner)},
                      Foreign{"read the logs", ulReq{.Op = "tail"}, std::string(errNotOwner)}));

TEST_F(Unlock, StatusTellsAnotherAccountOnlyTheVersion) {
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    for (const std::string& who : {otherUser, std::string()}) {
        auto r = call({.Op = "status"}, who);
        EXPECT_FALSE(r.On);
        EXPECT_EQ(r.User, "");
        EXPECT_EQ(r.V, ORV_VERSION);
    }
    EXPECT_TRUE(call({.Op = "status"}, system).On);
}

TEST_F(Unlock, LocalSystemMayDoWhatTheOwnerDoes) {
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    EXPECT_TRUE(unlock(phone, system).Ok);
    EXPECT_THAT(call({.Op = "tail"}, system).Text, HasSubstr("--- unlock.dat: found"));
    EXPECT_TRUE(call({.Op = "forget"}, system).Ok);
    EXPECT_FALSE(call({.Op = "status"}).On);
}

// Failures are counted per caller. Ten bad requests from a stranger leave the owner's count alone,
// and the owner's five lock the owner but not LocalSystem, which then unlocks with the same phone.
TEST_F(Unlock, JunkFromOneCallerNeverLocksOutAnother) {
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(call({.Op = "unlock", .Text = "junk"}, otherUser).Error, errNotOwner);
    // The owner's own junk counts against the owner only.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(call({.Op = "unlock", .Text = "junk"}).Error, errOldChallenge);
    EXPECT_EQ(unlock(phone).Error, errTooManyFails);
    EXPECT_TRUE(unlock(phone, system).Ok);
}

struct Empty {
    const char* what;
    ulReq req;
    std::string caller;
    // Holds the expected reply, of which Error, Ok, On and V are compared. Fields left out of an
    // entry are expected to be false or empty, so an entry with {} wants a plain "nothing" without
    // an error.
    ulResp want;
};

void PrintTo(const Empty& e, std::ostream* os) {
    *os << e.what;
}

class NothingSetUp : public Unlock, public ::testing::WithParamInterface<Empty> {};

TEST_P(NothingSetUp, Answers) {
    const auto& c = GetParam();
    auto r = call(c.req, c.caller);
    EXPECT_EQ(r.Error, c.want.Error) << c.what;
    EXPECT_EQ(r.Ok, c.want.Ok) << c.what;
    EXPECT_EQ(r.On, c.want.On) << c.what;
    EXPECT_EQ(r.V, c.want.V) << c.what;
}

// With no owner, the requests differ in how they fail. "sid", "wanted" and "taken" just answer no,
// "forget" succeeds for an account that owns nothing, and "unlock" complains about the challenge
// instead of the missing set-up. The last two entries cover an unknown and an absent op.
INSTANTIATE_TEST_SUITE_P(
    Table, NothingSetUp,
    ::testing::Values(
        Empty{"status", {.Op = "status"}, owner, {.V = ORV_VERSION}}, Empty{"sid", {.Op = "sid"}, owner, {}},
        Empty{"challenge", {.Op = "challenge"}, owner, {.Error = std::string(errNotSetUp)}},
        Empty{"unlock", {.Op = "unlock", .Text = "x"}, owner, {.Error = std::string(errOldChallenge)}},
        Empty{"wanted", {.Op = "wanted"}, owner, {}}, Empty{"taken", {.Op = "taken"}, owner, {}},
        Empty{"tail by a user", {.Op = "tail"}, owner, {.Error = std::string(errNotSetUp)}},
        Empty{"tail by LocalSystem", {.Op = "tail"}, system, {}},
        Empty{"forget", {.Op = "forget"}, otherUser, {.Ok = true}},
        Empty{"enroll by nobody known", {.Op = "enroll", .Text = pw}, "", {.Error = std::string(errUnknownCaller)}},
        Empty{
            "confirm of nothing", {.Op = "confirm", .Text = "ab"}, owner, {.Error = std::string(errNoSetupToConfirm)}},
        Empty{"unknown op", {.Op = "unlock2"}, owner, {.Error = std::string(errUnknownOp)}},
        Empty{"no op", {}, owner, {.Error = std::string(errUnknownOp)}}));

// ---- Challenges and failures on the clock ----

TEST_F(Unlock, AChallengeServesOneAttemptWithinTwoMinutes) {
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    std::string ch = challenge();
    // Pins the limit on both sides: at exactly 120 s the challenge still counts, and at 121 s it
    // doesn't. The second use is refused with the same error as an old one.
    clock.advance(challengeLife);
    EXPECT_TRUE(unlockWith(phone, ch).Ok) << "exactly 120 s old";
    EXPECT_EQ(unlockWith(phone, ch).Error, errOldChallenge) << "used twice";
    std::string late = challenge();
    clock.advance(challengeLife + 1s);
    EXPECT_EQ(unlockWith(phone, late).Error, errOldChallenge) << "121 s old";
    // Issued to LocalSystem: the owner's tray cannot use it up.
    std::string theirs = challenge(system);
    EXPECT_EQ(unlockWith(phone, theirs).Error, errOldChallenge);
    EXPECT_TRUE(unlockWith(phone, theirs, system).Ok);
}

TEST_F(Unlock, FiveRefusalsLockUnlockingForTenMinutes) {
    TestPhone phone, other;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    // The other phone gets the right key, so its own signature is the one thing wrong with its
    // answers. Each round asks for a fresh challenge, which keeps an old challenge from being the
    // cause of the refusals.
    other.k = phone.k;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(unlock(other).Error, errBadSignature);
    std::string ch = challenge();
    EXPECT_EQ(unlockWith(phone, ch).Error, errTooManyFails) << "even with a good signature";
    clock.advance(failWindow);
    EXPECT_EQ(unlockWith(phone, ch).Error, errOldChallenge) << "the refused attempt used its challenge";
    EXPECT_TRUE(unlock(phone).Ok);
}

struct BadAnswer {
    const char* what;
    // Spoils one part of a request that is otherwise good. It gets both phones, so that an entry
    // can sign again in a different way or with the wrong phone.
    std::function<void(ulReq&, TestPhone& phone, TestPhone& other)> change;
    std::string error;
};

void PrintTo(const BadAnswer& b, std::ostream* os) {
    *os << b.what;
}

class BadAnswers : public Unlock, public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(BadAnswers, AreRefusedAndCounted) {
    LogCapture log;
    TestPhone phone, other;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    std::string ch = challenge();
    ulReq r{.Op = "unlock", .Text = ch, .Sig = phone.sign(ch), .K = phone.k};
    GetParam().change(r, phone, other);
    EXPECT_EQ(call(r).Error, GetParam().error);
    EXPECT_TRUE(log.has("unlock: refused: " + GetParam().error));
    EXPECT_FALSE(ul->credPending());
    // Four junk requests follow the bad answer under test. Together they make five, the number
    // that locks, so the good unlock afterwards is refused only if the first one was counted. With
    // four counted it would succeed.
    for (int i = 0; i < 4; ++i)
        call({.Op = "unlock", .Text = "junk"});
    EXPECT_EQ(unlock(phone).Error, errTooManyFails) << "it was the first of five";
}

// Wrong keys come in two kinds. One of 32 bytes has the right form and fails when it is tried on
// the stored password, while one of 31 bytes is turned down as malformed. The challenge entry
// flips the lowest bit of the first character, which gives a text that was not issued.
INSTANTIATE_TEST_SUITE_P(
    Table, BadAnswers,
    ::testing::Values(
        BadAnswer{"the right signature with another key",
                  [](ulReq& r, TestPhone&, TestPhone&) { r.K = toBase64(std::string(32, '\x07')); },
                  std::string(errKeyDoesntOpen)},
        BadAnswer{"a key of 31 bytes", [](ulReq& r, TestPhone&, TestPhone&) { r.K = toBase64(std::string(31, 'k')); },
                  std::string(errBadKey)},
        BadAnswer{"a key that is not Base64", [](ulReq& r, TestPhone&, TestPhone&) { r.K = "not base64!"; },
                  std::string(errBadKey)},
        BadAnswer{"no key", [](ulReq& r, TestPhone&, TestPhone&) { r.K.clear(); }, std::string(errBadKey)},
        BadAnswer{"another phone's signature",
                  [](ulReq& r, TestPhone&, TestPhone& other) { r.Sig = other.sign(r.Text); },
                  std::string(errBadSignature)},
        BadAnswer{"a signature without the label",
                  [](ulReq& r, TestPhone& phone, TestPhone&) { r.Sig = phone.sign(r.Text, ""); },
                  std::string(errBadSignature)},
        BadAnswer{"a signature that is not Base64", [](ulReq& r, TestPhone&, TestPhone&) { r.Sig = "%%%%"; },
                  std::string(errBadSignature)},
        BadAnswer{"a huge signature",
                  [](ulReq& r, TestPhone&, TestPhone&) { r.Sig = toBase64(std::string(3000, '\x30')); },
                  std::string(errBadSignature)},
        BadAnswer{"an unknown challenge", [](ulReq& r, TestPhone&, TestPhone&) { r.Text[0] ^= 1; },
                  std::string(errOldChallenge)}));

TEST_F(Unlock, OpenChallengesAreBoundedPerCaller) {
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    std::string theirs = challenge(system);
    std::string first = challenge();
    // Starts at 1 because "first" already counts as one of the owner's. After the loop the owner
    // is exactly at the limit, and LocalSystem's one makes the total the limit plus 1.
    for (std::size_t i = 1; i < maxCallerChallenges; ++i)
        challenge();
    EXPECT_EQ(ul->openChallenges(), maxCallerChallenges + 1);
    // One more pushes out the owner's oldest, so the total stays the same. LocalSystem's is older
    // than that one and still survives, which shows that room is made within a caller's own
    // challenges and not across the whole list.
    std::string newest = challenge();
    EXPECT_EQ(ul->openChallenges(), maxCallerChallenges + 1) << "the caller's oldest made room";
    EXPECT_EQ(unlockWith(phone, first).Error, errOldChallenge);
    EXPECT_TRUE(unlockWith(phone, newest).Ok);
    EXPECT_TRUE(unlockWith(phone, theirs, system).Ok) << "another caller's challenge stays";
}

TEST_F(Unlock, ExpiredChallengesGoWhenTheNextIsIssued) {
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    challenge();
    challenge(system);
    // Both open challenges are past their life now. Issuing one to the owner clears LocalSystem's
    // expired one as well, so a single challenge is left.
    clock.advance(challengeLife + 1s);
    challenge();
    EXPECT_EQ(ul->openChallenges(), 1u);
}

// ---- Set-up's checks ----

struct Account {
    const char* what;
    std::string user, domain;
    std::vector<std::string> alts;
    std::string password;
    std::vector<std::string> tried;
    std::string stored; // domain\user, or empty when refused with "password"
};

void PrintTo(const Account& a, std::ostream* os) {
    *os << a.what;
}

class EnrollAccount : public Unlock, public ::testing::WithParamInterface<Account> {};

// Checks both the names tried and the name kept. The stored account has to be the one whose
// password check succeeded, which for a Microsoft account is not the name the request gave first.
TEST_P(EnrollAccount, StoresExactlyTheAccountWindowsAccepted) {
    const auto& a = GetParam();
    logon.accounts[{"ada@outlook.com", "MicrosoftAccount"}] = "msa pass";
    logon.accounts[{"bob", "CORP"}] = "corp pass";
    LogCapture log;
    TestPhone phone;
    auto r = call(
        {.Op = "enroll", .User = a.user, .Domain = a.domain, .Text = a.password, .Pub = phone.pub(), .Alts = a.alts});
    EXPECT_EQ(logon.tried, a.tried) << a.what;
    if (a.stored.empty()) {
        EXPECT_EQ(r.Error, errPassword) << a.what;
        EXPECT_TRUE(log.has("unlock: setup refused: Windows didn't accept that password"));
        return;
    }
    ASSERT_TRUE(r.Ok) << a.what << ": " << r.Error;
    EXPECT_EQ(r.User, a.stored);
    ASSERT_TRUE(call({.Op = "confirm", .Text = r.Text}).Ok);
    auto s = ul->loadUnlockStore();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Domain + "\\" + s->User, a.stored);
    EXPECT_EQ(s->Owner, owner);
}

// The name given is tried first, with an empty domain or a dot turned into the computer's name.
// The alternative names follow under "MicrosoftAccount" until one is accepted, so the e-mail entry
// makes three tries and stores the third. Over-long names and passwords fail one byte past the
// limit, without a try.
INSTANTIATE_TEST_SUITE_P(
    Table, EnrollAccount,
    ::testing::Values(
        Account{"local account", "ada", "PC1", {}, pw, {"PC1\\ada"}, "PC1\\ada"},
        Account{"a dot is this computer", "ada", ".", {}, pw, {"PC1\\ada"}, "PC1\\ada"},
        Account{"no domain is this computer, before the check", "ada", "", {}, pw, {"PC1\\ada"}, "PC1\\ada"},
        Account{"domain account", "bob", "CORP", {}, "corp pass", {"CORP\\bob"}, "CORP\\bob"},
        Account{"Microsoft account by its e-mail name",
                "ada",
                "",
                {"nobody@example.com", "ada@outlook.com"},
                "msa pass",
                {"PC1\\ada", "MicrosoftAccount\\nobody@example.com", "MicrosoftAccount\\ada@outlook.com"},
                "MicrosoftAccount\\ada@outlook.com"},
        Account{"only e-mail names",
                "",
                "",
                {"ada@outlook.com"},
                "msa pass",
                {"MicrosoftAccount\\ada@outlook.com"},
                "MicrosoftAccount\\ada@outlook.com"},
        Account{"a name given twice is tried once",
                "ada",
                "",
                {"ada@outlook.com", "ada@outlook.com"},
                "wrong",
                {"PC1\\ada", "MicrosoftAccount\\ada@outlook.com"},
                ""},
        Account{"wrong password", "ada", "PC1", {}, "wrong", {"PC1\\ada"}, ""},
        Account{"no password: Windows is not even asked", "ada", "PC1", {}, "", {}, ""},
        Account{
            "a password longer than Windows allows", "ada", "PC1", {}, std::string(maxPasswordBytes + 1, 'p'), {}, ""},
        Account{"a name longer than Windows allows", std::string(maxNameBytes + 1, 'a'), "PC1", {}, pw, {}, ""}));

struct KeyCase {
    const char* what;
    // A function instead of a string, so that an entry which needs a real key pair makes it when
    // its test runs, not when the table is built.
    std::function<std::string()> pub;
    std::string error;
};

void PrintTo(const KeyCase& k, std::ostream* os) {
    *os << k.what;
}

class EnrollKey : public Unlock, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(EnrollKey, IsRefusedBeforeThePasswordIsTried) {
    auto r = call({.Op = "enroll", .User = "ada", .Domain = "PC1", .Text = pw, .Pub = GetParam().pub()});
    EXPECT_EQ(r.Error, GetParam().error);
    // The request carries the correct account and password, so an empty list of tries can only
    // mean that the key was turned down first. A useless key must not cost a password check.
    EXPECT_THAT(logon.tried, IsEmpty());
    EXPECT_EQ(files.get("unlock.dat"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnrollKey,
    ::testing::Values(KeyCase{"not Base64", [] { return std::string("MFkw EwYH"); }, std::string(errBadKey)},
                      KeyCase{"no key", [] { return std::string(); }, std::string(errBadKey)},
                      KeyCase{"not a key", [] { return toBase64("hello, world"); }, std::string(errBadKey)},
                      KeyCase{"RSA", [] { return std::string(rsaPubB64); }, std::string(errNotEcKey)},
                      KeyCase{"P-384",
                              [] {
                                  // An EC key like the phone's, but on another curve. It is
                                  // refused with the general key error, whereas the RSA key gets
                                  // the error that says it isn't an EC key.
                                  TestPhone p(MBEDTLS_ECP_DP_SECP384R1);
                                  return p.pub();
                              },
                              std::string(errBadKey)}));

// The guesses give no domain and "enroll" gives "PC1", yet both count for the same account, since
// an empty domain becomes the computer's name. The sixth try has the right password and is still
// refused without reaching Windows.
TEST_F(Unlock, WrongPasswordsStopSetUpForThatAccountOnly) {
    TestPhone phone;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(call({.Op = "enroll", .User = "ada", .Text = "guess", .Pub = phone.pub()}).Error, errPassword);
    logon.tried.clear();
    EXPECT_EQ(enroll(phone).Error, errTooManyFails);
    EXPECT_THAT(logon.tried, IsEmpty()) << "no more guesses reach Windows";
    logon.accounts[{"eve", "PC1"}] = "eve pass";
    EXPECT_TRUE(call({.Op = "enroll", .User = "eve", .Text = "eve pass", .Pub = phone.pub()}, otherUser).Ok);
    clock.advance(failWindow);
    EXPECT_TRUE(enroll(phone).Ok);
}

// ---- A store that cannot be used ----

struct Damaged {
    const char* what;
    // Gets the sealed bytes as they were saved, so that an entry can alter them slightly. It may
    // also make the fake fail from then on.
    std::function<void(FakeUnlockFiles&, const std::string& good)> damage;
    bool ownerless = true; // the record itself is damaged, not just unreadable now
};

void PrintTo(const Damaged& d, std::ostream* os) {
    *os << d.what;
}

class DamagedStore : public Unlock, public ::testing::WithParamInterface<Damaged> {};

TEST_P(DamagedStore, IsReportedOnceAndNeverHalfUsed) {
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    GetParam().damage(files, *files.get("unlock.dat"));
    LogCapture log;
    // The saved set-up is found unusable at every status request, but the log may say so once. The
    // tray or the tile may ask often, and repeated lines would bury the rest.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(call({.Op = "status"}).On);
    EXPECT_EQ(log.count("unlock: the saved set-up can't be used"), 1);
    EXPECT_EQ(call({.Op = "challenge"}).Error, errNotSetUp);
    EXPECT_FALSE(call({.Op = "sid"}).Ok);
    // From here the outcome depends on whether an owner can still exist. A record that opens but
    // is broken names nobody and may be replaced by another account; one that cannot be opened
    // right now may be good again later, so another account must not take it over.
    TestPhone fresh;
    if (GetParam().ownerless) {
        // Nothing in it names an owner: whoever asks may clear it, or set up anew.
        EXPECT_TRUE(enroll(fresh, otherUser).Ok);
        EXPECT_TRUE(call({.Op = "forget"}, otherUser).Ok);
        EXPECT_EQ(files.get("unlock.dat"), std::nullopt);
        return;
    }
    // A read or DPAPI failure may pass: the set-up behind it still belongs to its owner, and
    // only LocalSystem may clear it meanwhile.
    auto e = enroll(fresh, otherUser);
    EXPECT_FALSE(e.Ok);
    EXPECT_THAT(e.Error, HasSubstr("can't read the saved set-up"));
    EXPECT_THAT(call({.Op = "forget"}, otherUser).Error, HasSubstr("can't read the saved set-up"));
    EXPECT_NE(files.get("unlock.dat"), std::nullopt);
    EXPECT_TRUE(call({.Op = "forget"}, system).Ok);
    EXPECT_EQ(files.get("unlock.dat"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedStore,
    ::testing::Values(
        Damaged{"not sealed",
                [](FakeUnlockFiles& f, const std::string&) { f.put("unlock.dat", "{\"user\":\"x\"}"); }, false},
        Damaged{"sealed garbage",
                [](FakeUnlockFiles& f, const std::string&) { f.put("unlock.dat", "DPAPI(garbage)"); }},
        Damaged{"a field changed",
                [](FakeUnlockFiles& f, const std::string& good) {
                    std::string bad = good;
                    // Skips the six characters of "iv":" to land at the start of the value. Four
                    // characters are inserted there, so the DPAPI marks stay whole and unsealing
                    // succeeds, and the damage shows up only inside the record.
                    auto at = bad.find("\"iv\":\"") + 6;
                    bad.insert(at, "AAAA");
                    f.put("unlock.dat", bad);
                }},
        // Sealing fails to open either way: DPAPI cannot tell damage from a passing fault.
        Damaged{"cut short",
                [](FakeUnlockFiles& f, const std::string& good) {
                    // Half of the sealed text has lost the closing mark, so the fake DPAPI refuses
                    // to open it. The service can't tell this from a passing failure and must keep
                    // the set-up for its owner.
                    f.put("unlock.dat", good.substr(0, good.size() / 2));
                },
                false},
        Damaged{"unreadable", [](FakeUnlockFiles& f, const std::string&) { f.failRead.insert("unlock.dat"); },
                false}));

// ---- Turning off ----

TEST_F(Unlock, ForgetDeletesTheFilesAndThePasswordHeldForTheTile) {
    LogCapture log;
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    ASSERT_TRUE(unlock(phone).Ok);
    std::string ch = challenge();
    TestPhone next;
    // Leaves an enrolment pending beside the saved set-up, an open challenge and a password
    // waiting for the tile. Forget has to clear all four; an enrolment left behind could be
    // confirmed later and turn the feature back on.
    auto e = enroll(next);
    EXPECT_TRUE(call({.Op = "forget"}).Ok);
    EXPECT_EQ(call({.Op = "confirm", .Text = e.Text}).Error, errNoSetupToConfirm) << "its enrolment went too";
    EXPECT_EQ(files.get("unlock.dat"), std::nullopt);
    EXPECT_EQ(files.get("unlock.sid"), std::nullopt);
    EXPECT_FALSE(ul->credPending());
    EXPECT_EQ(ul->openChallenges(), 0u);
    EXPECT_TRUE(log.has("unlock: turned off"));
    EXPECT_TRUE(call({.Op = "forget"}).Ok) << "missing files are no error";
}

TEST_F(Unlock, AForgetThatCannotDeleteSaysSo) {
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    // The status at the end must still say "on". If the service reported success or "off" here,
    // the user would believe the saved password was gone while the file is still there.
    files.failRemove.insert("unlock.dat");
    auto r = call({.Op = "forget"});
    EXPECT_FALSE(r.Ok);
    EXPECT_THAT(r.Error, HasSubstr("couldn't delete the saved set-up"));
    EXPECT_TRUE(call({.Op = "status"}).On);
}

TEST_F(Unlock, ASetUpThatCannotBeSavedIsReportedAndTheOldOneStays) {
    TestPhone first, second;
    ASSERT_NO_FATAL_FAILURE(setUp(first));
    auto e = enroll(second);
    // Set after the enrolment, which writes nothing, so the failure hits the confirmation. The old
    // set-up has to survive this both on disk and in whatever the service keeps in memory, which
    // the unlock with the first phone checks.
    files.failWrite.insert("unlock.dat");
    auto c = call({.Op = "confirm", .Text = e.Text});
    EXPECT_FALSE(c.Ok);
    EXPECT_THAT(c.Error, HasSubstr("access denied"));
    EXPECT_TRUE(unlock(first).Ok);
}

// ---- The tile's state ----

TEST_F(Unlock, WantedReportsEachWantOnceWithinThirtySeconds) {
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    EXPECT_FALSE(call({.Op = "wanted"}).On);
    ul->noteWant();
    // A want is reported at 29 s and no longer at 30 s. Reporting it uses it up, which is why the
    // second question gets no; the want noted after that starts its own 30 seconds.
    clock.advance(29s);
    EXPECT_TRUE(call({.Op = "wanted"}).On);
    EXPECT_FALSE(call({.Op = "wanted"}).On);
    ul->noteWant();
    clock.advance(30s);
    EXPECT_FALSE(call({.Op = "wanted"}).On);
}

TEST_F(Unlock, TakenTellsOfARecentHandOverAndAListeningTile) {
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    auto none = call({.Op = "taken"});
    EXPECT_FALSE(none.On || none.Ok);
    // The reply holds two separate facts: On tells of a hand-over and Ok of a tile that is
    // listening. They age differently: at 14 s both hold, at 15 s only Ok is left, and at 40 s
    // that has gone too.
    ul->noteHanded();
    ul->noteWaiting();
    clock.advance(14s);
    auto r = call({.Op = "taken"});
    EXPECT_TRUE(r.On && r.Ok);
    clock.advance(1s);
    r = call({.Op = "taken"});
    EXPECT_FALSE(r.On);
    EXPECT_TRUE(r.Ok);
    clock.advance(25s);
    EXPECT_FALSE(call({.Op = "taken"}).Ok);
}

TEST_F(Unlock, TailShowsTheEndsOfBothLogsAndTheStoresState) {
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    // The log is 3003 bytes long and the reply shows its last 2500, which are 2497 letters and
    // "END". The first 503 bytes are dropped. The second log does not exist, and its error takes
    // the place of its text instead of failing the request.
    files.put("signin-service.log", std::string(3000, 'a') + "END");
    auto r = call({.Op = "tail"});
    EXPECT_EQ(r.Text, "--- signin-service.log\n" + std::string(2497, 'a') + "END\n" +
                          "--- credprov.log (open: the file does not exist)\n\n" +
                          "--- unlock.dat: found, provider registered: true\n");
}

// ---- Limits ----

TEST_F(Unlock, RequestsAreLimitedPerCallerButNeverForLocalSystem) {
    // Uses up one account's allowance exactly, so the next request is the first one over. The
    // owner is still let in because each caller has a count of its own, and after a full window
    // the first account is admitted again.
    for (std::size_t i = 0; i < maxRequests; ++i)
        ASSERT_TRUE(ul->admit(otherUser)) << i;
    EXPECT_FALSE(ul->admit(otherUser));
    EXPECT_TRUE(ul->admit(owner));
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(ul->admit(system));
    clock.advance(requestWindow);
    EXPECT_TRUE(ul->admit(otherUser));
}

TEST_F(Unlock, TheTilesLinesAreLoggedAtMostOnceAMinute) {
    // The two flag values are timed separately, so a line of one kind does not silence the other.
    // At exactly the quiet time a repeat is still held back, and one second later it is due.
    EXPECT_TRUE(ul->traceDue(true));
    EXPECT_FALSE(ul->traceDue(true));
    EXPECT_TRUE(ul->traceDue(false));
    clock.advance(traceQuiet);
    EXPECT_FALSE(ul->traceDue(true));
    clock.advance(1s);
    EXPECT_TRUE(ul->traceDue(true));
}

// ---- Waiting for a credential ----

void waitForWaiters(UnlockState& ul, std::size_t n) {
    // Polls in real time, up to about two seconds, because the virtual clock cannot tell when
    // another thread has begun to wait. Without this a test could advance the clock before the
    // waiter has set its deadline, and that waiter would then wait on for time that doesn't come.
    for (int i = 0; i < 2000 && ul.waiters() < n; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(ul.waiters(), n);
}

TEST_F(Unlock, AWaitingTileGetsThePasswordTheMomentItIsChecked) {
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    startedAt(7, clock.now() - 1h);
    startedAt(8, clock.now() - 1h);
    std::optional<ulCred> a, b;
    std::thread ta([&] { a = ul->ulWaitCred(credWait, 7); });
    std::thread tb([&] { b = ul->ulWaitCred(credWait, 8); });
    waitForWaiters(*ul, 2);
    // The clock is not advanced here, so the check itself has to wake both waiters. If it woke
    // just one, the other join would not return.
    EXPECT_TRUE(unlock(phone).Ok);
    ta.join();
    tb.join();
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->pw, pw);
    EXPECT_EQ(b->pw, pw);
}

TEST_F(Unlock, AWaitEndsEmptyAtItsDeadline) {
    startedAt(7, clock.now() - 1h);
    // Starts out holding a value, so that the empty result at the end must have been written by
    // ulWaitCred. An optional that began empty would pass even if nothing had been assigned.
    std::optional<ulCred> got{ulCred{}};
    std::thread t([&] { got = ul->ulWaitCred(credWait, 7); });
    waitForWaiters(*ul, 1);
    // Stops one second short of the deadline and finds the waiter still there, so the wait doesn't
    // end early. The last second then brings it to the deadline exactly.
    clock.advance(credWait - 1s);
    EXPECT_EQ(ul->waiters(), 1u);
    clock.advance(1s);
    t.join();
    EXPECT_FALSE(got.has_value());
}

// ---- One connection ----

struct ServiceLineCase {
    const char* what;
    std::string input;
    std::string caller;
    // The lines expected back. An empty list means that the connection closes without a reply.
    std::vector<std::string> reply;
};

void PrintTo(const ServiceLineCase& c, std::ostream* os) {
    *os << c.what;
}

class PipeLine : public Unlock, public ::testing::WithParamInterface<ServiceLineCase> {};

TEST_P(PipeLine, GetsOneReplyAndTheConnectionCloses) {
    const auto& c = GetParam();
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    FakeConn conn;
    conn.feed(c.input);
    // Marks the end of what the client sends. The entries without a newline depend on it: the
    // service sees the connection end in the middle of a line and must not act on that part.
    conn.endInput();
    // The session numbers are left out on purpose, as these callers are ordinary accounts. A
    // "wait" from them is answered "no" whatever their session.
    serveUnlock(conn, *ul, [&] { return UnlockCaller{.sid = c.caller, .pid = 5}; });
    EXPECT_EQ(conn.lines(), c.reply) << c.what;
    EXPECT_TRUE(conn.closed());
}

// Blanks and a carriage return around a line are ignored, while the words are case-sensitive, so
// "WAIT" is taken for JSON and fails. In the over-long entry "want" comes after more blanks than a
// request may hold; if they were skipped without a limit, the reply would be "ok". Replies leave
// out fields that are false or empty.
INSTANTIATE_TEST_SUITE_P(
    Table, PipeLine,
    ::testing::Values(ServiceLineCase{"want from a user process", "want\n", otherUser, {"ok"}},
                      ServiceLineCase{"wait from a user process", "wait\r\n", otherUser, {"no"}},
                      ServiceLineCase{"status of the owner",
                               "{\"op\":\"status\"}\n",
                               owner,
                               {"{\"on\":true,\"user\":\"PC1\\\\ada\",\"v\":\"" ORV_VERSION "\"}"}},
                      ServiceLineCase{"unknown op", " {\"op\":\"reboot\"} \r\n", owner, {"{\"error\":\"unknown op\"}"}},
                      ServiceLineCase{"not JSON", "WAIT\n", owner, {"{\"error\":\"bad request\"}"}},
                      ServiceLineCase{"only the first line counts",
                               "{\"op\":\"nope\"}\n{\"op\":\"forget\"}\n",
                               owner,
                               {"{\"error\":\"unknown op\"}"}},
                      ServiceLineCase{"longer than a request may be",
                               std::string(maxUnlockRequest + 10, ' ') + "want\n",
                               owner,
                               {"{\"error\":\"bad request\"}"}},
                      ServiceLineCase{"closed before the line ends", "{\"op\":\"forget\"}", owner, {}},
                      ServiceLineCase{"nothing at all", "", owner, {}}));

TEST_F(Unlock, WantOverThePipeIsReportedByTheNextWanted) {
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    FakeConn c;
    c.feed("want\n");
    // The want comes from a different account than the one that asks for it below. Any local
    // process may say that the tile is wanted, but just the owner or LocalSystem may read it.
    serveUnlock(c, *ul, [] { return UnlockCaller{.sid = otherUser}; });
    EXPECT_TRUE(call({.Op = "wanted"}).On);
    EXPECT_FALSE(call({.Op = "wanted"}).On);
}

TEST_F(Unlock, TheSignInScreenGetsTheCredentialLineOnceAndThenNone) {
    LogCapture log;
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    startedAt(42, clock.now() - 1h);
    ASSERT_TRUE(unlock(phone).Ok);
    FakeConn first;
    first.feed("wait\n");
    serveUnlock(first, *ul, [] { return consoleTile(42); });
    // The fields are hex, separated by tabs: 616461 is "ada" and 504331 is "PC1". In this form a
    // password that holds a tab or a newline cannot break the line apart.
    EXPECT_THAT(first.lines(), ElementsAre("cred\t616461\t504331\t" + [] {
                    std::string hex;
                    // The unsigned type matters for the bytes of the snowman. Where char is signed
                    // they would be negative and would be formatted with a minus sign instead of
                    // as two hex digits.
                    for (unsigned char b : pw)
                        hex += fmt::format("{:02x}", b);
                    return hex;
                }()));
    EXPECT_TRUE(log.has("unlock: handed to the sign-in screen (pid 42)"));
    EXPECT_TRUE(call({.Op = "taken"}).On);
    EXPECT_EQ(log.count("unlock pipe: \"wait\" from SYSTEM=true"), 1);

    FakeConn second;
    second.feed("wait\n");
    // The same process has had its password, so this request waits for a new one and needs its own
    // thread. The test moves the clock on only once the wait has begun, and the answer at the
    // deadline is "none", not "no".
    std::thread t([&] { serveUnlock(second, *ul, [] { return consoleTile(42); }); });
    waitForWaiters(*ul, 1);
    clock.advance(credWait);
    t.join();
    EXPECT_THAT(second.lines(), ElementsAre("none"));
    EXPECT_EQ(log.count("unlock pipe: \"wait\" from SYSTEM=true"), 1) << "the tile's polling is not logged each time";
}

struct HandOffCase {
    // Becomes part of the test's name through the generator at the end of the table, so it must be
    // letters and digits without spaces, unlike the free text in the other tables.
    const char* name;
    UnlockCaller who;
    bool allowed;
};

class HandOff : public ::testing::TestWithParam<HandOffCase> {};

TEST_P(HandOff, OnlyLocalSystemInTheConsoleSessionGetsThePassword) {
    EXPECT_EQ(credHandOffAllowed(GetParam().who), GetParam().allowed);
}

// The values are the SID, the pid, the caller's session and the console session. Session 0 on both
// sides is a match like any other number and must not be taken for "unknown"; a missing value on
// either side refuses.
INSTANTIATE_TEST_SUITE_P(
    Table, HandOff,
    ::testing::Values(HandOffCase{"console", {system, 1, 1, 1}, true},
                      HandOffCase{"consoleSessionZero", {system, 1, 0, 0}, true},
                      HandOffCase{"remoteDesktop", {system, 1, 3, 1}, false},
                      HandOffCase{"sessionUnknown", {system, 1, std::nullopt, 1}, false},
                      HandOffCase{"noConsole", {system, 1, 1, std::nullopt}, false},
                      HandOffCase{"userInConsole", {owner, 1, 1, 1}, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Unlock, ASignInScreenOfAnotherSessionIsRefusedAtOnceAndTheConsoleStillGetsIt) {
    LogCapture log;
    TestPhone phone;
    ASSERT_NO_FATAL_FAILURE(setUp(phone));
    startedAt(42, clock.now() - 1h);
    startedAt(43, clock.now() - 1h);
    ASSERT_TRUE(unlock(phone).Ok);
    // Asks twice to show that the refusal is logged once, while the answer is "no" both times. The
    // refused requests must not use up the password either, or the console's request below would
    // find nothing.
    for (int i = 0; i < 2; ++i) {
        FakeConn remote;
        remote.feed("wait\n");
        serveUnlock(remote, *ul,
                    [] { return UnlockCaller{.sid = system, .pid = 43, .session = 2, .consoleSession = 1}; });
        EXPECT_THAT(remote.lines(), ElementsAre("no"));
    }
    EXPECT_EQ(log.count("unlock pipe: \"wait\" refused: the sign-in screen is in session 2, the console is 1"), 1);
    EXPECT_TRUE(ul->credPending());
    FakeConn console;
    console.feed("wait\n");
    serveUnlock(console, *ul, [] { return consoleTile(42); });
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_THAT(console.lines()[0], ::testing::StartsWith("cred\t"));
}

TEST_F(Unlock, ACallerOverItsLimitIsToldSo) {
    for (std::size_t i = 0; i < maxRequests; ++i)
        ASSERT_TRUE(ul->admit(otherUser));
    // Both forms of request draw on the same allowance, but the refusal fits the form: JSON gets
    // an error object, and the plain word gets "no", which is what its sender can understand.
    FakeConn json, want;
    json.feed("{\"op\":\"status\"}\n");
    serveUnlock(json, *ul, [] { return UnlockCaller{.sid = otherUser}; });
    EXPECT_THAT(json.lines(), ElementsAre("{\"error\":\"too many requests: wait a minute\"}"));
    want.feed("want\n");
    serveUnlock(want, *ul, [] { return UnlockCaller{.sid = otherUser}; });
    EXPECT_THAT(want.lines(), ElementsAre("no"));
}

// ---- The password check's log ----

TEST(UnlockLogonText, NeverTellsWhetherTheAccountExists) {
    // These nine codes must all give the same sentence, whatever text Windows has for them, here
    // "Account disabled.". A differing answer would tell the asker something about the account.
    // The code below is not among them and keeps Windows' own words, because it concerns the
    // servers and not the account.
    for (std::uint32_t code : {1317u, 1326u, 1327u, 1330u, 1331u, 1385u, 1793u, 1907u, 1909u})
        EXPECT_EQ(logonRefusalText(code, "Account disabled."), "the user name or password is incorrect") << code;
    EXPECT_EQ(logonRefusalText(1311, "There are currently no logon servers available."),
              "There are currently no logon servers available.");
}

TEST(UnlockLogonText, TheAskedAccountIsQuotedSoItCannotForgeALine) {
    // The user name holds a real newline followed by text that looks like a log line. In the
    // result the newline is written as a backslash and an n, so the entry stays on one line.
    // Domain and name are quoted separately and joined by a backslash.
    EXPECT_EQ(logonRefusalLine("PC1", "ada\n12:00:00 unlock: set up for x", 1326, "x"),
              "unlock: LogonUser \"PC1\"\\\"ada\\n12:00:00 unlock: set up for x\": "
              "the user name or password is incorrect");
}

} // namespace
} // namespace orv::test
