/*
 * Dials a live server over loopback and checks which TLS handshakes succeed, how bad clients are
 * turned away and that sockets are given back. Most tests use the fixture's server and pass
 * certFinger as the pin; a connection that gets through is wrapped in a Phone to exchange message
 * lines. The last test starts a second server whose setup hook fails and counts closes through a
 * shim set on the net layer, which must be in place before the client connects.
 */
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

TEST_F(Tls, OffersOnlyForwardSecretAeadSuitesInTls13And12) {
    struct Case {
        const char* name;
        std::vector<int> suites; // what the client offers; empty: its defaults
        TlsVersion version;
        const char* expect; // negotiated suite, or nullptr when the handshake must fail
        // Stays null in the cases that must fail, where it is not read.
        const char* expectVersion = nullptr;
    };
    const std::vector<Case> cases = {
        {"defaults", {}, TlsVersion::any, "TLS1-3-CHACHA20-POLY1305-SHA256", "TLSv1.3"},
        {"tls13Aes128Gcm", {MBEDTLS_TLS1_3_AES_128_GCM_SHA256}, TlsVersion::tls13, "TLS1-3-AES-128-GCM-SHA256",
         "TLSv1.3"},
        {"tls13Aes256Gcm", {MBEDTLS_TLS1_3_AES_256_GCM_SHA384}, TlsVersion::tls13, "TLS1-3-AES-256-GCM-SHA384",
         "TLSv1.3"},
        {"tls13ChaCha", {MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256}, TlsVersion::tls13,
         "TLS1-3-CHACHA20-POLY1305-SHA256", "TLSv1.3"},
        {"tls13CcmNotOffered", {MBEDTLS_TLS1_3_AES_128_CCM_SHA256}, TlsVersion::tls13, nullptr},
        {"tls12Defaults", {}, TlsVersion::tls12, "TLS-ECDHE-ECDSA-WITH-CHACHA20-POLY1305-SHA256", "TLSv1.2"},
        {"tls12AesGcm", {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256}, TlsVersion::tls12,
         "TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256", "TLSv1.2"},
        {"tls12Aes256Gcm", {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384}, TlsVersion::tls12,
         "TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384", "TLSv1.2"},
        {"tls12CbcOnly", {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256}, TlsVersion::tls12, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> suites = c.suites;
        // Mbed TLS reads a suite list up to a terminating 0. An empty list gets none, so that it
        // still tests as empty below and is passed as nullptr, which selects the defaults.
        if (!suites.empty()) suites.push_back(0);
        auto conn = TlsConn::dial("127.0.0.1", server->tcpPort(), certFinger, 5s,
                                  suites.empty() ? nullptr : suites.data(), c.version);
        if (c.expect) {
            ASSERT_TRUE(conn) << conn.error().message();
            EXPECT_EQ((*conn)->cipherSuite(), c.expect);
            EXPECT_EQ((*conn)->version(), c.expectVersion);
            // The link works past the handshake in either version.
            Phone p{.conn = *conn};
            sendHandled(p, Msg{.T = "hello", .Device = c.name, .Token = c.name});
            ASSERT_TRUE(p.send(Msg{.T = "ping"}));
            EXPECT_TRUE(p.next("pong", 5s)) << "no answer after the handshake";
        } else {
            EXPECT_FALSE(conn);
        }
    }
}

TEST_F(Tls, ADifferentPinIsRefused) {
    std::string wrong = certFinger;
    // Changes the first digit whatever it was: '0' becomes '1', anything else becomes '0'. The
    // length and the other digits stay, so the refusal comes from the comparison and not from a
    // malformed pin.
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
    // At most 40 waits of 100 ms, so a server that keeps the connection open fails the test after
    // about four seconds instead of hanging it.
    for (int i = 0; i < 40 && !ended; ++i) {
        if (!net::waitReady(s->get(), net::Want::read, 100)) continue;
        char buf[256];
        auto n = net::recvSome(s->get(), buf, sizeof buf);
        // Zero bytes is an orderly close and an error such as a reset is an end too; "would block"
        // just means that nothing has arrived yet, so the loop goes on.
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
    // The server's handle for the same phone: c sends from the server's end while p.conn writes
    // from the client's, so both threads load one connection.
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
        // The number must be exactly one more than the last, so a lost, repeated or reordered push
        // fails here. Pongs carry no number and are just counted.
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
    // TCP port 0 lets the system pick a free port, which tcpPort() then reports, so this server
    // can run beside the fixture's.
    auto failing = LinkServer::start(ServerOptions{
        .certDir = dir, .host = "127.0.0.1", .tcpPort = 0, .udpPort = -1, .bluetooth = false, .tls = *cfg});
    ASSERT_TRUE(failing) << failing.error().message();

    CloseCounter counter;
    net::setShim(&counter);
    auto s = net::connectTcp("127.0.0.1", (*failing)->tcpPort());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(eventually([&] { return logged("tls setup"); }));
    // The client's own socket s stays open until the test returns, so the single close expected
    // here is the one of the accepted socket.
    EXPECT_TRUE(eventually([&] { return counter.counts() == std::vector<int>{1}; }));
    std::this_thread::sleep_for(100ms); // a second close would follow at once
    // The shim points at a local object and has to be removed before that goes out of scope.
    // Removing it here also keeps the later closes out of the count.
    net::setShim(nullptr);
    EXPECT_EQ(counter.counts(), std::vector<int>{1});
    EXPECT_EQ(liveConnections(), 0u);
    (*failing)->stop();
}

} // namespace
} // namespace orv::testing
