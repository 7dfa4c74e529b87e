// What a line costs before it is decoded: the caps on decoded lists, the check of a line from a
// connection that has not signed in, and the reader that gives up on such a line early.
#include "link/msg.h"
#include "link/server.h"

#include "unit/link/link_phone.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orv::testing {
namespace {

// `n` copies of elem as a JSON array.
std::string array(const std::string& elem, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + elem;
    return out + "]";
}

struct ListCase {
    const char* key;
    const char* elem;
    std::size_t cap;
    std::function<std::size_t(const Msg&)> kept;
};

const std::vector<ListCase> listCases = {
    {"r", "7", maxRectNumbers, [](const Msg& m) { return m.R.size(); }},
    {"cur", "7", maxCursorNumbers, [](const Msg& m) { return m.Cur.size(); }},
    {"mons", R"({"x":1,"w":2})", maxMonitors, [](const Msg& m) { return m.Mons.size(); }},
    {"items", "{}", maxTargetItems, [](const Msg& m) { return m.Items.size(); }},
    {"ips", R"("10.0.0.1")", maxAddresses, [](const Msg& m) { return m.IPs.size(); }},
    {"steps", R"("say hello")", maxSteps, [](const Msg& m) { return m.Steps.size(); }},
};

TEST(MsgListCaps, EveryListKeepsAtMostItsCapAndStillChecksTheRest) {
    for (const auto& c : listCases) {
        for (std::size_t n : {c.cap - 1, c.cap, c.cap + 1, 20 * c.cap}) {
            auto m = decodeMsg(std::string(R"({"t":"x",")") + c.key + "\":" + array(c.elem, n) + "}");
            ASSERT_TRUE(m) << c.key << " " << n;
            EXPECT_EQ(c.kept(*m), std::min(n, c.cap)) << c.key << " " << n;
        }
        // A wrong type past the cap still drops the line, as it does before it.
        std::string bad = array(c.elem, c.cap + 3);
        bad.insert(bad.size() - 1, R"(,{"n":"text"},"x",true)");
        EXPECT_FALSE(decodeMsg(std::string(R"({"t":"x",")") + c.key + "\":" + bad + "}")) << c.key;
    }
}

TEST(MsgListCaps, AMegabyteOfEmptyTargetsBuildsOnlyTheCap) {
    std::string line = R"({"t":"targets","items":)" + array("{}", (maxLine - 64) / 3) + "}\n";
    ASSERT_LT(line.size(), maxLine);
    auto m = decodeMsg(line);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Items.size(), maxTargetItems);
    // What stays decoded is kept in line with what a real scan sends.
    EXPECT_LE(m->Items.capacity() * sizeof(Target), 64u * 1024);
}

TEST(PreAuthLine, OnlyShortLinesOfThePreSignInKindsAreDecoded) {
    const std::string pad = std::string(maxPreAuthLine - std::strlen(R"({"t":"ping","device":""})"), 'd');
    struct Case {
        std::string line;
        bool close;
        const char* kind; // nullptr: not decoded
    } cases[] = {
        {R"({"t":"ping"})"
         "\n",
         false, "ping"},
        {R"({"t":"pair_request","device":"Pixel 8"})", false, "pair_request"},
        {R"({"t":"pair","code":"123456","pid":"p"})", false, "pair"},
        {R"({"t":"hello","token":"ab","pid":"p","v":7})", false, "hello"},
        {R"({"t":"ping","device":")" + pad + "\"}", false, "ping"},
        {R"({"t":"ping","device":")" + pad + "\"}\r\n", false, "ping"},
        {R"({"t":"ping","device":")" + pad + "x\"}\n", true, nullptr},
        {R"({"t":"type","text":")" + std::string(100000, 'a') + "\"}", true, nullptr},
        // Other kinds and shapes are never decoded.
        {R"({"t":"type","text":"hi"})", false, nullptr},
        {R"({"t":"targets","items":[{},{},{}]})", false, nullptr},
        {R"({"text":"no kind"})", false, nullptr},
        {R"({"t":""})", false, nullptr},
        {R"({"t":null})", false, nullptr},
        {R"({"t":5})", false, nullptr},
        {R"(["ping"])", false, nullptr},
        {"not json", false, nullptr},
        {R"({"t":"ping"} {})", false, nullptr},
        // The last t wins, as in the decoder; an escaped key or value is the same key or value.
        {R"({"t":"hello","t":"type"})", false, nullptr},
        {R"({"t":"type","t":"hello","token":"x"})", false, "hello"},
        {R"({"\u0074":"h\u0065llo"})", false, "hello"},
        // A pre-sign-in kind with a value of the wrong type is dropped like any such line.
        {R"({"t":"hello","v":"seven"})", false, nullptr},
    };
    for (const auto& c : cases) {
        auto got = preAuthLine(c.line);
        EXPECT_EQ(got.close, c.close) << c.line.substr(0, 80);
        ASSERT_EQ(got.msg.has_value(), c.kind != nullptr) << c.line.substr(0, 80);
        if (c.kind) {
            EXPECT_EQ(got.msg->T, c.kind);
        }
    }
}

