/*
 * Runs phones through pairing by code, pairing by QR secret and sign-in by token, on a fake clock
 * and fake connections. Most tests pass messages to handleUnauthed, take the answers with sent,
 * and compare the side effects through takeCalls, the log, the settings and the client's own
 * fields. Both sent and takeCalls hand over what has gathered since they were last asked, so a
 * bare call to either clears the way for the next check. Tests that loop over cases which change
 * pairing state reset it first with resetPairing or resetWorld. The later tests call the helpers
 * for names, ages, links and escaping directly.
 */
#include "link/pair.h"

#include "unit/fakes/fake_link.h"

#include <gmock/gmock.h>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace orv::test {
namespace {

class Pairing : public LinkTest {
protected:
    Msg pairRequest(const std::string& device) { return Msg{.T = "pair_request", .Device = device}; }
    // Carries no device name: on this road the name comes from the pair_request sent before on the
    // same connection.
    Msg byCode(const std::string& code, const std::string& pid = "pid-1") {
        return Msg{.T = "pair", .Code = code, .Pid = pid};
    }
    // Carries the device name itself, since a phone that scans the QR code sends no pair_request
    // first.
    Msg byQR(const std::string& secret, const std::string& pid, const std::string& device = "Pixel") {
        return Msg{.T = "pair", .Device = device, .Secret = secret, .Pid = pid};
    }
};

TEST_F(Pairing, PairRequestsAreLimitedPerAddress) {
    struct Case {
        Duration gap;
        const char* addrB;
        bool secondServed;
    } cases[] = {{3s, "127.0.0.1:1002", false},
                 {4999ms, "127.0.0.1:1002", false},
                 {5s, "127.0.0.1:1002", true},
                 {40s, "127.0.0.1:1002", true},
                 // One peer asking again and again keeps no phone on another address waiting.
                 {0s, "192.168.1.7:1002", true}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.addrB);
        resetPairing();
        auto [a, connA] = fakeClient("127.0.0.1:1001");
        auto [b, connB] = fakeClient(tc.addrB);
        handleUnauthed(a, pairRequest("Phone A"));
        clock.advance(tc.gap);
        // Drops the calls made for Phone A, so that what is compared below belongs to Phone B
        // alone.
        takeCalls();
        handleUnauthed(b, pairRequest("Phone B"));

        auto first = sent(*connA);
        ASSERT_THAT(kinds(first), ElementsAre("pair_code_shown"));
        EXPECT_EQ(first[0].Name, "DESK-1");
        auto second = sent(*connB);
        ASSERT_EQ(second.size(), 1u);
        if (tc.secondServed) {
            EXPECT_EQ(second[0].T, "pair_code_shown");
            EXPECT_EQ(b->pairCode, "482913");
            EXPECT_THAT(takeCalls(), ElementsAre("task pair code", "showPairCode Phone B 482913"));
        } else {
            EXPECT_EQ(second[0].T, "error");
            EXPECT_EQ(second[0].Error, "Please wait a few seconds and try again");
            // A refused request must leave no trace on the client or on the PC's screen: no code,
            // no device name and no call.
            EXPECT_TRUE(b->pairCode.empty());
            EXPECT_EQ(b->device, "");
            EXPECT_TRUE(takeCalls().empty());
        }
        // The request is logged whether it was served or refused.
        EXPECT_TRUE(log.has(std::string("pairing request from Phone B (") + tc.addrB + ")"));
        clock.advance(200s); // let the expiry timers run before the next case
    }
}

TEST_F(Pairing, CodeIsAcceptedUntilItsLastSecond) {
    // The limit is inclusive: at 120 s the code still pairs, at 121 s it is answered as expired.
    struct Case {
        Duration after;
        const char* answer;
    } cases[] = {{0s, "paired"}, {120s, "paired"}, {121s, "error"}};
    for (const auto& tc : cases) {
        resetPairing();
        auto [c, conn] = fakeClient();
        handleUnauthed(c, pairRequest("Pixel"));
        sent(*conn);
        clock.advance(tc.after);
        handleUnauthed(c, byCode("482913"));
        auto got = sent(*conn);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].T, tc.answer) << "after " << tc.after.count();
        if (std::string(tc.answer) == "error") {
            EXPECT_EQ(got[0].Error, "Pairing code expired, try again");
            EXPECT_FALSE(c->authed.load());
        }
        clock.advance(200s);
    }
}

