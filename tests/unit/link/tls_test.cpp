#include "link/tls.h"

#include "unit/fakes/close_counter.h"

#include "link/cert.h"
#include "unit/link/link_phone.h"

#include <mbedtls/ssl_ciphersuites.h>

#include <gtest/gtest.h>

#include <map>

namespace orv::testing {
namespace {

using Tls = LinkFixture;

TEST_F(Tls, OffersOnlyForwardSecretAeadSuitesFromTls12) {
    struct Case {
        const char* name;
        std::vector<int> suites; // what the client offers; empty: its defaults
        int maxMinor;            // -1: no cap
        const char* expect;      // negotiated suite, or nullptr when the handshake must fail
    };
    const std::vector<Case> cases = {
        {"defaults", {}, -1, "TLS-ECDHE-ECDSA-WITH-CHACHA20-POLY1305-SHA256"},
        {"aesGcmOnly", {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256}, -1, "TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256"},
        {"aes256Gcm", {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384}, -1, "TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384"},
        {"cbcOnly", {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256}, -1, nullptr},
        {"noForwardSecrecy", {MBEDTLS_TLS_ECDH_ECDSA_WITH_AES_128_GCM_SHA256}, -1, nullptr},
        {"tls11", {}, MBEDTLS_SSL_MINOR_VERSION_2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> suites = c.suites;
        if (!suites.empty()) suites.push_back(0);
        auto conn = TlsConn::dial("127.0.0.1", server->tcpPort(), certFinger, 5s,
                                  suites.empty() ? nullptr : suites.data(), c.maxMinor);
        if (c.expect) {
            ASSERT_TRUE(conn) << conn.error().message();
            EXPECT_EQ((*conn)->cipherSuite(), c.expect);
        } else {
            EXPECT_FALSE(conn);
        }
    }
}

TEST_F(Tls, ADifferentPinIsRefused) {
    std::string wrong = certFinger;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    auto conn = TlsConn::dial("127.0.0.1", server->tcpPort(), wrong, 5s);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find("pinned"), std::string::npos);
}

TEST_F(Tls, GarbageInsteadOfAHandshakeEndsTheConnection) {
    auto s = net::connectTcp("127.0.0.1", server->tcpPort());
    ASSERT_TRUE(s);
    std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(net::sendSome(s->get(), junk.data(), junk.size()));
    // The server ends it: the read sees the end (or a reset) soon.
    bool ended = false;
    for (int i = 0; i < 40 && !ended; ++i) {
        if (!net::waitReady(s->get(), net::Want::read, 100)) continue;
        char buf[256];
        auto n = net::recvSome(s->get(), buf, sizeof buf);
        ended = !n ? !n.error().is(net::errWouldBlock) : *n == 0;
    }
    s->reset();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(eventually([] { return liveConnections() == 0; }));
    EXPECT_TRUE(logged("ended before pairing or sign-in"));
}

TEST_F(Tls, ReaderAndWriterRunAtOnceOnOneConnection) {
    // Lines cross in both directions while the server both reads and sends: the per-connection lock
    // keeps the TLS state whole (the sanitizers and the content check would see otherwise).
    Phone p = signedInPhone("Pixel", "t1");
    ClientPtr c = signedInClients().at(0);
    const int n = 200;
    std::thread pusher([&] {
        for (int i = 0; i < n; ++i) c->send(Msg{.T = "push", .N = i + 1});
    });
    std::thread pinger([&] {
        for (int i = 0; i < n; ++i) p.conn->write(encodeLine(Msg{.T = "ping"})).value();
    });
    int pushes = 0, pongs = 0;
    while (pushes < n || pongs < n) {
        auto l = p.line(5s);
        ASSERT_TRUE(l) << "pushes " << pushes << " pongs " << pongs;
        auto m = decodeMsg(*l);
        ASSERT_TRUE(m) << *l;
        if (m->T == "push") EXPECT_EQ(m->N, ++pushes);
        else if (m->T == "pong") ++pongs;
    }
    pusher.join();
    pinger.join();
}

using test::CloseCounter;

TEST_F(Tls, ASetupThatFailsClosesTheAcceptedSocketOnce) {
    auto cfg = TlsServerConfig::make(serverCert);
    ASSERT_TRUE(cfg) << cfg.error().message();
    (*cfg)->setup = [](mbedtls_ssl_context*, const mbedtls_ssl_config*) { return MBEDTLS_ERR_SSL_ALLOC_FAILED; };
    auto failing = LinkServer::start(ServerOptions{
        .certDir = dir, .host = "127.0.0.1", .tcpPort = 0, .udpPort = -1, .bluetooth = false, .tls = *cfg});
    ASSERT_TRUE(failing) << failing.error().message();

    CloseCounter counter;
    net::setShim(&counter);
    auto s = net::connectTcp("127.0.0.1", (*failing)->tcpPort());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(eventually([&] { return logged("tls setup"); }));
    EXPECT_TRUE(eventually([&] { return counter.counts() == std::vector<int>{1}; }));
    std::this_thread::sleep_for(100ms); // a second close would follow at once
    net::setShim(nullptr);
    EXPECT_EQ(counter.counts(), std::vector<int>{1});
    EXPECT_EQ(liveConnections(), 0u);
    (*failing)->stop();
}

} // namespace
} // namespace orv::testing
