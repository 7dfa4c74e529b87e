// The Bluetooth listener, its connections and the pairing window, against a fake of Windows'
// Bluetooth on a virtual clock.
#include "link/bluetooth.h"
#include "unit/fakes/fake_bluetooth.h"
#include "unit/fakes/log_capture.h"

#include "unit/link/link_phone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orv::test {
namespace {

using namespace std::chrono_literals;

using orv::testing::eventually;

// Builds a Bluetooth on the fake, a virtual clock and two hooks. Tasks run on real threads, so
// whatever a task does is polled with eventually, while timers move just when a test calls
// clock.advance. tasksMu guards the lists that the hooks fill from those threads.
class BtWorld : public ::testing::Test {
protected:
    void SetUp() override {
        bt = Bluetooth::make(BluetoothDeps{
            .sockets = fake,
            .auth = fake,
            .clock = &clock,
            .startTask =
                [this](std::string label, std::function<void()> fn) {
                    std::lock_guard lk(tasksMu);
                    if (holdTasks) {
                        // A held task is neither counted in running nor labelled. It waits here
                        // until releaseTasks runs it, which lets a test look at the state between
                        // a decision and its clean-up.
                        held.push_back(std::move(fn));
                        return;
                    }
                    // Counted before the thread exists. Counting inside the thread would let
                    // runEnded see zero between the start and the thread's first step.
                    ++running;
                    threads.emplace_back([this, fn = std::move(fn)] {
                        fn();
                        --running;
                    });
                    labels.push_back(label);
                },
            .startConn = [this](std::shared_ptr<Conn> c) {
                std::lock_guard lk(tasksMu);
                accepted.push_back(std::move(c));
            }});
    }

    void TearDown() override {
        // stop comes first because a listener thread may be sitting in accept, and joinAll would
        // wait for it without end. Held tasks run next, since they may start threads that joinAll
        // must still collect. The accepted connections are closed last, when no task can add
        // another.
        bt->stop();
        releaseTasks();
        joinAll();
        std::lock_guard lk(tasksMu);
        for (auto& c : accepted) c->close();
        accepted.clear();
    }

    void joinAll() {
        // Loops because a task being joined may start another one. The list is swapped out under
        // the lock and joined outside it, as a task that calls startTask needs tasksMu to finish.
        for (;;) {
            std::vector<std::thread> ts;
            {
                std::lock_guard lk(tasksMu);
                ts.swap(threads);
            }
            if (ts.empty()) return;
            for (auto& t : ts) t.join();
        }
    }
    void releaseTasks() {
        std::vector<std::function<void()>> fns;
        {
            std::lock_guard lk(tasksMu);
            // The flag and the list change under one lock, so no task can slip into held after the
            // swap and be forgotten.
            holdTasks = false;
            fns.swap(held);
        }
        // Run on the calling thread and without tasksMu, which is not recursive: a task may itself
        // call startTask. When releaseTasks returns, the held tasks have run.
        for (auto& f : fns) f();
    }

    // The listener up and waiting in accept.
    void bringUp() {
        bt->start();
        // A failed ASSERT leaves just this helper, not the test that called it. The call list is
        // printed to show which step the listener reached.
        ASSERT_TRUE(eventually([&] { return fake->acceptsWaiting() == 1; })) << ::testing::PrintToString(fake->calls());
    }
    // The run that is under way has ended.
    bool runEnded() {
        // Means that the task functions have returned, not that their threads are joined. It is
        // also true before a first task was counted, so call it after a start.
        return eventually([&] { return running == 0; });
    }
    int opens() {
        int n = 0;
        for (auto& c : fake->calls())
            if (c.starts_with("open ")) ++n;
        return n;
    }