TEST_F(Pairing, FifthWrongTryEndsTheCode) {
    auto [c, conn] = fakeClient("10.0.0.9:4000");
    handleUnauthed(c, pairRequest("Pixel"));
    sent(*conn);
    for (int i = 0; i < 5; i++) handleUnauthed(c, byCode("000000"));
    // The right code comes as the sixth try and gets the same answer as an expired one, because
    // the fifth wrong try has already ended it.
    handleUnauthed(c, byCode("482913"));
    auto got = sent(*conn);
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 5; i++) EXPECT_EQ(got[i].Error, "Wrong code") << i;
    EXPECT_EQ(got[5].Error, "Pairing code expired, try again");
    EXPECT_FALSE(c->authed.load());
    EXPECT_TRUE(log.has("pairing from 10.0.0.9:4000: wrong code (attempt 5)"));
    // A try against an ended code isn't compared or counted as another wrong one.
    EXPECT_FALSE(log.has("attempt 6"));
}

TEST_F(Pairing, FourWrongTriesStillLeaveTheRightOne) {
    auto [c, conn] = fakeClient();
    handleUnauthed(c, pairRequest("Pixel"));
    // The first five digits of the right code count as a wrong try like any other. Four of them
    // leave one try, which the right code then uses.
    for (int i = 0; i < 4; i++) handleUnauthed(c, byCode("48291"));
    sent(*conn);
    handleUnauthed(c, byCode("482913"));
    EXPECT_THAT(kinds(sent(*conn)), ElementsAre("paired", "welcome"));
    EXPECT_TRUE(c->authed.load());
}

TEST_F(Pairing, CodeWithoutRequestOrReplacedByANewOne) {
    auto [c, conn] = fakeClient();
    // This is the code the fake would hand out, but without a pair_request the client has none to
    // compare with, so the answer is the one for an expired code.
    handleUnauthed(c, byCode("482913"));
    EXPECT_EQ(sent(*conn).at(0).Error, "Pairing code expired, try again");

    // Codes are handed out in this order: the first request gets 111111 and the second 222222.
    codes = {"111111", "222222"};
    handleUnauthed(c, pairRequest("Pixel"));
    // More than the 5 s limit between requests from one address; a refused second request would
    // leave the first code in force.
    clock.advance(6s);
    handleUnauthed(c, pairRequest("Pixel"));
    sent(*conn);
    handleUnauthed(c, byCode("111111"));
    EXPECT_EQ(sent(*conn).at(0).Error, "Wrong code");
    handleUnauthed(c, byCode("222222"));
    EXPECT_EQ(sent(*conn).at(0).T, "paired");
}

TEST_F(Pairing, ExpiryTimerClearsTheCardOnlyWhileItShowsThisCode) {
    for (bool stillShown : {true, false}) {
        resetPairing();
        auto [c, conn] = fakeClient();
        // Sets the code the card on the PC shows. With 999999 there, the card belongs to another
        // request and this timer must leave it alone.
        cardShows = stillShown ? "482913" : "999999";
        handleUnauthed(c, pairRequest("Pixel"));
        takeCalls();
        // The timer fires at 120 s and not before, so nothing may have been called at 119 s.
        clock.advance(119s);
        EXPECT_TRUE(takeCalls().empty());
        clock.advance(1s);
        std::vector<std::string> want = {"clearPairingIf 482913"};
        // State is pushed only if the card was cleared, as otherwise nothing on the screen has
        // changed.
        if (stillShown) want.push_back("pushState");
        EXPECT_EQ(takeCalls(), want);
    }
}

