/*
 * Covers the decisions behind a sign-in tile that need no Windows calls: which listed user it
 * belongs to, which language its texts use, how log lines are shaped and limited, and whether the
 * server end of a pipe is accepted. The functions take plain values such as SIDs, language ids,
 * sizes and session numbers, so tables of cases can stand in for a real sign-in screen. Refusals
 * and fallbacks get as many cases as successes.
 */
#include "credprov/tile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::credprov {
namespace {

TEST(TileOwner, TheWantedSidIsTheFilesTextUpToItsFirstOddByte) {
    struct Case {
        std::string file, wanted;
    };
    // Reading stops at the first byte that cannot belong, so a line end or trailing words do no
    // harm, but a leading space leaves nothing. The result is capped at 199 characters, as the
    // 250-character row shows.
    const Case cases[] = {
        {"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1001"},
        {"S-1-5-21-1-2-3-1001\r\n", "S-1-5-21-1-2-3-1001"},
        {"S-1-5-21-1 trailing words", "S-1-5-21-1"},
        {"S-1-5-21-1\xC3\xA9", "S-1-5-21-1"},
        {"S-1-5-21-1\x7F", "S-1-5-21-1"},
        {" S-1-5-21-1", ""},
        {"", ""},
        {std::string(250, 'S'), std::string(199, 'S')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wantedOwner(c.file), c.wanted) << c.file;
}

TEST(TileOwner, PicksTheWantedUserInAnyCaseElseTheFirstWithASid) {
    struct Case {
        const char* what;
        std::string wanted;
        std::vector<std::string> users;
        std::string sid;
        OwnerMatch match;
    };
    // Without a match the pick falls back to the first user with a nonempty SID, and the match
    // value tells the cases apart: notListed when a SID was wanted, unknown when none was. On a
    // match the listed spelling is returned, not the wanted one. The comparison covers the whole
    // SID, so one ending in 100 does not match 1001.
    const Case cases[] = {
        {"listed second, other case",
         "s-1-5-21-9-9-9-1002",
         {"S-1-5-21-9-9-9-1001", "S-1-5-21-9-9-9-1002"},
         "S-1-5-21-9-9-9-1002",
         OwnerMatch::found},
        {"not listed",
         "S-1-5-21-9-9-9-1005",
         {"S-1-5-21-9-9-9-1001", "S-1-5-21-9-9-9-1002"},
         "S-1-5-21-9-9-9-1001",
         OwnerMatch::notListed},
        {"no unlock.sid",
         "",
         {"S-1-5-21-9-9-9-1001", "S-1-5-21-9-9-9-1002"},
         "S-1-5-21-9-9-9-1001",
         OwnerMatch::unknown},
        {"users without a SID are skipped",
         "",
         {"", "S-1-5-21-9-9-9-1002"},
         "S-1-5-21-9-9-9-1002",
         OwnerMatch::unknown},
        {"a SID that only starts like the wanted one",
         "S-1-5-21-9-9-9-100",
         {"S-1-5-21-9-9-9-1001"},
         "S-1-5-21-9-9-9-1001",
         OwnerMatch::notListed},
        {"no users", "S-1-5-21-9-9-9-1001", {}, "", OwnerMatch::notListed},
    };
    for (const auto& c : cases) {
        OwnerPick p = pickOwner(c.wanted, c.users);
        EXPECT_EQ(p.sid, c.sid) << c.what;
        EXPECT_EQ(p.match, c.match) << c.what;
    }
    EXPECT_EQ(matchText(OwnerMatch::found), "found");
    EXPECT_EQ(matchText(OwnerMatch::notListed), "not listed");
    EXPECT_EQ(matchText(OwnerMatch::unknown), "unknown");
}

TEST(TileTexts, HebrewByThePrimaryLanguageOnly) {
    // The primary language is the low ten bits of the id: 0x040D and 0x080D both give 0x0D.
    EXPECT_EQ(tileTexts(0x040D).label, u"Orvalesca: טביעת אצבע בטלפון");
    // Another sublanguage of Hebrew is Hebrew all the same; English, Arabic and Spanish are English.
    EXPECT_EQ(tileTexts(0x080D).sent, u"נשלחה בקשה לטלפון: געו בחיישן טביעת האצבע");
    // 0x040C is the close call, as its primary language 0x0C is one away from Hebrew's 0x0D.
    for (std::uint16_t lang : {0x0409, 0x0401, 0x0C0A, 0x040C})
        EXPECT_EQ(tileTexts(lang).initial, u"Open Orvalesca on your phone and touch the fingerprint sensor") << lang;
    EXPECT_EQ(tileTexts(0x0409).refused,
              u"Windows refused the saved password (it may have changed). Sign in as usual and set it up again in "
              u"Orvalesca.");
}

TEST(CredprovLog, LinesHaveTheirStampAndStayWithin512Bytes) {
    EXPECT_EQ(formatLogLine(7, 5, 9, 4242, "Advise"), "07:05:09 pid 4242: Advise\r\n");
    // The line end counts toward the limit, so an overlong message is cut to leave 510 bytes of
    // text plus CR and LF.
    std::string big = formatLogLine(23, 59, 59, 1, std::string(600, 'x'));
    EXPECT_EQ(big.size(), 512u);
    EXPECT_TRUE(big.ends_with("xx\r\n"));
    // A cut never splits a character: "é" is two bytes, and the line ends before an incomplete one.
    std::string head = "23:59:59 pid 1: ";
    // The head is 16 bytes, so 493 letters bring the text to 509. Only one byte of room remains
    // for the two of the last character, so it is dropped whole and the line ends at 511 bytes.
    std::string msg(510 - head.size() - 1, 'y');
    msg += "é";
    std::string cut = formatLogLine(23, 59, 59, 1, msg);
    EXPECT_EQ(cut, head + std::string(510 - head.size() - 1, 'y') + "\r\n");
    EXPECT_TRUE(logWritable(0));
    // The limit is inclusive at 512 KiB, and a log whose size is unknown may still be written.
    EXPECT_TRUE(logWritable(524288));
    EXPECT_FALSE(logWritable(524289));
    EXPECT_TRUE(logWritable(std::nullopt));
}

TEST(CredprovLog, ReplyPreviewShowsEightPlainBytes) {
    EXPECT_EQ(replyPreview("none\n"), "none");
    EXPECT_EQ(replyPreview("no\r\n"), "no");
    EXPECT_EQ(replyPreview("something longer\n"), "somethin");
    // Substitution works per byte, not per character: the tab and 0x01 give one dot each, while
    // the two-byte é gives two.
    EXPECT_EQ(replyPreview("a\tb\x01\xC3\xA9"), "a.b...");
}

TEST(UnlockServer, OnlyTheServiceOrTheHostsOwnAccountIsTrusted) {
    const std::string me = "S-1-5-21-1-2-3-1001";
    struct Case {
        const char* what;
        // Filled in the order pipe owner, account of the server process, and its session, which is
        // empty when unknown.
        PipeServer server;
        std::string host;
        std::uint32_t hostSession;
        bool trusted;
    };
    // Every accepted row has S-1-5-18 as the pipe's owner. Beyond that, the server must either run
    // as S-1-5-18 in session 0, or share both the host's account and the host's session. An
    // unknown value on any side leads to refusal.
    const Case cases[] = {
        {"the service", {"S-1-5-18", "S-1-5-18", 0}, "S-1-5-18", 1, true},
        {"the service seen from a test host", {"S-1-5-18", "S-1-5-18", 0}, me, 1, true},
        {"a pipe owned by a user", {me, "S-1-5-18", 0}, "S-1-5-18", 1, false},
        {"owner unknown", {"", "S-1-5-18", 0}, "S-1-5-18", 1, false},
        {"SYSTEM outside session 0", {"S-1-5-18", "S-1-5-18", 1}, "S-1-5-18", 1, false},
        {"SYSTEM in an unknown session", {"S-1-5-18", "S-1-5-18", std::nullopt}, "S-1-5-18", 1, false},
        {"server unknown", {"S-1-5-18", "", 0}, "S-1-5-18", 1, false},
        // In LogonUI (LocalSystem) a user's server is never trusted, even one in its session.
        {"a user's server, LogonUI's view", {"S-1-5-18", me, 1}, "S-1-5-18", 1, false},
        {"the host's own account in its session", {"S-1-5-18", me, 1}, me, 1, true},
        {"the host's own account in another session", {"S-1-5-18", me, 2}, me, 1, false},
        {"another user's server", {"S-1-5-18", "S-1-5-21-1-2-3-1002", 1}, me, 1, false},
        {"host account unknown", {"S-1-5-18", me, 1}, "", 1, false},
    };
    // The function returns the reason for refusal as text, so an empty string means the server is
    // accepted.
    for (const auto& c : cases)
        EXPECT_EQ(refuseServer(c.server, c.host, c.hostSession).empty(), c.trusted) << c.what;
    // Account and session match the host here, which leaves the owner as the only ground for
    // refusal.
    EXPECT_EQ(refuseServer({me, me, 1}, me, 1), "the pipe's owner is " + me);
}

} // namespace
} // namespace orv::credprov
