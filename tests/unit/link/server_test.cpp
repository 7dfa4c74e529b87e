#include "link/listen.h"
#include "link/server.h"

#include "link/net.h"
#include "unit/fakes/fake_conn.h"
#include "unit/link/link_phone.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

namespace orv::testing {
namespace {

// ---- reading lines through the fixed buffer ----

// Hands out scripted bytes in chunks of a given size, then the end of the stream.
class ScriptConn final : public Conn {
public:
    ScriptConn(std::string bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
    Result<std::size_t> read(char* buf, std::size_t n) override {
        std::size_t k = std::min({n, chunk_, bytes_.size() - pos_});
        std::memcpy(buf, bytes_.data() + pos_, k);
        pos_ += k;
        return k;
    }
    Status write(std::string_view) override { return {}; }
    void close() override {}
    std::string remoteAddr() const override { return "script"; }
    void setReadDeadline(WallTime) override {}
    void setWriteDeadline(WallTime) override {}

private:
    std::string bytes_;
    std::size_t chunk_, pos_ = 0;
};

struct ServerLineCase {
    const char* name;
    std::size_t length; // bytes of the first line, line feed included when it has one
    bool lineFeed;
    bool readWhole;
};

void PrintTo(const ServerLineCase& c, std::ostream* os) { *os << c.name; }

class LineLimit : public ::testing::TestWithParam<ServerLineCase> {};

TEST_P(LineLimit, FirstLineThenNext) {
    const auto& c = GetParam();
    std::string first(c.length, 'x');
    if (c.lineFeed) first.back() = '\n';
    std::string bytes = first + (c.lineFeed ? "next\n" : "");
    // Chunk sizes like a TLS record, a byte, and a whole buffer: the result must not depend on them.
    for (std::size_t chunk : {std::size_t(16384), std::size_t(1), std::size_t(65536), std::size_t(100000)}) {
        if (chunk == 1 && c.length > 200000) continue;
        ScriptConn conn(bytes, chunk);
        LineReader r(conn);
        auto l = r.readLine();
        if (c.readWhole) {
            ASSERT_TRUE(l) << "chunk " << chunk << ": " << l.error().message();
            EXPECT_EQ(l->size(), c.length);
            EXPECT_EQ(*l, first);
            auto n = r.readLine();
            ASSERT_TRUE(n);
            EXPECT_EQ(*n, "next\n");
            EXPECT_TRUE(r.readLine().error().is(errEndOfStream));
        } else {
            ASSERT_FALSE(l) << "chunk " << chunk;
            EXPECT_TRUE(l.error().is(errLineTooLong)) << l.error().message();
        }
    }
}

constexpr std::size_t buf64k = 65536;
INSTANTIATE_TEST_SUITE_P(
    Lines, LineLimit,
    ::testing::Values(ServerLineCase{"short", 10, true, true}, ServerLineCase{"bufferMinusOne", buf64k - 1, true, true},
                      ServerLineCase{"exactlyBuffer", buf64k, true, true}, ServerLineCase{"bufferPlusOne", buf64k + 1, true, true},
                      ServerLineCase{"maxLine", maxLine, true, true},
                      ServerLineCase{"maxLinePlusBufferWithLF", maxLine + buf64k, true, true},
                      ServerLineCase{"oneMoreWithLF", maxLine + buf64k + 1, true, false},
                      ServerLineCase{"maxLinePlusBufferNoLF", maxLine + buf64k, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineReader, ManyLinesInOneRead) {
    ScriptConn conn("a\nbb\n\nccc\n", 4096);
    LineReader r(conn);
    std::vector<std::string> got;
    while (auto l = r.readLine()) got.push_back(*l);
    EXPECT_EQ(got, (std::vector<std::string>{"a\n", "bb\n", "\n", "ccc\n"}));
}

// ---- the server over loopback TLS on a virtual clock ----

using Server = LinkFixture;

struct DeadlineCase {
    const char* name;
    std::vector<std::string> lines; // sent (and handled) before the silence
    std::chrono::seconds limit;
    bool signedIn;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

class Deadlines : public LinkFixture, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(Deadlines, ClosesExactlyWhenTheSilenceIsTooLong) {
    const auto& c = GetParam();
    Phone p = Phone::dial(server->tcpPort());
    for (const auto& l : c.lines) sendHandled(p, l);
    advance(c.limit - 1s);
    EXPECT_FALSE(p.closedWithin(150ms)) << "closed before " << c.limit.count() << " s";
    advance(1s);
    EXPECT_TRUE(p.closedWithin(3s)) << "still open after " << c.limit.count() << " s";
    EXPECT_TRUE(eventually([] { return liveConnections() == 0; }));
    EXPECT_TRUE(logged(c.signedIn ? "phone disconnected: Pixel" : "ended before pairing or sign-in"));
}

INSTANTIATE_TEST_SUITE_P(
    Silence, Deadlines,
    ::testing::Values(DeadlineCase{"firstLine", {}, 10s, false},
                      DeadlineCase{"afterALineBeforeSignIn", {R"({"t":"ping"})" "\n"}, 45s, false},
                      DeadlineCase{"signedIn", {R"({"t":"hello","device":"Pixel","token":"t1"})" "\n"}, 45s, true},
                      DeadlineCase{"idle",
                                   {R"({"t":"hello","device":"Pixel","token":"t1"})" "\n", R"({"t":"idle","on":true})" "\n"},
                                   150s, true},
                      DeadlineCase{"idleThenBusy",
                                   {R"({"t":"hello","device":"Pixel","token":"t1"})" "\n",
                                    R"({"t":"idle","on":true})" "\n", R"({"t":"idle"})" "\n"},
                                   45s, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Server, LongestLineIsReadWholeOverTlsAndOneMoreChunkEndsTheLink) {
    // {"t":"big","text":"xxx..."} padded to exactly 1 MiB + 64 KiB with its line feed.
    const std::size_t total = maxLine + readBufferSize;
    std::string head = R"({"t":"big","text":")", tail = "\"}\n";
    std::string line = head + std::string(total - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(line.size(), total);

    // Signed in: before it a line is held to a few KiB.
    Phone ok = signedInPhone("Pixel", "t1");
    sendHandled(ok, line);
    sendHandled(ok, R"({"t":"after"})" "\n");
    {
        std::lock_guard lk(mu);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[1].Text.size(), total - head.size() - tail.size());
        EXPECT_EQ(seen[2].T, "after");
    }

    Phone bad = signedInPhone("Tablet", "t2");
    std::string noLineFeed = line;
    noLineFeed.back() = 'x';
    ASSERT_TRUE(bad.send(noLineFeed));
    EXPECT_TRUE(bad.closedWithin(5s));
    EXPECT_TRUE(logged("line too long"));
    EXPECT_FALSE(ok.closedWithin(50ms));
}

TEST_F(Server, LinesThatDoNotDecodeAreIgnored) {
    Phone p = Phone::dial(server->tcpPort());
    for (const char* junk : {"not json\n", "[1,2]\n", "{\"t\":5}\n", "{\"t\":\"x\"\n", "\n", "\"hello\"\n"})
        ASSERT_TRUE(p.send(junk));
    sendHandled(p, Msg{.T = "hello", .Device = "Pixel", .Token = "t1"});
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].T, "hello");
    EXPECT_TRUE(phoneConnected());
    EXPECT_EQ(handled, 1u);
}

struct KaCase {
    const char* name;
    bool signIn;
    int idleFromTick; // the phone says it is idle just before this tick; -1 never
    std::string expect; // per 20 s tick: 1 "ka" came, 0 none
};

void PrintTo(const KaCase& c, std::ostream* os) { *os << c.name; }

class KeepAliveCadence : public LinkFixture, public ::testing::WithParamInterface<KaCase> {};

TEST_P(KeepAliveCadence, KaPerTick) {
    const auto& c = GetParam();
    Phone p = Phone::dial(server->tcpPort());
    if (c.signIn) sendHandled(p, Msg{.T = "hello", .Device = "Pixel", .Token = "t1"});
    std::string got;
    for (int k = 0; k < static_cast<int>(c.expect.size()); ++k) {
        if (k == c.idleFromTick) sendHandled(p, R"({"t":"idle","on":true})" "\n");
        else sendHandled(p, R"({"t":"ping"})" "\n"); // keeps the read deadline away
        advance(20s);
        got += p.next("ka", c.expect[k] == '1' ? 2s : 200ms) ? '1' : '0';
    }
    EXPECT_EQ(got, c.expect);
}

INSTANTIATE_TEST_SUITE_P(Ticks, KeepAliveCadence,
                         ::testing::Values(KaCase{"signedIn", true, -1, "1111111"},
                                           KaCase{"idleFromThirdTick", true, 2, "1101001"},
                                           KaCase{"neverSignedIn", false, -1, "0000000"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Records the clean-up steps with what the registry looked like at each.
struct StepLog {
    std::mutex mu;
    std::vector<std::string> steps;
    void add(std::string s) {
        std::lock_guard lk(mu);
        steps.push_back(std::move(s));
    }
    std::vector<std::string> take() {
        std::lock_guard lk(mu);
        return std::exchange(steps, {});
    }
};

void watchSteps(StepLog& log) {
    // A registry query takes clientsMu itself, as the real clean-ups may: a step run under that
    // lock would deadlock here.
    auto inRegistry = [](const ClientPtr& c) {
        auto now = signedInClients();
        return std::find(now.begin(), now.end(), c) != now.end();
    };
    PhoneGoneSteps s;
    s.stopNumbers = [&log, inRegistry](const ClientPtr& c) {
        log.add(std::string("stopNumbers ") + c->device + (inRegistry(c) ? " registered" : " removed"));
    };
    s.featuresGone = [&log](const ClientPtr& c) { log.add("featuresGone " + c->device); };
    s.hideTargets = [&log] { log.add(phoneConnected() ? "hideTargets" : "hideTargets, none left"); };
    s.hidePreview = [&log] { log.add(listening ? "hidePreview listening" : "hidePreview"); };
    s.endQuieting = [&log] { log.add("endQuieting"); };
    s.refreshStatus = [&log] { log.add("refreshStatus"); };
    setPhoneGoneSteps(s);
}

TEST_F(Server, CleanUpRunsInOrderAndOnlyForSignedInPhones) {
    StepLog steps;
    watchSteps(steps);
    listening = true;

    Phone a = signedInPhone("A", "ta");
    Phone b = signedInPhone("B", "tb");
    Phone stranger = Phone::dial(server->tcpPort());
    sendHandled(stranger, R"({"t":"ping"})" "\n");

    // A connection that never signed in leaves: nothing about the phones changes.
    stranger.conn->close();
    ASSERT_TRUE(eventually([] { return liveConnections() == 2; }));
    EXPECT_TRUE(steps.take().empty());
    EXPECT_EQ(phoneLeftAt.load(), 0);
    EXPECT_TRUE(listening);
    {
        std::lock_guard lk(clientsMu);
        ASSERT_TRUE(lastActive);
        EXPECT_EQ(lastActive->device, "B");
    }

    // B (the last active) leaves while A stays: A becomes last active, the PC is not offline.
    b.conn->close();
    ASSERT_TRUE(eventually([] { return liveConnections() == 1; }));
    EXPECT_EQ(steps.take(),
              (std::vector<std::string>{"stopNumbers B removed", "featuresGone B", "hideTargets", "refreshStatus"}));
    EXPECT_EQ(phoneLeftAt.load(), 0);
    EXPECT_TRUE(listening);
    {
        std::lock_guard lk(clientsMu);
        ASSERT_TRUE(lastActive);
        EXPECT_EQ(lastActive->device, "A");
    }

    // The last phone leaves mid-dictation: the time is marked, listening ends, the sound muted
    // for it comes back and the preview goes.
    advance(3s);
    a.conn->close();
    ASSERT_TRUE(eventually([] { return liveConnections() == 0; }));
    EXPECT_EQ(steps.take(),
              (std::vector<std::string>{"stopNumbers A removed", "featuresGone A", "hideTargets, none left",
                                        "endQuieting", "hidePreview", "refreshStatus"}));
    EXPECT_EQ(phoneLeftAt.load(), unixNanos(clock.now()));
    EXPECT_FALSE(listening);
    EXPECT_FALSE(phoneConnected());
    std::lock_guard lk(clientsMu);
    EXPECT_FALSE(lastActive);
}

TEST_F(Server, KickTokenDisconnectsEveryPhoneOfTheTokenAfterUnauthorized) {
    Phone one = signedInPhone("Pixel", "shared");
    Phone two = signedInPhone("Tablet", "shared");
    Phone other = signedInPhone("Other", "mine");
    kickToken("shared");
    for (Phone* p : {&one, &two}) {
        EXPECT_TRUE(p->next("unauthorized"));
        EXPECT_TRUE(p->closedWithin(3s));
    }
    ASSERT_TRUE(eventually([] { return liveConnections() == 1; }));
    EXPECT_EQ(connectedDevices(), std::vector<std::string>{"Other"});
    EXPECT_FALSE(other.closedWithin(50ms));
    EXPECT_TRUE(logged("forgot phone Pixel: disconnecting it"));
    EXPECT_TRUE(logged("forgot phone Tablet: disconnecting it"));
}

class Capped : public LinkFixture {
protected:
    void SetUp() override { startWith(ServerOptions{.maxUnsigned = 3}); }
};

TEST_F(Capped, OldestWaitingConnectionMakesRoomAndSignedInPhonesAreNotCounted) {
    Phone signedIn = signedInPhone("Pixel", "t1");
    std::vector<Phone> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(Phone::dial(server->tcpPort()));
        sendHandled(waiting.back(), R"({"t":"ping"})" "\n");
    }
    EXPECT_EQ(waitingConnections(), 3u);

    // A fourth waiting connection closes the oldest one.
    Phone fourth = Phone::dial(server->tcpPort());
    EXPECT_TRUE(waiting[0].closedWithin(3s));
    EXPECT_FALSE(waiting[1].closedWithin(50ms));
    EXPECT_FALSE(waiting[2].closedWithin(50ms));
    EXPECT_TRUE(eventually([] { return waitingConnections() == 3u; }));
    EXPECT_TRUE(logged("too many connections waiting for sign-in"));

    // A phone that signs in leaves the waiting room: the others stay, and so does the first phone.
    Phone second = Phone::dial(server->tcpPort()); // closes waiting[1]
    sendHandled(second, Msg{.T = "hello", .Device = "Tablet", .Token = "t2"});
    EXPECT_TRUE(waiting[1].closedWithin(3s));
    EXPECT_TRUE(eventually([] { return waitingConnections() == 2u; }));
    EXPECT_FALSE(waiting[2].closedWithin(50ms));
    EXPECT_FALSE(fourth.closedWithin(50ms));
    for (Phone* p : {&signedIn, &second}) {
        sendHandled(*p, Msg{.T = "ping"});
        EXPECT_TRUE(p->next("pong"));
    }
    EXPECT_EQ(liveConnections(), 4u); // Pixel, waiting[2], fourth, Tablet
}

TEST_F(Server, AWriteThatMissesItsDeadlineClosesTheLink) {
    Phone p = signedInPhone("Pixel", "t1");
    ClientPtr c = signedInClients().at(0);
    // The phone reads nothing: big messages fill both socket buffers until a write stalls.
    const std::string big(1 << 20, 'y');
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 400; ++i) {
            c->send(Msg{.T = "big", .Text = big});
            ++sent;
            if (static_cast<TlsConn&>(*c->conn).closed()) break;
        }
        done = true;
    });
    // Stalled: no send has finished for a second (an unstalled one takes milliseconds).
    int last = -1;
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(1s);
        if (sent == last) break;
        last = sent;
    }
    const bool filled = !done;
    // Once more if the writer is still at it: on a loaded machine the second without progress
    // may fall between two sends, and the next send's deadline is a fresh one. Three steps stay
    // short of the 20 s keep-alive and the 45 s read deadline, so only a write deadline can end it.
    bool closedInTime = false;
    for (int i = 0; filled && i < 3 && !closedInTime; ++i) {
        clock.advance(5s);
        closedInTime = eventually([&] { return done.load(); }, 3s);
    }
    if (!done) p.conn->close(); // a writer still stuck would never be joined
    writer.join();
    ASSERT_TRUE(filled) << "the socket buffers never filled";
    ASSERT_TRUE(closedInTime);
    EXPECT_TRUE(static_cast<TlsConn&>(*c->conn).closed());
    c->send(Msg{.T = "after"}); // must not reach the phone
    c.reset();

    // Everything the phone gets is whole messages, then the end; never a part followed by more.
    int whole = 0;
    while (auto l = p.line(3s)) {
        auto m = decodeMsg(*l);
        ASSERT_TRUE(m) << "a broken line of " << l->size() << " bytes";
        ASSERT_EQ(m->T, "big");
        ASSERT_EQ(m->Text.size(), big.size());
        ++whole;
    }
    EXPECT_TRUE(p.ended);
    EXPECT_LE(whole, sent.load());
    EXPECT_TRUE(eventually([] { return liveConnections() == 0; }));
    EXPECT_FALSE(phoneConnected());
}

TEST_F(Server, OfflineTextForTenMinutesAfterTheLastPhoneLeft) {
    Phone a = signedInPhone("A", "ta");
    EXPECT_EQ(phoneOffline(clock.now()), "");
    a.conn->close();
    ASSERT_TRUE(eventually([] { return liveConnections() == 0; }));
    EXPECT_NE(phoneOffline(clock.now()), "");
    EXPECT_NE(phoneOffline(clock.now() + offlineFor), "");
    EXPECT_EQ(phoneOffline(clock.now() + offlineFor + 1s), "");
    Phone b = signedInPhone("B", "tb");
    EXPECT_EQ(phoneOffline(clock.now()), "");
}

// ---- faults the link must outlive ----

// Fails the next accept by throwing, as a bug below the accept call would.
struct ThrowingAccept : net::Shim {
    std::atomic<int> left{1};
    Result<net::UniqueSock> acceptTcp(net::Sock listener, std::string* remote) override {
        if (left.fetch_sub(1) > 0) throw std::runtime_error("accept exploded");
        return net::Shim::acceptTcp(listener, remote);
    }
};

struct ShimInstalled {
    explicit ShimInstalled(net::Shim& s) { net::setShim(&s); }
    ~ShimInstalled() { net::setShim(nullptr); }
};

TEST_F(Server, TheAcceptTaskOutlivesAnAcceptThatThrows) {
    ThrowingAccept shim;
    ShimInstalled on(shim);
    Phone p = signedInPhone("Pixel", "t1"); // the connection waits in the backlog through the panic
    EXPECT_TRUE(logged("panic in accept: accept exploded"));
    sendHandled(p, Msg{.T = "ping"});
    EXPECT_TRUE(p.next("pong"));
    EXPECT_EQ(server->accepted(), 1u);
    // The connection closes its socket through the shim: end it while the shim is still there.
    p.conn->close();
    server->stop();
}

TEST_F(Server, AKeepAliveWriteThatThrowsIsLoggedAndTheNextTickStillSends) {
    auto conn = std::make_shared<test::FakeConn>();
    std::atomic<int> kaWrites{0};
    conn->onWrite([&](std::string_view line) {
        if (line.find("\"ka\"") != std::string_view::npos && kaWrites++ == 0) throw std::runtime_error("write exploded");
    });
    startConn(conn);
    std::size_t before = handledCount();
    conn->feed(encodeLine(Msg{.T = "hello", .Device = "Pixel", .Token = "t1"}));
    ASSERT_TRUE(eventually([&] { return handledCount() > before; }));

    advance(20s); // waits until the keep-alive write has ended, throw or not
    EXPECT_TRUE(eventually([&] { return logged("panic in keep-alive: write exploded"); }));
    EXPECT_TRUE(conn->lines().empty());
    before = handledCount();
    conn->feed(encodeLine(Msg{.T = "noop"})); // keeps the read deadline away
    ASSERT_TRUE(eventually([&] { return handledCount() > before; }));
    advance(20s);
    EXPECT_EQ(conn->lines(), std::vector<std::string>{R"({"t":"ka"})"});
    conn->close();
    EXPECT_TRUE(eventually([] { return liveConnections() == 0; }));
}

// Whether clientsMu's neighbour, the connection table's lock, is free right now: asked from
// another thread so that a held lock shows as a time-out, not a deadlock.
bool tableLockFree() {
    auto probe = std::async(std::launch::async, [] { return waitingConnections(); });
    return probe.wait_for(1s) == std::future_status::ready;
}

TEST_F(Capped, AFullWaitingRoomNeitherBlocksTheTakerNorClosesUnderItsLock) {
    // Readers that stay stuck after their close, as one blocked in the OS would: the table must not
    // wait for them, and may not grow without bound either.
    std::vector<std::shared_ptr<test::FakeConn>> conns;
    std::atomic<int> closedUnderLock{0};
    for (int i = 0; i < 7; ++i) {
        // The last one comes from an address already waiting: a quiet address would get past the
        // readers still ending.
        auto c = std::make_shared<test::FakeConn>(i == 6 ? std::string("127.0.0.4:5001")
                                                         : "127.0.0." + std::to_string(i + 1) + ":5000");
        c->setStuck(true);
        c->onClose([&] {
            if (!tableLockFree()) ++closedUnderLock;
        });
        conns.push_back(c);
    }
    auto endAll = [&] {
        for (auto& c : conns) c->setStuck(false);
        for (auto& c : conns) c->close();
    };
    for (int i = 0; i < 3; ++i) startConn(conns[i]);
    EXPECT_EQ(waitingConnections(), 3u);

    // Three more each close the oldest open one at once; the closed ones count until they end.
    for (int i = 3; i < 6; ++i) {
        auto taken = std::async(std::launch::async, [&, i] { startConn(conns[i]); });
        if (taken.wait_for(2s) != std::future_status::ready) {
            ADD_FAILURE() << "taking connection " << i << " waited for a stuck reader";
            endAll();
            taken.wait();
            return;
        }
        EXPECT_TRUE(conns[i - 3]->closed()) << i;
    }
    EXPECT_EQ(liveConnections(), 6u);
    // Twice the cap with three readers still ending: the newest one is turned away.
    startConn(conns[6]);
    EXPECT_TRUE(conns[6]->closed());
    EXPECT_EQ(liveConnections(), 6u);
    EXPECT_FALSE(conns[3]->closed());
    EXPECT_EQ(closedUnderLock.load(), 0);
    EXPECT_TRUE(logged("connection from 127.0.0.1:5000 closed: too many connections waiting for sign-in"));
    EXPECT_TRUE(logged("connection from 127.0.0.4:5001 closed: too many connections waiting for sign-in"));

    for (auto& c : conns) c->setStuck(false);
    EXPECT_TRUE(eventually([] { return waitingConnections() == 3u && liveConnections() == 3u; }));
    endAll();
    EXPECT_TRUE(eventually([] { return liveConnections() == 0; }));
}

} // namespace
} // namespace orv::testing