TEST_F(Pairing, CodeSuccessStoresThePhoneAndSignsIn) {
    // A phone paired earlier, with another name and install id. It must keep its token and its
    // place ahead of the new entry.
    settings.Phones = {{.Name = "Old", .Token = "t-old", .ID = "pid-old"}};
    // The age is looked up by install id and comes back in the welcome message, so the id has to
    // be known before the greeting is sent.
    ages["pid-1"] = 86400000;
    auto [c, conn] = fakeClient("192.168.1.20:5555");
    handleUnauthed(c, pairRequest("Pixel 8"));
    sent(*conn);
    takeCalls();
    handleUnauthed(c, byCode("482913", "pid-1"));

    auto got = sent(*conn);
    ASSERT_THAT(kinds(got), ElementsAre("paired", "welcome"));
    const std::string token = got[0].Token;
    EXPECT_EQ(token.size(), 48u);
    EXPECT_EQ(got[0].Name, "DESK-1");
    EXPECT_EQ(c->token, token);
    EXPECT_EQ(c->pid, "pid-1");
    // The code is used up by the pairing and can't be entered a second time.
    EXPECT_TRUE(c->pairCode.empty());
    EXPECT_EQ(saves, 1);
    EXPECT_THAT(settings.Phones,
                ElementsAre(PairedPhone{.Name = "Old", .Token = "t-old", .ID = "pid-old"},
                            PairedPhone{.Name = "Pixel 8", .Token = token, .ID = "pid-1"}));
    EXPECT_EQ(got[1].Age, 86400000);
    auto calls = takeCalls();
    ASSERT_GE(calls.size(), 1u);
    // The card with the code closes before any other side effect of the pairing.
    EXPECT_EQ(calls[0], "closePairCode");
    EXPECT_THAT(calls, ::testing::Contains("notePhoneAddr " + token + " 192.168.1.20:5555"));
    EXPECT_TRUE(log.has("phone connected: Pixel 8 (192.168.1.20:5555) protocol 1"));
}

TEST_F(Pairing, PairedPhoneListUpdate) {
    const std::vector<PairedPhone> before = {
        {.Name = "Pixel", .Token = "t1"},                 // same name, no id
        {.Name = "Pixel", .Token = "t2", .ID = "other"},  // same name, another install
        {.Name = "Galaxy", .Token = "t3", .ID = "pid-9"}, // same install, renamed
        {.Name = "Tab", .Token = "t4"},
    };
    // For Pixel with pid-9, t1 goes because it has the same name and no id, and t3 because its id
    // matches, though its name differs. t2 has the same name but another id, so it stays, which
    // leaves t2, t4 and the new one. An empty id must not match the empty ids of t1 and t4, or
    // pairing a Nokia without an id would remove both.
    struct Case {
        const char* name;
        std::string device, pid;
        std::vector<std::string> tokensAfter;
    } cases[] = {
        {"install id replaces its entry and the unnamed one", "Pixel", "pid-9", {"t2", "t4", "new"}},
        {"same name without id replaced", "Pixel", "", {"t2", "t3", "t4", "new"}},
        {"new phone goes last", "Moto", "pid-5", {"t1", "t2", "t3", "t4", "new"}},
        {"empty install id matches no id", "Nokia", "", {"t1", "t2", "t3", "t4", "new"}},
    };
    for (const auto& tc : cases) {
        auto after = withPairedPhone(before, tc.device, "new", tc.pid);
        std::vector<std::string> tokens;
        for (auto& p : after) tokens.push_back(p.Token);
        EXPECT_EQ(tokens, tc.tokensAfter) << tc.name;
        EXPECT_EQ(after.back(), (PairedPhone{.Name = tc.device, .Token = "new", .ID = tc.pid})) << tc.name;
    }
}

