// The unlock pipe's records as lines, and the tray application's exchange over a connection.
#include "signin/unlock.h"

#include "base/clock.h"
#include "unit/fakes/fake_conn.h"

#include <gmock/gmock.h>

#include <thread>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace orv::test {
namespace {

// Leaves out caller: the encoder never writes it, so a decoded request couldn't match one that has
// it set.
bool sameReq(const ulReq& a, const ulReq& b) {
    return a.Op == b.Op && a.User == b.User && a.Domain == b.Domain && a.Text == b.Text && a.Pub == b.Pub &&
           a.Sig == b.Sig && a.K == b.K && a.Alts == b.Alts;
}

// Whole strings are compared, so key order and the closing newline are pinned along with the
// presence of each key. An empty Op still gives a key, which means an empty request is never just
// an empty object.
TEST(UnlockCodec, RequestWritesOpAlwaysAndOtherKeysOnlyWhenSet) {
    EXPECT_EQ(encodeUlReq(ulReq{.Op = "status"}), "{\"op\":\"status\"}\n");
    EXPECT_EQ(encodeUlReq(ulReq{}), "{\"op\":\"\"}\n");
    EXPECT_EQ(encodeUlReq(ulReq{.Op = "unlock", .Text = "ch", .Sig = "s", .K = "k"}),
              "{\"op\":\"unlock\",\"text\":\"ch\",\"sig\":\"s\",\"k\":\"k\"}\n");
    // The caller is the server's business and never written.
    EXPECT_EQ(encodeUlReq(ulReq{.Op = "sid", .caller = "S-1-5-18"}), "{\"op\":\"sid\"}\n");
}

TEST(UnlockCodec, RequestSurvivesItsLineWithEveryKindOfText) {
    // Each field strains the escaping differently: quotes and non-ASCII letters in User, a
    // backslash in Domain, and in Text a tab, a newline, the control byte 0x01 and a four-byte
    // UTF-8 character. Pub carries the base64 signs, and Alts checks that a list keeps its order.
    ulReq r{.Op = "enroll",
            .User = "Zoë \"the\" admin",
            .Domain = "CORP\\EU",
            .Text = "pa\tss\nwörd\x01 \xf0\x9f\x94\x91 \\ \"",
            .Pub = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE+/=",
            .Alts = {"ada@example.com", "ådä@example.org"}};
    std::string line = encodeUlReq(r);
    ASSERT_TRUE(line.ends_with("\n"));
    // The first newline found must also be the last byte. The newline inside Text therefore has to
    // leave as an escape, or a reader taking one line would get half a request.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, whatever the password holds";
    auto back = decodeUlReq(line);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(sameReq(*back, r));
}

// False flags and empty texts are left out, so a missing key has to read back as false or empty.
TEST(UnlockCodec, ReplyWritesOnlyWhatIsSet) {
    EXPECT_EQ(encodeUlResp(ulResp{}), "{}\n");
    EXPECT_EQ(encodeUlResp(ulResp{.Error = "unknown op"}), "{\"error\":\"unknown op\"}\n");
    EXPECT_EQ(encodeUlResp(ulResp{.Ok = true, .On = true, .User = "PC1\\ada", .V = "2.4.77"}),
              "{\"ok\":true,\"on\":true,\"user\":\"PC1\\\\ada\",\"v\":\"2.4.77\"}\n");
    // Every field has a different value, so a decoder that swapped two of them would be caught.
    ulResp full{.Ok = true, .On = true, .Error = "e", .Text = "t\n", .K = "k=", .User = "u", .V = "v"};
    auto back = decodeUlResp(encodeUlResp(full));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->Ok && back->On);
    EXPECT_EQ(back->Error, "e");
    EXPECT_EQ(back->Text, "t\n");
    EXPECT_EQ(back->K, "k=");
    EXPECT_EQ(back->User, "u");
    EXPECT_EQ(back->V, "v");
}

