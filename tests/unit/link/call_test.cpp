/*
 * Tests the datagrams with which a PC calls its paired phones, and the stored addresses they are
 * sent to. callMac, callPacket and remoteHost are checked as plain functions. The Calls fixture
 * runs callPhones and notePhoneAddr on the process-wide settings, with a virtual clock, a config
 * writer that keeps the bytes in memory and a socket that records what it is given. Those hooks
 * are global and point into the fixture, so they must be set before a call and taken out before
 * the fixture goes.
 */
#include "link/call.h"

#include "base/clock.h"
#include "core/config.h"
#include "link/client.h"
#include "link/net.h"
#include "unit/fakes/log_capture.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace orv::test {
namespace {

namespace fs = std::filesystem;

const std::string tokenA = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string tokenB = "fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr std::string_view pcId = "7f3a9c1e5b2d4a60";

TEST(CallMac, MatchesHMACSHA256ComputedElsewhere) {
    // Python: hmac.new(token, b"orvc|7f3a9c1e5b2d4a60|1798761600000", sha256).hexdigest()
    EXPECT_EQ(callMac(tokenA, std::string(pcId), 1798761600000),
              "e6a36efa9472fbef32dcd718def3d012004835e32a65a74abf563ae8f31b6cb9");
}

TEST(CallMac, ChangesWithTheTimeThePCAndTheToken) {
    const std::string base = callMac(tokenA, "pc1", 1000);
    // SHA-256 gives 32 bytes, hence 64 lower-case hex digits.
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(callMac(tokenA, "pc1", 1000), base);
    EXPECT_NE(callMac(tokenA, "pc1", 1001), base);
    EXPECT_NE(callMac(tokenA, "pc2", 1000), base);
    EXPECT_NE(callMac(tokenB, "pc1", 1000), base);
    // The bar keeps the id and the time apart: "pc1" at 11 is not "pc11" at 1.
    EXPECT_NE(callMac(tokenA, "pc1", 11), callMac(tokenA, "pc11", 1));
}

TEST(CallPacket, PrefixThenIdTsMacInOrderWithoutALineFeed) {
    std::string p = callPacket(tokenA, std::string(pcId), 1798761600000);
    ASSERT_TRUE(p.starts_with("ORVALESCA_CALL "));
    EXPECT_EQ(callPrefix.size(), 15u);
    EXPECT_EQ(p.find('\n'), std::string::npos);
    // Compared as text rather than parsed, so the key order, the missing spaces and the bare
    // number for ts are all fixed.
    EXPECT_EQ(p.substr(15), R"({"id":"7f3a9c1e5b2d4a60","ts":1798761600000,"mac":")" +
                                callMac(tokenA, std::string(pcId), 1798761600000) + R"("})");
}

TEST(RemoteHost, SplitsHostAndPort) {
    struct Case {
        const char* remote;
        // No value means that the text is not a host with a numeric port. A bare "fe80::1" is
        // refused although it ends in ":1", because an IPv6 host needs brackets to set its port
        // apart.
        std::optional<std::string> host;
    } cases[] = {
        {"192.168.1.20:5555", "192.168.1.20"},
        {"[::ffff:10.0.0.7]:40000", "::ffff:10.0.0.7"},
        {"[fe80::1]:1", "fe80::1"},
        {"bluetooth", std::nullopt},
        {"fe80::1", std::nullopt},
        {"10.0.0.7:", std::nullopt},
        {":5555", std::nullopt},
        {"10.0.0.7:port", std::nullopt},
        {"[::1]5555", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.remote);
        EXPECT_EQ(remoteHost(tc.remote), tc.host);
    }
}

// One datagram as it was handed to the socket, kept even when the send then fails.
struct Sent {
    std::string host;
    int port;
    std::string bytes;
};