// Sign-in with a stored token needs an install id as well: tok-A without one is taken for the old
// app and gets an error before the refusal. A phone that sends no name gets the stored one, and a
// refused phone leaves the client's name and wake phrase empty.
TEST_F(Pairing, HelloCases) {
    settings.Phones = {{.Name = "Stored Pixel", .Token = "tok-A", .ID = "pid-A"}};
    struct Case {
        const char* name;
        Msg hello;
        std::vector<std::string> answers;
        bool authed;
        std::int64_t proto;
        std::string device, wake;
    } cases[] = {
        {"unpaired token", {.T = "hello", .Token = "tok-X", .Pid = "pid-A"}, {"unauthorized"}, false, 1, "", ""},
        {"old app without install id", {.T = "hello", .Token = "tok-A"}, {"error", "unauthorized"}, false, 1, "", ""},
        {"v 0 keeps protocol 1, stored name",
         {.T = "hello", .Token = "tok-A", .V = 0, .Pid = "pid-A"},
         {"welcome"},
         true,
         1,
         "Stored Pixel",
         ""},
        {"v 9, own name, wake trimmed",
         {.T = "hello", .Device = "Dana's phone", .Token = "tok-A", .V = 9, .Pid = "pid-A", .Wake = " \they pc\xe3\x80\x80 "},
         {"welcome"},
         true,
         9,
         "Dana's phone",
         "hey pc"},
        {"blank wake stays unset", {.T = "hello", .Token = "tok-A", .Pid = "pid-A", .Wake = " \n "}, {"welcome"}, true, 1,
         "Stored Pixel", ""},
    };
    for (const auto& tc : cases) {
        // Phones is filled once, before the loop, so the stored phone has to outlast this reset
        // for tok-A to be known in each case.
        resetWorld();
        auto [c, conn] = fakeClient("10.1.1.1:7");
        handleUnauthed(c, tc.hello);
        auto got = sent(*conn);
        EXPECT_EQ(kinds(got), tc.answers) << tc.name;
        EXPECT_EQ(c->authed.load(), tc.authed) << tc.name;
        // The protocol starts at 1. A v of 0 doesn't lower it, while 9 is taken over as sent.
        EXPECT_EQ(c->proto.load(), tc.proto) << tc.name;
        EXPECT_EQ(c->device, tc.device) << tc.name;
        // The trim covers the tab in front and the wide space U+3000 at the end, and keeps the
        // blank inside the phrase.
        EXPECT_EQ(c->wake, tc.wake) << tc.name;
        EXPECT_EQ(phoneConnected(), tc.authed) << tc.name;
        // Only the old app case expects two answers, and the first of them carries the explanation
        // for its user.
        if (tc.answers.size() == 2) {
            EXPECT_EQ(got[0].Error, "This is the old Pelquin app. Uninstall it and use Orvalesca.") << tc.name;
        }
    }
    EXPECT_TRUE(log.has("refused the old Pelquin app from 10.1.1.1:7: uninstall it and use Orvalesca"));
}

TEST_F(Pairing, SignInGreetsInOrder) {
    bt = "00:1A:7D:DA:71:13";
    away = true;
    paused.store(true);
    layoutLang = "he-IL";
    ages["pid-A"] = 4200;
    // A phone that is already signed in. It must get nothing when the second one arrives, and it
    // brings the count of clients to two.
    auto [other, otherConn] = signedIn("Other", "127.0.0.1:2");
    auto [c, conn] = fakeClient("127.0.0.1:3");
    c->device = "Pixel";
    c->token = "tok-A";
    c->pid = "pid-A";
    // The deadline is a point on the fake clock, 20 s ahead, and the clock doesn't move before the
    // sign-in, so the toggle is still due.
    setPendingToggle(clock.now() + 20s);
    markAuthed(c);

    auto got = sent(*conn);
    // Welcome has to come first, because it tells the phone that it is signed in; the state of the
    // PC and the waiting toggle follow.
    ASSERT_THAT(kinds(got), ElementsAre("welcome", "away", "toggle"));
    EXPECT_EQ(got[0].Name, "DESK-1");
    EXPECT_TRUE(got[0].Paused);
    EXPECT_EQ(got[0].Bt, "00:1A:7D:DA:71:13");
    EXPECT_EQ(got[0].Age, 4200);
    EXPECT_EQ(got[0].V, 7);
    EXPECT_TRUE(got[1].On);
    EXPECT_EQ(got[2].Lang, "he-IL");
    EXPECT_EQ(got[2].Want, "");
    EXPECT_TRUE(c->authed.load());
    {
        // clientsMu guards lastActive and clients. The block releases it before markAuthed is
        // called again below.
        std::lock_guard lk(clientsMu);
        EXPECT_EQ(lastActive, c);
        EXPECT_EQ(clients.size(), 2u);
    }
    EXPECT_THAT(takeCalls(), ElementsAre("notePhoneAddr tok-A 127.0.0.1:3", "refreshStatus"));
    EXPECT_TRUE(sent(*otherConn).empty());

    // The toggle is replayed once only.
    auto [d, dConn] = fakeClient();
    markAuthed(d);
    EXPECT_THAT(kinds(sent(*dConn)), ElementsAre("welcome", "away"));
}

