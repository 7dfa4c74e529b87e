// Phones over the Bluetooth transport through the real reader, sign-in and dispatch: the fake's
// accepted sockets are socketpairs whose other end is the phone.
#include "core/config.h"
#include "link/bluetooth.h"
#include "link/call.h"
#include "link/dispatch.h"
#include "link/pair.h"
#include "link/server.h"
#include "unit/fakes/fake_bluetooth.h"
#include "unit/fakes/fake_link.h"

#include "unit/link/link_phone.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <filesystem>
#include <thread>

namespace orv::test {
namespace {

using namespace std::chrono_literals;

using orv::testing::eventually;

// The phone's end of a socketpair.
struct BtPhone {
    int fd = -1;
    std::string pending;
    // Closing this end is what the PC side sees as the phone hanging up; TearDown relies on it to
    // end the readers.
    ~BtPhone() {
        if (fd >= 0) ::close(fd);
    }
    bool send(const Msg& m) {
        std::string l = encodeLine(m);
        // Without MSG_NOSIGNAL, writing to a link the PC has closed would raise SIGPIPE and end
        // the test process; this way it only gives false.
        return ::send(fd, l.data(), l.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(l.size());
    }
    // The next message of kind t, skipping others; nothing after 3 s or at the end.
    std::optional<Msg> next(const std::string& t) {
        auto end = std::chrono::steady_clock::now() + 3s;
        for (;;) {
            // One recv can bring several messages or part of one, so whole lines are used up first
            // and the rest waits in pending. Messages of other kinds are dropped for good, so a
            // test must ask for kinds in the order they arrive.
            for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
                auto m = decodeMsg(pending.substr(0, lf + 1));
                pending.erase(0, lf + 1);
                if (m && m->T == t) return m;
            }
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
            // Waits in slices of 50 ms so that the deadline above is checked even when nothing
            // arrives.
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }
    // True when the PC ends the link.
    bool ended() {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char c;
        // Peeks, so no data is lost for next(). Unread data makes this false even if the PC has
        // closed the link, so it suits phones that were sent nothing.
        return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
};

class BtLink : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        // Kept so that TearDown can put the ports back; the lambdas set below capture this fixture
        // and must not outlive it.
        savedDispatch = dispatchPorts();
        // A server of defaults, for the caps on connections waiting for sign-in.
        dir = std::filesystem::temp_directory_path() / ("orv-btlink-" + std::to_string(::getpid()));
        auto s = LinkServer::start(
            ServerOptions{.certDir = dir, .host = "127.0.0.1", .tcpPort = 0, .udpPort = -1, .bluetooth = false});
        ASSERT_TRUE(s) << s.error().message();
        server = std::move(*s);

        // One fake serves as both sockets and auth, so its record covers the two. Tasks run on
        // real threads, which are kept for TearDown to join.
        bluetooth = Bluetooth::make(BluetoothDeps{
            .sockets = fake, .auth = fake, .clock = &clock, .startTask = [this](std::string, std::function<void()> fn) {
                std::lock_guard lk(threadsMu);
                threads.emplace_back(std::move(fn));
            }});
        // Asks for the address at each call, so the pairing code sees it vanish when the listener
        // goes down.
        pairPorts().btAddress = [this] { return bluetooth->address(); };
        pairPorts().notePhoneAddr = notePhoneAddr;
        auto& d = dispatchPorts();
        // Runs dispatch tasks in place, so their effects are complete when the handler returns.
        d.startTask = [](std::string, std::function<void()> fn) { fn(); };
        d.pcLocked = [] { return false; };
        d.refreshStatus = [] {};
        d.expectBluetoothPairing = [this](const std::string& dev) { bluetooth->expectPairing(dev); };
        d.btAddress = [this] { return bluetooth->address(); };
        d.notePhoneTyped = [] {};
        d.tryTyped = [](const std::string&) {};
        d.anchorFor = [](Msg&) {};
        // The text to be typed goes into the fixture's notes, where takeCalls finds it.
        d.typeQueuePush = [this](Msg m) { note("typeQueue " + m.Text); };
        d.heardResult = [](bool, const std::string&) {};
        setLinkHandlers({.unauthed = [](const ClientPtr& c, Msg& m) { handleUnauthed(c, m); },
                         .authed = [](const ClientPtr& c, Msg& m) { handleAuthed(c, m); }});
        {
            std::lock_guard lk(cfgMu);
            savedCfg = cfg;
            cfg.Phones = {{.Name = "Pixel", .Token = "tok-bt", .ID = "pid-1", .Addr = "192.168.1.20"}};
        }
        // Galaxy is listed here but not in cfg; the cap test signs it in with tok-bt2.
        settings.Phones = {{.Name = "Pixel", .Token = "tok-bt", .ID = "pid-1"},
                           {.Name = "Galaxy", .Token = "tok-bt2", .ID = "pid-2"}};
    }

    void TearDown() override {
        // The order matters: stop the listener, hang up the phones so that blocked readers end,
        // join the threads, and only then take away the server, handlers and ports they use.
        bluetooth->stop();
        phones.clear();
        for (;;) {
            std::vector<std::thread> ts;
            {
                std::lock_guard lk(threadsMu);
                // Swapped out and joined without the lock, because a task that is still running
                // may need it to start another. The loop repeats until a round finds no new
                // threads.
                ts.swap(threads);
            }
            if (ts.empty()) break;
            for (auto& t : ts) t.join();
        }
        server->stop(); // every reader has ended
        server.reset();
        setLinkHandlers({});
        dispatchPorts() = savedDispatch;
        {
            std::lock_guard lk(cfgMu);
            cfg = savedCfg;
        }
        std::filesystem::remove_all(dir);
        LinkTest::TearDown();
    }

