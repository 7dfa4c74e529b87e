/*
 * Gives the PC its TLS identity: a P-256 key and self-signed certificate kept as two PEM files,
 * published in serverCert and certFinger. loadOrCreateCert drives it: it reads both files and
 * hands them to parseCertPair, and a usable pair goes straight to useCert. Otherwise makeCert
 * builds a new pair, which is written, read back and parsed by the same road before useCert
 * publishes it. The globals have no lock, so this must finish before other threads read them.
 */
#include "link/cert.h"

#include "base/file.h"
#include "base/log.h"
#include "link/addrs.h"

#include <mbedtls/ecp.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <vector>

namespace orv {

std::shared_ptr<const CertPair> serverCert;
std::string certFinger;

namespace {

// Starting a day early lets a peer whose clock runs up to 24 h behind the PC's still find a fresh
// certificate valid.
constexpr auto validBefore = std::chrono::hours(24);
constexpr auto validFor = std::chrono::days(7300);

// "YYYYMMDDhhmmss" in UTC, as the certificate writer wants it.
std::string x509Time(WallTime t) {
    // The floor to whole days leaves a remainder between 0 and 24 h, which hh_mm_ss splits: 4
    // March 2031, 05:06:07 UTC gives "20310304050607".
    auto day = std::chrono::floor<std::chrono::days>(t);
    std::chrono::year_month_day ymd{day};
    std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - day)};
    return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// DER of a SEQUENCE holding one dNSName, the whole subject alternative names extension value.
std::vector<unsigned char> sanValue(const std::string& dns) {
    // The name is at most 69 bytes (certDnsName), so short-form lengths suffice.
    std::vector<unsigned char> v(dns.size() + 4);
    // Two nested tag-length-value items. For "pc.local" (8 bytes) the header is 30 0a 82 08: the
    // outer length 10 counts the inner tag, the inner length byte and the name. The largest case,
    // 69 + 2 = 71, stays below 128, where DER would need a longer length form.
    v[0] = 0x30;
    v[1] = static_cast<unsigned char>(dns.size() + 2);
    v[2] = 0x82; // [2] IMPLICIT IA5String
    v[3] = static_cast<unsigned char>(dns.size());
    std::memcpy(v.data() + 4, dns.data(), dns.size());
    return v;
}

// SEQUENCE { id-kp-serverAuth }.
constexpr std::array<unsigned char, 12> serverAuthEku = {0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06,
                                                         0x01, 0x05, 0x05, 0x07, 0x03, 0x01};

std::string mbedFail(std::string_view what, int rc) { return fmt::format("{}: {}", what, mbedErrorText(rc)); }

} // namespace

std::pair<std::filesystem::path, std::filesystem::path> certPaths(const std::filesystem::path& dir) {
    return {dir / "cert.pem", dir / "key.pem"};
}

// Reduces a host name to one DNS label: letters and digits are lowered, four separators become
// '-', and other characters are dropped. "My_PC (2)" becomes "my-pc-2.local". The loop takes
// unsigned char because isalnum is undefined for negative values.
std::string certDnsName(const std::string& host) {
    std::string label;
    for (unsigned char ch : host) {
        if (std::isalnum(ch)) label += static_cast<char>(std::tolower(ch));
        else if (ch == '-' || ch == '_' || ch == ' ' || ch == '.') label += '-';
    }
    while (!label.empty() && label.front() == '-') label.erase(label.begin());
    while (!label.empty() && label.back() == '-') label.pop_back();
    // 63 is the DNS limit for one label; with the 6 bytes of ".local" it gives the 69 that
    // sanValue counts on.
    if (label.size() > 63) label.resize(63);
    // A host name with no usable character still yields a valid name.
    if (label.empty()) label = "orvalesca-pc";
    return label + ".local";
}

// Hashes the certificate's raw DER, not its PEM text, so line endings in the file don't change the
// result. The last argument 0 picks SHA-256 rather than SHA-224. Two digits per byte keep leading
// zeros: 0x0a is "0a".
std::string fingerprintOf(const CertPair& pair) {
    unsigned char sum[32];
    mbedtls_sha256(pair.crt.raw.p, pair.crt.raw.len, sum, 0);
    std::string out;
    for (unsigned char b : sum) out += fmt::format("{:02x}", b);
    return out;
}