TEST(UnlockCodec, ALogTailCutInsideACharacterStillMakesValidJson) {
    // The first three bytes are the tail of a four-byte character, and the last two are the start
    // of a three-byte one.
    std::string cut = "\x9f\x94\x91 rest \xe2\x82";
    auto line = encodeUlResp(ulResp{.Text = cut});
    auto back = decodeUlResp(line);
    ASSERT_TRUE(back.has_value()) << line;
    // Each stray byte becomes its own U+FFFD (ef bf bd), not each broken character: three before
    // the text and two after it.
    EXPECT_EQ(back->Text, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd rest \xef\xbf\xbd\xef\xbf\xbd");
}

struct CodecLineCase {
    const char* what;
    // Given to the decoder as is, with or without a line end.
    std::string line;
    bool ok;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const CodecLineCase& c, std::ostream* os) {
    *os << c.what;
}

class RequestLines : public ::testing::TestWithParam<CodecLineCase> {};

// Only acceptance is checked here; the round trip above covers the decoded values.
TEST_P(RequestLines, DecodeOnlyTheRecordsShape) {
    const auto& c = GetParam();
    auto r = decodeUlReq(c.line);
    EXPECT_EQ(r.has_value(), c.ok) << c.what << ": " << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestLines,
    ::testing::Values(
        CodecLineCase{"plain", R"({"op":"status"})", true},
        CodecLineCase{"line end and spaces", " {\"op\" : \"status\" } \r\n", true},
        CodecLineCase{"unknown keys of any shape", R"({"x":{"a":[1,2.5e3,-0,{"b":null}]},"op":"sid","y":true})", true},
        CodecLineCase{"nulls are empty", R"({"op":"status","user":null,"alts":null})", true},
        CodecLineCase{"escapes", R"({"op":"\u0073tat\u00fcs \ud83d\udd11 \/"})", true}, CodecLineCase{"empty object", "{}", true},
        CodecLineCase{"not an object", R"(["op","status"])", false}, CodecLineCase{"a bare word", "wait", false},
        CodecLineCase{"empty line", "", false}, CodecLineCase{"trailing bytes", R"({"op":"status"}x)", false},
        CodecLineCase{"two objects", R"({"op":"status"}{"op":"forget"})", false},
        CodecLineCase{"a key twice", R"({"op":"status","op":"forget"})", false},
        CodecLineCase{"text twice", R"({"op":"unlock","text":"a","text":"b"})", false},
        CodecLineCase{"a number for a text", R"({"op":"enroll","user":7})", false},
        CodecLineCase{"a text for the list", R"({"op":"enroll","alts":"a@b.c"})", false},
        CodecLineCase{"a number in the list", R"({"op":"enroll","alts":["a@b.c",1]})", false},
        CodecLineCase{"more alternatives than allowed", R"({"op":"enroll","alts":["1","2","3","4","5","6","7","8","9"]})",
                 false},
        CodecLineCase{"invalid UTF-8", "{\"op\":\"st\xff\"}", false},
        CodecLineCase{"overlong UTF-8", "{\"op\":\"\xc0\xaf\"}", false},
        CodecLineCase{"lone high surrogate", R"({"op":"\ud83d"})", false},
        CodecLineCase{"lone low surrogate", R"({"op":"\udd11"})", false},
        CodecLineCase{"lone surrogate in an unknown key", R"({"op":"status","x":["\ud03d\udd12"]})", false},
        CodecLineCase{"invalid UTF-8 in an unknown key", "{\"op\":\"status\",\"x\":\"\xc3\"}", false},
        CodecLineCase{"raw control byte", "{\"op\":\"a\tb\"}", false}, CodecLineCase{"bad escape", R"({"op":"\q"})", false},
        CodecLineCase{"cut escape", R"({"op":"\u00)", false}, CodecLineCase{"unterminated", R"({"op":"status)", false},
        CodecLineCase{"missing colon", R"({"op" "status"})", false},
        CodecLineCase{"trailing comma", R"({"op":"status",})", false},
        CodecLineCase{"bad number in an unknown key", R"({"op":"status","n":01})", false},
        CodecLineCase{"deep nesting", "{\"x\":" + std::string(40, '[') + std::string(40, ']') + "}", false},
        CodecLineCase{"backslash at the end", "{\"op\":\"\\", false}));

// Hex keeps a tab or newline in a field from being taken for a separator: "p\tw" becomes 70 09 77.
// An empty domain leaves two tabs side by side, so the fields after it keep their place, and a
// byte that isn't valid UTF-8 passes through as ff.
TEST(UnlockCodec, CredentialLineIsLowerCaseHexOfEachField) {
    EXPECT_EQ(credLine("ada", "PC1", "p\tw"), "cred\t616461\t504331\t700977\n");
    EXPECT_EQ(credLine("zoë", "", "\xff"), "cred\t7a6fc3ab\t\tff\n");
}

// Flags count too: Ok must fall back to false, so a wiped reply can't be read as a success.
TEST(UnlockCodec, WipeEmptiesEveryField) {
    ulReq r{.Op = "enroll", .Text = "secret", .K = "key", .Alts = {"a"}, .caller = "S-1"};
    r.wipe();
    EXPECT_TRUE(r.Op.empty() && r.Text.empty() && r.K.empty() && r.Alts.empty() && r.caller.empty());
    ulResp p{.Ok = true, .K = "key", .User = "u"};
    p.wipe();
    EXPECT_TRUE(!p.Ok && p.K.empty() && p.User.empty());
}

// ---- The tray application's check of who serves the pipe ----

struct CodecServerCase {
    const char* what;
    // In order: the pipe owner's SID, the process serving the pipe, that process's session and the
    // service's own process. The last two may be absent.
    UnlockServerFacts facts;
    std::string error; // empty: accepted
};

void PrintTo(const CodecServerCase& c, std::ostream* os) {
    *os << c.what;
}

class UnlockServer : public ::testing::TestWithParam<CodecServerCase> {};

TEST_P(UnlockServer, OnlyTheSignInServiceInSessionZeroServes) {
    const auto& c = GetParam();
    Status st = checkUnlockServer(c.facts);
    // The message after << is evaluated only if the expectation fails, so error() isn't called on
    // a success.
    if (c.error.empty())
        EXPECT_TRUE(st.has_value()) << c.what << ": " << st.error().message();
    else {
        ASSERT_FALSE(st.has_value()) << c.what;
        EXPECT_EQ(st.error().message(), c.error) << c.what;
    }
}

// Owner, process and session must all fit, as another LocalSystem process has the right SID yet is
// refused for being 900 instead of 812. The "server unknown" case lacks a session too but expects
// the process message, so processes are compared before the session. A service process of 0 counts
// as not running, just like an absent one.
INSTANTIATE_TEST_SUITE_P(
    Facts, UnlockServer,
    ::testing::Values(
        CodecServerCase{"the service", {"S-1-5-18", 812, 0u, 812u}, ""},
        CodecServerCase{"a user's pipe of that name",
                   {"S-1-5-21-1-2-3-1001", 812, 0u, 812u},
                   "pipe owner is S-1-5-21-1-2-3-1001, not SYSTEM"},
        CodecServerCase{"owner unreadable", {"", 812, 0u, 812u}, "pipe owner is , not SYSTEM"},
        CodecServerCase{"service stopped", {"S-1-5-18", 812, 0u, std::nullopt}, "the sign-in service isn't running"},
        CodecServerCase{"service without a process", {"S-1-5-18", 812, 0u, 0u}, "the sign-in service isn't running"},
        CodecServerCase{"another LocalSystem process",
                   {"S-1-5-18", 900, 0u, 812u},
                   "pipe served by process 900, not the sign-in service (812)"},
        CodecServerCase{"server unknown",
                   {"S-1-5-18", 0, std::nullopt, 812u},
                   "pipe served by process 0, not the sign-in service (812)"},
        CodecServerCase{"session unknown", {"S-1-5-18", 812, std::nullopt, 812u}, "can't tell the pipe server's session"},
        CodecServerCase{"a user's session", {"S-1-5-18", 812, 1u, 812u}, "pipe server runs in session 1, not 0"}));

// ---- The tray application's exchange ----

TEST(UnlockExchange, WritesOneLineAndReadsOneReply) {
    VirtualClock clock;
    FakeConn c;
    // Fed before the call because the exchange runs on this thread and nothing could supply the
    // reply later.
    c.feed("{\"ok\":true,\"k\":\"QUJD\"}\n");
    auto r = ulExchange(c, ulReq{.Op = "enroll", .Text = "pw"}, clock);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->Ok);
    EXPECT_EQ(r->K, "QUJD");
    EXPECT_THAT(c.lines(), ElementsAre(R"({"op":"enroll","text":"pw"})"));
    // Holds exactly because the virtual clock doesn't move between the call and this line.
    EXPECT_EQ(c.writeDeadline(), clock.now() + ulCallWait);
}

struct ReplyCase {
    const char* what;
    std::string bytes;
    // When false the connection stays open, so the exchange has to reach its error from the bytes
    // alone.
    bool endInput;
    // A part of the expected message, not the whole of it.
    std::string error;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.what;
}

class BadReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(BadReplies, AreErrors) {
    const auto& c = GetParam();
    VirtualClock clock;
    FakeConn conn;
    conn.feed(c.bytes);
    if (c.endInput) conn.endInput();
    auto r = ulExchange(conn, ulReq{.Op = "status"}, clock);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.what;
}

// An end of input with no bytes is told apart from one inside a line. The number 1 for ok is valid
// JSON but not a flag, so it fails like plain text does. The endless line has neither a newline
// nor an end, so only the size limit can stop the reading.
INSTANTIATE_TEST_SUITE_P(Table, BadReplies,
                         ::testing::Values(ReplyCase{"closed at once", "", true, "no reply"},
                                           ReplyCase{"closed inside the line", "{\"ok\":tr", true, "cut short"},
                                           ReplyCase{"not the record", "{\"ok\":1}\n", false, "bad reply"},
                                           ReplyCase{"not JSON", "none\n", false, "bad reply"},
                                           ReplyCase{"endless line", std::string(maxUnlockReply + 5000, 'x'), false,
                                                     "too long"}));

TEST(UnlockExchange, AFailedWriteIsReturnedAndNothingIsRead) {
    VirtualClock clock;
    FakeConn c;
    // Closed before the exchange starts, so the write is the first step to fail and its error is
    // the one that must come back.
    c.close();
    auto r = ulExchange(c, ulReq{.Op = "status"}, clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("closed"));
}

} // namespace
} // namespace orv::test
