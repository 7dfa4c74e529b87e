/*
 * Tests the updater from its version and address rules up to the whole path: read the feed, offer
 * a newer version, download the installer, check size, hash and signature, and start it. FakeSite
 * answers requests from a map keyed by host plus target. The fixture puts it, a virtual clock and
 * recorders in place of the network, the time and the system, so a test scripts answers, advances
 * the clock and reads the outcome from updateState() and the recorded lists. Tasks run inside the
 * call that starts them, unless a test collects them to look at the state in between.
 */
#include "core/update.h"

#include "base/file.h"
#include "core/config.h"
#include "unit/fakes/log_capture.h"

#include <gmock/gmock.h>
#include <mbedtls/sha256.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

using namespace std::chrono_literals;

namespace orv::test {
namespace {

// Works on the library directly and not through fileSHA256, so the tests have a value of their own
// to compare with. The last argument, 0, picks SHA-256 where 1 would give SHA-224.
std::string sha256Hex(std::string_view s) {
    unsigned char out[32];
    mbedtls_sha256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out, 0);
    static const char d[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : out) {
        // The high half of the byte comes first: 0xAF gives a, then f.
        hex += d[c >> 4];
        hex += d[c & 15];
    }
    return hex;
}

// What the fake site answers for one address.
struct Answer {
    int status = 200;
    std::string location;
    std::optional<std::int64_t> length;
    // A read never crosses from one piece into the next, and a piece longer than the reader's
    // buffer takes several reads. The split therefore decides at which byte counts progress can be
    // reported.
    std::vector<std::string> pieces;
    bool stall = false; // after the pieces, the body never ends until cancelled
    Duration tick{};    // the time each piece takes to arrive
};

struct Sent {
    std::string host, target;
    UpdateHeaders headers;
};

// Holds the scripted answers and the record of requests. Each request keeps a reference to the
// site, so the site has to outlive them. mu covers the opening of requests and the stalled flag,
// while a request guards its own body with its own lock.
class FakeSite {
public:
    class Req final : public UpdateRequest {
    public:
        // Has its own copy of the answer, because reading eats up the pieces; the entry in the map
        // stays whole for the next request.
        Req(FakeSite& site, Answer a) : site_(site), a_(std::move(a)) {}
        Status send() override { return {}; }
        int status() const override { return a_.status; }
        std::string location() const override { return a_.location; }
        std::optional<std::int64_t> contentLength() const override { return a_.length; }
        // Gives bytes from the front piece, then 0 as the end of the body. An answer that stalls
        // blocks here instead until cancel() is called. After a cancel the error comes first, even
        // if pieces are left.
        Result<std::size_t> read(char* buf, std::size_t n) override {
            std::unique_lock lk(mu_);
            if (cancelled_) return fail("cancelled");
            if (!a_.pieces.empty()) {
                // The clock moves once for each read that yields bytes, so a piece taken in two
                // reads costs two ticks.
                if (a_.tick.count() && site_.clock) site_.clock->advance(a_.tick);
                std::string& p = a_.pieces.front();
                std::size_t k = std::min(n, p.size());
                std::copy_n(p.data(), k, buf);
                site_.bodyRead += k;
                p.erase(0, k);
                if (p.empty()) a_.pieces.erase(a_.pieces.begin());
                return k;
            }
            if (!a_.stall) return 0;
            {
                std::lock_guard sl(site_.mu);
                site_.stalled = true;
            }
            site_.cv.notify_all();
            // mu_ has been held since the top of read(), so a cancel() that follows the notice
            // above can't set the flag until this wait lets go of the lock. Its wake-up is
            // therefore not missed.
            cv_.wait(lk, [&] { return cancelled_; });
            return fail("cancelled");
        }
        void cancel() override {
            {
                std::lock_guard lk(mu_);
                cancelled_ = true;
            }
            cv_.notify_all();
        }

    private:
        FakeSite& site_;
        Answer a_;
        std::mutex mu_;
        std::condition_variable cv_;
        bool cancelled_ = false;
    };

