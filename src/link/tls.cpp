/*
 * Carries TLS over a non-blocking socket, as the accepting or the dialling side. The library
 * reaches the socket through bioSend and bioRecv, which turn a would-block into a WANT code;
 * handshakeUntil, readUntil and write then let go of sslMu_, wait for the socket and make the same
 * call again. close() may come from another thread: it sets closed_, which the read and write
 * loops check on each round, and shuts the socket down to end their waits. Deadline timers set a
 * flag and close the connection only when a call is under way. Both sides draw their random
 * numbers from one locked generator per process.
 */
#include "link/tls.h"

#include <mbedtls/build_info.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <psa/crypto.h>

#include "base/random.h"

#include <fmt/format.h>

#if MBEDTLS_VERSION_NUMBER < 0x03060000 || !defined(MBEDTLS_SSL_PROTO_TLS1_3)
#error "the link needs mbedTLS 3.6 with TLS 1.3 (scripts/deps-windows)"
#endif

namespace orv {

const Error errConnClosed("connection closed");
const Error errDeadline("deadline passed");

namespace {

// Waits are cut into slices so a close from another thread is seen even where shutdown()
// does not wake poll.
constexpr int waitSliceMs = 250;

// Seeded and reseeded straight from the system's generator: the library's own entropy collector
// would load the system's whole cryptography stack just to reach the same source.
int systemEntropy(void*, unsigned char* out, std::size_t len) {
    // A non-zero result makes the seeding or reseeding fail, so the generator reports an error
    // instead of giving numbers without fresh entropy.
    return osRandom(out, len) ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

// Drawing changes the generator's state, so mu must be held around drbg. seeded keeps the
// seeding's result, which a constructor cannot return: 0 is success, and cryptoRandom refuses to
// draw on anything else.
struct Rng {
    std::mutex mu;
    mbedtls_ctr_drbg_context drbg;
    int seeded = -1;
    Rng() {
        mbedtls_ctr_drbg_init(&drbg);
        static const unsigned char personal[] = "orvalesca link";
        // sizeof counts the closing zero byte, which is left out.
        seeded = mbedtls_ctr_drbg_seed(&drbg, systemEntropy, nullptr, personal, sizeof personal - 1);
    }
};

Rng& rng() {
    // Never destroyed: connections may still draw from it while the process ends.
    static Rng* r = new Rng;
    return *r;
}

// TLS 1.3's suites are all AEAD; TLS 1.2's are narrowed to ECDHE-ECDSA with an AEAD cipher.
const int aeadSuites[] = {
    MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS1_3_AES_128_GCM_SHA256,
    MBEDTLS_TLS1_3_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    0,
};

// The curves phones offer; nothing slower (no finite-field groups).
const std::uint16_t ecdheGroups[] = {
    MBEDTLS_SSL_IANA_TLS_GROUP_X25519,
    MBEDTLS_SSL_IANA_TLS_GROUP_SECP256R1,
    MBEDTLS_SSL_IANA_TLS_GROUP_SECP384R1,
    MBEDTLS_SSL_IANA_TLS_GROUP_NONE,
};

// The socket itself rides in the context pointer.
void* bioContext(net::Sock s) { return reinterpret_cast<void*>(s); }
net::Sock bioSock(void* ctx) { return reinterpret_cast<net::Sock>(ctx); }

// Would-block has to become the WANT code: the library then keeps its place in the record, and the
// calling loop waits and tries again. The loops treat the other error code as final.
int bioSend(void* ctx, const unsigned char* buf, std::size_t n) {
    auto r = net::sendSome(bioSock(ctx), reinterpret_cast<const char*>(buf), n);
    if (!r) return r.error().is(net::errWouldBlock) ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
    return static_cast<int>(*r);
}

int bioRecv(void* ctx, unsigned char* buf, std::size_t n) {
    auto r = net::recvSome(bioSock(ctx), reinterpret_cast<char*>(buf), n);
    if (!r) return r.error().is(net::errWouldBlock) ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
    return static_cast<int>(*r);
}

Error tlsError(std::string_view what, int code) { return Error(fmt::format("{}: {}", what, mbedErrorText(code))); }

// Gives 64 lower-case digits, two for each byte, so 0x0a becomes "0a". dial() compares this text
// exactly, so a pin with upper-case letters does not match. The last argument of mbedtls_sha256
// picks SHA-256 (0) over SHA-224.
std::string sha256Hex(const unsigned char* p, std::size_t n) {
    unsigned char sum[32];
    mbedtls_sha256(p, n, sum, 0);
    std::string out;
    for (unsigned char b : sum) out += fmt::format("{:02x}", b);
    return out;
}

// The settings shared by all dials that narrow nothing. rc keeps the result of loading the
// defaults for dial() to check before it uses conf.
struct ClientConfig {
    mbedtls_ssl_config conf;
    int rc = 0;
    ClientConfig() {
        mbedtls_ssl_config_init(&conf);
        rc = mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
        // The peer is trusted by its pinned fingerprint, checked after the handshake.
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_rng(&conf, mbedRandom, nullptr);
        mbedtls_ssl_conf_min_tls_version(&conf, MBEDTLS_SSL_VERSION_TLS1_2);
    }
};

} // namespace

Status cryptoRandom(void* buf, std::size_t n) {
    Rng& r = rng();
    std::lock_guard lk(r.mu);
    if (r.seeded != 0) return fail(tlsError("random source", r.seeded));
    auto* p = static_cast<unsigned char*>(buf);
    // One request may not exceed the library's maximum, so a longer one is cut: with a maximum of
    // 1024, 2500 bytes are drawn as 1024, 1024 and 452. A failure midway leaves the earlier pieces
    // in buf, so its content counts only on success.
    while (n > 0) {
        std::size_t chunk = std::min<std::size_t>(n, MBEDTLS_CTR_DRBG_MAX_REQUEST);
        int rc = mbedtls_ctr_drbg_random(&r.drbg, p, chunk);
        if (rc != 0) return fail(tlsError("random source", rc));
        p += chunk;
        n -= chunk;
    }
    return {};
}

// The library's callback form knows only zero or an error code, so whatever cryptoRandom reports,
// failed seeding included, becomes this one code.
int mbedRandom(void*, unsigned char* buf, std::size_t n) {
    return cryptoRandom(buf, n) ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

Status cryptoInit() {
    // The static runs psa_crypto_init() once, even when several threads arrive together, and keeps
    // the result: after a failure, later calls return the same error without a new try.
    static const psa_status_t rc = psa_crypto_init();
    if (rc != PSA_SUCCESS) return fail(fmt::format("cryptography start: PSA error {}", static_cast<int>(rc)));
    return {};
}

std::string mbedErrorText(int code) {
    char text[160] = {};
    mbedtls_strerror(code, text, sizeof text);
    // The library's codes are negative, and its headers write them as a minus sign and hex digits.
    // Negating first gives that form: -0x50 is shown as "(-0x0050)".
    return fmt::format("{} (-0x{:04x})", text, static_cast<unsigned>(-code));
}

// Both parts start out empty but valid, so the destructor can free them even if no certificate or
// key was ever loaded.
CertPair::CertPair() {
    mbedtls_x509_crt_init(&crt);
    mbedtls_pk_init(&key);
}

CertPair::~CertPair() {
    mbedtls_x509_crt_free(&crt);
    mbedtls_pk_free(&key);
}

// ---- server settings ----

TlsServerConfig::TlsServerConfig() { mbedtls_ssl_config_init(&conf); }
TlsServerConfig::~TlsServerConfig() { mbedtls_ssl_config_free(&conf); }

Result<std::shared_ptr<TlsServerConfig>> TlsServerConfig::make(std::shared_ptr<const CertPair> cert) {
    if (auto st = cryptoInit(); !st) return fail(st.error());
    std::shared_ptr<TlsServerConfig> c(new TlsServerConfig);
    c->cert_ = std::move(cert);
    // The defaults come first because they would overwrite the choices made below.
    int rc = mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) return fail(tlsError("tls settings", rc));
    mbedtls_ssl_conf_rng(&c->conf, mbedRandom, nullptr);
    mbedtls_ssl_conf_min_tls_version(&c->conf, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(&c->conf, MBEDTLS_SSL_VERSION_TLS1_3);
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
    // The config keeps only pointers to this list and to the groups, so both arrays must outlive
    // every config; as globals they do. Each ends with its own terminator, which the library needs
    // to find the end.
    mbedtls_ssl_conf_ciphersuites(&c->conf, aeadSuites);
    mbedtls_ssl_conf_groups(&c->conf, ecdheGroups);
#if defined(MBEDTLS_SSL_RENEGOTIATION)
    mbedtls_ssl_conf_renegotiation(&c->conf, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
#endif
    mbedtls_ssl_conf_legacy_renegotiation(&c->conf, MBEDTLS_SSL_LEGACY_NO_RENEGOTIATION);
    // The pair is only read by the handshakes; mbedTLS wants non-const pointers.
    auto* pair = const_cast<CertPair*>(c->cert_.get());
    // The config stores pointers to the certificate and key and copies neither; cert_ keeps the
    // pair alive as long as conf.
    rc = mbedtls_ssl_conf_own_cert(&c->conf, &pair->crt, &pair->key);
    if (rc != 0) return fail(tlsError("tls certificate", rc));
    return c;
}

// ---- connections ----

TlsConn::TlsConn(net::UniqueSock s, std::string remote) : sock_(std::move(s)), remote_(std::move(remote)) {
    mbedtls_ssl_init(&ssl_);
}

// The body runs before the members go, so ssl_ is freed while the settings it points to
// (serverCfg_ or ownCfg_) and the socket still exist. A timer callback that is already running
// cannot reach a dying object, as it must first turn its weak pointer into a shared one.
TlsConn::~TlsConn() {
    {
        std::lock_guard lk(timerMu_);
        if (readTimer_) readTimer_->stop();
        if (writeTimer_) writeTimer_->stop();
    }
    mbedtls_ssl_free(&ssl_);
}

Result<std::shared_ptr<TlsConn>> TlsConn::server(std::shared_ptr<TlsServerConfig> cfg, net::UniqueSock s,
                                                 std::string remote) {
    std::shared_ptr<TlsConn> c(new TlsConn(std::move(s), std::move(remote)));
    // ssl_ keeps a pointer to the settings, so the connection takes its share in them before the
    // setup.
    c->serverCfg_ = std::move(cfg);
    int rc = c->serverCfg_->setup(&c->ssl_, &c->serverCfg_->conf);
    if (rc != 0) return fail(tlsError("tls setup", rc));
    // The library gets the bare socket value, while sock_ stays the owner; sock_ must therefore
    // not be replaced while ssl_ is in use.
    mbedtls_ssl_set_bio(&c->ssl_, bioContext(c->sock_.get()), bioSend, bioRecv, nullptr);
    return c;
}

Result<std::shared_ptr<TlsConn>> TlsConn::dial(const std::string& host, int port, const std::string& pinFinger,
                                               std::chrono::milliseconds timeout, const int* suites,
                                               TlsVersion version) {
    if (auto st = cryptoInit(); !st) return fail(st.error());
    // Made on the first dial, after cryptoInit() has succeeded, and never destroyed, so
    // connections still open at process end keep valid settings.
    static ClientConfig* clientCfg = new ClientConfig;
    if (clientCfg->rc != 0) return fail(tlsError("tls client settings", clientCfg->rc));
    if (auto st = net::init(); !st) return fail(st.error());
    auto s = net::connectTcp(host, port);
    if (!s) return fail(s.error());
    net::tuneTcp(s->get());
    std::shared_ptr<TlsConn> c(new TlsConn(std::move(*s), host + ":" + std::to_string(port)));
    mbedtls_ssl_config* conf = &clientCfg->conf;
    // A narrowed offer gets a config of its own, since changing the shared one would alter it for
    // other connections. Setting the lowest and highest version alike leaves just that one on
    // offer.
    if (suites || version != TlsVersion::any) {
        // The deleter does both halves: the library frees what the config holds, then delete frees
        // the struct itself. ownCfg_ belongs to the connection because ssl_ points to this config
        // for its whole life.
        c->ownCfg_ = {new mbedtls_ssl_config, [](mbedtls_ssl_config* p) {
                          mbedtls_ssl_config_free(p);
                          delete p;
                      }};
        conf = c->ownCfg_.get();
        mbedtls_ssl_config_init(conf);
        mbedtls_ssl_config_defaults(conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
        mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_rng(conf, mbedRandom, nullptr);
        if (suites) mbedtls_ssl_conf_ciphersuites(conf, suites);
        if (version != TlsVersion::any) {
            auto v = version == TlsVersion::tls12 ? MBEDTLS_SSL_VERSION_TLS1_2 : MBEDTLS_SSL_VERSION_TLS1_3;
            mbedtls_ssl_conf_min_tls_version(conf, v);
            mbedtls_ssl_conf_max_tls_version(conf, v);
        }
    }
    int rc = mbedtls_ssl_setup(&c->ssl_, conf);
    if (rc != 0) return fail(tlsError("tls setup", rc));
    mbedtls_ssl_set_bio(&c->ssl_, bioContext(c->sock_.get()), bioSend, bioRecv, nullptr);
    // The time-out starts counting here, after the TCP connection stands, so it bounds the
    // handshake alone.
    auto st = c->handshakeUntil(std::chrono::steady_clock::now() + timeout);
    if (!st) return fail(st.error());
    if (!pinFinger.empty()) {
        const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&c->ssl_);
        // The hash covers the certificate's raw DER bytes. A peer without a certificate counts as
        // a mismatch.
        if (!peer || sha256Hex(peer->raw.p, peer->raw.len) != pinFinger) {
            c->close();
            return fail("server certificate does not match the pinned fingerprint");
        }
    }
    return c;
}

// Repeats the handshake step until it completes, fails or runs out of time. sslMu_ is held for the
// step only, not for the wait. The bound is real time on the steady clock, not linkClock().
Status TlsConn::handshakeUntil(std::chrono::steady_clock::time_point end) {
    for (;;) {
        int rc;
        {
            std::lock_guard lk(sslMu_);
            rc = mbedtls_ssl_handshake(&ssl_);
        }
        if (rc == 0) return {};
        if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) return fail(tlsError("handshake", rc));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(wrap("handshake", errDeadline));
        // The wait is cut to what is left: with 600 ms to go and a silent peer, the slices are
        // 250, 250 and about 100 ms. The result of the wait is not needed, as the next step finds
        // out whether the socket is ready.
        net::waitReady(sock_.get(), rc == MBEDTLS_ERR_SSL_WANT_READ ? net::Want::read : net::Want::write,
                       static_cast<int>(std::min<long long>(left.count(), waitSliceMs)));
    }
}

std::string TlsConn::cipherSuite() {
    std::lock_guard lk(sslMu_);
    const char* s = mbedtls_ssl_get_ciphersuite(&ssl_);
    return s ? s : "";
}

std::string TlsConn::version() {
    std::lock_guard lk(sslMu_);
    const char* s = mbedtls_ssl_get_version(&ssl_);
    return s ? s : "";
}

Result<std::size_t> TlsConn::read(char* buf, std::size_t n) { return readUntil(buf, n, nullptr); }

Result<std::size_t> TlsConn::readFor(char* buf, std::size_t n, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    return readUntil(buf, n, &end);
}

// The common body of read() and readFor(). end is null for no time-out; when it passes, the call
// returns a bare errDeadline and leaves the connection open, whereas an expired read deadline
// closes it.
Result<std::size_t> TlsConn::readUntil(char* buf, std::size_t n, std::chrono::steady_clock::time_point* end) {
    // Set before readExpired_ is looked at, while the timer sets readExpired_ before it looks at
    // reading_. So a deadline passing at this moment is noticed by at least one side; in the other
    // order the unbounded wait below could miss it.
    reading_ = true;
    // Clears the flag on every way out, so that a later deadline does not take the connection for
    // busy.
    struct Done {
        std::atomic<bool>& f;
        ~Done() { f = false; }
    } done{reading_};
    for (;;) {
        if (closed_) return fail(errConnClosed);
        if (readExpired_) {
            close();
            return fail(wrap("read", errDeadline));
        }
        int rc;
        {
            std::lock_guard lk(sslMu_);
            rc = mbedtls_ssl_read(&ssl_, reinterpret_cast<unsigned char*>(buf), n);
        }
        if (rc > 0) return static_cast<std::size_t>(rc);
        // The end of the stream is reported as 0 bytes, not as an error, and the connection is not
        // closed here.
        if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            // Without a time-out of its own the wait is unbounded: close() and the deadline timer
            // end it by shutting the socket down, so an idle phone costs no wake-ups.
            int slice = -1;
            if (end) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end - std::chrono::steady_clock::now());
                if (left.count() <= 0) return fail(errDeadline);
                slice = static_cast<int>(std::min<long long>(left.count(), waitSliceMs));
            }
            net::waitReady(sock_.get(), rc == MBEDTLS_ERR_SSL_WANT_READ ? net::Want::read : net::Want::write, slice);
            continue;
        }
        // Read before close() sets the flag: it tells a close made elsewhere, reported as
        // errConnClosed, from a failure first met here.
        bool wasClosed = closed_.load();
        close();
        if (wasClosed) return fail(errConnClosed);
        return fail(tlsError(readExpired_ ? "read deadline" : "read", rc));
    }
}

