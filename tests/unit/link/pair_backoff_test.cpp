// The pairing gate backs off for guessers: every code that ends without pairing after a wrong
// guess doubles it, up to ten minutes; a pairing or the user at the PC puts it back.
#include "link/pair.h"

#include "unit/fakes/fake_link.h"

#include <gmock/gmock.h>

using namespace std::chrono_literals;

namespace orv::test {
namespace {

// Fixture whose phones ask for codes and waste them while the tests watch pairGateNow. last and
// lastConn hold the phone served most recently, whose code the next guesses go to.
class PairBackoff : public LinkTest {
protected:
    // One "pair_request" from a fresh connection: true when it got a code.
    bool request(ClientPtr& c, std::shared_ptr<FakeConn>& conn) {
        std::tie(c, conn) = fakeClient();
        return requestOn(c, *conn);
    }
    // Exactly one answer may be waiting, so whatever the connection was sent earlier has to be
    // taken first.
    bool requestOn(const ClientPtr& c, FakeConn& conn) {
        handleUnauthed(c, Msg{.T = "pair_request", .Device = "Phone"});
        auto got = sent(conn);
        EXPECT_EQ(got.size(), 1u);
        if (got.empty()) return false;
        if (got[0].T == "error") {
            EXPECT_EQ(got[0].Error, "Please wait a few seconds and try again");
        }
        return got[0].T == "pair_code_shown";
    }
    void guess(const ClientPtr& c, FakeConn& conn, int times, const std::string& code = "000000") {
        for (int i = 0; i < times; i++) handleUnauthed(c, Msg{.T = "pair", .Code = code, .Pid = "pid"});
        // Takes the answers to the guesses, or a later requestOn on the same connection would
        // count them too.
        sent(conn);
    }
    // Refused until just before the gate, served at it.
    void expectGate(Duration gate, const char* what) {
        ClientPtr c;
        std::shared_ptr<FakeConn> conn;
        // With a gate of 10 s the first phone asks at 9 s and is refused, the second at 10 s and
        // is served. The caller must not have moved the clock since the last served request.
        clock.advance(gate - 1s);
        EXPECT_FALSE(request(c, conn)) << what << ": served before " << gate.count() / 1'000'000'000 << " s";
        clock.advance(1s);
        EXPECT_TRUE(request(c, conn)) << what << ": refused at " << gate.count() / 1'000'000'000 << " s";
        last = c;
        lastConn = conn;
    }
    ClientPtr last;
    std::shared_ptr<FakeConn> lastConn;
};

TEST_F(PairBackoff, EveryCodeGuessedOutDoublesTheGateUpToTenMinutes) {
    ASSERT_TRUE(request(last, lastConn));
    // The gate runs 10, 20, 40, 80, 160, 320 s; the seventh code would make it 640 s, which is cut
    // to 600 s. The last three rounds show that it stays there.
    Duration want = 5s;
    for (int k = 0; k < 10; k++) {
        guess(last, *lastConn, 5);
        want = std::min<Duration>(want * 2, 10min);
        EXPECT_EQ(pairGateNow(), want) << "after " << k + 1 << " codes";
        expectGate(want, "guessed out");
    }
    EXPECT_EQ(pairGateNow(), Duration(10min));
}

TEST_F(PairBackoff, ACodeGivenUpAfterAWrongGuessCountsToo) {
    struct Case {
        const char* name;
        std::function<void()> giveUp;
    } cases[] = {
        {"replaced on its connection",
         [this] {
             clock.advance(5s);
             EXPECT_TRUE(requestOn(last, *lastConn));
         }},
        {"expired", [this] { clock.advance(121s); }},
        {"its connection went",
         [this] {
             last.reset();
             lastConn.reset();
         }},
    };
    for (auto& tc : cases) {
        resetPairing();
        clock.advance(1h);
        ASSERT_TRUE(request(last, lastConn)) << tc.name;
        // Four wrong guesses are one short of the five that end a code, so the doubling must come
        // from giveUp.
        guess(last, *lastConn, 4);
        tc.giveUp();
        // The next request is the one that finds the failed code.
        ClientPtr c;
        std::shared_ptr<FakeConn> conn;
        clock.advance(6s);
        // Whether this request is served doesn't matter, and in the replaced case it comes before
        // the 10 s gate is over. A gate of 10 s also shows that the lost code was counted once,
        // not twice.
        request(c, conn);
        EXPECT_EQ(pairGateNow(), Duration(10s)) << tc.name;
    }
}

TEST_F(PairBackoff, RightCodesAndUntouchedCodesLeaveTheGateAlone) {
    // A code nobody guessed at, expired, then one replaced, then one entered right after wrong tries.
    ASSERT_TRUE(request(last, lastConn));
    clock.advance(121s);
    ClientPtr c;
    std::shared_ptr<FakeConn> conn;
    ASSERT_TRUE(request(c, conn));
    EXPECT_EQ(pairGateNow(), Duration(5s));
    clock.advance(5s);
    ASSERT_TRUE(requestOn(c, *conn));
    EXPECT_EQ(pairGateNow(), Duration(5s));
    // Wrong guesses count only if the code ends without a pairing, so three of them followed by
    // the right code leave the gate at 5 s.
    guess(c, *conn, 3);
    guess(c, *conn, 1, "482913");
    EXPECT_TRUE(c->authed.load());
    EXPECT_EQ(pairGateNow(), Duration(5s));
}

TEST_F(PairBackoff, APairingOrTheUserPutsTheGateBack) {
    struct Case {
        const char* name;
        std::function<void()> reset;
    } cases[] = {
        {"paired by code",
         [this] {
             clock.advance(20s);
             ClientPtr c;
             std::shared_ptr<FakeConn> conn;
             ASSERT_TRUE(request(c, conn));
             guess(c, *conn, 1, "482913");
             EXPECT_TRUE(c->authed.load());
         }},
        {"paired by QR",
         [this] {
             auto [c, conn] = fakeClient();
             handleUnauthed(c, Msg{.T = "pair", .Device = "Tab", .Secret = currentQRSecret(), .Pid = "pid-q"});
             EXPECT_TRUE(c->authed.load());
         }},
        {"the user opened pairing", [] { resetPairGate(); }},
    };
    for (auto& tc : cases) {
        resetPairing();
        clock.advance(1h);
        ASSERT_TRUE(request(last, lastConn));
        guess(last, *lastConn, 5);
        clock.advance(10s);
        ASSERT_TRUE(request(last, lastConn));
        guess(last, *lastConn, 5);
        ASSERT_EQ(pairGateNow(), Duration(20s)) << tc.name;
        tc.reset();
        EXPECT_EQ(pairGateNow(), Duration(5s)) << tc.name;
        // Putting the gate back shortens the wait but doesn't waive it: a request 4 s later is
        // still refused.
        expectGate(5s, tc.name);
    }
}

TEST_F(PairBackoff, RefusedRequestsNeitherServeNorPushTheGate) {
    ASSERT_TRUE(request(last, lastConn));
    guess(last, *lastConn, 5); // gate 10 s from now
    for (int i = 0; i < 9; i++) {
        clock.advance(1s);
        ClientPtr c;
        std::shared_ptr<FakeConn> conn;
        // These come 1 to 9 s after the code was lost. If a refusal restarted the wait, the
        // request at 10 s would be refused as well.
        EXPECT_FALSE(request(c, conn)) << i;
    }
    clock.advance(1s);
    ClientPtr c;
    std::shared_ptr<FakeConn> conn;
    EXPECT_TRUE(request(c, conn));
    EXPECT_EQ(pairGateNow(), Duration(10s));
}

TEST_F(PairBackoff, AGuessedOutCodeSlowsEveryAddress) {
    ASSERT_TRUE(request(last, lastConn));
    guess(last, *lastConn, 5); // gate 10 s for the whole PC
    const char* others[] = {"192.168.1.7:4000", "10.0.0.9:4000", "127.0.0.5:4000"};
    for (const char* addr : others) {
        clock.advance(1s);
        auto [c, conn] = fakeClient(addr);
        EXPECT_FALSE(requestOn(c, *conn)) << addr << ": more addresses must not buy more codes";
    }
    // Three waits of 1 s and these 7 s make up the 10 s gate. The address is one refused earlier,
    // on a new port, so its refusal cost it nothing extra.
    clock.advance(7s);
    auto [c, conn] = fakeClient("192.168.1.7:4001");
    EXPECT_TRUE(requestOn(c, *conn));
}

} // namespace
} // namespace orv::test