TEST_F(Pairing, PendingToggleReachesOnlyAPhoneWithinTwentySeconds) {
    // The end is exclusive: a phone signing in after 19999 ms gets the toggle, one after 20 s
    // doesn't.
    struct Case {
        Duration signInAfter;
        bool toggled;
    } cases[] = {{10s, true}, {19999ms, true}, {20s, false}, {25s, false}};
    for (const auto& tc : cases) {
        resetWorld();
        toggleListening(); // no phone: pending
        clock.advance(tc.signInAfter);
        auto [c, conn] = fakeClient();
        markAuthed(c);
        auto k = kinds(sent(*conn));
        EXPECT_EQ(std::count(k.begin(), k.end(), "toggle"), tc.toggled ? 1 : 0) << tc.signInAfter.count();
        // The sign-in takes the pending toggle away even when it was too old to send, so it can't
        // reach a later phone.
        EXPECT_FALSE(takePendingToggle(clock.now())) << "cleared by the sign-in";
    }
}

TEST_F(Pairing, QRSecretIsReplacedOnlyWhenAskedForAfterTenMinutes) {
    std::string s1 = currentQRSecret();
    EXPECT_EQ(s1.size(), 32u);
    // At exactly 600 s the secret stays. It changes only when it is older than that and someone
    // asks, here at 601 s.
    clock.advance(600s);
    EXPECT_EQ(currentQRSecret(), s1);
    clock.advance(1s);
    std::string s2 = currentQRSecret();
    EXPECT_NE(s2, s1);
    // The replaced one still works for its half hour.
    EXPECT_TRUE(consumeQRSecret(s1, "pid-1").ok);
}

TEST_F(Pairing, QRSecretRules) {
    // Show and Replace make the same call. Replace gives a new secret only because an 11 min wait
    // comes before it; Rotate forces one at once.
    enum Step { Show, Replace, Rotate, Wait };
    struct Use {
        const char* secret; // "cur" the secret shown last, "first" the first one shown
        const char* pid;
        bool ok;
        const char* reason;
    };
    struct Case {
        const char* name;
        // The duration counts for Wait alone; the other steps ignore theirs.
        std::vector<std::pair<Step, Duration>> before;
        // Waits add up within a case. A used secret is tried again at 299 s and at 301 s, on
        // either side of the 5 min allowed for a retry. A replaced one is 11 + 18 = 29 min old and
        // accepted, 11 + 20 = 31 min old and refused, or 11 + 54 = 65 min old and reported as
        // 1h5m0s.
        std::vector<std::pair<Duration, Use>> uses; // wait, then use
    } cases[] = {
        {"empty", {{Show, 0s}}, {{0s, {"", "p1", false, "no code"}}}},
        {"unknown", {{Show, 0s}}, {{0s, {"0123456789abcdef0123456789abcdef", "p1", false,
                                         "the code isn't one this PC showed since it started"}}}},
        {"current accepted, same install again within 5 min, not after",
         {{Show, 0s}},
         {{0s, {"first", "p1", true, ""}}, {299s, {"first", "p1", true, ""}}, {2s, {"first", "p1", false,
                                                                                   "the code was already used"}}}},
        {"used one refused for another install",
         {{Show, 0s}},
         {{0s, {"first", "p1", true, ""}}, {10s, {"first", "p2", false, "the code was already used"}}}},
        {"no install id: refused at second use",
         {{Show, 0s}},
         {{0s, {"first", "", true, ""}}, {1s, {"first", "", false, "the code was already used"}}}},
        {"current on screen too long", {{Show, 0s}}, {{31min, {"first", "p1", false, "the code on screen is 31m0s old"}}}},
        {"replaced, 29 min old: accepted", {{Show, 0s}, {Wait, 11min}, {Replace, 0s}}, {{18min, {"first", "p1", true, ""}}}},
        {"replaced, 31 min old: refused",
         {{Show, 0s}, {Wait, 11min}, {Replace, 0s}},
         {{20min, {"first", "p1", false, "the code was shown 31m0s ago"}}}},
        {"replaced, 65 min old", {{Show, 0s}, {Wait, 11min}, {Replace, 0s}}, {{54min, {"first", "p1", false,
                                                                                        "the code was shown 1h5m0s ago"}}}},
        {"after newqr the old current is unknown",
         {{Show, 0s}, {Rotate, 0s}},
         {{0s, {"first", "p1", false, "the code isn't one this PC showed since it started"}}, {0s, {"cur", "p1", true, ""}}}},
        {"after newqr a replaced unused one is dropped too",
         {{Show, 0s}, {Wait, 11min}, {Replace, 0s}, {Rotate, 0s}},
         {{0s, {"first", "p1", false, "the code isn't one this PC showed since it started"}}}},
    };
    for (const auto& tc : cases) {
        resetPairing();
        std::string first, cur;
        for (auto [step, d] : tc.before) {
            switch (step) {
            case Show:
                cur = currentQRSecret();
                // Keeps the secret shown first, while cur moves on with each step that shows one.
                if (first.empty()) first = cur;
                break;
            case Replace:
                cur = currentQRSecret();
                break;
            case Rotate:
                rotateQRSecret();
                cur = currentQRSecret();
                break;
            case Wait:
                clock.advance(d);
                break;
            }
        }
        for (auto [wait, use] : tc.uses) {
            clock.advance(wait);
            // Turns the two placeholder words into real secrets, which aren't known until the
            // steps have run; other text is passed on as it is.
            std::string s = std::string(use.secret) == "first" ? first
                            : std::string(use.secret) == "cur" ? cur
                                                               : std::string(use.secret);
            auto v = consumeQRSecret(s, use.pid);
            EXPECT_EQ(v.ok, use.ok) << tc.name;
            EXPECT_EQ(v.reason, use.reason) << tc.name;
        }
    }
}