// Returns success only when the library has taken all the bytes; an empty text succeeds at once.
// Calls on one connection must not overlap: the lock is released between pieces, so two messages
// could mix, and writing_ stands for a single call.
Status TlsConn::write(std::string_view bytes) {
    writing_ = true;
    struct Done {
        std::atomic<bool>& f;
        ~Done() { f = false; }
    } done{writing_};
    while (!bytes.empty()) {
        if (closed_) return fail(errConnClosed);
        if (writeExpired_) {
            // Part of a line may be out already: only closing keeps the next message from following it.
            close();
            return fail(wrap("write", errDeadline));
        }
        int rc;
        {
            std::lock_guard lk(sslMu_);
            // The library may take only part, at most one record: with a limit of 16384, a text of
            // 20000 bytes goes as 16384 and then 3616. After a WANT code it must be called again
            // with the same bytes, which is why bytes shrinks only on progress.
            rc = mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        }
        if (rc > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(rc));
            continue;
        }
        if (rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_WANT_READ) {
            // The slice bounds how long a stalled peer can keep this loop from looking at closed_
            // and writeExpired_ again.
            net::waitReady(sock_.get(), rc == MBEDTLS_ERR_SSL_WANT_READ ? net::Want::read : net::Want::write, waitSliceMs);
            continue;
        }
        close();
        return fail(tlsError("write", rc));
    }
    return {};
}

