// A hostile local network: peers that reset connections before they are taken, flood the waiting
// room from one address or many, race a phone's sign-in, and deadlines that fire late.
#include "link/net.h"
#include "link/pair.h"
#include "unit/fakes/fake_conn.h"
#include "unit/link/link_phone.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

namespace orv::testing {
namespace {

struct ShimOn {
    explicit ShimOn(net::Shim& s) { net::setShim(&s); }
    ~ShimOn() { net::setShim(nullptr); }
};

// Fails the next accepts without taking the pending connection, so the listener stays readable.
struct FailingAccept : net::Shim {
    std::atomic<int> left{0};
    Error err;
    Result<net::UniqueSock> acceptTcp(net::Sock listener, std::string* remote) override {
        if (left.fetch_sub(1) > 0) return fail(err);
        return net::Shim::acceptTcp(listener, remote);
    }
};

struct AcceptCase {
    const char* name;
    bool peerGone; // else the listener itself failed
    int failures;
    std::chrono::milliseconds atLeast, below;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class AcceptFaults : public LinkFixture, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptFaults, OnlyAFailingListenerMakesTheAcceptTaskWait) {
    const auto& c = GetParam();
    FailingAccept shim;
    shim.err = c.peerGone ? wrap("accept: Connection reset by peer", net::errPeerGone) : Error("accept: Too many open files");
    shim.left = c.failures;
    ShimOn on(shim);
    auto t0 = std::chrono::steady_clock::now();
    Phone p = signedInPhone("Pixel", "t1");
    sendHandled(p, Msg{.T = "ping"});
    ASSERT_TRUE(p.next("pong"));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    std::size_t lines = 0;
    {
        std::lock_guard lk(mu);
        for (auto& l : logs) lines += l.find("accept: ") != std::string::npos;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 5u) << "every failed accept was logged";
    p.conn->close();
    server->stop();
}

INSTANTIATE_TEST_SUITE_P(Accept, AcceptFaults,
                         ::testing::Values(AcceptCase{"peerResets", true, 50, 0ms, 900ms},
                                           AcceptCase{"listenerFails", false, 1, 900ms, 4s}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the waiting room, per peer address, on the virtual clock ----

// Connections from scripted addresses that stay waiting until closed.
class Crowd : public LinkFixture {
protected:
    std::vector<std::shared_ptr<test::FakeConn>> conns;

    std::shared_ptr<test::FakeConn> connect(const std::string& source) {
        auto c = std::make_shared<test::FakeConn>(source + ":" + std::to_string(40000 + conns.size()));
        conns.push_back(c);
        startConn(c);
        return c;
    }
    // Open ones per address, of those connect() made.
    std::map<std::string, int> openBySource() {
        std::map<std::string, int> out;
        for (auto& c : conns)
            if (!c->closed()) ++out[sourceOf(c->remoteAddr())];
        return out;
    }
    void TearDown() override {
        for (auto& c : conns) c->close();
        EXPECT_TRUE(eventually([] { return liveConnections() == 0; }));
        LinkFixture::TearDown();
    }
};

TEST_F(Crowd, ANoisyAddressNeverPushesOutAPhoneOnAnotherAddress) {
    auto phone = connect("192.168.1.20");
    for (int i = 0; i < 40; ++i) {
        connect("192.168.1.66");
        ASSERT_LE(openBySource()["192.168.1.66"], 4) << i;
        if (i % 2) advance(sourcePace / 2);
    }
    EXPECT_FALSE(phone->closed());
    EXPECT_TRUE(logged("connection from 192.168.1.66:"));
}

TEST_F(Crowd, AnAddressAtItsShareLosesItsOwnOldestAndAFastOneIsTurnedAway) {
    std::vector<std::shared_ptr<test::FakeConn>> a;
    for (int i = 0; i < 4; ++i) a.push_back(connect("10.0.0.7"));
    auto b = connect("10.0.0.8");
    auto fast = connect("10.0.0.7"); // its oldest has waited no time at all
    EXPECT_TRUE(fast->closed());
    for (auto& c : a) EXPECT_FALSE(c->closed());
    EXPECT_TRUE(logged("closed: too many connections from its address"));

    advance(sourcePace);
    // Each one has waited its turn now: the new ones replace them, oldest first.
    for (int i = 0; i < 4; ++i) {
        a.push_back(connect("10.0.0.7"));
        for (int k = 0; k < 4; ++k) EXPECT_EQ(a[k]->closed(), k <= i) << "after new " << i << ", old " << k;
    }
    // The replacements are young: the next is turned away, and none of them goes.
    auto next = connect("10.0.0.7");
    EXPECT_TRUE(next->closed());
    for (int k = 4; k < 8; ++k) EXPECT_FALSE(a[k]->closed());
    EXPECT_FALSE(b->closed());
    EXPECT_EQ(openBySource(), (std::map<std::string, int>{{"10.0.0.7", 4}, {"10.0.0.8", 1}}));
}

TEST_F(Crowd, TheWholeCapHoldsAndTheAddressesHoldingMostMakeRoom) {
    auto phone = connect("192.168.1.20");
    for (int round = 0; round < 2; ++round) {
        for (int n = 0; n < 4; ++n)
            for (int s = 1; s <= 20; ++s) connect("127.0.0." + std::to_string(s));
        advance(sourcePace);
    }
    auto open = openBySource();
    int all = 0;
    for (auto& [src, n] : open) {
        all += n;
        EXPECT_LE(n, 4) << src;
    }
    EXPECT_EQ(all, static_cast<int>(maxUnsignedDefault));
    EXPECT_FALSE(phone->closed());
    EXPECT_TRUE(eventually([] { return waitingConnections() == maxUnsignedDefault; }));
    EXPECT_LE(liveConnections(), 2 * maxUnsignedDefault);
}

TEST_F(Crowd, ReadersStillEndingKeepOutTheirOwnAddressButNotAPhoneOnAnother) {
    // A noisy peer whose evicted connections' readers have not ended yet.
    for (int round = 0; round < 4; ++round) {
        for (int n = 0; n < 4; ++n)
            for (int s = 1; s <= 6; ++s) connect("127.0.0." + std::to_string(s))->setStuck(true);
        advance(sourcePace);
    }
    ASSERT_GE(waitingConnections(), 2 * maxUnsignedDefault);
    auto noisy = connect("127.0.0.1");
    EXPECT_TRUE(noisy->closed()) << "a noisy address past the readers' bound";
    auto phone = connect("192.168.1.20");
    EXPECT_FALSE(phone->closed()) << "a phone on a quiet address was turned away";
    EXPECT_LE(liveConnections(), 2 * maxUnsignedDefault + maxUnsignedDefault / 2);
    for (auto& c : conns) c->setStuck(false);
}

// ---- sign-in and the waiting room in one step ----

class SmallRoom : public Crowd {
protected:
    void SetUp() override { startWith(ServerOptions{.maxUnsigned = 3}); }
};

TEST_F(SmallRoom, APhoneThatIsSigningInIsNotEvicted) {
    auto saved = pairPorts();
    auto& pp = pairPorts();
    pp.hostname = [] { return std::string("DESK-1"); };
    pp.btAddress = [] { return std::string(); };
    pp.phoneAge = [](const std::string&) { return std::int64_t{0}; };
    pp.pcAway = [] { return false; };
    pp.notePhoneAddr = [](const std::string&, const std::string&) {};
    pp.refreshStatus = [] {};
    pp.layoutLanguage = [] { return std::string("en"); };
    std::promise<void> registered, release;
    std::shared_future<void> released = release.get_future().share();
    // The real sign-in, then the rest of the handler still to run (the welcome, the log, the status).
    // The future by value: the handler may still be leaving its wait when this test ends.
    setLinkHandlers(LinkHandlers{.unauthed = [&registered, released](const ClientPtr& c, Msg& m) {
        if (m.T != "hello") return;
        c->device = m.Device;
        c->token = m.Token;
        c->pid = "pid-1";
        markAuthed(c);
        registered.set_value();
        released.wait();
    }});
    auto phone = connect("10.0.0.1");
    phone->feed(encodeLine(Msg{.T = "hello", .Device = "Pixel", .Token = "t1"}));
    ASSERT_EQ(registered.get_future().wait_for(3s), std::future_status::ready);
    for (int s = 2; s <= 4; ++s) connect("10.0.0." + std::to_string(s));
    bool evicted = phone->closed();
    release.set_value();
    pairPorts() = saved;
    EXPECT_FALSE(evicted) << "a new connection evicted a registered phone";
    EXPECT_EQ(connectedDevices(), std::vector<std::string>{"Pixel"});
    EXPECT_TRUE(eventually([] { return waitingConnections() == 3u; }));
    EXPECT_TRUE(enterSignedIn(*signedInClients().at(0))); // signed in already: nothing changes
}

TEST_F(Crowd, AnEvictedConnectionIsNotSignedIn) {
    for (std::size_t i = 0; i < maxUnsignedPerSourceDefault; ++i) connect("10.0.0.9");
    conns[0]->setStuck(true); // its reader is still ending when the sign-in comes
    advance(sourcePace);
    connect("10.0.0.9");
    ASSERT_TRUE(conns[0]->closed());
    Client evicted(conns[0]);
    Client waiting(conns[1]);
    bool evictedIn = enterSignedIn(evicted);
    conns[0]->setStuck(false);
    EXPECT_FALSE(evictedIn);
    EXPECT_FALSE(evicted.authed);
    EXPECT_TRUE(enterSignedIn(waiting));
    EXPECT_TRUE(waiting.authed);
}

TEST(SourceOf, ThePeerPartOfAnAddress) {
    struct {
        const char* addr;
        const char* source;
    } cases[] = {{"192.168.1.7:50123", "192.168.1.7"}, {"127.0.0.3:1", "127.0.0.3"}, {"10.0.0.1", "10.0.0.1"},
                 {"AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF"}, {"host:", "host:"}, {"pipe:x1", "pipe:x1"}};
    for (auto& c : cases) EXPECT_EQ(sourceOf(c.addr), c.source) << c.addr;
}

// ---- deadlines whose callback runs late ----

// Timers that fire only when the test runs their callback, whenever it likes.
class ManualClock final : public Clock {
public:
    struct Entry {
        std::function<void()> fn;
        bool live = true;
    };
    WallTime at = WallTime(std::chrono::seconds(1798761600));
    std::vector<std::shared_ptr<Entry>> made;

    WallTime now() override {
        std::lock_guard lk(mu);
        return at;
    }
    std::shared_ptr<Timer> afterFunc(Duration, std::function<void()> fn) override {
        std::lock_guard lk(mu);
        made.push_back(std::make_shared<Entry>(Entry{std::move(fn)}));
        return std::make_shared<T>(made.back());
    }
    std::function<void()> latest() {
        std::lock_guard lk(mu);
        return made.back()->fn;
    }
    std::size_t armed() {
        std::lock_guard lk(mu);
        std::size_t n = 0;
        for (auto& e : made) n += e->live;
        return n;
    }
    void pass(Duration d) {
        std::lock_guard lk(mu);
        at += d;
    }

private:
    struct T final : Timer {
        explicit T(std::shared_ptr<Entry> e) : e(std::move(e)) {}
        bool stop() override { return std::exchange(e->live, false); }
        bool reset(Duration) override { return std::exchange(e->live, true); }
        std::shared_ptr<Entry> e;
    };
    std::mutex mu;
};

using LateTimers = LinkFixture;

TEST_F(LateTimers, ACallbackThatRunsAfterTheRearmDoesNotExpireTheNewDeadline) {
    Phone p = signedInPhone("Pixel", "t1");
    ClientPtr c = signedInClients().at(0);
    auto& conn = static_cast<TlsConn&>(*c->conn);
    ManualClock manual;
    setLinkClock(&manual);

    conn.setWriteDeadline(manual.now() + 5s);
    auto stale = manual.latest();
    manual.pass(5s); // the first deadline is due: its callback is taken off the queue...
    conn.setWriteDeadline(manual.now() + 5s); // ...a new send arms the next one...
    stale(); // ...and the old callback runs only now
    EXPECT_TRUE(conn.write(encodeLine(Msg{.T = "one"}))) << "the new deadline expired at once";
    EXPECT_TRUE(p.next("one"));

    // The new deadline itself still works.
    manual.pass(5s);
    manual.latest()();
    EXPECT_FALSE(conn.write(encodeLine(Msg{.T = "two"})));
    EXPECT_TRUE(conn.closed());
    // The connection's reader still reads the clock while it ends: the manual one must outlive it.
    EXPECT_TRUE(eventually([] { return liveConnections() == 0; }));
    setLinkClock(&clock);
}

TEST_F(LateTimers, ASendLeavesNoWriteTimerBehind) {
    Phone p = signedInPhone("Pixel", "t1");
    ClientPtr c = signedInClients().at(0);
    ManualClock manual;
    setLinkClock(&manual);
    for (int i = 0; i < 3; ++i) c->send(Msg{.T = "ka"});
    EXPECT_EQ(manual.armed(), 0u);
    EXPECT_TRUE(p.next("ka"));
    p.conn->close();
    EXPECT_TRUE(eventually([] { return liveConnections() == 0; }));
    setLinkClock(&clock);
}

} // namespace
} // namespace orv::testing
