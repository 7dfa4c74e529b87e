/*
 * Drives the sending of files from the PC to the phone against a scripted phone. Bytes enter
 * either as a drop from the page, cut into Base64 pieces and passed through windowFile, or as a
 * path staged in an outbox folder that takeSendPaths picks up. Both come out as "start" and "data"
 * messages, which the tests read back. The scripted phone must be running to answer a transfer, so
 * tests call waitIdle before stopPhone. The last tests need no phone: they check how the file
 * dialog's buffer is split and which right-click menu keys land in a fake registry.
 */
#include "base/utf.h"
#include "media/base64.h"
#include "media/sendto.h"
#include "unit/fakes/classes_keys.h"
#include "unit/media/media_world.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <map>
#include <set>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The outbox lives under the test's own folder.
class SendTo : public MediaWorld {
protected:
    void SetUp() override {
        MediaWorld::SetUp();
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        // An unset APPDATA leaves oldAppData empty, so TearDown can tell "unset" from "set to an
        // empty string".
        if (const char* v = std::getenv("APPDATA")) oldAppData = v;
        ::setenv("APPDATA", pathText(dir / "AppData").c_str(), 1);
    }
    void TearDown() override {
        // The base is torn down while APPDATA still points into the test's folder. The variable
        // belongs to the whole process, so a value left behind would leak into later tests.
        MediaWorld::TearDown();
        if (oldAppData) ::setenv("APPDATA", oldAppData->c_str(), 1);
        else ::unsetenv("APPDATA");
    }
    std::vector<std::string> outbox() {
        std::vector<std::string> out;
        // With an error_code, a missing outbox folder gives an empty list instead of an exception.
        std::error_code ec;
        for (fs::directory_iterator it(outboxDir(), ec), end; !ec && it != end; it.increment(ec))
            out.push_back(pathText(it->path().filename()));
        // Directory order is unspecified, so the names are sorted to make comparisons stable.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Rebuilds a file from the "data" messages of one transfer, in the order they were sent. Each
    // message is decoded on its own before joining, because joined Base64 texts may have padding
    // in the middle.
    std::string received(const std::string& id) {
        std::string out;
        for (const auto& m : sentOf("data"))
            if (m.ID == id) out += *unbase64(m.Au);
        return out;
    }
    std::optional<std::string> oldAppData;
};

std::string b64(std::string_view s) {
    std::string out;
    appendBase64(out, s);
    return out;
}

// One drop from the page: what each call answers, and what reaches the phone.
struct DropCase {
    const char* name;
    std::string size;
    std::vector<std::string> pieces; // sent in order until one is not "ok"
    // One answer for each piece actually sent, so the list ends with the first answer that is not
    // "ok".
    std::vector<std::string> answers;
    const char* closing;             // "end" or "abort"
    std::string closed;              // its answer
    // nullopt means no "start" message may go out. That differs from an empty string, which
    // expects a transfer of zero bytes.
    std::optional<std::string> sent; // the bytes the phone got, when a transfer ran
    std::string announced = "x.txt";
};

// Joins the outbox fixture with the case parameter, which TEST_P needs in one class.
class SendToDrops : public SendTo, public ::testing::WithParamInterface<DropCase> {};

// Takes each case through begin, pieces and closing, then checks both the answers and the phone's
// side. In "more than announced", size 3 takes "ab", refuses "cd" because 4 bytes would exceed it,
// and the drop is already closed when "end" arrives, hence "gone". In "short", "end" finds 2 of 5
// bytes and answers "error".
TEST_P(SendToDrops, AnswersAndWhatReachesThePhone) {
    const auto& c = GetParam();
    runPhone([this](const Msg& m) { answerAll(m); });
    std::string key = windowFile("begin", c.announced, c.size);
    ASSERT_THAT(key, ::testing::StartsWith("d"));
    // The island line repeats the announced name unchanged, even a full path. Only the name sent
    // to the phone is cut to its last element.
    EXPECT_EQ(fxState()->line, "📤 Getting " + c.announced + " ready…");
    std::vector<std::string> answers;
    for (const auto& p : c.pieces) {
        answers.push_back(windowFile("piece", key, p));
        if (answers.back() != "ok") break;
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(windowFile(c.closing, key, ""), c.closed);
    EXPECT_EQ(windowFile("end", key, ""), "gone") << "a drop is closed once";
    // The transfer outlives the answer to "end" and needs the phone's replies, so the phone stops
    // only once the sender is idle.
    waitIdle();
    stopPhone();
    if (c.sent) {
        // An ASSERT, because the next line reads element 0.
        ASSERT_EQ(sentOf("start").size(), 1u);
        const Msg start = sentOf("start")[0];
        EXPECT_EQ(start.Name, "x.txt");
        EXPECT_EQ(start.Size, static_cast<std::int64_t>(c.sent->size()));
        EXPECT_EQ(received(start.ID), *c.sent);
        EXPECT_TRUE(shows("📥 x.txt is in the phone's Download folder"));
    } else {
        EXPECT_TRUE(sentOf("start").empty());
    }
    EXPECT_EQ(dropsOpen(), 0u);
    // Sent or refused, the drop file is gone from the outbox.
    EXPECT_THAT(outbox(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendToDrops,
    ::testing::Values(
        DropCase{"whole", "11", {b64("hello "), b64("world")}, {"ok", "ok"}, "end", "ok", "hello world"},
        // An empty file: no piece, and the phone gets an empty file.
        DropCase{"empty", "0", {}, {}, "end", "ok", ""},
        // The page's full path: only its last element is the name.
        DropCase{"path", "2", {b64("ab")}, {"ok"}, "end", "ok", "ab", "C:\\Users\\me/x.txt"},
        DropCase{"more than announced", "3", {b64("ab"), b64("cd")}, {"ok", "error"}, "end", "gone", std::nullopt},
        DropCase{"short", "5", {b64("ab")}, {"ok"}, "end", "error", std::nullopt},
        DropCase{"not Base64", "4", {"%%%%"}, {"error"}, "end", "gone", std::nullopt},
        DropCase{"aborted", "2", {b64("ab")}, {"ok"}, "abort", "error", std::nullopt},
        // A size that holds no number is 0: any byte is more than announced.
        DropCase{"no number", "many", {b64("a")}, {"error"}, "end", "gone", std::nullopt}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names: "more than
        // announced" becomes "more_than_announced".
        std::string n = info.param.name;
        std::replace(n.begin(), n.end(), ' ', '_');
        return n;
    });

TEST_F(SendTo, DropKeysCountUpAndOtherOpsAreErrors) {
    // The two declarators are initialised left to right, so a gets the lower number. Both drops
    // stay open until the aborts below.
    std::string a = windowFile("begin", "a.txt", "1"), b = windowFile("begin", "b.txt", "1");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(std::stoll(b.substr(1)), std::stoll(a.substr(1)) + 1);
    EXPECT_EQ(windowFile("piece", "d0", b64("x")), "gone");
    EXPECT_EQ(windowFile("abort", "nope", ""), "gone");
    // An unknown operation leaves the drop open: the abort of the same key that follows answers
    // "error", the normal answer to an abort, and not "gone".
    EXPECT_EQ(windowFile("rename", a, "x"), "error");
    EXPECT_EQ(windowFile("abort", a, ""), "error");
    EXPECT_EQ(windowFile("abort", b, ""), "error");
    EXPECT_EQ(dropsOpen(), 0u);
}

TEST_F(SendTo, BeginRefusesTooBigAndNoPhone) {
    // One byte over the limit: 4 * 1024 * 1024 * 1024 = 4294967296. A refused begin answers with
    // an empty key.
    EXPECT_EQ(windowFile("begin", "huge.iso", "4294967297"), "");
    EXPECT_EQ(fxState()->line, "📤 huge.iso is too big (4 GB at most)");
    EXPECT_THAT(shown(), ElementsAre("📤 huge.iso is too big (4 GB at most)|6000"));
    // Exactly 4 GiB is allowed.
    std::string key = windowFile("begin", "edge.iso", "4294967296");
    EXPECT_FALSE(key.empty());
    // An accepted begin opens a drop, so without this abort the dropsOpen() check at the end would
    // count it.
    windowFile("abort", key, "");
    {
        // The inner block releases the lock before the next begin looks for a phone.
        std::lock_guard lk(clientsMu);
        clients.clear();
        lastActive = nullptr;
    }
    EXPECT_EQ(windowFile("begin", "a.txt", "3"), "");
    EXPECT_EQ(fxState()->line, "📤 Connect the phone to send it files");
    EXPECT_EQ(shown().size(), 1u) << "no island line for a missing phone";
    EXPECT_EQ(dropsOpen(), 0u);
}

// What a second start stages, as the running instance takes it.
TEST_F(SendTo, StagedPathsGoInStagingOrderAndStaleOnesAreDropped) {
    auto out = dir / "outbox";
    auto a = file("a.txt", 3), b = file("b.txt", 4);
    ASSERT_TRUE(stageSendPath(pathText(a), out));
    ASSERT_TRUE(stageSendPath(pathText(b), out));
    // Builds a name like the ones stageSendPath makes, with a time in nanoseconds since the epoch
    // before the dash. At 601 seconds old it is past the age that is still sent.
    auto stale = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    (std::chrono::system_clock::now() - std::chrono::seconds(601)).time_since_epoch())
                                    .count());
    ASSERT_TRUE(writeFileInPlace(out / (stale + "-1.path"), pathText(file("old.txt", 1))));
    ASSERT_TRUE(writeFileInPlace(out / "x-1.path", pathText(file("nonumber.txt", 1))));
    // This one has two reasons to be dropped: it holds no path, and its time is 1 ns after the
    // epoch.
    ASSERT_TRUE(writeFileInPlace(out / "1-2.path", ""));
    ASSERT_TRUE(writeFileInPlace(out / "folder-1.zip", "not a hand-off"));

    runPhone([this](const Msg& m) { answerAll(m); });
    takeSendPaths(true, out, std::chrono::milliseconds(1));
    waitIdle();
    stopPhone();
    // Both the names and their order matter: a.txt was staged first and must start first.
    std::vector<std::string> names;
    for (const auto& m : sentOf("start"))
        names.push_back(m.Name);
    EXPECT_THAT(names, ElementsAre("a.txt", "b.txt"));
    EXPECT_TRUE(log.has("send to phone: 2 item(s) from the right-click menu"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out))
        left.push_back(pathText(e.path().filename()));
    EXPECT_THAT(left, ElementsAre("folder-1.zip")) << "every hand-off file is read once and deleted";

    // A later signal that finds nothing does nothing.
    takeSendPaths(true, out, std::chrono::milliseconds(1));
    // sentOf still holds the two earlier starts, so an unchanged 2 means nothing new was sent.
    EXPECT_EQ(sentOf("start").size(), 2u);
}

// Staging works on the path's text alone: the test creates no such file, and the call still
// succeeds.
TEST_F(SendTo, AStagedPathHoldsTheAbsolutePathWithoutALineEnd) {
    auto out = dir / "outbox";
    ASSERT_TRUE(stageSendPath("rel/ative.txt", out));
    std::vector<fs::path> files(fs::directory_iterator(out), fs::directory_iterator{});
    ASSERT_EQ(files.size(), 1u);
    std::string name = pathText(files[0].filename());
    EXPECT_THAT(name, ::testing::MatchesRegex("[0-9]+-[0-9]+\\.path"));
    // The relative path is resolved when it is staged, since the process that reads it may have
    // another working folder. Exact equality also rules out a trailing line end.
    EXPECT_EQ(*readFile(files[0]), pathText(fs::absolute("rel/ative.txt")));
    // The mask keeps only the nine read, write and execute bits, which must come to 0600.
    EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A path staged by this start waits for a phone, but not forever.
TEST_F(SendTo, AtStartItWaitsForAPhoneThenSendsAnyway) {
    auto out = dir / "outbox";
    ASSERT_TRUE(stageSendPath(pathText(file("a.txt", 2)), out));
    // The sign-in thread captures its own copy of this pointer to put the phone back into the
    // emptied list.
    ClientPtr p = phone;
    {
        std::lock_guard lk(clientsMu);
        clients.clear();
        lastActive = nullptr;
    }
    // The clock starts before the phone's sign-in does: starting threads can take a while under a
    // sanitizer, and the wait is counted from here.
    auto t0 = std::chrono::steady_clock::now();
    // Signs in after 60 ms, well inside the 400 ms that 40 polls of 10 ms allow.
    std::thread signIn([p] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        std::lock_guard lk(clientsMu);
        clients = {p};
    });
    runPhone([this](const Msg& m) { answerAll(m); });
    takeSendPaths(false, out, std::chrono::milliseconds(10));
    signIn.join();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    waitIdle();
    stopPhone();
    EXPECT_EQ(sentOf("start").size(), 1u) << "sent once the phone came";

    // No phone ever: after 40 polls the path goes to the sender, which says there is no phone.
    {
        std::lock_guard lk(clientsMu);
        clients.clear();
    }
    ASSERT_TRUE(stageSendPath(pathText(file("b.txt", 2)), out));
    t0 = std::chrono::steady_clock::now();
    takeSendPaths(false, out, std::chrono::milliseconds(5));
    // 40 polls of 5 ms make 200 ms, so an earlier return would mean it gave up too soon.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    waitIdle();
    EXPECT_EQ(fxState()->line, "📤 Connect the phone to send it files");
}

// A lone string is a full path. With more than one, the first is the folder and the rest are names
// joined to it. An empty string ends the list, so "junk" in the second case is ignored.
TEST(SendToPicked, SplitsTheDialogsBuffer) {
    struct Case {
        std::u16string buffer;
        std::vector<std::string> paths;
    };
    // The lengths are given because a string built from a bare literal would stop at its first
    // null. They count the inner nulls: "D:\", "a.txt" and "b.txt" are 3 + 5 + 5 characters, and 4
    // nulls make 17.
    const Case cases[] = {
        {std::u16string(u"C:\\Users\\me\\a.txt\0\0", 18), {"C:\\Users\\me\\a.txt"}},
        {std::u16string(u"C:\\Users\\me\0a.txt\0b ü.txt\0\0junk\0", 32),
         {"C:\\Users\\me\\a.txt", "C:\\Users\\me\\b ü.txt"}},
        // A drive's root carries its own backslash.
        {std::u16string(u"D:\\\0a.txt\0b.txt\0\0", 17), {"D:\\a.txt", "D:\\b.txt"}},
        // A buffer that fills to its end without the closing empty string.
        {u"C:\\one.txt", {"C:\\one.txt"}},
        {std::u16string(u"\0\0", 2), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitPicked(c.buffer), c.paths) << fromUtf16(c.buffer);
}

using fake::FakeClasses;

// The verb goes under "*" for files and "Directory" for folders. The quotes around %1 keep a path
// with spaces as one argument.
TEST(SendToVerb, WritesBothParentsOnceAndRemovesThem) {
    LogCapture log;
    FakeClasses reg;
    registerSendToIn(reg, "C:\\Apps\\Orvalesca.exe");
    using Values = std::map<std::string, std::string>;
    for (std::string parent : {"*", "Directory"}) {
        EXPECT_EQ(reg.keys[parent + "\\shell\\Orvalesca.SendToPhone"],
                  (Values{{"MUIVerb", "Send to phone (Orvalesca)"}, {"Icon", "\"C:\\Apps\\Orvalesca.exe\",0"}}));
        EXPECT_EQ(reg.keys[parent + "\\shell\\Orvalesca.SendToPhone\\command"],
                  (Values{{"", "\"C:\\Apps\\Orvalesca.exe\" --send-to-phone \"%1\""}}));
    }
    // Three values (MUIVerb, Icon and the command's unnamed default) under two parents make 6
    // writes.
    EXPECT_EQ(reg.writes.size(), 6u);
    EXPECT_TRUE(log.has("send to phone: added to the right-click menu"));

    // The same program again: nothing is written; a moved one writes everything again.
    registerSendToIn(reg, "C:\\Apps\\Orvalesca.exe");
    EXPECT_EQ(reg.writes.size(), 6u);
    registerSendToIn(reg, "D:\\Elsewhere\\Orvalesca.exe");
    EXPECT_EQ(reg.writes.size(), 12u);

    unregisterSendToIn(reg);
    // The command subkey goes before its parent, as Windows' RegDeleteKey refuses a key that still
    // has subkeys.
    EXPECT_THAT(reg.deletes, ElementsAre("*\\shell\\Orvalesca.SendToPhone\\command", "*\\shell\\Orvalesca.SendToPhone",
                                         "Directory\\shell\\Orvalesca.SendToPhone\\command",
                                         "Directory\\shell\\Orvalesca.SendToPhone"));
    EXPECT_TRUE(reg.keys.empty());
}

// A refused value does not stop the other values of the same parent, but "Directory" is then never
// tried and no success is logged.
TEST(SendToVerb, AFailingParentTriesItsThreeValuesThenStops) {
    LogCapture log;
    FakeClasses reg;
    reg.refuse = {"*\\shell\\Orvalesca.SendToPhone|Icon"};
    registerSendToIn(reg, "C:\\O.exe");
    // The fake records the refused Icon write too. The last entry ends in "|" because the command
    // is the key's default value, whose name is empty.
    EXPECT_THAT(reg.writes, ElementsAre("*\\shell\\Orvalesca.SendToPhone|MUIVerb", "*\\shell\\Orvalesca.SendToPhone|Icon",
                                        "*\\shell\\Orvalesca.SendToPhone\\command|"));
    EXPECT_TRUE(log.has("send to phone menu: access denied *\\shell\\Orvalesca.SendToPhone|Icon"));
    EXPECT_FALSE(log.has("added to the right-click menu"));
}

} // namespace
} // namespace orv::test