    LogCapture log;
    VirtualClock clock;
    // One object serves as both sockets and auth, so socket and pairing calls land in a single
    // list and their order can be compared by index.
    std::shared_ptr<FakeBluetooth> fake = std::make_shared<FakeBluetooth>();
    std::shared_ptr<Bluetooth> bt;
    std::mutex tasksMu;
    // Must be empty when the fixture is destroyed, because destroying a joinable std::thread ends
    // the process. TearDown's joinAll sees to that.
    std::vector<std::thread> threads;
    std::vector<std::string> labels;
    std::vector<std::function<void()>> held;
    bool holdTasks = false; // under tasksMu
    // Atomic because eventually reads it without tasksMu while task threads count it down.
    std::atomic<int> running{0};
    std::vector<std::shared_ptr<Conn>> accepted;
};

// ---- the listener ----

TEST_F(BtWorld, ReadyPublishesTheAddressAndChannelAndAdvertisesTheService) {
    bringUp();
    const std::string ready =
        "Bluetooth: ready on 00:1A:7D:DA:71:13 (channel 4). Pair the phone with this PC in Windows settings once.";
    EXPECT_EQ(bt->status(), ready);
    EXPECT_EQ(bt->address(), "00:1A:7D:DA:71:13");
    EXPECT_TRUE(log.has("bluetooth: listening on 00:1A:7D:DA:71:13 channel 4")) << log.text();
    // 1000 is the number under which the listening socket appears in the fake's calls. The channel
    // shown to the user is 4, not the number passed to bind, so it has to be read back from the
    // socket after binding.
    EXPECT_TRUE(fake->has("bind 1000 4294967295"));
    EXPECT_TRUE(fake->has("listen 1000 2"));
    auto recs = fake->records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].instance, "Orvalesca");
    EXPECT_EQ(recs[0].comment, "Orvalesca dictation link");
    EXPECT_EQ(recs[0].classId, orvalescaServiceUUID);
    EXPECT_EQ(recs[0].nameSpace, 16);
    // Both ends of the record hold the bound address, so advertising can come only after
    // getsockname has supplied it.
    EXPECT_EQ(recs[0].local, fake->bound);
    EXPECT_EQ(recs[0].remote, fake->bound);
    EXPECT_EQ(recs[0].sockType, 1);
    EXPECT_EQ(recs[0].protocol, 3);
    EXPECT_EQ(labels, std::vector<std::string>{"bluetooth"});
}

TEST_F(BtWorld, TheListenerDemandsAnAuthenticatedEncryptedLinkBeforeListening) {
    bringUp();
    auto auth = fake->index("option 1000 3 0x80000001 1");
    auto enc = fake->index("option 1000 3 0x2 1");
    auto listen = fake->index("listen 1000 2");
    // index gives npos for a call that was not made, so both options are shown to be present
    // before their places are compared with listen.
    ASSERT_NE(auth, std::string::npos) << ::testing::PrintToString(fake->calls());
    ASSERT_NE(enc, std::string::npos) << ::testing::PrintToString(fake->calls());
    EXPECT_LT(auth, listen);
    EXPECT_LT(enc, listen);
}

TEST(BtAddrText, MostSignificantByteFirst) {
    // Each byte prints as two upper-case digits, and just the low 48 bits count:
    // 0x0102030405060708 loses its top bytes 01 and 02 and gives 03:04:05:06:07:08.
    struct {
        std::uint64_t addr;
        const char* text;
    } cases[] = {{0x001A7DDA7113ull, "00:1A:7D:DA:71:13"},
                 {0xFFEEDDCCBBAAull, "FF:EE:DD:CC:BB:AA"},
                 {0, "00:00:00:00:00:00"},
                 {0x0102030405060708ull, "03:04:05:06:07:08"}};
    for (auto& c : cases) EXPECT_EQ(btAddrText(c.addr), c.text);
}

struct FailCase {
    // Passed to the fake's failAt, and also used as the test's name suffix, so it must consist of
    // letters, digits or underscores.
    const char* step;
    // The text after the "Bluetooth: " prefix of the status. The log carries the same text after a
    // lower-case "bluetooth: ".
    const char* status;
    bool advertised; // the record was registered, so it must be deleted
    bool opened;     // a socket was opened, so it must be closed
};

class BtFailing : public BtWorld, public ::testing::WithParamInterface<FailCase> {};