TEST_F(Pairing, UsedSecretSurvivesNewqrForItsRetry) {
    std::string s = currentQRSecret();
    ASSERT_TRUE(consumeQRSecret(s, "p1").ok);
    // Rotating drops unused secrets at once but keeps a used one, so that a phone which missed the
    // answer can send its request again. Another install is still turned away.
    rotateQRSecret();
    EXPECT_TRUE(consumeQRSecret(s, "p1").ok);
    EXPECT_EQ(consumeQRSecret(s, "p2").reason, "the code was already used");
}

TEST_F(Pairing, OnlyEightEarlierSecretsAreRemembered) {
    std::vector<std::string> shown;
    for (int i = 0; i < 10; i++) {
        shown.push_back(currentQRSecret());
        // One second more than the ten minutes a secret is shown, so the loop gets ten different
        // ones.
        clock.advance(601s);
    }
    currentQRSecret(); // pushes the tenth into the list: it now holds shown[2..9]
    // With eight remembered besides the current one, shown[0] and shown[1] have fallen out and
    // count as unknown.
    EXPECT_EQ(consumeQRSecret(shown[1], "p").reason, "the code isn't one this PC showed since it started");
    // shown[2] is older than half an hour by now; it is still known.
    EXPECT_THAT(consumeQRSecret(shown[2], "p").reason, HasSubstr("the code was shown"));
    // The newest remembered secret is 601 s old, within its half hour. shown[2] is 8 × 601 = 4808
    // s old, about 80 min.
    EXPECT_TRUE(consumeQRSecret(shown[9], "p").ok);
}

TEST_F(Pairing, QRRoadSignsInOrRefusesWithOneText) {
    auto [c, conn] = fakeClient("10.0.0.5:1");
    handleUnauthed(c, byQR("feedfeedfeedfeedfeedfeedfeedfeed", "p1"));
    auto got = sent(*conn);
    ASSERT_EQ(got.size(), 1u);
    // The phone gets one text whatever the cause; the exact reason goes only to the log.
    EXPECT_EQ(got[0].Error, "That QR code no longer works. Scan the one in the Orvalesca window on the PC.");
    EXPECT_TRUE(
        log.has("QR pairing from 10.0.0.5:1 refused: the code isn't one this PC showed since it started"));

    std::string s = currentQRSecret();
    // An empty device name is replaced by "Phone", both on the client and in the stored entry.
    handleUnauthed(c, byQR(s, "p1", ""));
    EXPECT_THAT(kinds(sent(*conn)), ElementsAre("paired", "welcome"));
    EXPECT_EQ(c->device, "Phone");
    ASSERT_EQ(settings.Phones.size(), 1u);
    EXPECT_EQ(settings.Phones[0].Name, "Phone");
    EXPECT_EQ(settings.Phones[0].ID, "p1");
    // The clock hasn't moved, so it is the use of the secret that makes the PC show a new one.
    EXPECT_NE(currentQRSecret(), s);
}

