#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/utf.h"
#include "base/win.h"
#include "core/config.h"
#include "core/packaged.h"
#include "core/update.h"
#include "link/cert.h"
#include "link/net.h"
#include "link/tls.h"
#include "unit/fakes/log_capture.h"
#include "windows/product.h"
#include "windows/testcert.h"

#include <gtest/gtest.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

namespace orv {
namespace {

namespace fs = std::filesystem;

// The program as built carries no signature: the check must say so from the file itself. A
// handle closed before the check made every file, signed or not, fail as an invalid handle.
TEST(WindowsUpdate, AnUnsignedInstallerIsRefusedForItsMissingSignature) {
    auto r = verifyAuthenticode(fs::path(test::productExe()), "Orvalesca Test Publisher");
    ASSERT_FALSE(r);
    std::string why = r.error().message();
    std::printf("unsigned: %s\n", why.c_str());
    const std::string noSignature = "(code " + std::to_string(static_cast<DWORD>(TRUST_E_NOSIGNATURE)) + ")";
    EXPECT_NE(why.find(noSignature), std::string::npos) << why;
}

using namespace std::chrono_literals;

// Roots the test run trusts, in the current user's Root store of the run's own prefix, for the
// life of the object. One store handle for all: each handle writes back the whole store as it
// read it, so a second one would put back a root the first had taken out.
class TrustedRoots {
public:
    TrustedRoots() : store_(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root")) {}
    ~TrustedRoots() {
        for (PCCERT_CONTEXT c : certs_)
            ::CertDeleteCertificateFromStore(c); // frees the context too
        if (!certs_.empty()) ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        if (store_) ::CertCloseStore(store_, 0);
    }
    TrustedRoots(const TrustedRoots&) = delete;
    TrustedRoots& operator=(const TrustedRoots&) = delete;
    // Into the registry at once: a process's chains see the store as it was when it built its first.
    bool add(const std::vector<unsigned char>& der) {
        PCCERT_CONTEXT c = nullptr;
        if (!store_ || der.empty() ||
            !::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING, &c))
            return false;
        certs_.push_back(c);
        return ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }

private:
    HCERTSTORE store_;
    std::vector<PCCERT_CONTEXT> certs_;
};

// The signed fixtures the build made (tests/windows/sign_fixtures.sh), beside the program.
fs::path signedFixture(const wchar_t* name) {
    return fs::path(test::productExe()).parent_path() / L"signed" / name;
}

// The roots this run trusts: the HTTPS tests' own (made for the run) and the signed fixtures'.
// They go into the store before anything builds a certificate chain, since Wine's crypt32 reads
// the store once, when the process builds its first chain; they leave it when the run ends.
struct RunRoots {
    test::TestCert https, server;
    std::unique_ptr<TrustedRoots> trusted;
    bool httpsTrusted = false, fixturesTrusted = false;
};
RunRoots& runRoots() {
    static RunRoots r;
    return r;
}
class TrustRunRoots final : public ::testing::Environment {
public:
    void SetUp() override {
        auto& r = runRoots();
        r.https = test::makeTestCert("CN=Orvalesca Test Root,O=Orvalesca Tests", nullptr);
        r.server = test::makeTestCert("CN=localhost,O=Orvalesca Tests", &r.https, "localhost");
        r.trusted = std::make_unique<TrustedRoots>();
        r.httpsTrusted = r.trusted->add(r.https.der);
        if (auto der = readFile(signedFixture(L"root.cer"), 1 << 16))
            r.fixturesTrusted = r.trusted->add(std::vector<unsigned char>(der->begin(), der->end()));
    }
    void TearDown() override { runRoots().trusted.reset(); }
};
const auto* const trustRunRoots = ::testing::AddGlobalTestEnvironment(new TrustRunRoots);

// HTTPS on loopback over the program's own TLS server, one connection at a time: each request's
// head is kept and answered with reply(head). A reply marked hold keeps the connection open,
// sending nothing more, until the server stops.
class LoopbackHttps {
public:
    struct Reply {
        std::string bytes;
        bool hold = false;
    };
    LoopbackHttps(const test::TestCert& cert, std::function<Reply(const std::string&)> reply)
        : reply_(std::move(reply)) {
        net::init();
        auto pair = parseCertPair(cert.certPem, cert.keyPem);
        if (!pair) return;
        auto cfg = TlsServerConfig::make(std::move(*pair));
        auto l = net::listenTcp("127.0.0.1", 0);
        if (!cfg || !l) return;
        cfg_ = *cfg;
        listener_ = std::move(*l);
        port_ = net::localPort(listener_.get());
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttps() { stop(); }
    // Ends a held connection too.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    LoopbackHttps(const LoopbackHttps&) = delete;
    LoopbackHttps& operator=(const LoopbackHttps&) = delete;

    int port() const { return port_; }
    // More bytes on the connection being held.
    void trickle(std::string bytes) {
        std::lock_guard lk(mu_);
        trickle_ += bytes;
    }
    std::vector<std::string> heads() {
        std::lock_guard lk(mu_);
        return heads_;
    }
    std::vector<std::string> errors() {
        std::lock_guard lk(mu_);
        return errors_;
    }

private:
    void serve() {
        while (!stop_) {
            if (!net::waitReady(listener_.get(), net::Want::read, 50)) continue;
            std::string remote;
            auto s = net::acceptTcp(listener_.get(), &remote);
            if (!s) continue;
            auto conn = TlsConn::server(cfg_, std::move(*s), remote);
            if (!conn) continue;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                auto n = (*conn)->readFor(buf, sizeof buf, 10s);
                if (!n || *n == 0) {
                    std::lock_guard lk(mu_);
                    errors_.push_back(n ? "closed" : n.error().message());
                    break;
                }
                head.append(buf, *n);
            }
            if (head.find("\r\n\r\n") == std::string::npos) {
                (*conn)->close();
                continue;
            }
            {
                std::lock_guard lk(mu_);
                heads_.push_back(head);
            }
            Reply r = reply_(head);
            (void)(*conn)->write(r.bytes);
            while (r.hold && !stop_) {
                std::string more;
                {
                    std::lock_guard lk(mu_);
                    more = std::exchange(trickle_, {});
                }
                if (!more.empty()) (void)(*conn)->write(more);
                std::this_thread::sleep_for(20ms);
            }
            (*conn)->close();
        }
    }