// The settings record in a folder of its own, with every write of the file counted, and the
// call's datagrams caught before they reach a socket.
class Calls : public ::testing::Test {
protected:
    void SetUp() override {
        setLinkClock(&clock);
        resetConfigForTests();
        // The process id and the test's name keep tests that run side by side out of each other's
        // folder.
        root = fs::temp_directory_path() /
               fmt::format("orv-call-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        loadConfig(root / "Orvalesca");
        allowConfigSaves();
        // Takes the place of the file write, so a save shows up as one entry in writes.
        setConfigWriter([this](const fs::path&, std::string_view bytes) -> Status {
            std::lock_guard lk(mu);
            writes.emplace_back(bytes);
            return {};
        });
        setCallSocketMaker([this]() -> Result<std::unique_ptr<CallSocket>> {
            // Read when callPhones asks for a socket, so a test can set it after SetUp.
            if (noSocket) return fail("socket: no buffer space");
            return std::make_unique<Catcher>(*this);
        });
        {
            std::lock_guard lk(cfgMu);
            cfg.ID = std::string(pcId);
        }
        // Drops whatever the setup itself may have saved, so writeCount starts at zero for the
        // test.
        writes.clear();
    }
    void TearDown() override {
        // The hooks hold this fixture's address, so they are emptied while it still exists. The
        // clock goes last, after the settings are reset.
        setCallSocketMaker({});
        setConfigWriter({});
        resetConfigForTests();
        fs::remove_all(root);
        setLinkClock(nullptr);
    }

    // Changes the list in memory without saving, so it adds nothing to writeCount.
    void phones(std::vector<PairedPhone> list) {
        std::lock_guard lk(cfgMu);
        cfg.Phones = std::move(list);
    }
    std::vector<PairedPhone> storedPhones() {
        std::lock_guard lk(cfgMu);
        return cfg.Phones;
    }
    int writeCount() {
        std::lock_guard lk(mu);
        return static_cast<int>(writes.size());
    }

    class Catcher final : public CallSocket {
    public:
        explicit Catcher(Calls& t) : t_(t) {}
        Status sendTo(std::string_view bytes, const std::string& host, int port) override {
            // Recorded before the failure is decided, so an unreachable host still appears among
            // the hosts a test expects.
            t_.sent.push_back({host, port, std::string(bytes)});
            if (t_.unreachable == host) return fail("sendto: network is unreachable");
            return {};
        }

    private:
        Calls& t_;
    };

    VirtualClock clock;
    fs::path root;
    std::mutex mu;
    std::vector<std::string> writes;
    std::vector<Sent> sent;
    bool noSocket = false;
    std::string unreachable;
};

TEST_F(Calls, EachPhoneAtItsLastAddressAndEveryPhoneByBroadcast) {
    struct Case {
        const char* name;
        std::vector<PairedPhone> phones;
        std::string unreachable;
        std::vector<std::string> hosts;
        const char* logged;
    } cases[] = {
        {"one with an address, one without",
         {{.Name = "A", .Token = tokenA, .Addr = "192.168.1.20"}, {.Name = "B", .Token = tokenB}},
         "",
         {"192.168.1.20", "255.255.255.255", "255.255.255.255"},
         "(1 of 2 at their last address)"},
        {"a failed send is not counted",
         {{.Name = "A", .Token = tokenA, .Addr = "192.168.1.20"}, {.Name = "B", .Token = tokenB, .Addr = "10.0.0.7"}},
         "10.0.0.7",
         {"192.168.1.20", "255.255.255.255", "10.0.0.7", "255.255.255.255"},
         "(1 of 2 at their last address)"},
        {"a phone without a token gets nothing but is counted among the paired",
         {{.Name = "A", .Addr = "192.168.1.20"}, {.Name = "B", .Token = tokenB, .Addr = "10.0.0.7"}},
         "",
         {"10.0.0.7", "255.255.255.255"},
         "(1 of 2 at their last address)"},
        {"no paired phone", {}, "", {}, "(0 of 0 at their last address)"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        LogCapture log;
        phones(tc.phones);
        sent.clear();
        unreachable = tc.unreachable;
        callPhones();
        std::vector<std::string> hosts;
        for (const auto& s : sent) {
            hosts.push_back(s.host);
            EXPECT_EQ(s.port, 47323);
        }
        EXPECT_EQ(hosts, tc.hosts);
        EXPECT_EQ(log.count(std::string("called the paired phones to this PC ") + tc.logged), 1) << log.text();
    }
}

TEST_F(Calls, TheBroadcastsOfOneCallDifferOnlyInTheirMac) {
    phones({{.Name = "A", .Token = tokenA, .Addr = "192.168.1.20"}, {.Name = "B", .Token = tokenB}});
    callPhones();
    ASSERT_EQ(sent.size(), 3u);
    // The order is A direct, A broadcast, B broadcast. The virtual clock stands still, so A's two
    // packets are equal byte for byte.
    EXPECT_EQ(sent[0].bytes, sent[1].bytes); // A's unicast and A's broadcast
    const std::string& a = sent[1].bytes;
    const std::string& b = sent[2].bytes;
    ASSERT_EQ(a.size(), b.size());
    auto ja = nlohmann::json::parse(a.substr(callPrefix.size()));
    auto jb = nlohmann::json::parse(b.substr(callPrefix.size()));
    EXPECT_EQ(ja["id"], jb["id"]);
    EXPECT_EQ(ja["ts"], jb["ts"]);
    EXPECT_EQ(ja["ts"].get<std::int64_t>(), unixMillis(clock.now()));
    EXPECT_EQ(ja["mac"], callMac(tokenA, std::string(pcId), ja["ts"].get<std::int64_t>()));
    EXPECT_EQ(jb["mac"], callMac(tokenB, std::string(pcId), jb["ts"].get<std::int64_t>()));
    EXPECT_NE(ja["mac"], jb["mac"]);
}

TEST_F(Calls, NoSocketIsOneLineAndNoDatagram) {
    LogCapture log;
    phones({{.Name = "A", .Token = tokenA, .Addr = "192.168.1.20"}});
    noSocket = true;
    callPhones();
    EXPECT_TRUE(sent.empty());
    // Exactly one line: the summary of called phones must not appear when there was no socket to
    // call them with.
    EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("call phones: socket: no buffer space")));
}