TEST_F(Pairing, OtherKindsBeforeSignInAreIgnored) {
    auto [c, conn] = fakeClient();
    // Kinds are matched exactly, so PING in capitals is as unknown as an empty kind.
    for (const char* t : {"type", "key", "state", "welcome", "", "PING"}) handleUnauthed(c, Msg{.T = t, .Text = "x"});
    EXPECT_TRUE(conn->lines().empty());
    handleUnauthed(c, Msg{.T = "ping"});
    EXPECT_THAT(kinds(sent(*conn)), ElementsAre("pong"));
    EXPECT_TRUE(takeCalls().empty());
}

TEST_F(Pairing, NoCodeOrTokenReachesTheLog) {
    settings.Phones = {};
    codes = {"735104"};
    auto [c, conn] = fakeClient();
    handleUnauthed(c, pairRequest("Pixel"));
    handleUnauthed(c, byCode("735105"));
    handleUnauthed(c, byCode("735104"));
    auto got = sent(*conn);
    std::string token;
    for (auto& m : got)
        if (m.T == "paired") token = m.Token;
    ASSERT_FALSE(token.empty());
    auto [d, dConn] = fakeClient();
    // Goes through the messages that carry a code or token, before and after sign-in, with right
    // and wrong values, so that each path had its chance to log them.
    handleUnauthed(d, Msg{.T = "hello", .Token = token, .Pid = "pid-1"});
    handleUnauthed(d, Msg{.T = "hello", .Token = token + "0", .Pid = "pid-1"});
    handleAuthed(d, Msg{.T = "hello", .Token = token, .Pid = "pid-1"});
    handleAuthed(d, Msg{.T = "pair", .Code = "735104"});
    std::string text = log.text();
    EXPECT_THAT(text, Not(HasSubstr("735104")));
    EXPECT_THAT(text, Not(HasSubstr("735105")));
    EXPECT_THAT(text, Not(HasSubstr(token)));
}

TEST_F(Pairing, DeviceNamesAreCleanedBeforeTheyAreShownOrLogged) {
    // Control, direction and line separator characters are removed first and the rest is cut to 64
    // characters, so 140 NULs in front don't use up the room for "ok". Characters are counted, not
    // bytes: 70 alefs become 64, which is 128 bytes. Only the escape byte itself goes, so "[31m"
    // stays as plain text.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Pixel 8", "Pixel 8"},
        {"Evil\nphone connected: x\r", "Evilphone connected: x"},
        {"\x1b[31mred\x1b[0m", "[31mred[0m"},
        {"abc\xe2\x80\xae" "fdp.exe", "abcfdp.exe"},          // right-to-left override
        {"a\xc2\x85" "b\xe2\x80\xa8" "c", "abc"},              // NEL, line separator
        {std::string(100, 'x'), std::string(64, 'x')},
        {std::string(70 * 2, '\0') + "ok", "ok"},
        {[] {
             std::string s;
             for (int i = 0; i < 70; i++) s += "\xd7\x90"; // Hebrew alef, two bytes each
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 64; i++) s += "\xd7\x90";
             return s;
         }()},
        {"\xf0\x9f\x93\xb1 Phone", "\xf0\x9f\x93\xb1 Phone"},
    };
    for (const auto& tc : cases) EXPECT_EQ(cleanDeviceName(tc.in), tc.out) << quoted(tc.in);

    auto [c, conn] = fakeClient();
    std::string evil = "Bad\nphone connected: Fake (1.2.3.4) protocol 7\x1b" + std::string(200, 'y');
    handleUnauthed(c, pairRequest(evil));
    // The name is plain ASCII, so 64 characters are 64 bytes here.
    EXPECT_EQ(c->device.size(), 64u);
    EXPECT_EQ(c->device.find('\n'), std::string::npos);
    auto calls = takeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], "showPairCode " + c->device + " 482913");
    // With its line feed removed, the name can't start a line of its own in the log.
    EXPECT_THAT(log.text(), Not(HasSubstr("\nphone connected: Fake")));
    EXPECT_THAT(log.text(), Not(HasSubstr("\x1b")));
}