    std::function<Reply(const std::string&)> reply_;
    std::shared_ptr<TlsServerConfig> cfg_;
    net::UniqueSock listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> heads_, errors_;
    std::string trickle_;
    std::thread thread_;
};

std::string httpReply(int status, const std::string& extra, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// The whole body of a request that was sent, or the error that ended it.
Result<std::string> readAll(UpdateRequest& req) {
    std::string body;
    char buf[1024];
    for (;;) {
        auto n = req.read(buf, sizeof buf);
        if (!n) return fail(n.error());
        if (*n == 0) return body;
        body.append(buf, *n);
    }
}

class WindowsHttps : public ::testing::Test {
protected:
    void SetUp() override {
        setLogToStderr(false);
        ASSERT_FALSE(root.der.empty());
        ASSERT_FALSE(leaf.der.empty());
        ASSERT_TRUE(runRoots().httpsTrusted);
    }
    const test::TestCert& root = runRoots().https;
    const test::TestCert& leaf = runRoots().server;
};

// WinHTTP with the program's settings against a server whose root the run trusts: the headers
// go out, the answer and its length come back, and a redirect is handed back, not followed.
TEST_F(WindowsHttps, AnswersAndRedirectsComeBackAsTheServerSentThem) {
    LoopbackHttps server(leaf, [](const std::string& head) -> LoopbackHttps::Reply {
        if (head.starts_with("GET /moved ")) return {httpReply(302, "Location: https://localhost/feed\r\n", "")};
        return {httpReply(200, "", "{\"Version\":\"9.9\"}")};
    });
    ASSERT_NE(server.port(), 0);

    auto req = systemOpenRequest("localhost", "/feed?v=1", {{"User-Agent", "Orvalesca/test"}, {"X-Orv", "one"}},
                                 server.port());
    ASSERT_TRUE(req);
    auto st = req->send();
    ASSERT_TRUE(st) << st.error().message() << " / server: " << testing::PrintToString(server.errors());
    EXPECT_EQ(req->status(), 200);
    EXPECT_EQ(req->contentLength(), std::optional<std::int64_t>(17));
    auto body = readAll(*req);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "{\"Version\":\"9.9\"}");

    auto moved = systemOpenRequest("localhost", "/moved", {}, server.port());
    ASSERT_TRUE(moved);
    st = moved->send();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(moved->status(), 302);
    EXPECT_EQ(moved->location(), "https://localhost/feed");

    auto heads = server.heads();
    ASSERT_EQ(heads.size(), 2u) << "the redirect was followed by WinHTTP itself";
    EXPECT_TRUE(heads[0].starts_with("GET /feed?v=1 HTTP/1.1\r\n")) << heads[0];
    EXPECT_NE(heads[0].find("User-Agent: Orvalesca/test\r\n"), std::string::npos) << heads[0];
    EXPECT_NE(heads[0].find("X-Orv: one\r\n"), std::string::npos) << heads[0];
    EXPECT_TRUE(heads[1].starts_with("GET /moved HTTP/1.1\r\n")) << heads[1];
}

// A server certificate from a root nobody trusts, or for another name, is refused by the system's
// own checks: the program relaxes none of them.
TEST_F(WindowsHttps, ACertificateTheSystemDoesNotTrustIsRefused) {
    auto stranger = test::makeTestCert("CN=Stranger Root,O=Elsewhere", nullptr);
    auto strangerLeaf = test::makeTestCert("CN=localhost,O=Elsewhere", &stranger, "localhost");
    auto otherName = test::makeTestCert("CN=elsewhere.test,O=Orvalesca Tests", &root, "elsewhere.test");
    const struct {
        const char* name;
        const test::TestCert* cert;
    } cases[] = {{"unknown root", &strangerLeaf}, {"another name", &otherName}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttps server(*c.cert, [](const std::string&) -> LoopbackHttps::Reply {
            return {httpReply(200, "", "served")};
        });
        auto req = systemOpenRequest("localhost", "/feed", {}, server.port());
        ASSERT_TRUE(req);
        auto st = req->send();
        ASSERT_FALSE(st) << "status " << req->status();
        // Windows says "secure failure" (12175); Wine says "secure channel error" (12157) for a
        // certificate it refuses after a completed handshake, as with the trusted one above.
        const std::string why = st.error().message();
        EXPECT_TRUE(why.ends_with("(code " + std::to_string(ERROR_WINHTTP_SECURE_FAILURE) + ")") ||
                    why.ends_with("(code " + std::to_string(ERROR_WINHTTP_SECURE_CHANNEL_ERROR) + ")"))
            << why;
        EXPECT_TRUE(server.heads().empty()) << "a request went to a server the system does not trust";
    }
}

// A body that trickles in is ended by the update's 600 s watchdog, which closes the WinHTTP
// request. Windows ends a read blocked on the closed handle at once; Wine lets it wait for the
// next bytes, after which the request is over all the same.
TEST_F(WindowsHttps, ABodyThatTricklesIsEndedByTheWatchdog) {
    LoopbackHttps server(leaf, [](const std::string&) -> LoopbackHttps::Reply {
        return {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst", true};
    });
    VirtualClock clock;
    setUpdateClock(clock);
    auto saved = updatePorts();
    updatePorts().openRequest = [&](const std::string&, const std::string& target, const UpdateHeaders& h) {
        return systemOpenRequest("localhost", target, h, server.port());
    };
    auto resp = updateGet("https://" + std::string(productSite) + "/download/x.exe");
    ASSERT_TRUE(resp) << resp.error().message();
    std::atomic<bool> ended{false};
    std::atomic<std::size_t> got{0};
    std::string error;
    std::thread reader([&] {
        char buf[1];
        for (;;) {
            // Wine's WinHttpReadData waits until it can fill the buffer: a byte at a time.
            auto n = (*resp)->read(buf, sizeof buf);
            if (!n) {
                error = n.error().message();
                break;
            }
            if (*n == 0) break;
            got += *n;
        }
        ended = true;
    });
    auto waitFor = [](auto done) {
        for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(25ms);
        return done();
    };
    EXPECT_TRUE(waitFor([&] { return got >= 5; }));
    server.trickle("more");
    EXPECT_TRUE(waitFor([&] { return got >= 9; }));
    EXPECT_FALSE(ended) << "a body still coming in is read on";

    clock.advance(updateRequestLimit);
    server.trickle("late");
    EXPECT_TRUE(waitFor([&] { return ended.load(); }));
    if (!ended) server.stop(); // lets the reader go when the watchdog failed
    reader.join();
    EXPECT_EQ(error, "the request took longer than 600 s");
    resp->reset();
    updatePorts() = saved;
    setUpdateClock(systemClock());
}

// What Wine's WinVerifyTrust checks: the digest over the file and the signer's certificate as the
// signature carries it. Whose root it is Wine does not check (it accepts a root nobody trusts),
// so that refusal is the host's, through the trust port.
TEST(WindowsUpdate, SignaturesAreCheckedForTheFileAndThePublisher) {
    ASSERT_TRUE(runRoots().fixturesTrusted) << "the signed fixtures' root is missing";
    const std::string publisher = "Orvalesca Test Publisher";
    const struct {
        const wchar_t* file;
        bool accepted;
        const char* why; // a part of the refusal
    } cases[] = {
        {L"signed.exe", true, ""},
        {L"changed.exe", false, "signature: "},
        {L"other-signer.exe", false, "signed by Someone Else"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.file));
        auto held = verifyAuthenticode(signedFixture(c.file), publisher);
        if (c.accepted) {
            ASSERT_TRUE(held) << held.error().message();
            // What was checked cannot change or go while it is held.
            HANDLE w = ::CreateFileW(signedFixture(c.file).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
            EXPECT_EQ(w, INVALID_HANDLE_VALUE);
            if (w != INVALID_HANDLE_VALUE) ::CloseHandle(w);
        } else {
            ASSERT_FALSE(held);
            EXPECT_NE(held.error().message().find(c.why), std::string::npos) << held.error().message();
        }
    }
    auto lost = verifyAuthenticode(signedFixture(L"unknown-root.exe"), publisher);
    std::printf("a root nobody trusts: %s\n", lost ? "accepted (Wine does not check the root)"
                                                   : lost.error().message().c_str());
}

// Wine has no Store runtime classes: the startup task's calls through the real runtime give the
// neutral answers and log why.
TEST(WindowsPackaged, WithoutTheStoreClassesTheStartupTaskAnswersAreNeutral) {
    test::LogCapture log;
    resetStartupTaskForTests();
    EXPECT_FALSE(packagedAutostart());
    setPackagedAutostart(true);
    EXPECT_FALSE(startedByStartupTask());
    resetStartupTaskForTests();
    std::printf("%s", log.text().c_str());
    EXPECT_EQ(log.count("winrt Windows.ApplicationModel.StartupTask: 0x"), 2) << log.text();
    EXPECT_EQ(log.count("winrt Windows.ApplicationModel.AppInstance: 0x"), 1) << log.text();
    EXPECT_EQ(log.count("autostart: startup task not found"), 1) << log.text();
}

TEST(WindowsRandom, SystemSourceGivesDistinctHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto h = randomHex(8);
        ASSERT_EQ(h.size(), 16u);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
        EXPECT_TRUE(seen.insert(h).second) << h;
    }
    auto code = randomCode();
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
}

// Environment values of any length come back whole; an unset one is empty.
TEST(WindowsEnv, ValuesOfAnyLengthAndUnset) {
    const wchar_t* name = L"ORV_ENV_VALUE_TEST";
    for (std::size_t len : {std::size_t{1}, std::size_t{259}, std::size_t{260}, std::size_t{5000}}) {
        std::wstring want(len, L'\u05e9');
        want.back() = L'z';
        ASSERT_TRUE(::SetEnvironmentVariableW(name, want.c_str()));
        EXPECT_EQ(envValue(name), want) << len;
    }
    ASSERT_TRUE(::SetEnvironmentVariableW(name, nullptr));
    EXPECT_EQ(envValue(name), L"");
}

// A user name outside the ANSI code page: the folder must come through as UTF-16.
TEST(WindowsConfig, AppDataOutsideTheCodePageIsKeptAndUsed) {
    wchar_t tmp[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, tmp), 0u);
    fs::path appData = fs::path(tmp) / (L"orv-\u05e9\u05dc\u05d5\u05dd-" + std::to_wstring(::GetCurrentProcessId()));
    fs::remove_all(appData);
    std::wstring saved;
    if (const wchar_t* v = ::_wgetenv(L"APPDATA")) saved = v;
    ASSERT_EQ(::_wputenv_s(L"APPDATA", appData.c_str()), 0);
    fs::path dir = configDir();
    EXPECT_EQ(dir, appData / L"Orvalesca");