TEST_F(Calls, SignInsKeepTheLastIPv4AddressAndWriteItOnce) {
    phones({{.Name = "A", .Token = tokenA, .Addr = "192.168.1.20"}, {.Name = "B", .Token = tokenB}});
    struct Case {
        const char* remote;
        const char* addrA;
        int writes; // in all, so far
    } cases[] = {
        {"bluetooth", "192.168.1.20", 0},
        {"[fe80::1c2:3]:41000", "192.168.1.20", 0},
        {"[2001:db8::7]:41000", "192.168.1.20", 0},
        {"192.168.1.20:41000", "192.168.1.20", 0}, // the same address: nothing to write
        {"10.0.0.7:41000", "10.0.0.7", 1},
        {"10.0.0.7:52000", "10.0.0.7", 1}, // the next sign-in from there writes nothing
        {"[::ffff:10.0.0.8]:41000", "10.0.0.8", 2},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.remote);
        notePhoneAddr(tokenA, tc.remote);
        auto list = storedPhones();
        EXPECT_EQ(list[0].Addr, tc.addrA);
        EXPECT_EQ(list[1].Addr, ""); // another token's phone is left alone
        EXPECT_EQ(writeCount(), tc.writes);
    }
    // An empty token or an empty remote changes nothing and writes nothing.
    notePhoneAddr("", "10.0.0.9:1");
    notePhoneAddr(tokenA, "");
    EXPECT_EQ(storedPhones()[0].Addr, "10.0.0.8");
    EXPECT_EQ(writeCount(), 2);
    // Taken only now, because writeCount above locks the same mutex, which is not recursive.
    std::lock_guard lk(mu);
    EXPECT_THAT(writes.back(), HasSubstr(R"("addr": "10.0.0.8")"));
}

// The real UDP socket, with every destination turned into a loopback listener of this test: the
// datagrams arrive whole, the broadcast one included, and nothing leaves the machine.
TEST_F(Calls, TheRealSocketSendsToTheRedirectedLoopbackListener) {
    // An empty maker brings back the real socket in place of the Catcher from SetUp.
    setCallSocketMaker({});
    ASSERT_TRUE(net::init());
    auto rx = net::bindUdp("127.0.0.1", 0);
    ASSERT_TRUE(rx) << rx.error().message();
    net::UniqueSock own(*rx);
    // The listener was bound to port 0, so the port the system chose has to be read back.
    setCallRedirect("127.0.0.1", net::localPort(own.get()));
    phones({{.Name = "A", .Token = tokenA, .Addr = "192.168.1.20"}});
    LogCapture log;
    callPhones();
    // Undone right after the call, before an ASSERT below can leave the test and pass the redirect
    // on to later ones.
    setCallRedirect("", 0);
    std::vector<std::string> got;
    // One phone with an address makes two datagrams, direct and broadcast, both redirected here.
    // Each wait is limited to 2 s, so a lost one fails the test instead of hanging it.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(net::waitReady(own.get(), net::Want::read, 2000));
        char buf[512];
        std::string from;
        int port = 0;
        auto n = net::recvFrom(own.get(), buf, sizeof buf, &from, &port);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(from, "127.0.0.1");
        got.emplace_back(buf, *n);
    }
    std::string want = callPacket(tokenA, std::string(pcId), unixMillis(clock.now()));
    EXPECT_THAT(got, ElementsAre(want, want));
    EXPECT_TRUE(log.has("(1 of 1 at their last address)")) << log.text();
}

} // namespace
} // namespace orv::test
