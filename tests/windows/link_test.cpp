// The link server inside a Windows process: Winsock, the TLS handshake, the adapter list and
// discovery over real UDP on loopback.
#include "unit/fakes/close_counter.h"
#include "base/log.h"
#include "link/addrs.h"
#include "link/cert.h"
#include "link/client.h"
#include "link/net.h"
#include "link/server.h"
#include "link/tls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;

// Fixture for the tests that need a live server: SetUp starts one on loopback with its own
// certificate folder and an echo handler, TearDown undoes all of it.
class WinLink : public ::testing::Test {
protected:
    std::filesystem::path dir;
    std::unique_ptr<LinkServer> server;

    void SetUp() override {
        setLogToStderr(false);
        dir = std::filesystem::temp_directory_path() / "orv-win-link";
        std::filesystem::remove_all(dir);
        setLinkHandlers(LinkHandlers{
            .unauthed = [](const ClientPtr& c, Msg& m) { c->send(Msg{.T = "echo", .Text = m.Text}); },
        });
        // Port 0 lets the system pick free ports, so the tests read the real ones back with
        // tcpPort() and udpPort().
        auto s = LinkServer::start(ServerOptions{.certDir = dir,
                                                 .host = "127.0.0.1",
                                                 .tcpPort = 0,
                                                 .udpPort = 0,
                                                 .pcId = [] { return std::string("pc-win"); },
                                                 .bluetooth = false});
        // A fatal failure here skips the test body but still runs TearDown, which is why TearDown
        // checks the pointer.
        ASSERT_TRUE(s) << s.error().message();
        server = std::move(*s);
    }
    void TearDown() override {
        // The server stops before the handlers are cleared and its certificate folder is deleted,
        // as it may still use both while it runs.
        if (server) server->stop();
        setLinkHandlers({});
        std::filesystem::remove_all(dir);
    }
};

TEST_F(WinLink, HandshakeAndALineRoundTripInTls13And12) {
    // The suite is matched by a part of its name, so the two sides may agree on any cipher of that
    // family.
    const struct {
        TlsVersion version;
        const char* name;
        const char* suitePart;
    } cases[] = {{TlsVersion::tls13, "TLSv1.3", "TLS1-3-"}, {TlsVersion::tls12, "TLSv1.2", "ECDHE-ECDSA"}};
    for (const auto& v : cases) {
        SCOPED_TRACE(v.name);
        auto c = TlsConn::dial("127.0.0.1", server->tcpPort(), certFinger, 10s, nullptr, v.version);
        ASSERT_TRUE(c) << c.error().message();
        EXPECT_EQ((*c)->version(), v.name);
        EXPECT_NE((*c)->cipherSuite().find(v.suitePart), std::string::npos) << (*c)->cipherSuite();
        // Four two-byte UTF-8 letters follow the ASCII part, so the echo also shows that bytes
        // above 0x7f survive encoding, TLS and decoding.
        std::string text = "hello \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d";
        ASSERT_TRUE((*c)->write(encodeLine(Msg{.T = "ping", .Text = text})));
        std::string got;
        auto end = std::chrono::steady_clock::now() + 10s;
        // A line may arrive in several reads, so the pieces are joined until the newline shows up.
        // A read of zero bytes ends the loop, while a failed read is tried again until the ten
        // seconds are over.
        while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            char buf[4096];
            auto n = (*c)->readFor(buf, sizeof buf, 1s);
            if (n && *n == 0) break;
            if (n) got.append(buf, *n);
        }
        ASSERT_NE(got.find('\n'), std::string::npos) << got;
        auto m = decodeMsg(got.substr(0, got.find('\n')));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->T, "echo");
        EXPECT_EQ(m->Text, text);
        (*c)->close();
    }
}

TEST_F(WinLink, CertificateFilesAreInTheGivenFolder) {
    EXPECT_TRUE(std::filesystem::exists(dir / "cert.pem"));
    EXPECT_TRUE(std::filesystem::exists(dir / "key.pem"));
    EXPECT_EQ(certFinger.size(), 64u);
}

TEST(WinAddrs, AdapterListAndLocalIPs) {
    auto adapters = listAdapters();
    EXPECT_FALSE(adapters.empty()) << "GetAdaptersAddresses gave nothing";
    // An empty list passes, so a machine without a network does not fail here. Loopback and
    // link-local (169.254) addresses must be filtered out, and three dots mean dotted IPv4.
    for (const auto& ip : localIPs()) {
        EXPECT_FALSE(ip.starts_with("127.")) << ip;
        EXPECT_FALSE(ip.starts_with("169.254.")) << ip;
        EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3) << ip;
    }
    EXPECT_FALSE(hostname().empty());
}

