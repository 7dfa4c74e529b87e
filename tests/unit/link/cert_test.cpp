#include "link/cert.h"

#include "base/file.h"
#include "base/log.h"
#include "link/addrs.h"

#include <mbedtls/oid.h>
#include <mbedtls/x509_crt.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace orv {
namespace {

using namespace std::chrono_literals;

class Cert : public ::testing::Test {
protected:
    std::filesystem::path dir;
    std::mutex mu;
    std::vector<std::string> logs;

    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& ch : name)
            if (ch == '/') ch = '_';
        dir = std::filesystem::temp_directory_path() / ("orv-cert-" + std::to_string(::getpid()) + "-" + name) / "cfg";
        std::filesystem::remove_all(dir.parent_path());
        setLogToStderr(false);
        setLogFileSink([this](std::string_view l) {
            std::lock_guard lk(mu);
            logs.emplace_back(l);
        });
    }
    void TearDown() override {
        setLogFileSink(nullptr);
        std::filesystem::remove_all(dir.parent_path());
    }
    std::string fileText(const char* name) { return readFile(dir / name).value_or(""); }
    bool logged(const std::string& part) {
        std::lock_guard lk(mu);
        for (auto& l : logs)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

std::time_t asUtc(const mbedtls_x509_time& t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.mon - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.min;
    tm.tm_sec = t.sec;
    return ::timegm(&tm);
}

TEST_F(Cert, MadeOnceThenReloadedWithTheSameFingerprint) {
    ASSERT_TRUE(loadOrCreateCert(dir));
    std::string first = certFinger;
    EXPECT_EQ(first.size(), 64u);
    for (char ch : first) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)) && !std::isupper(ch)) << first;
    std::string certPem = fileText("cert.pem"), keyPem = fileText("key.pem");
    EXPECT_TRUE(certPem.starts_with("-----BEGIN CERTIFICATE-----"));
    EXPECT_TRUE(keyPem.starts_with("-----BEGIN EC PRIVATE KEY-----"));
    for (const char* f : {"cert.pem", "key.pem"}) {
        struct stat s{};
        ASSERT_EQ(::stat((dir / f).c_str(), &s), 0);
        EXPECT_EQ(s.st_mode & 0777, 0600u) << f;
    }
    struct stat d{};
    ASSERT_EQ(::stat(dir.c_str(), &d), 0);
    EXPECT_EQ(d.st_mode & 0777, 0700u);

    ASSERT_TRUE(loadOrCreateCert(dir));
    EXPECT_EQ(certFinger, first);
    EXPECT_EQ(fileText("cert.pem"), certPem);
    EXPECT_EQ(fileText("key.pem"), keyPem);
    EXPECT_FALSE(logged("pair again"));
}