Result<std::shared_ptr<CertPair>> parseCertPair(const std::string& certPem, const std::string& keyPem) {
    // Comes first because the key parser and the pair check below both draw on mbedRandom.
    if (auto st = cryptoInit(); !st) return fail(st.error());
    auto pair = std::make_shared<CertPair>();
    // PEM input is parsed only with its terminating NUL counted.
    int rc = mbedtls_x509_crt_parse(&pair->crt, reinterpret_cast<const unsigned char*>(certPem.c_str()),
                                    certPem.size() + 1);
    // A positive result means that some certificates in the text failed to parse, so anything but
    // 0 is refused, not just the negative error codes.
    if (rc != 0) return fail(mbedFail("cert.pem", rc));
    rc = mbedtls_pk_parse_key(&pair->key, reinterpret_cast<const unsigned char*>(keyPem.c_str()), keyPem.size() + 1,
                              nullptr, 0, mbedRandom, nullptr);
    if (rc != 0) return fail(mbedFail("key.pem", rc));
    // The server offers ECDSA suites only: another kind of key could never complete a handshake.
    if (!mbedtls_pk_can_do(&pair->key, MBEDTLS_PK_ECKEY)) return fail("key.pem: not an EC key");
    // Each file can be valid alone and still come from a different pair, as when a new cert.pem
    // was written but the key write failed. Comparing the public halves catches that.
    rc = mbedtls_pk_check_pair(&pair->crt.pk, &pair->key, mbedRandom, nullptr);
    if (rc != 0) return fail(mbedFail("certificate and key do not match", rc));
    return pair;
}

Result<CertPem> makeCert(const std::string& host, WallTime now) {
    if (auto st = cryptoInit(); !st) return fail(st.error());
    mbedtls_pk_context key;
    mbedtls_x509write_cert w;
    mbedtls_pk_init(&key);
    mbedtls_x509write_crt_init(&w);
    // Frees both contexts on every return below. It is declared after the two init calls because
    // the free functions need initialised contexts.
    struct Free {
        mbedtls_pk_context* k;
        mbedtls_x509write_cert* w;
        ~Free() {
            mbedtls_pk_free(k);
            mbedtls_x509write_crt_free(w);
        }
    } release{&key, &w};

    int rc = mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    // Runs only after a successful setup, since mbedtls_pk_ec needs a context already set up as an
    // EC key.
    if (rc == 0) rc = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key), mbedRandom, nullptr);
    if (rc != 0) return fail(mbedFail("make key", rc));

    // 15 random bytes: uniform below 2^120. DER wants the shortest form, so leading zero bytes go
    // (the writer adds the sign byte itself).
    unsigned char serialBytes[15];
    if (auto st = cryptoRandom(serialBytes, sizeof serialBytes); !st) return fail(st.error());
    // Stops at the last byte at the latest, so the serial is never empty. Bytes starting 00 00 7f
    // leave serialAt at 2 and a serial of 13 bytes.
    std::size_t serialAt = 0;
    while (serialAt + 1 < sizeof serialBytes && serialBytes[serialAt] == 0) ++serialAt;

    // The name parser reads ',' as the end of a field and '\\' as an escape, so both are dropped:
    // host "a,b" gives "CN=Orvalesca ab,O=Orvalesca".
    std::string cn;
    for (char ch : host)
        if (ch != ',' && ch != '\\') cn += ch;
    std::string subject = "CN=Orvalesca " + cn + ",O=Orvalesca";
    std::string from = x509Time(now - validBefore), until = x509Time(now + validFor);

    // Extensions exist only in version 3, and both the key usages and the DNS name are extensions.
    mbedtls_x509write_crt_set_version(&w, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&w, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&w, &key);
    // The same key as subject and issuer, with the same name set for both below, is what makes the
    // certificate self-signed.
    mbedtls_x509write_crt_set_issuer_key(&w, &key);
    std::string dns = certDnsName(host);
    auto san = sanValue(dns);
    // The chain stops at the first call that fails and leaves its code in rc for the message. The
    // 0 passed with each extension marks it non-critical.
    if ((rc = mbedtls_x509write_crt_set_subject_name(&w, subject.c_str())) != 0 ||
        (rc = mbedtls_x509write_crt_set_issuer_name(&w, subject.c_str())) != 0 ||
        (rc = mbedtls_x509write_crt_set_serial_raw(&w, serialBytes + serialAt, sizeof serialBytes - serialAt)) != 0 ||
        (rc = mbedtls_x509write_crt_set_validity(&w, from.c_str(), until.c_str())) != 0 ||
        (rc = mbedtls_x509write_crt_set_key_usage(&w, MBEDTLS_X509_KU_DIGITAL_SIGNATURE |
                                                          MBEDTLS_X509_KU_KEY_ENCIPHERMENT)) != 0 ||
        (rc = mbedtls_x509write_crt_set_extension(&w, MBEDTLS_OID_EXTENDED_KEY_USAGE,
                                                  MBEDTLS_OID_SIZE(MBEDTLS_OID_EXTENDED_KEY_USAGE), 0,
                                                  serverAuthEku.data(), serverAuthEku.size())) != 0 ||
        (rc = mbedtls_x509write_crt_set_extension(&w, MBEDTLS_OID_SUBJECT_ALT_NAME,
                                                  MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0, san.data(),
                                                  san.size())) != 0)
        return fail(mbedFail("certificate fields", rc));

    std::vector<unsigned char> buf(4096);
    CertPem out;
    rc = mbedtls_x509write_crt_pem(&w, buf.data(), buf.size(), mbedRandom, nullptr);
    if (rc != 0) return fail(mbedFail("write certificate", rc));
    // The writer ends its text with a NUL, so the string takes the PEM text and not the rest of
    // the 4096 bytes.
    out.cert = reinterpret_cast<const char*>(buf.data());
    std::fill(buf.begin(), buf.end(), 0);
    rc = mbedtls_pk_write_key_pem(&key, buf.data(), buf.size());
    if (rc != 0) return fail(mbedFail("write key", rc));
    out.key = reinterpret_cast<const char*>(buf.data());
    // This wipe can't be optimised away like a plain fill before the buffer is freed. The copy in
    // out.key remains for the caller to wipe.
    mbedtls_platform_zeroize(buf.data(), buf.size());
    return out;
}