// The system takes the request and the watcher waits on it (it returns only when the system
// cannot report changes); nothing changes here, so nothing is reported.
TEST(WinAddrs, TheAddressWatchIsAcceptedAndHoldsNoThread) {
    static std::atomic<int> changes{0}; // the watch outlives the test
    // The snapshot lists the threads of the whole system, so they are filtered by owner process.
    // Thread32First fails unless dwSize is set beforehand.
    auto threads = [] {
        DWORD n = 0;
        HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        THREADENTRY32 te{.dwSize = sizeof(THREADENTRY32)};
        for (BOOL ok = ::Thread32First(snap, &te); ok; ok = ::Thread32Next(snap, &te))
            if (te.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
        ::CloseHandle(snap);
        return n;
    };
    DWORD before = threads();
    ASSERT_TRUE(watchAddressChanges([] { ++changes; })) << "the system refused the address notification";
    // Gives a callback that fires without a change, or a thread started late, time to show.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(changes.load(), 0);
    // Tasks of earlier tests may end meanwhile; none may start for the watch.
    EXPECT_LE(threads(), before) << "the watch costs a thread";
}

TEST_F(WinLink, DiscoveryOverUdp) {
    auto s = net::bindUdp("127.0.0.1", 0);
    ASSERT_TRUE(s) << s.error().message();
    // Sends one datagram and waits up to two seconds for the answer. A timeout gives nullopt, so
    // silence can be tested like any other result.
    auto ask = [&](std::string_view d) -> std::optional<std::string> {
        EXPECT_TRUE(net::sendTo(*s, d.data(), d.size(), "127.0.0.1", server->udpPort()));
        if (!net::waitReady(*s, net::Want::read, 2000)) return std::nullopt;
        char buf[2048];
        auto n = net::recvFrom(*s, buf, sizeof buf, nullptr, nullptr);
        if (!n) return std::nullopt;
        return std::string(buf, *n);
    };
    // One letter short of the real request: a server that compared only a prefix, or only the
    // length of its own text loosely, would answer this. The silence costs the full two seconds.
    EXPECT_FALSE(ask("ORVALESCA_DISCOVE"));
    auto reply = ask("ORVALESCA_DISCOVER");
    ASSERT_TRUE(reply);
    auto j = nlohmann::json::parse(*reply);
    EXPECT_EQ(j["t"], "orvalesca");
    EXPECT_EQ(j["id"], "pc-win");
    // The reply comes over UDP but names the TCP port, and its fingerprint is the same value that
    // TlsConn::dial takes, so one reply is enough to connect.
    EXPECT_EQ(j["port"], server->tcpPort());
    EXPECT_EQ(j["fp"], certFinger);
    EXPECT_EQ(j["name"], hostname());
    net::closeSock(*s);
}

using test::CloseCounter;

TEST_F(WinLink, ASetupThatFailsClosesTheAcceptedSocketOnce) {
    auto cfg = TlsServerConfig::make(serverCert);
    ASSERT_TRUE(cfg) << cfg.error().message();
    (*cfg)->setup = [](mbedtls_ssl_context*, const mbedtls_ssl_config*) { return MBEDTLS_ERR_SSL_ALLOC_FAILED; };
    // This second server runs beside the fixture's own and differs in its TLS configuration, whose
    // setup hook fails for every connection it is called for.
    auto failing = LinkServer::start(ServerOptions{
        .certDir = dir, .host = "127.0.0.1", .tcpPort = 0, .udpPort = -1, .bluetooth = false, .tls = *cfg});
    ASSERT_TRUE(failing) << failing.error().message();
    CloseCounter counter;
    // Installed after the server is up and before the connection is made, so closes during startup
    // are not counted.
    net::setShim(&counter);
    auto s = net::connectTcp("127.0.0.1", (*failing)->tcpPort());
    ASSERT_TRUE(s) << s.error().message();
    // Waits at most five seconds (100 times 50 ms) for the first close.
    for (int i = 0; i < 100 && counter.counts().empty(); ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms); // a second close would follow at once
    // The shim comes off before stop(), so the sockets closed by stopping do not count, and before
    // the local counter goes out of scope.
    net::setShim(nullptr);
    // One entry with the value 1: a single socket was closed, a single time.
    EXPECT_EQ(counter.counts(), std::vector<int>{1});
    (*failing)->stop();
}

} // namespace
} // namespace orv