TEST_F(Cert, FieldsAndValidityWindow) {
    auto now = std::chrono::system_clock::now();
    auto pem = makeCert("Desk-PC", now);
    ASSERT_TRUE(pem) << pem.error().message();
    auto pair = parseCertPair(pem->cert, pem->key);
    ASSERT_TRUE(pair) << pair.error().message();
    const mbedtls_x509_crt& crt = (*pair)->crt;

    std::time_t made = std::chrono::system_clock::to_time_t(now);
    EXPECT_NEAR(static_cast<double>(asUtc(crt.valid_from)), static_cast<double>(made - 24 * 3600), 1.0);
    EXPECT_NEAR(static_cast<double>(asUtc(crt.valid_to)), static_cast<double>(made + 7300LL * 86400), 1.0);

    char name[256];
    mbedtls_x509_dn_gets(name, sizeof name, &crt.subject);
    EXPECT_STREQ(name, "CN=Orvalesca Desk-PC, O=Orvalesca");
    mbedtls_x509_dn_gets(name, sizeof name, &crt.issuer);
    EXPECT_STREQ(name, "CN=Orvalesca Desk-PC, O=Orvalesca");

    EXPECT_EQ(mbedtls_pk_get_type(&crt.pk), MBEDTLS_PK_ECKEY);
    EXPECT_EQ(mbedtls_ecp_keypair_get_group_id(mbedtls_pk_ec(crt.pk)), MBEDTLS_ECP_DP_SECP256R1);
    // The library keeps these fields private; the test reads them all the same.
    EXPECT_EQ(crt.MBEDTLS_PRIVATE(sig_md), MBEDTLS_MD_SHA256);
    EXPECT_EQ(crt.MBEDTLS_PRIVATE(sig_pk), MBEDTLS_PK_ECDSA);
    EXPECT_EQ(crt.MBEDTLS_PRIVATE(key_usage),
              unsigned(MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(mbedtls_x509_crt_check_extended_key_usage(&crt, MBEDTLS_OID_SERVER_AUTH,
                                                        MBEDTLS_OID_SIZE(MBEDTLS_OID_SERVER_AUTH)),
              0);
    ASSERT_NE(crt.subject_alt_names.buf.p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(crt.subject_alt_names.buf.p), crt.subject_alt_names.buf.len),
              "desk-pc.local");
    EXPECT_EQ(crt.subject_alt_names.next, nullptr);
    // Below 2^120: at most 15 bytes once DER's sign byte is left off.
    std::size_t serialLen = crt.serial.len, at = 0;
    while (serialLen > 0 && crt.serial.p[at] == 0) --serialLen, ++at;
    EXPECT_LE(serialLen, 15u);
    std::uint32_t flags = 0;
    EXPECT_EQ(mbedtls_x509_crt_verify(&(*pair)->crt, &(*pair)->crt, nullptr, nullptr, &flags, nullptr, nullptr), 0)
        << "the self-signature must verify, flags " << flags;
}

TEST(CertDnsName, IsOneLabelInTheLocalDomain) {
    EXPECT_EQ(certDnsName("Desk-PC"), "desk-pc.local");
    EXPECT_EQ(certDnsName("My PC_2"), "my-pc-2.local");
    EXPECT_EQ(certDnsName(""), "orvalesca-pc.local");
    EXPECT_EQ(certDnsName("\xd7\xa9\xd7\x9c"), "orvalesca-pc.local");
    EXPECT_EQ(certDnsName(std::string(100, 'a')).size(), 63u + 6u);
}

struct Damage {
    const char* name;
    std::function<void(const std::filesystem::path&)> apply;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedFiles : public Cert, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedFiles, MeanANewCertificateAndALogLine) {
    ASSERT_TRUE(loadOrCreateCert(dir));
    std::string before = certFinger;
    GetParam().apply(dir);
    ASSERT_TRUE(loadOrCreateCert(dir));
    EXPECT_NE(certFinger, before);
    EXPECT_TRUE(logged("paired phones must pair again"));
    // The new files are a working pair.
    auto pair = parseCertPair(fileText("cert.pem"), fileText("key.pem"));
    ASSERT_TRUE(pair) << pair.error().message();
    EXPECT_EQ(fingerprintOf(**pair), certFinger);
}

void overwrite(const std::filesystem::path& p, const std::string& text) { ASSERT_TRUE(writeFileAtomic(p, text)); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFiles,
    ::testing::Values(
        Damage{"keyDeleted", [](const std::filesystem::path& d) { std::filesystem::remove(d / "key.pem"); }},
        Damage{"certDeleted", [](const std::filesystem::path& d) { std::filesystem::remove(d / "cert.pem"); }},
        Damage{"certGarbage", [](const std::filesystem::path& d) { overwrite(d / "cert.pem", "not a certificate"); }},
        Damage{"keyEmpty", [](const std::filesystem::path& d) { overwrite(d / "key.pem", ""); }},
        Damage{"certCutShort",
               [](const std::filesystem::path& d) {
                   auto t = readFile(d / "cert.pem").value();
                   overwrite(d / "cert.pem", t.substr(0, t.size() / 2));
               }},
        Damage{"keyOfAnotherCertificate",
               [](const std::filesystem::path& d) {
                   auto other = makeCert("other", std::chrono::system_clock::now());
                   ASSERT_TRUE(other);
                   overwrite(d / "key.pem", other->key);
               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Cert, AFileThatCannotBeReadIsAnErrorAndIsNotReplaced) {
    ASSERT_TRUE(loadOrCreateCert(dir));
    std::string keyPem = fileText("key.pem");
    // A folder in place of cert.pem: opening works, reading fails, and it is not "not found".
    std::filesystem::remove(dir / "cert.pem");
    std::filesystem::create_directory(dir / "cert.pem");
    auto st = loadOrCreateCert(dir);
    EXPECT_FALSE(st);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "cert.pem"));
    EXPECT_EQ(fileText("key.pem"), keyPem);
}

TEST_F(Cert, FingerprintMatchesOpenssl) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(loadOrCreateCert(dir));
    std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in '" + (dir / "cert.pem").string() + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[256] = {};
    std::string out;
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ASSERT_EQ(::pclose(f), 0) << out;
    // "sha256 Fingerprint=AB:CD:..." -> "abcd..."
    auto eq = out.find('=');
    ASSERT_NE(eq, std::string::npos) << out;
    std::string hex;
    for (char ch : out.substr(eq + 1))
        if (std::isxdigit(static_cast<unsigned char>(ch))) hex += static_cast<char>(std::tolower(ch));
    EXPECT_EQ(hex, certFinger);
}

} // namespace
} // namespace orv