TEST_F(Pairing, SecretComparison) {
    // A shorter or longer string is never equal, even if one is the start of the other. The last
    // pair is built with its length, because it differs only after a NUL, where a C string
    // comparison would stop.
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"482913", "482913", true}, {"482913", "482914", false}, {"482913", "48291", false},
        {"48291", "482913", false}, {"", "", true},               {"", "0", false},
        {std::string("ab\0c", 4), std::string("ab\0d", 4), false},
    };
    for (const auto& tc : cases) EXPECT_EQ(sameSecret(tc.a, tc.b), tc.same) << tc.a << " vs " << tc.b;
}

TEST_F(Pairing, AgesAreRoundedToWholeMinutes) {
    // Half a minute rounds up: 31 min 29 s gives 31m0s and 31 min 30 s gives 32m0s. A negative age
    // is shown as 0s.
    struct Case {
        Duration d;
        const char* text;
    } cases[] = {{0s, "0s"}, {29s, "0s"}, {30s, "1m0s"}, {45min, "45m0s"}, {31min + 29s, "31m0s"},
                 {31min + 30s, "32m0s"}, {65min, "1h5m0s"}, {2h, "2h0m0s"}, {-5s, "0s"}};
    for (const auto& tc : cases) EXPECT_EQ(roundedAge(tc.d), tc.text) << tc.d.count();
}

TEST_F(Pairing, PairingLink) {
    bt = "00:1A:7D:DA:71:13";
    vpn = true;
    pairPorts().hostname = [] { return std::string("Dana's PC ~1"); };
    std::string s = currentQRSecret();
    // The fields stand in alphabetical order behind the #, a part of the address that browsers
    // don't send to the server. In the name the blank becomes + and the apostrophe %27, while ~
    // stays.
    EXPECT_EQ(qrPayload(), "https://orvalesca.app/pair#b=00%3A1A%3A7D%3ADA%3A71%3A13&fp=c0ffee&h=192.168.1.5%2C10.8.0.2"
                           "&i=pc+7f3a&n=Dana%27s+PC+~1&p=47321&s=" +
                               s + "&v=1");
    // With no Bluetooth address and the VPN off, b and v are left out altogether, not sent empty;
    // the other fields don't change.
    bt.clear();
    vpn = false;
    EXPECT_EQ(qrPayload(),
              "https://orvalesca.app/pair#fp=c0ffee&h=192.168.1.5%2C10.8.0.2&i=pc+7f3a&n=Dana%27s+PC+~1&p=47321&s=" + s);
}

TEST_F(Pairing, QueryEscaping) {
    // A blank turns into +, so a real + has to become %2B to be told apart. Other text is escaped
    // byte by byte in UTF-8, which makes one alef %D7%90.
    struct Case {
        std::string in, out;
    } cases[] = {{"aZ09-_.~", "aZ09-_.~"}, {"a b", "a+b"},     {"a+b", "a%2Bb"}, {"&=#%", "%26%3D%23%25"},
                 {"\xd7\x90", "%D7%90"},   {"a/b?c", "a%2Fb%3Fc"}, {"", ""}};
    for (const auto& tc : cases) EXPECT_EQ(queryEscape(tc.in), tc.out) << tc.in;
}

TEST_F(Pairing, WhiteSpaceTrim) {
    // The no-break space U+00A0 and the wide space U+3000 count as white space too. The trim goes
    // by whole characters, so alef keeps both its bytes, and a stray 0xff that isn't valid UTF-8
    // stays.
    struct Case {
        std::string in, out;
    } cases[] = {{"  a b  ", "a b"},           {"\t\r\n", ""}, {"", ""}, {"\xc2\xa0x\xe3\x80\x80", "x"},
                 {"\xd7\x90 ", "\xd7\x90"}, {"\xff ", "\xff"}};
    for (const auto& tc : cases) EXPECT_EQ(trimSpace(tc.in), tc.out) << quoted(tc.in);
}

} // namespace
} // namespace orv::test