TEST_P(BtFailing, EachFailingStepIsShownClearedAndRetriedTwentySecondsLater) {
    const FailCase& c = GetParam();
    // accept can fail only once the listener is up, so this case first waits for a full start and
    // then breaks the waiting call. The other steps fail on the way up and need their failure set
    // before start.
    if (std::string(c.step) == "accept") {
        bringUp();
        fake->breakAccept();
    } else {
        fake->failAt(c.step, "the system said no (code 7)");
        bt->start();
    }
    ASSERT_TRUE(runEnded());
    // An empty status and the ready line are both passed over, since in the accept case the ready
    // line stood there until the failure replaced it.
    ASSERT_TRUE(eventually([&] { return !bt->status().empty() && !bt->status().starts_with("Bluetooth: ready"); }));
    EXPECT_EQ(bt->status(), std::string("Bluetooth: ") + c.status);
    EXPECT_EQ(bt->address(), "");
    EXPECT_TRUE(log.has(std::string("bluetooth: ") + c.status)) << log.text();
    EXPECT_EQ(fake->has("delete service"), c.advertised);
    if (c.advertised) {
        // The record must go before the socket it points to, or phones could still find a service
        // whose channel is already closed.
        EXPECT_LT(fake->index("delete service"), fake->index("close 1000"));
    }
    EXPECT_EQ(fake->count("close 1000"), c.opened ? 1 : 0);

    // Nothing waits but the timer: no task, no thread in accept.
    EXPECT_EQ(running, 0);
    EXPECT_EQ(fake->acceptsWaiting(), 0u);
    EXPECT_EQ(clock.pendingTimers(), 1u);
    // Cleared before time moves, so that the retry can get all the way to accept.
    fake->clearFails();
    clock.advance(19s);
    // At 19 s there is still just the first run's open, or none where open itself failed, as a
    // failed open is not counted. The one further second reaches 20 s and fires the retry timer.
    EXPECT_EQ(opens(), c.opened ? 1 : 0);
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return fake->acceptsWaiting() == 1; })) << ::testing::PrintToString(fake->calls());
    EXPECT_EQ(bt->address(), "00:1A:7D:DA:71:13");
}

// The steps stand in the order the listener takes them. Only the accept row expects the record to
// be deleted: in the advertise row the registration itself failed, so there is nothing to take
// back, though the socket must still be closed.
INSTANTIATE_TEST_SUITE_P(
    Steps, BtFailing,
    ::testing::Values(FailCase{"open", "no Bluetooth adapter (the system said no (code 7))", false, false},
                      FailCase{"bind", "radio off or unavailable (the system said no (code 7))", false, true},
                      FailCase{"authenticate", "listen: require authentication: the system said no (code 7)", false, true},
                      FailCase{"encrypt", "listen: require encryption: the system said no (code 7)", false, true},
                      FailCase{"listen", "listen: the system said no (code 7)", false, true},
                      FailCase{"getsockname", "getsockname: the system said no (code 7)", false, true},
                      FailCase{"advertise", "advertise: the system said no (code 7)", false, true},
                      FailCase{"accept", "accept failed; restarting", true, true}),
    [](const auto& info) { return std::string(info.param.step); });

TEST_F(BtWorld, AcceptedSocketsGoToTheLinkAsBluetoothConnections) {
    bringUp();
    BtSock s = fake->connectScripted();
    // startConn is called from the listener's thread, so the arrival is polled and the list is
    // read under its lock.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(tasksMu);
        return accepted.size() == 1;
    }));
    EXPECT_TRUE(log.has("bluetooth: phone connected"));
    std::lock_guard lk(tasksMu);
    EXPECT_TRUE(isBluetoothConn(*accepted[0]));
    // This fixed word has no port, so remoteHost finds no host in it and a sign-in over Bluetooth
    // leaves a phone's stored network address as it was.
    EXPECT_EQ(accepted[0]->remoteAddr(), "bluetooth");
    EXPECT_NE(s, badBtSock);
}

// ---- one connection ----

class BtConnTest : public ::testing::Test {
protected:
    VirtualClock clock;
    std::shared_ptr<FakeBluetooth> fake = std::make_shared<FakeBluetooth>();
    // No socket is opened for it. The number just marks this connection's calls in the fake's
    // list, as in "recv 77 in".
    BtSock fd = 77;
    std::shared_ptr<BtConn> conn = std::make_shared<BtConn>(fake, fd, clock);