    void up() {
        bluetooth->start();
        // Waits until the listener is really accepting. A failed assertion leaves only this
        // helper, not the test that called it.
        ASSERT_TRUE(eventually([&] { return fake->acceptsWaiting() == 1; }));
    }
    BtPhone& connect() {
        // Held by pointer so that references given out earlier stay valid when the vector grows.
        phones.push_back(std::make_unique<BtPhone>());
        phones.back()->fd = fake->connectPhone();
        return *phones.back();
    }
    BtPhone& signedIn(const std::string& token, const std::string& pid) {
        BtPhone& p = connect();
        // Only sends the hello; the caller has to wait for the welcome. The device name is Pixel
        // for any token.
        EXPECT_TRUE(p.send(Msg{.T = "hello", .Device = "Pixel", .Token = token, .Pid = pid}));
        return p;
    }

    std::shared_ptr<FakeBluetooth> fake = std::make_shared<FakeBluetooth>();
    std::shared_ptr<Bluetooth> bluetooth;
    std::unique_ptr<LinkServer> server;
    std::filesystem::path dir;
    std::vector<std::unique_ptr<BtPhone>> phones;
    std::mutex threadsMu;
    std::vector<std::thread> threads;
    DispatchPorts savedDispatch;
    Config savedCfg;
};

TEST_F(BtLink, APhoneSignsInTypesAndAsksForThePairingWindow) {
    up();
    BtPhone& p = signedIn("tok-bt", "pid-1");
    auto w = p.next("welcome");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Bt, "00:1A:7D:DA:71:13");
    // Logged just after the welcome goes.
    EXPECT_TRUE(eventually([&] { return log.has("phone connected: Pixel (bluetooth)"); })) << log.text();

    ASSERT_TRUE(p.send(Msg{.T = "type", .Text = "over the air"}));
    // Sent after the text on the same link, so the test takes the reply to this as proof that the
    // text was handled too, and reads the calls without waiting.
    ASSERT_TRUE(p.send(Msg{.T = "bt_pair"}));
    auto r = p.next("bt_pair_ready");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Bt, "00:1A:7D:DA:71:13");
    EXPECT_TRUE(fake->has("register auth"));
    auto calls = takeCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "typeQueue over the air"), calls.end())
        << ::testing::PrintToString(calls);

    // The remote address "bluetooth" has no IP: the stored one stays.
    std::lock_guard lk(cfgMu);
    EXPECT_EQ(cfg.Phones.at(0).Addr, "192.168.1.20");
}

TEST_F(BtLink, TheAddressIsOfferedOnlyWhileTheListenerIsUp) {
    up();
    EXPECT_NE(qrPayload().find("b="), std::string::npos) << qrPayload();
    fake->breakAccept();
    // The listener notices the failure on its own thread, so the test has to wait for the address
    // to go.
    ASSERT_TRUE(eventually([&] { return bluetooth->address().empty(); }));
    EXPECT_EQ(qrPayload().find("b="), std::string::npos) << qrPayload();
    // A phone already signed in over the network hears no address.
    auto [c, conn] = fakeClient("192.168.1.20:50000");
    Msg hello{.T = "hello", .Device = "Pixel", .Token = "tok-bt", .Pid = "pid-1"};
    // Calls the handler directly on this thread, so the reply can be read without waiting.
    handleUnauthed(c, hello);
    auto got = sent(*conn);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].T, "welcome");
    EXPECT_EQ(got[0].Bt, "");
    Msg pair{.T = "bt_pair"};
    handleAuthed(c, pair);
    got = sent(*conn);
    // The phone still gets its answer, but with an empty address and no auth registration.
    ASSERT_EQ(kinds(got), std::vector<std::string>{"bt_pair_ready"});
    EXPECT_EQ(got[0].Bt, "");
    EXPECT_FALSE(fake->has("register auth"));
    c->conn->close();
}

TEST_F(BtLink, PhonesShareOneSourceAndMeetTheCapWhileNotSignedIn) {
    up();
    // Two phones close together both get in.
    BtPhone& a = signedIn("tok-bt", "pid-1");
    BtPhone& b = signedIn("tok-bt2", "pid-2");
    EXPECT_TRUE(a.next("welcome"));
    EXPECT_TRUE(b.next("welcome"));
    // Both must count as signed in before the silent ones connect, or they could still take up
    // places under the cap.
    ASSERT_TRUE(eventually([] { return connectedDevices().size() == 2; }));
    // Silent ones: past the share of one address, the newest is turned away.
    std::vector<BtPhone*> silent;
    // The comparison includes the cap itself, so this opens one connection more than allowed: a
    // cap of 3 would give 4.
    for (std::size_t i = 0; i <= maxUnsignedPerSourceDefault; ++i) silent.push_back(&connect());
    EXPECT_TRUE(eventually([&] { return silent.back()->ended(); })) << "a connection past the cap was kept";
    // Only the newest is dropped; the earlier silent ones keep their places.
    EXPECT_TRUE(eventually([&] { return waitingConnections() == maxUnsignedPerSourceDefault; }));
    EXPECT_TRUE(log.has("connection from bluetooth closed: too many connections from its address")) << log.text();
}

} // namespace
} // namespace orv::test