void useCert(std::shared_ptr<const CertPair> pair) {
    // The fingerprint must be taken before the move, which leaves pair empty. pair must not be
    // null.
    certFinger = fingerprintOf(*pair);
    serverCert = std::move(pair);
}

Status loadOrCreateCert(const std::filesystem::path& dir) {
    auto [certPath, keyPath] = certPaths(dir);
    auto certText = readFile(certPath, 1 << 20);
    auto keyText = readFile(keyPath, 1 << 20);
    for (auto* r : {&certText, &keyText})
        if (!*r && !r->error().is(errNotFound)) return fail(wrap("certificate", r->error()));

    if (certText && keyText) {
        auto pair = parseCertPair(*certText, *keyText);
        // The key text is wiped whether or not it parsed. An unusable pair falls through to the
        // making of a new one.
        mbedtls_platform_zeroize(keyText->data(), keyText->size());
        if (pair) {
            useCert(std::move(*pair));
            return {};
        }
        logf("certificate: the saved certificate is unusable ({}); making a new one: paired phones must pair again",
             pair.error().message());
    } else if (certText || keyText) {
        // Half a pair can't be used, so the file that is there gets replaced too. When both are
        // absent nothing is logged.
        logf("certificate: {} is missing; making a new certificate: paired phones must pair again",
             certText ? "key.pem" : "cert.pem");
    }

    auto made = makeCert(hostname(), std::chrono::system_clock::now());
    if (!made) return fail(wrap("certificate", made.error()));
    if (auto st = makeDirs(dir); !st) return fail(wrap("certificate", st.error()));
    if (auto st = writeFileAtomic(certPath, made->cert); !st) return fail(wrap("certificate", st.error()));
    // The result is held back so that the key text is wiped before a failed write returns.
    auto st = writeFileAtomic(keyPath, made->key);
    mbedtls_platform_zeroize(made->key.data(), made->key.size());
    if (!st) return fail(wrap("certificate", st.error()));

    // The pair served is the one read back from disk, so a file that can't be loaded shows up now
    // and not at the next start.
    auto reCert = readFile(certPath, 1 << 20);
    auto reKey = readFile(keyPath, 1 << 20);
    if (!reCert) return fail(wrap("certificate", reCert.error()));
    if (!reKey) return fail(wrap("certificate", reKey.error()));
    auto pair = parseCertPair(*reCert, *reKey);
    mbedtls_platform_zeroize(reKey->data(), reKey->size());
    if (!pair) return fail(wrap("certificate", pair.error()));
    useCert(std::move(*pair));
    return {};
}

} // namespace orv
