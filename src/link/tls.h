#pragma once
// TLS for the phone link over mbedTLS. One lock per connection around every mbedtls_ssl_* call;
// sockets are non-blocking and waiting happens outside the lock, so a writer never waits for a
// reader. Deadlines are timers on linkClock() that end the connection.
#include "base/error.h"
#include "link/client.h"
#include "link/net.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace orv {

// The process's cryptographic random source (CTR-DRBG over the system entropy), safe from any
// thread. The second form is an mbedTLS f_rng. The library's own (PSA) random numbers come from
// it too.
Status cryptoRandom(void* buf, std::size_t n);
int mbedRandom(void* unused, unsigned char* buf, std::size_t n);

// Starts the library's cryptography (PSA) once per process; every key, certificate and TLS call
// needs it first. The functions here call it themselves.
Status cryptoInit();

// A certificate with its private key.
struct CertPair {
    CertPair();
    ~CertPair();
    CertPair(const CertPair&) = delete;
    CertPair& operator=(const CertPair&) = delete;
    mbedtls_x509_crt crt;
    mbedtls_pk_context key;
};

// The text of an mbedTLS error code.
std::string mbedErrorText(int code);

// Server settings: TLS 1.3 or 1.2, ephemeral (EC)DHE with an ECDSA certificate and AEAD suites
// only, no client certificate, no renegotiation, no resumption.
class TlsServerConfig {
public:
    static Result<std::shared_ptr<TlsServerConfig>> make(std::shared_ptr<const CertPair> cert);
    ~TlsServerConfig();
    mbedtls_ssl_config conf;
    // Binds a new connection to these settings; tests put in one that fails.
    int (*setup)(mbedtls_ssl_context*, const mbedtls_ssl_config*) = mbedtls_ssl_setup;

private:
    TlsServerConfig();
    std::shared_ptr<const CertPair> cert_;
};

// What a client offers: both versions, or just one.
enum class TlsVersion { any, tls12, tls13 };

class TlsConn final : public Conn, public std::enable_shared_from_this<TlsConn> {
public:
    // The server side of an accepted socket. The socket passes to the call, exactly once: on
    // success the connection owns it, on failure the call has closed it already, so the caller
    // never closes it (it is moved out of s either way). The handshake runs on the first read.
    static Result<std::shared_ptr<TlsConn>> server(std::shared_ptr<TlsServerConfig> cfg, net::UniqueSock s,
                                                   std::string remote);
    // A client (tests, tools): connects, completes the handshake within timeout and checks
    // that the server's certificate has the pinned SHA-256 (lower-case hex) when one is given.
    // suites (zero-terminated) and version narrow what the client offers.
    static Result<std::shared_ptr<TlsConn>> dial(const std::string& host, int port, const std::string& pinFinger,
                                                 std::chrono::milliseconds timeout, const int* suites = nullptr,
                                                 TlsVersion version = TlsVersion::any);
    ~TlsConn() override;

    Result<std::size_t> read(char* buf, std::size_t n) override;
    Status write(std::string_view bytes) override;
    void close() override;
    std::string remoteAddr() const override { return remote_; }
    // WallTime{} takes the deadline away.
    void setReadDeadline(WallTime t) override;
    void setWriteDeadline(WallTime t) override;

    // A read bounded in real time, whatever the link clock: errDeadline after timeout, and the
    // connection stays open (tests and tools).
    Result<std::size_t> readFor(char* buf, std::size_t n, std::chrono::milliseconds timeout);

    bool closed() const { return closed_.load(); }
    // The negotiated suite, e.g. "TLS1-3-CHACHA20-POLY1305-SHA256", and version, e.g. "TLSv1.3".
    std::string cipherSuite();
    std::string version();

private:
    TlsConn(net::UniqueSock s, std::string remote);
    Result<std::size_t> readUntil(char* buf, std::size_t n, std::chrono::steady_clock::time_point* end);
    Status handshakeUntil(std::chrono::steady_clock::time_point end);
    void armDeadline(std::shared_ptr<Timer>& timer, std::uint64_t& gen, std::atomic<bool>& expired,
                     std::atomic<bool>& busy, WallTime t);

    net::UniqueSock sock_;
    std::string remote_;
    std::shared_ptr<TlsServerConfig> serverCfg_; // kept alive for ssl_
    std::unique_ptr<mbedtls_ssl_config, void (*)(mbedtls_ssl_config*)> ownCfg_{nullptr, nullptr};
    std::mutex sslMu_;
    mbedtls_ssl_context ssl_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> reading_{false}, writing_{false};
    std::atomic<bool> readExpired_{false}, writeExpired_{false};
    std::mutex timerMu_;
    std::shared_ptr<Timer> readTimer_, writeTimer_;
    std::uint64_t readGen_ = 0, writeGen_ = 0; // under timerMu_: which arming a timer callback belongs to
};

extern const Error errConnClosed;
extern const Error errDeadline;

} // namespace orv