    // The request is recorded before the lookup, so one for an unknown address counts as well.
    // Such an address gets a 404, which is how tests make a check fail.
    std::shared_ptr<UpdateRequest> open(const std::string& host, const std::string& target, const UpdateHeaders& h) {
        std::lock_guard lk(mu);
        sent.push_back({host, target, h});
        auto it = answers.find(host + target);
        Answer a = it == answers.end() ? Answer{.status = 404} : it->second;
        return std::make_shared<Req>(*this, a);
    }
    std::size_t requests() {
        std::lock_guard lk(mu);
        return sent.size();
    }

    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Answer> answers; // host + target
    std::vector<Sent> sent;
    // Counts the bytes handed out over all requests, to show where a reader stopped.
    std::size_t bodyRead = 0;
    VirtualClock* clock = nullptr;
    bool stalled = false;
};

// The query is part of the target, so the lookup finds the feed just when the request carries the
// program's own version.
const std::string feedKey = "orvalesca.com/download/version.json?v=" ORV_VERSION;

// Doubled braces are fmt's way to write a single one. The values go in as they are, so a quote or
// a backslash in them would break the JSON.
std::string feedJSON(const std::string& version, const std::string& url, const std::string& sha,
                     std::int64_t size = 0) {
    return fmt::format(R"({{"version":"{}","url":"{}","sha256":"{}","size":{}}})", version, url, sha, size);
}

class Update : public ::testing::Test {
protected:
    void SetUp() override {
        saved = updatePorts();
        // Drops the text it is given and reports success, so settings changed by a test are not
        // written to disk.
        setConfigWriter([](const std::filesystem::path&, std::string_view) { return Status{}; });
        {
            std::lock_guard lk(cfgMu);
            cfg = Config{};
        }
        dir = std::filesystem::temp_directory_path() /
              ("orv-update-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::remove_all(dir);
        setUpdateClock(clock);
        site.clock = &clock;
        setUpdateDirForTests(dir);
        auto& p = updatePorts();
        p.openRequest = [this](const std::string& h, const std::string& t, const UpdateHeaders& hd) {
            return site.open(h, t, hd);
        };
        // A good signature gives back a handle whose deleter clears held, so a test can see when
        // the hold ends. The int has no meaning; it is there for the deleter to free.
        p.verifySigned = [this](const std::filesystem::path& path, const std::string& publisher) -> Result<HeldFile> {
            verified.push_back(pathText(path.filename()) + " " + publisher);
            if (!signatureOK) return fail("the signature was refused");
            held = true;
            return HeldFile(new int(0), [this](void* q) {
                held = false;
                delete static_cast<int*>(q);
            });
        };
        p.runInstaller = [this](const std::filesystem::path& path) -> Status {
            // The hold is noted at the moment of the start, as looking at it after the call would
            // come too late.
            installed.push_back(pathText(path.filename()) + (held ? " held" : " not held"));
            return {};
        };
        p.isPackaged = [this] { return packaged; };
        p.setTrayUpdate = [this](const std::string& v) { trayItem.push_back(v); };
        p.trayNotify = [this](const std::string& t, const std::string& x) { balloons.push_back(t + " | " + x); };
        p.pushState = [this] { ++pushes; };
        // With the task run inside the call, startUpdate() returns when the whole job is done.
        p.startTask = [](std::string, std::function<void()> fn) { fn(); };
    }
    void TearDown() override {
        resetUpdateForTests();
        updatePorts() = saved;
        setConfigWriter({});
        std::filesystem::remove_all(dir);
    }
    // Puts up the feed and the file it names together, with the hash taken from the body, so the
    // download passes its check. The size is not worked out from the body: the caller has to give
    // the right one, such as 5 for the text setup.
    void serveInstaller(const std::string& body, std::int64_t size, std::string version = "2.5.0") {
        site.answers["orvalesca.com/files/setup.exe"] = Answer{.pieces = {body}};
        site.answers[feedKey] =
            Answer{.pieces = {feedJSON(version, "https://orvalesca.com/files/setup.exe", sha256Hex(body), size)}};
    }

    LogCapture log;
    VirtualClock clock;
    FakeSite site;
    UpdatePorts saved;
    std::filesystem::path dir;
    bool signatureOK = true;
    bool held = false;
    bool packaged = false;
    std::vector<std::string> verified, installed, trayItem, balloons;
    int pushes = 0;
};

// The table sets the limits: two to four parts, 99999 accepted and 100000 not. Blanks around a
// part are fine, but in "2.4.77 1" the blank stands between digits and the version is refused. A
// version that can't be read is not newer either.
TEST(UpdateVersion, SplitAndCompare) {
    struct Case {
        const char* v;
        bool valid;
        bool newer; // than the program's own version
    } cases[] = {
        {ORV_VERSION, true, false}, {ORV_VERSION ".0", true, false},
        {"2.4.78", true, true},     {"2.5", true, true},
        {" 2 . 5 ", true, true},    {"3.0.0.0", true, true},
        {"2.4.76.9", true, false},  {"v2.5", false, false},
        {"2", false, false},        {"2.4.77.1.2", false, false},
        {"2.100000", false, false}, {"2.99999", true, true},
        {"2..5", false, false},     {"", false, false},
        {"2.-5", false, false},     {"2.4.77 1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(splitVersion(c.v).has_value(), c.valid);
        EXPECT_EQ(newerVersion(c.v, ORV_VERSION), c.newer);
    }
    EXPECT_FALSE(newerVersion("2.4", "2.4.0"));
    EXPECT_FALSE(newerVersion("2.4.0", "2.4"));
    EXPECT_TRUE(newerVersion("2.4.0.1", "2.4"));
    // An own version that can't be read gives no update either, although 2.5 is valid.
    EXPECT_FALSE(newerVersion("2.5", "junk"));
}

// An accepted address is split into a lower-case host and a target. The fragment is dropped, as it
// is not sent to a server, and a missing path becomes a slash, also ahead of a query. User names,
// ports, even 443, backslashes, percent codes in the host and a dot after it are refused and not
// repaired, since two parsers could take such an address for different hosts.
TEST(UpdateAddress, OnlyTheSiteOverHttpsWithNoTricks) {
    struct Case {
        const char* url;
        const char* host; // nullptr: refused
        const char* target;
    } cases[] = {
        {"https://orvalesca.com/files/a.exe", "orvalesca.com", "/files/a.exe"},
        {"https://www.orvalesca.com/a.exe?x=1#frag", "www.orvalesca.com", "/a.exe?x=1"},
        {"HTTPS://OrValesca.COM", "orvalesca.com", "/"},
        {"https://orvalesca.com?v=1", "orvalesca.com", "/?v=1"},
        {"http://orvalesca.com/a.exe", nullptr, nullptr},
        {"https://orvalesca.com:443/a.exe", nullptr, nullptr},
        {"https://evil.example/a.exe", nullptr, nullptr},
        {"https://cdn.orvalesca.com/a.exe", nullptr, nullptr},
        {"https://www.www.orvalesca.com/a.exe", nullptr, nullptr},
        {"https://orvalesca.com.evil.example/a.exe", nullptr, nullptr},
        {"https://orvalesca.com@evil.example/a.exe", nullptr, nullptr},
        {"https://evil.example@orvalesca.com/a.exe", nullptr, nullptr},
        {"https://user:pw@orvalesca.com/a.exe", nullptr, nullptr},
        {"https://evil.example\\@orvalesca.com/a.exe", nullptr, nullptr},
        {"https://orvalesca.com\\evil.example/a.exe", nullptr, nullptr},
        {"https://orvalesca%2ecom/a.exe", nullptr, nullptr},
        {"https://%6Frvalesca.com/a.exe", nullptr, nullptr},
        {"https://orvalesca.com./a.exe", nullptr, nullptr},
        {"https://[::1]/a.exe", nullptr, nullptr},
        {"https://orvalesca.com/a b.exe", nullptr, nullptr},
        {"https:///a.exe", nullptr, nullptr},
        {"//orvalesca.com/a.exe", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto a = updateAddress(c.url);
        ASSERT_EQ(a.has_value(), c.host != nullptr);
        // The short check has to agree with the full parser on each row, or an address could pass
        // one and fail the other.
        EXPECT_EQ(updateHostOK(c.url), c.host != nullptr);
        // Refused rows have null pointers for host and target, which the comparisons below can't
        // take.
        if (!a) continue;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->target, c.target);
    }
}

// The last row is wrong in version, address and hash at once and must name the version, so the
// order of the checks matters. updateMaxSize itself is still accepted; one more is refused, and so
// is -1.
TEST(ParseUpdateInfo, TheFirstFaultNamesTheError) {
    const std::string sha(64, 'a');
    struct Case {
        std::string json;
        std::string error; // empty: accepted
    } cases[] = {
        {feedJSON("2.5", "https://orvalesca.com/a.exe", sha, 10), ""},
        {"{", "version file: the feed is not valid JSON"},
        {"[]", "version file: the feed is not a JSON object"},
        {R"({"version":2.5})", "version file: version is not a string"},
        {R"({"version":"2.5","url":"https://orvalesca.com/a","sha256":")" + sha + R"(","size":1.5})",
         "version file: size is not a 64-bit integer"},
        {feedJSON("v2.5", "https://orvalesca.com/a.exe", sha), "version file: bad version \"v2.5\""},
        {feedJSON("2.5", "http://orvalesca.com/a.exe", sha),
         "version file: installer must be on https://orvalesca.com (\"http://orvalesca.com/a.exe\")"},
        {feedJSON("2.5", "https://orvalesca.com:8443/a.exe", sha),
         "version file: installer must be on https://orvalesca.com (\"https://orvalesca.com:8443/a.exe\")"},
        {feedJSON("2.5", "https://orvalesca.com/a.exe", std::string(63, 'a')), "version file: bad sha256"},
        {feedJSON("2.5", "https://orvalesca.com/a.exe", std::string(63, 'a') + "g"), "version file: bad sha256"},
        {feedJSON("2.5", "https://orvalesca.com/a.exe", sha, -1), "version file: bad size"},
        {feedJSON("2.5", "https://orvalesca.com/a.exe", sha, updateMaxSize + 1), "version file: bad size"},
        {feedJSON("2.5", "https://orvalesca.com/a.exe", sha, updateMaxSize), ""},
        {feedJSON("2", "ftp://x", "zz"), "version file: bad version \"2\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = parseUpdateInfo(c.json);
        // The message after the shift is built just when the expectation fails, so error() is not
        // asked of a result that holds a value.
        if (c.error.empty())
            EXPECT_TRUE(r.has_value()) << r.error().message();
        else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(ParseUpdateInfo, ShaTrimmedAndLoweredNotesCutOnACharacter) {
    std::string notes = std::string(499, 'n') + "é and more";
    // Blanks around the version and the hash and capitals in the hash are put right and not
    // refused. A size of 0 is valid: it means that the feed doesn't give one.
    auto r = parseUpdateInfo(R"({"version":" 2.5 ","url":"https://www.orvalesca.com/a.exe","sha256":"  )" +
                             std::string(64, 'A') + R"( ","size":0,"notes":")" + notes + R"("})");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Sha256, std::string(64, 'a'));
    EXPECT_EQ(r->Notes, std::string(499, 'n')); // the two bytes of é would cross 500: both go
    EXPECT_EQ(r->Size, 0);
}

TEST_F(Update, GetSendsTheHeadersToExactlyTheHostAndPathGiven) {
    site.answers[feedKey] = Answer{.pieces = {"{}"}};
    auto r = updateGet("https://orvalesca.com/download/version.json?v=" ORV_VERSION);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(site.sent.size(), 1u);
    EXPECT_EQ(site.sent[0].host, "orvalesca.com");
    EXPECT_EQ(site.sent[0].target, "/download/version.json?v=" ORV_VERSION);
    EXPECT_EQ(site.sent[0].headers, (UpdateHeaders{{"User-Agent", "Orvalesca/" ORV_VERSION " (Windows; update check)"},
                                                   {"Cache-Control", "no-cache"}}));
    // With the map empty this address answers 404, and the error has to name both the address and
    // the status.
    site.answers.clear();
    auto missing = updateGet("https://orvalesca.com/nothing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "https://orvalesca.com/nothing: HTTP 404");
}

// Four redirects take five requests and succeed. A fifth redirect fails without a sixth request,
// with the same error as a redirect to a foreign host.
TEST_F(Update, RedirectsFollowTheHostRuleAndStopAtTheFifthRequest) {
    // Each hop i redirects to hop i+1; the last one answers.
    auto chain = [this](int hops, const std::string& lastLocation = "") {
        // Both are cleared, so that requests are counted for this run alone and no hop of a longer
        // chain before it is left.
        site.answers.clear();
        site.sent.clear();
        for (int i = 0; i < hops; ++i)
            site.answers["orvalesca.com/h" + std::to_string(i)] =
                Answer{.status = i % 2 ? 302 : 301, .location = "/h" + std::to_string(i + 1)};
        // Turns the last redirect elsewhere: in chain(1, away) it is h0 itself that points to the
        // given address.
        if (!lastLocation.empty()) site.answers["orvalesca.com/h" + std::to_string(hops - 1)].location = lastLocation;
        site.answers["orvalesca.com/h" + std::to_string(hops)] = Answer{.pieces = {"ok"}};
        return updateGet("https://orvalesca.com/h0");
    };
    EXPECT_TRUE(chain(4).has_value());
    EXPECT_EQ(site.sent.size(), 5u);
    auto fifth = chain(5);
    ASSERT_FALSE(fifth.has_value());
    EXPECT_EQ(fifth.error().message(), "redirect away from orvalesca.com");
    EXPECT_EQ(site.sent.size(), 5u);

    // The refusal has to come before a request goes out, so the count stays at the one for h0. The
    // last address has no scheme and would take https from the page it came from, but it still
    // names another host.
    for (const char* away : {"https://evil.example/h1", "http://orvalesca.com/h1", "https://orvalesca.com:444/h1",
                             "https://orvalesca.com@evil.example/h1", "//evil.example/h1"}) {
        SCOPED_TRACE(away);
        auto r = chain(1, away);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "redirect away from orvalesca.com");
        EXPECT_EQ(site.sent.size(), 1u);
    }
    site.answers.clear();
    site.sent.clear();
    // The two allowed hosts may redirect to each other. The query has to survive the step, since
    // the key in the map includes it, and 307 is followed just as 301 and 302 are.
    site.answers["orvalesca.com/a"] = Answer{.status = 307, .location = "https://www.orvalesca.com/b?x=1"};
    site.answers["www.orvalesca.com/b?x=1"] = Answer{.pieces = {"ok"}};
    EXPECT_TRUE(updateGet("https://orvalesca.com/a").has_value());
    ASSERT_EQ(site.sent.size(), 2u);
    EXPECT_EQ(site.sent[1].host, "www.orvalesca.com");
}

TEST_F(Update, TheFeedIsReadOnlyToItsLimit) {
    // Complete, this is valid JSON, but it is longer than updateFeedLimit. Reading stops at the
    // limit and the string loses its closing quote, hence the JSON error instead of one about
    // size.
    std::string big = "{\"notes\":\"" + std::string(updateFeedLimit, 'x') + "\"}";
    site.answers[feedKey] = Answer{.pieces = {big.substr(0, 40000), big.substr(40000)}};
    auto r = fetchUpdateInfo();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "version file: the feed is not valid JSON");
    EXPECT_EQ(site.bodyRead, updateFeedLimit);
}

// The numbers fit reads of 65536 bytes: of 200000 bytes the first read makes 32 percent, the end
// of the first piece 50, the third read 82 and the last 100. While the clock stands still just the
// first is reported, as the next may come 250 ms later at the earliest. A tick of 251 ms lets all
// four through.
TEST_F(Update, DownloadChecksSizeAndHashAndReportsProgress) {
    const std::string body(200000, 'b');
    const std::string url = "https://orvalesca.com/files/setup.exe";
    updateInfo info{"2.5.0", url, sha256Hex(body), static_cast<std::int64_t>(body.size()), ""};
    struct Case {
        const char* name;
        Answer answer;
        // The shorter file comes with its own correct hash, so the size alone must refuse it. The
        // file of another letter has the right size and must fail by its hash.
        updateInfo info;
        std::string error; // empty: the installer is in place
        // Percentages in the order reported. The total comes from the feed, or from the answer's
        // length when the feed gives 0; with neither there is nothing to divide by and nothing is
        // reported.
        std::vector<int> progress;
    } cases[] = {
        {"in pieces, reported at once and then no sooner than 250 ms later",
         Answer{.pieces = {body.substr(0, 100000), body.substr(100000)}},
         info,
         "",
         {32}},
        {"in slow pieces, every change reported",
         Answer{.pieces = {body.substr(0, 100000), body.substr(100000)}, .tick = 251ms},
         info,
         "",
         {32, 50, 82, 100}},
        {"no size and no length: no progress",
         Answer{.pieces = {body}},
         updateInfo{info.Version, url, info.Sha256, 0, ""},
         "",
         {}},
        {"no size, the length gives the total",
         Answer{.length = static_cast<std::int64_t>(body.size()), .pieces = {body}},
         updateInfo{info.Version, url, info.Sha256, 0, ""},
         "",
         {32}},
        {"bigger than the feed said",
         Answer{.pieces = {body + "x"}},
         info,
         "the download is bigger than expected; nothing was installed",
         {32}},
        {"shorter than the feed said",
         Answer{.pieces = {body.substr(1)}},
         updateInfo{info.Version, url, sha256Hex(body.substr(1)), info.Size, ""},
         "the downloaded file didn't match the one published on orvalesca.com, so it was deleted and nothing was "
         "installed. Try again in a few minutes",
         {32}},
        {"another file",
         Answer{.pieces = {std::string(body.size(), 'c')}},
         info,
         "the downloaded file didn't match the one published on orvalesca.com, so it was deleted and nothing was "
         "installed. Try again in a few minutes",
         {32}},
        {"not found",
         Answer{.status = 404},
         info,
         "couldn't download the update: https://orvalesca.com/files/setup.exe: HTTP 404",
         {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An installer left by the case before could be taken from disk without a request. It also
        // means that the download has to make the folder itself.
        std::filesystem::remove_all(dir);
        site.answers["orvalesca.com/files/setup.exe"] = c.answer;
        std::vector<int> seen;
        auto r = downloadUpdate(c.info, dir, [&](int p) { seen.push_back(p); });
        const auto path = dir / "Orvalesca-Setup-2.5.0.exe";
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, path);
            EXPECT_EQ(fileSHA256(path), c.info.Sha256);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.error);
            EXPECT_FALSE(std::filesystem::exists(path));
        }
        // Holds for success and failure alike: no partly written file may stay behind under the
        // temporary name.
        EXPECT_FALSE(std::filesystem::exists(dir / "Orvalesca-Setup-2.5.0.exe.part"));
        EXPECT_EQ(seen, c.progress);
    }
}

TEST_F(Update, AVerifiedFileOnDiskIsReusedWithoutARequest) {
    const std::string body = "installer";
    ASSERT_TRUE(makeDirs(dir).has_value());
    ASSERT_TRUE(writeFileInPlace(dir / "Orvalesca-Setup-2.5.0.exe", body).has_value());
    // Hash and size fit the nine bytes on disk, so the path comes back as it is. No answer is
    // scripted, so a request would end in a 404 and fail the test.
    auto r = downloadUpdate({"2.5.0", "https://orvalesca.com/x", sha256Hex(body), 9, ""}, dir, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(site.requests(), 0u);
}

TEST_F(Update, AStalledBodyEndsAtTheDeadline) {
    site.answers["orvalesca.com/files/setup.exe"] = Answer{.pieces = {"part"}, .stall = true};
    // A result has to hold a value or an error from the start; this text would show that the
    // thread never set it.
    Result<std::filesystem::path> r = fail("not run");
    // The download blocks in read(), so it needs its own thread while this one moves the clock.
    std::thread t([&] {
        r = downloadUpdate({"2.5.0", "https://orvalesca.com/files/setup.exe", std::string(64, 'a'), 0, ""}, dir, {});
    });
    {
        std::unique_lock lk(site.mu);
        // By now the reader has had its piece and the request is under way. Moving the clock
        // sooner could put the deadline 600 s after the later time, where the steps below wouldn't
        // reach it. The 10 s are real time and just limit a test that hangs.
        ASSERT_TRUE(site.cv.wait_for(lk, 10s, [&] { return site.stalled; }));
    }
    clock.advance(599s);
    // Brings the total to 600 s exactly. The cancelled read gives an error of its own, but the one
    // that comes out has to name the deadline.
    clock.advance(1s);
    // The thread writes r, so r may be read only after the join.
    t.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "the download stopped: the request took longer than 600 s");
    EXPECT_FALSE(std::filesystem::exists(dir / "Orvalesca-Setup-2.5.0.exe.part"));
}

// The first sight of a version brings a balloon, a second check of the same version stays quiet,
// and 2.6 is announced anew. The offer itself stays on the card and in the tray all the while.
TEST_F(Update, ANewerVersionIsOfferedAndAnnouncedOncePerVersion) {
    serveInstaller("setup", 5);
    ASSERT_TRUE(checkForUpdate().has_value());
    auto [card, line] = updateState();
    ASSERT_TRUE(card.has_value());
    EXPECT_EQ(card->version, "2.5.0");
    EXPECT_EQ(card->state, "available");
    EXPECT_EQ(line, "Orvalesca 2.5.0 is available (this PC has " ORV_VERSION ").");
    EXPECT_EQ(trayItem, std::vector<std::string>{"2.5.0"});
    EXPECT_EQ(balloons, std::vector<std::string>{"Orvalesca 2.5.0 is available | Right-click the Orvalesca icon next "
                                                 "to the clock and choose Update, or open Orvalesca."});
    EXPECT_EQ(log.count("update: 2.5.0 available (this is " ORV_VERSION ")"), 1);
    {
        // UpdateTold is what a later check compares with to stay quiet, and UpdateLastCheck is the
        // time that updateDue() counts from.
        std::lock_guard lk(cfgMu);
        EXPECT_EQ(cfg.UpdateTold, "2.5.0");
        EXPECT_EQ(cfg.UpdateLastCheck, unixSeconds(clock.now()));
    }
    serveInstaller("setup", 5);
    ASSERT_TRUE(checkForUpdate().has_value());
    EXPECT_EQ(balloons.size(), 1u);
    serveInstaller("setup", 5, "2.6");
    ASSERT_TRUE(checkForUpdate().has_value());
    ASSERT_EQ(balloons.size(), 2u);
    EXPECT_THAT(balloons[1], ::testing::StartsWith("Orvalesca 2.6 is available |"));

    // No check follows, so later must be worked out from the setting when the state is asked for.
    withConfig([](Config& c) { c.UpdateLater = "2.6"; });
    EXPECT_TRUE(updateState().first->later);

    // The feed now names the program's own version: the offer is withdrawn, the card goes away and
    // the tray is given an empty version.
    serveInstaller("setup", 5, ORV_VERSION);
    ASSERT_TRUE(checkForUpdate().has_value());
    EXPECT_FALSE(updateState().first.has_value());
    EXPECT_THAT(updateState().second,
                ::testing::StartsWith("Orvalesca " ORV_VERSION " is the latest version (checked "));
    EXPECT_EQ(trayItem.back(), "");
    // At least one push for each of the four checks; the exact number is left open.
    EXPECT_GE(pushes, 4);
}

TEST_F(Update, AFailedCheckIsShownAndDueAgainAnHourLater) {
    // No answer is scripted, so the feed gives a 404.
    auto r = checkForUpdate();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(updateState().second, ::testing::MatchesRegex("Couldn't check for updates \\(..:..\\)\\. It tries "
                                                              "again later\\."));
    std::int64_t now = unixSeconds(clock.now());
    std::lock_guard lk(cfgMu);
    // A failed check is stored as if made 23 hours ago. A check is due after 24 hours, so the next
    // one falls an hour from now: at 3600 s, not at 3599.
    EXPECT_EQ(cfg.UpdateLastCheck, now - 23 * 3600);
    EXPECT_FALSE(updateDue(false, cfg.UpdateLastCheck, now + 3599));
    EXPECT_TRUE(updateDue(false, cfg.UpdateLastCheck, now + 3600));
}

// 86400 s are one day: a check exactly that old is due, one second less is not. A time even one
// second ahead is due at once, as waiting for it to pass could take for as long as the clock was
// wrong. Checks turned off win over both.
TEST(UpdateDue, ADayAfterTheLastCheckOrWhenItLiesAhead) {
    const std::int64_t now = 1'800'000'000;
    struct Case {
        bool off;
        std::int64_t last;
        bool due;
    } cases[] = {
        {false, 0, true},    {false, now - 86400, true}, {false, now - 86399, false},
        {false, now, false}, {false, now + 1, true},     {false, now + 86400 * 30, true},
        {true, 0, false},    {true, now + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last - now);
        EXPECT_EQ(updateDue(c.off, c.last, now), c.due);
    }
}

TEST_F(Update, TheLoopWaitsOnTheTimerThenChecksHourlyWhenDue) {
    serveInstaller("setup", 5);
    ASSERT_TRUE(makeDirs(dir).has_value());
    // Left over from a broken download, as far as the loop can tell: it has to go when the loop
    // starts, while the folder made below has to stay.
    ASSERT_TRUE(writeFileInPlace(dir / "old.part", "x").has_value());
    std::filesystem::create_directories(dir / "kept");
    // Returns at once, since the waiting is done by timers on the clock. They run inside
    // advance(), so the request counts can be checked right after it.
    updateLoop();
    EXPECT_FALSE(std::filesystem::exists(dir / "old.part"));
    EXPECT_TRUE(std::filesystem::exists(dir / "kept"));
    // The first check comes 120 s after the start, so one second before that there must be no
    // request.
    clock.advance(119s);
    EXPECT_EQ(site.requests(), 0u);
    clock.advance(1s);
    EXPECT_EQ(site.requests(), 1u);
    EXPECT_EQ(balloons.size(), 1u);
    clock.advance(1h); // checked a moment ago: not due
    EXPECT_EQ(site.requests(), 1u);
    // The clock set back: a last check in the future counts as due.
    withConfig([this](Config& c) { c.UpdateLastCheck = unixSeconds(clock.now()) + 7 * 86400; });
    clock.advance(1h);
    EXPECT_EQ(site.requests(), 2u);
    // A failed check is tried again an hour later, and not before.
    site.answers.clear();
    // A last check at 0 is due on the next hourly turn. The 404 then sets it to 23 hours before
    // that turn, so the turn after it finds it exactly a day old.
    withConfig([](Config& c) { c.UpdateLastCheck = 0; });
    clock.advance(1h);
    EXPECT_EQ(site.requests(), 3u);
    EXPECT_EQ(log.count("update: check failed: "), 1);
    clock.advance(59min);
    EXPECT_EQ(site.requests(), 3u);
    clock.advance(1min);
    EXPECT_EQ(site.requests(), 4u);
    // The last check is set to 0 as well, so a check would be due. Five hours without a request
    // are then owed to the switch alone.
    withConfig([](Config& c) {
        c.UpdateCheckOff = true;
        c.UpdateLastCheck = 0;
    });
    clock.advance(5h);
    EXPECT_EQ(site.requests(), 4u);
}

TEST_F(Update, APackagedCopyHasNoLoop) {
    packaged = true;
    updateLoop();
    // No timer pending says more than no request so far: the loop can't start a check later
    // either.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(Update, TheInstallerStartsOnlyWithTheRightSignatureHeldUntilItStarted) {
    serveInstaller("setup", 5);
    ASSERT_TRUE(checkForUpdate().has_value());
    // With tasks run at once, the call covers the download, the signature check and the start of
    // the installer, so the lists can be read right after it.
    updateAction("update", "");
    EXPECT_EQ(verified, std::vector<std::string>{"Orvalesca-Setup-2.5.0.exe Orvalesca"});
    EXPECT_EQ(installed, std::vector<std::string>{"Orvalesca-Setup-2.5.0.exe held"});
    // The hold spans the start: it was there inside runInstaller and is gone when the action has
    // ended.
    EXPECT_FALSE(held);
    EXPECT_EQ(updateState().first->state, "started");
    EXPECT_EQ(log.count("update: 2.5.0 downloaded and checked, opening the installer"), 1);

    // Again from "started": the file on disk is reused, and checked again.
    signatureOK = false;
    installed.clear();
    std::size_t before = site.requests();
    startUpdate();
    EXPECT_EQ(site.requests(), before);
    EXPECT_EQ(verified.size(), 2u);
    EXPECT_TRUE(installed.empty());
    auto card = updateState().first;
    EXPECT_EQ(card->state, "error");
    EXPECT_EQ(card->error, "the installer isn't signed by Orvalesca, so it was deleted and nothing was installed: "
                           "the signature was refused");
    EXPECT_FALSE(std::filesystem::exists(dir / "Orvalesca-Setup-2.5.0.exe"));
    EXPECT_EQ(log.count("update: the installer isn't signed by Orvalesca"), 1);
}

TEST_F(Update, AskingTwiceQuicklyStartsOneDownload) {
    serveInstaller("setup", 5);
    ASSERT_TRUE(checkForUpdate().has_value());
    std::vector<std::function<void()>> tasks;
    // Collected and not run, the task keeps the update at the point between asking and
    // downloading, which is where a second click would arrive.
    updatePorts().startTask = [&](std::string, std::function<void()> fn) { tasks.push_back(std::move(fn)); };
    startUpdate();
    startUpdate();
    ASSERT_EQ(tasks.size(), 1u);
    // The state changes in startUpdate() itself and not in the task, so the second call could
    // already see that a download was under way.
    EXPECT_EQ(updateState().first->state, "downloading");
    tasks[0]();
    EXPECT_EQ(installed.size(), 1u);
}

TEST_F(Update, PageActions) {
    // The page sends 1 for on and 0 for off, while the setting is stored the other way round, as
    // checks being off.
    updateAction("updateauto", "0");
    {
        std::lock_guard lk(cfgMu);
        EXPECT_TRUE(cfg.UpdateCheckOff);
    }
    updateAction("updateauto", "1");
    {
        std::lock_guard lk(cfgMu);
        EXPECT_FALSE(cfg.UpdateCheckOff);
    }
    // No version is on offer yet, so there is nothing to put off and the setting stays as it was.
    updateAction("updatelater", "");
    {
        std::lock_guard lk(cfgMu);
        EXPECT_EQ(cfg.UpdateLater, "");
    }
    serveInstaller("setup", 5);
    std::vector<std::function<void()>> tasks;
    updatePorts().startTask = [&](std::string, std::function<void()> fn) { tasks.push_back(std::move(fn)); };
    updateAction("updatecheck", "");
    // The check itself waits in the list, so the line must have been set before the task was
    // started.
    EXPECT_EQ(updateState().second, "Checking for updates…");
    ASSERT_EQ(tasks.size(), 1u);
    tasks[0]();
    EXPECT_EQ(updateState().first->version, "2.5.0");
    updateAction("updatelater", "");
    {
        std::lock_guard lk(cfgMu);
        EXPECT_EQ(cfg.UpdateLater, "2.5.0");
    }
    EXPECT_TRUE(updateState().first->later);
    // An unknown action is to be ignored; the test just needs the call to return.
    updateAction("nonsense", "1");
}

} // namespace
} // namespace orv::test