    setLogToStderr(false);
    resetConfigForTests();
    loadConfig(dir);
    EXPECT_FALSE(fs::exists(dir / L"config.json"));
    allowConfigSaves();
    withConfig([](Config& c) { c.Look = "halo"; });
    withConfig([](Config& c) { c.Look = "island"; }); // replacing an existing file
    auto bytes = readFile(dir / L"config.json");
    ASSERT_TRUE(bytes) << bytes.error().message();
    bool valid = false;
    Config onDisk = decodeConfig(*bytes, &valid);
    EXPECT_TRUE(valid);
    EXPECT_EQ(onDisk.Look, "island");
    EXPECT_EQ(onDisk.ID.size(), 16u);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1u); // no temporary file left

    resetConfigForTests();
    ::_wputenv_s(L"APPDATA", saved.c_str());
    fs::remove_all(appData);
}

// localtime_s gives up before 1970 and after the year 3000; the date must still be one.
TEST(WindowsConfig, StatsDateOutsideTheRangeOfLocaltime) {
    struct Case {
        std::int64_t at;
        std::set<std::string> en, other;
    } cases[] = {
        {95623070400, {"Mar 5"}, {"5.3.5000"}}, // noon UTC
        {-86400 * 400, {"Jan 1", "Dec 31"}, {"1.1.1970", "31.12.1969"}},
        {std::numeric_limits<std::int64_t>::max(), {"Dec 30", "Dec 31"}, {"30.12.9999", "31.12.9999"}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.en.contains(statsDate(c.at, "en"))) << c.at << ": " << statsDate(c.at, "en");
        EXPECT_TRUE(c.other.contains(statsDate(c.at, "he"))) << c.at << ": " << statsDate(c.at, "he");
    }
}

} // namespace
} // namespace orv