    // Returns the values written for one socket option, oldest first, with the fixed head of the
    // call cut off. A call that ends in " 1000" after the option's name gives "1000".
    std::vector<std::string> options(std::uint32_t name) {
        std::vector<std::string> out;
        std::string head = fmt::format("option 77 65535 {:#x} ", name);
        for (auto& c : fake->calls())
            if (c.starts_with(head)) out.push_back(c.substr(head.size()));
        return out;
    }
};

TEST_F(BtConnTest, DeadlinesAreSetAsTheMillisecondsLeft) {
    // Zero is the value for no deadline, so a deadline that is past or less than a millisecond
    // away must become 1, not 0. Fractions round up: 1000400 us is 1000.4 ms and gives 1001, so
    // the wait does not end before the deadline.
    struct {
        const char* name;
        std::optional<Duration> ahead; // none: no deadline
        const char* ms;
    } cases[] = {{"none", std::nullopt, "0"},
                 {"past", -1s, "1"},
                 {"0.4 ms ahead", 400us, "1"},
                 {"2.5 s ahead", 2500ms, "2500"},
                 {"1.0004 s ahead", 1000400us, "1001"}};
    for (auto& c : cases) {
        for (std::uint32_t name : {soRcvTimeo, soSndTimeo}) {
            SCOPED_TRACE(fmt::format("{} {:#x}", c.name, name));
            auto conn = std::make_shared<BtConn>(fake, fd, clock);
            // A default WallTime is how a caller takes a deadline away.
            WallTime t = c.ahead ? clock.now() + *c.ahead : WallTime{};
            // From another value, so the one under test is written.
            (name == soRcvTimeo) ? conn->setReadDeadline(clock.now() + 10min) : conn->setWriteDeadline(clock.now() + 10min);
            (name == soRcvTimeo) ? conn->setReadDeadline(t) : conn->setWriteDeadline(t);
            auto set = options(name);
            ASSERT_FALSE(set.empty());
            // The fake's list keeps growing from case to case, so only the last value belongs to
            // this one.
            EXPECT_EQ(set.back(), c.ms);
        }
    }
}

TEST_F(BtConnTest, APastDeadlineFailsTheReadWithoutWaiting) {
    conn->setReadDeadline(clock.now() - 1ms);
    char buf[8];
    auto r = conn->read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("bluetooth read"), std::string::npos);
    // The read compares the deadline with the clock before it enters the receive. Otherwise even
    // the shortest timeout would cost a wait.
    EXPECT_FALSE(fake->has("recv 77 in"));
}

TEST_F(BtConnTest, ATricklingPeerIsStillCutAtTheDeadline) {
    int calls = 0;
    fake->onRecv = [&](BtSock, char* buf, std::size_t) -> Result<std::size_t> {
        ++calls;
        // Each receive costs 300 ms and yields one byte, so no single call runs into its own
        // timeout. Only a deadline measured over all the reads can stop such a peer.
        clock.advance(300ms);
        buf[0] = 'x';
        return 1;
    };
    conn->setReadDeadline(clock.now() + 1s);
    std::size_t got = 0;
    char buf[64];
    // Bounded, so that a read that ignored the deadline would end in a wrong count rather than a
    // hang.
    for (int i = 0; i < 100; ++i) {
        auto r = conn->read(buf, sizeof buf);
        if (!r) break;
        got += *r;
    }
    // The reads begin at 0, 300, 600 and 900 ms. The fourth ends at 1200 ms and still hands over
    // its byte; the fifth finds the deadline past and fails before receiving.
    EXPECT_EQ(got, 4u) << "bytes let in after the deadline";
    // Each receive got only the time left.
    EXPECT_EQ(options(soRcvTimeo), (std::vector<std::string>{"1000", "700", "400", "100"}));
}