void TlsConn::close() {
    // The exchange lets one caller through, so close_notify and the shutdown happen once however
    // many threads close.
    if (closed_.exchange(true)) return;
    {
        // Best effort and non-blocking: a peer that reads nothing does not hold us up.
        std::lock_guard lk(sslMu_);
        mbedtls_ssl_close_notify(&ssl_);
    }
    // Only shut down, not closed: another thread may still be waiting on this socket, and its
    // handle stays with sock_ until the connection is destroyed.
    net::shutdownBoth(sock_.get());
}

// Serves both directions; the references name the timer, number and flags of the one being set. An
// earlier expiry is cleared, so a new deadline, or WallTime{}, lets calls go on unless the
// connection was already closed.
void TlsConn::armDeadline(std::shared_ptr<Timer>& timer, std::uint64_t& gen, std::atomic<bool>& expired,
                          std::atomic<bool>& busy, WallTime t) {
    Clock& clock = linkClock();
    std::lock_guard lk(timerMu_);
    // Every arming gets a timer and a number of its own: a callback of an earlier one that was
    // already taken off the timer queue may still run, and must not expire this deadline.
    std::uint64_t mine = ++gen;
    expired = false;
    if (timer) timer->stop();
    timer.reset();
    if (t == WallTime{}) return;
    // A shared pointer here would keep the connection alive until the timer fired. The references
    // captured below point into the connection, so the callback may touch them only after lock()
    // has succeeded.
    std::weak_ptr<TlsConn> self = weak_from_this();
    timer = clock.afterFunc(std::chrono::duration_cast<Duration>(t - clock.now()), [self, mine, &gen, &expired, &busy] {
        auto c = self.lock();
        if (!c) return;
        {
            std::lock_guard lk(c->timerMu_);
            // With deadline 1 replaced by deadline 2, a late callback of the first holds mine = 1,
            // finds gen = 2 and leaves without a trace. Both sides use timerMu_, so the number
            // cannot change between this check and setting the flag.
            if (gen != mine) return;
            expired = true;
        }
        // A deadline that passes between calls only fails the next one, as with sockets.
        if (busy) c->close();
    });
}

void TlsConn::setReadDeadline(WallTime t) { armDeadline(readTimer_, readGen_, readExpired_, reading_, t); }
void TlsConn::setWriteDeadline(WallTime t) { armDeadline(writeTimer_, writeGen_, writeExpired_, writing_, t); }

} // namespace orv

// PSA's own random numbers (key generation, ECDHE shares, signature nonces) come straight from
// the system's generator, as the program's generator is seeded.
extern "C" psa_status_t mbedtls_psa_external_get_random(mbedtls_psa_external_random_context_t*, uint8_t* output,
                                                        size_t outputSize, size_t* outputLength) {
    // The library finds this function by its name, hence the C linkage outside the namespace.
    // Either all outputSize bytes count or none do: a failure reports a length of 0.
    if (!orv::osRandom(output, outputSize)) {
        *outputLength = 0;
        return PSA_ERROR_INSUFFICIENT_ENTROPY;
    }
    *outputLength = outputSize;
    return PSA_SUCCESS;
}