TEST(PhoneText, PlainTextStaysAndAnythingThatNeedsAnEscapeIsQuoted) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"type", "type"},
        {"Pixel 8", "Pixel 8"},
        {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
        {"", ""},
        {"a\nmsg type", R"("a\nmsg type")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"bad\xff", R"("bad\xff")"},
        {"cr\r", R"("cr\r")"},
    };
    for (const auto& c : cases) EXPECT_EQ(phoneText(c.in), c.out) << c.in;
}

// Hands out bytes without a line feed in chunks and counts what was read.
class EndlessConn final : public Conn {
public:
    std::size_t taken = 0;
    Result<std::size_t> read(char* buf, std::size_t n) override {
        std::size_t k = std::min<std::size_t>(n, 16384);
        std::memset(buf, 'x', k);
        taken += k;
        return k;
    }
    Status write(std::string_view) override { return {}; }
    void close() override {}
    std::string remoteAddr() const override { return "endless"; }
    void setReadDeadline(WallTime) override {}
    void setWriteDeadline(WallTime) override {}
};

TEST(LineReader, AShortLimitGivesUpBeforeGatheringALongLine) {
    struct Case {
        std::size_t limit;
        std::size_t mostRead;
    } cases[] = {{maxPreAuthLine, 16384}, {0, maxLine + 2 * readBufferSize}};
    for (const auto& c : cases) {
        EndlessConn conn;
        LineReader r(conn);
        r.setShortLimit(c.limit);
        auto l = r.readLine();
        ASSERT_FALSE(l);
        EXPECT_TRUE(l.error().is(errLineTooLong)) << l.error().message();
        EXPECT_LE(conn.taken, c.mostRead) << "limit " << c.limit;
        if (c.limit == 0) {
            EXPECT_GT(conn.taken, maxLine);
        }
    }
}

using PreAuthServer = LinkFixture;

TEST_F(PreAuthServer, ALongLineBeforeSignInClosesAndOtherKindsNeverReachTheHandler) {
    Phone stranger = Phone::dial(server->tcpPort());
    sendHandled(stranger, R"({"t":"type","text":"not yet"})"
                          "\n"
                          R"({"t":"ping"})"
                          "\n");
    {
        std::lock_guard lk(mu);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].T, "ping");
    }
    ASSERT_TRUE(stranger.send(R"({"t":"hello","device":")" + std::string(maxPreAuthLine, 'x') + "\"}\n"));
    EXPECT_TRUE(stranger.closedWithin(3s));
    EXPECT_TRUE(logged("ended before pairing or sign-in (line too long)"));

    // The same line from a signed-in phone is read and handled.
    Phone phone = signedInPhone("Pixel", "t1");
    sendHandled(phone, R"({"t":"ping","device":")" + std::string(maxPreAuthLine, 'x') + "\"}\n");
    EXPECT_TRUE(phone.next("pong"));
    EXPECT_FALSE(phone.closedWithin(50ms));
}

} // namespace
} // namespace orv::testing