TEST_F(BtConnTest, AnEmptyReadReturnsAtOnceAndEndOfStreamIsZero) {
    char buf[4];
    // Zero bytes is a success here and also the sign of end of stream below, so a caller that
    // passes an empty buffer cannot tell the two apart by the result.
    auto r = conn->read(buf, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    fake->onRecv = [](BtSock, char*, std::size_t) -> Result<std::size_t> { return 0; };
    r = conn->read(buf, sizeof buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    fake->onRecv = [](BtSock, char*, std::size_t) -> Result<std::size_t> { return fail("reset (code 10054)"); };
    r = conn->read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bluetooth read: reset (code 10054)");
}

TEST_F(BtConnTest, AWriteThatStopsPartWayClosesTheConnection) {
    // In each case the first send takes 3 bytes of an 11-byte line and the rest does not follow.
    // Sending anything more would glue the next line to that fragment, so the connection has to be
    // shut down.
    struct {
        const char* name;
        std::function<Result<std::size_t>(int call)> send;
    } cases[] = {
        {"error", [](int call) -> Result<std::size_t> {
             if (call == 0) return 3;
             return fail("timed out (code 10060)");
         }},
        {"nothing sent", [](int call) -> Result<std::size_t> { return call == 0 ? 3 : 0; }},
        {"deadline", [this](int call) -> Result<std::size_t> {
             // The first send moves the clock 6 s, past the 5 s deadline, so the write has to look
             // at the clock again before its second send.
             if (call == 0) clock.advance(6s);
             return 3;
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fake for each case, so the count of shutdowns starts at zero.
        auto f = std::make_shared<FakeBluetooth>();
        auto conn = std::make_shared<BtConn>(f, fd, clock);
        int calls = 0;
        f->onSend = [&](BtSock, const char*, std::size_t) { return c.send(calls++); };
        conn->setWriteDeadline(clock.now() + 5s);
        EXPECT_FALSE(conn->write("{\"t\":\"ka\"}\n"));
        EXPECT_EQ(f->count("shutdown 77"), 1) << "a half-written line left the connection open";
        int before = calls;
        EXPECT_FALSE(conn->write("{\"t\":\"pong\"}\n"));
        EXPECT_EQ(calls, before) << "a line went out after the half one";
    }
}

TEST_F(BtConnTest, AWholeWriteGoesOutInAsManySendsAsNeeded) {
    std::string out;
    fake->onSend = [&](BtSock, const char* b, std::size_t n) -> Result<std::size_t> {
        // Takes at most 4 bytes a call, so the 13-byte line needs four sends of 4, 4, 4 and 1.
        // Short sends alone are no reason to shut the connection down.
        std::size_t k = std::min<std::size_t>(n, 4);
        out.append(b, k);
        return k;
    };
    ASSERT_TRUE(conn->write("{\"t\":\"pong\"}\n"));
    EXPECT_EQ(out, "{\"t\":\"pong\"}\n");
    EXPECT_FALSE(fake->has("shutdown 77"));
}

TEST_F(BtConnTest, TwoClosesShutDownOnceAndTheHandleClosesWithItsLastHolder) {
    // close shuts the stream down but keeps the handle. The handle goes when the last shared_ptr
    // does, because Windows may give a closed handle's number to a new socket while another thread
    // is still about to use it.
    conn->close();
    conn->close();
    EXPECT_EQ(fake->count("shutdown 77"), 1);
    EXPECT_EQ(fake->count("close 77"), 0) << "closed while a holder may still read";
    char buf[4];
    EXPECT_FALSE(conn->read(buf, sizeof buf));
    EXPECT_FALSE(conn->write("x"));
    conn.reset();
    EXPECT_EQ(fake->count("close 77"), 1);
}

TEST_F(BtConnTest, ACloseDuringABlockedReadClosesTheHandleOnlyAfterTheReaderLeft) {
    // The thread has its own shared_ptr, so the reset below does not drop the last holder while
    // the receive is under way.
    std::thread reader([c = conn] {
        char buf[16];
        EXPECT_FALSE(c->read(buf, sizeof buf));
    });
    // Waits until the reader is inside the receive; otherwise close could come first and the read
    // would fail without ever having blocked.
    ASSERT_TRUE(fake->waitFor([&] { return fake->has("recv 77 in"); }));
    conn->close();
    conn.reset();
    reader.join();
    auto out = fake->index("recv 77 out");
    auto closed = fake->index("close 77");
    ASSERT_NE(closed, std::string::npos);
    EXPECT_LT(out, closed) << ::testing::PrintToString(fake->calls());
    EXPECT_EQ(fake->count("close 77"), 1);
}

// ---- the pairing window ----

const BtAuthRequest numeric{.name = "Pixel 8", .address = 0xA0B1C2D3E4F5ull, .method = btAuthNumericComparison,
                            .number = 123456};

TEST_F(BtWorld, NoPairingCallWhileTheListenerIsDown) {
    fake->failAt("open", "no adapter (code 10047)");
    bt->start();
    ASSERT_TRUE(runEnded());
    // With the listener down the request is logged and dropped. No registration is made that could
    // answer a phone this PC cannot serve.
    bt->expectPairing("Pixel 8");
    EXPECT_TRUE(log.has("bluetooth pair: no adapter"));
    EXPECT_FALSE(fake->has("register auth"));
    EXPECT_TRUE(fake->responses().empty());
}

TEST_F(BtWorld, TheWindowOpensOnceAndClosesAtTheCheckWhenItWasNotExtended) {
    bringUp();
    bt->expectPairing("Pixel 8");
    EXPECT_EQ(fake->count("register auth"), 1);
    EXPECT_TRUE(log.has("bluetooth pair: accepting a bond from Pixel 8 for 3m0s")) << log.text();
    // The window lasts 180 s and the check comes one second after its end, so the registration is
    // still there at 180 s and gone at 181 s.
    clock.advance(180s);
    EXPECT_FALSE(fake->has("unregister auth 0xa17"));
    clock.advance(1s);
    EXPECT_EQ(fake->count("unregister auth 0xa17"), 1);
    EXPECT_TRUE(log.has("bluetooth pair: window closed"));
}

TEST_F(BtWorld, AnExtendedWindowKeepsItsRegistrationUntilItsNewEnd) {
    bringUp();
    bt->expectPairing("Pixel 8");
    clock.advance(100s);
    bt->expectPairing("Pixel 8");
    EXPECT_EQ(fake->count("register auth"), 1) << "a second registration";
    clock.advance(81s); // the first check: the window runs until 280 s
    EXPECT_FALSE(fake->has("unregister auth 0xa17"));
    bt->authProc(numeric);
    ASSERT_EQ(fake->responses().size(), 1u);
    EXPECT_FALSE(fake->responses()[0].negative) << "a request inside the extended window";
    // The clean-up after a yes runs as a task on another thread and has to be polled. An
    // unregistration by the timer happens within clock.advance and can be checked at once.
    EXPECT_TRUE(eventually([&] { return fake->has("unregister auth 0xa17"); }));
}

TEST_F(BtWorld, AnExtendedWindowUnregistersOnceItsNewEndHasPassed) {
    bringUp();
    bt->expectPairing("Pixel 8");
    clock.advance(100s);
    bt->expectPairing("Pixel 8");
    // The second call at 100 s moved the end to 280 s. The check at 181 s finds the window still
    // open and has to arrange another one, which unregisters at 281 s.
    clock.advance(81s);
    EXPECT_FALSE(fake->has("unregister auth 0xa17"));
    clock.advance(99s);
    EXPECT_FALSE(fake->has("unregister auth 0xa17"));
    clock.advance(1s);
    EXPECT_EQ(fake->count("unregister auth 0xa17"), 1) << "the registration outlived the window";
}

TEST_F(BtWorld, NumericComparisonIsAnsweredWithItsOwnNumberAndClosesTheWindow) {
    bringUp();
    bt->expectPairing("Pixel 8");
    // Called directly, in the place of Windows' callback. The answer repeats the request's
    // address, method and number.
    bt->authProc(numeric);
    ASSERT_EQ(fake->responses().size(), 1u);
    EXPECT_EQ(fake->responses()[0],
              (BtAuthResponse{.address = 0xA0B1C2D3E4F5ull, .method = 3, .number = 123456, .negative = false}));
    EXPECT_TRUE(log.has("bluetooth pair: answered yes to \"Pixel 8\" (A0:B1:C2:D3:E4:F5), method 3, expected Pixel 8"))
        << log.text();
    EXPECT_TRUE(eventually([&] { return fake->count("unregister auth 0xa17") == 1; }));
    // One expectPairing allows one yes. The same request a second time gets a no, even though its
    // 180 s have not passed.
    bt->authProc(numeric);
    ASSERT_EQ(fake->responses().size(), 2u);
    EXPECT_TRUE(fake->responses()[1].negative);
}

TEST_F(BtWorld, TwoRequestsCloseTogetherGetOneYes) {
    bringUp();
    bt->expectPairing("Pixel 8");
    {
        std::lock_guard lk(tasksMu);
        // With the clean-up held back, the registration still stands when the second request
        // arrives. The single yes must therefore be settled inside authProc, not by the
        // unregistration.
        holdTasks = true; // the clean-up after the yes has not run yet
    }
    std::thread a([&] { bt->authProc(numeric); });
    std::thread b([&] { bt->authProc(numeric); });
    a.join();
    b.join();
    auto rs = fake->responses();
    ASSERT_EQ(rs.size(), 2u);
    // The sum is 0 for two yeses and 2 for two noes, so 1 means exactly one of each, whichever
    // thread came first.
    EXPECT_EQ(rs[0].negative + rs[1].negative, 1) << "both requests were answered yes";
    releaseTasks();
    EXPECT_EQ(fake->count("unregister auth 0xa17"), 1);
}

TEST_F(BtWorld, PinOutOfBandAndLateRequestsAreAnsweredNo) {
    // after is measured from the opening of the window, so the clock moves by 1 s, 0 s and 179 s.
    // The late request arrives at exactly 180 s, when the registration still stands, and is
    // refused: the end itself lies outside the window.
    struct {
        const char* name;
        int method;
        Duration after;
    } cases[] = {{"pin", btAuthLegacy, 1s}, {"oob", btAuthOOB, 1s}, {"late", btAuthNumericComparison, 180s}};
    bringUp();
    bt->expectPairing("Pixel 8");
    Duration at{};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock.advance(c.after - at);
        at = c.after;
        BtAuthRequest r = numeric;
        r.method = c.method;
        std::size_t before = fake->responses().size();
        bt->authProc(r);
        auto rs = fake->responses();
        ASSERT_EQ(rs.size(), before + 1);
        EXPECT_TRUE(rs.back().negative);
        // A refusal carries 0 in place of the number from the request, which was 123456.
        EXPECT_EQ(rs.back().number, 0u);
        EXPECT_EQ(rs.back().method, c.method);
        EXPECT_TRUE(log.has(fmt::format("bluetooth pair: \"Pixel 8\" method {} answered negative=1 result 0", c.method)))
            << log.text();
    }
}

TEST_F(BtWorld, PasskeyIsAnsweredWithItsPasskeyAndAFailedSendIsLogged) {
    bringUp();
    bt->expectPairing("Pixel 8");
    // The answer is still made as a yes, but handing it over fails. The log then shows the result
    // code and must not claim "answered yes".
    fake->sendResult = 1168;
    BtAuthRequest r = numeric;
    r.method = btAuthPasskey;
    r.number = 4242;
    bt->authProc(r);
    ASSERT_EQ(fake->responses().size(), 1u);
    EXPECT_EQ(fake->responses()[0].number, 4242u);
    EXPECT_FALSE(fake->responses()[0].negative);
    EXPECT_TRUE(log.has("bluetooth pair: \"Pixel 8\" method 5 answered negative=0 result 1168")) << log.text();
    EXPECT_FALSE(log.has("answered yes"));
}

TEST_F(BtWorld, AFailedRegistrationIsLoggedAndOpensNothing) {
    bringUp();
    fake->registerResult = -2147023729; // 0x8007048F
    bt->expectPairing("Pixel 8");
    EXPECT_TRUE(log.has("bluetooth pair: register failed (-2147023729)")) << log.text();
    // The listener is up and has no retry waiting, so a timer here could only be the check of a
    // window that did not open.
    EXPECT_EQ(clock.pendingTimers(), 0u);
    fake->registerResult = 0;
    bt->expectPairing("Pixel 8");
    EXPECT_EQ(fake->count("register auth"), 2) << "a failed registration was taken as made";
}

} // namespace
} // namespace orv::test
