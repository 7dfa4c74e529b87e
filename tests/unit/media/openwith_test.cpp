/*
 * Checks how a voice message opened on the PC reaches the phone, from the registry entries that
 * offer the program to the job that is sent. An opened file is copied into an "incoming" folder
 * under a name that starts with its time, and a separate step takes the files from there in name
 * order, sends them and deletes them. The two sides share nothing but the folder, so a file must
 * appear there whole; two tests watch for this from a second thread. Age, waiting and the phone
 * are simulated, while the files are real ones in the test's own folder. Registry tests run
 * against a fake that records each write and delete.
 */
#include "base/file.h"
#include "media/openwith.h"
#include "media/sendto.h"
#include "unit/fakes/classes_keys.h"
#include "unit/media/voice_world.h"

#include <gmock/gmock.h>

#include <atomic>
#include <map>
#include <set>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

class OpenWith : public VoiceWorld {
protected:
    fs::path in() { return dir / "incoming"; }
    // Lists folders as well as files, so the side folder "partial" shows up too; names that begin
    // with digits sort before it. A missing "incoming" sets the error code and gives an empty
    // list.
    std::vector<std::string> left() {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(in(), ec), end; !ec && it != end; it.increment(ec))
            out.push_back(pathText(it->path().filename()));
        std::sort(out.begin(), out.end());
        return out;
    }
    // A staged name of the given age on the virtual clock.
    std::string stagedName(std::chrono::seconds age, const std::string& base) {
        // The same age gives the same name until the virtual clock moves, so an expectation can
        // build the name again instead of storing it.
        return std::to_string(unixNanos(clock.now() - age)) + " " + base;
    }
    // Writes straight into "incoming" without the staging step, which lets a test choose any name
    // and age.
    void put(const std::string& name, const std::string& bytes) {
        fs::create_directories(in());
        std::ofstream(in() / name, std::ios::binary) << bytes;
    }
};

TEST_F(OpenWith, AStagedFileIsWholeInIncomingUnderItsTime) {
    auto f = file("PTT 1.opus", 1000, 'o');
    // Staging stamps the name with real time, so the lower bound comes from the system clock and
    // not from the virtual one.
    auto before = unixNanos(std::chrono::system_clock::now());
    ASSERT_TRUE(stageVoiceFile(pathText(f), in()));
    auto names = left();
    ASSERT_EQ(names.size(), 2u) << "the staged file and the empty side folder";
    EXPECT_EQ(names[1], "partial");
    EXPECT_THAT(names[0], ::testing::MatchesRegex("[0-9]+ PTT 1\\.opus"));
    EXPECT_GE(unixNanos(fileTime(names[0])), before);
    EXPECT_EQ(*readFile(in() / names[0]), std::string(1000, 'o'));
    EXPECT_TRUE(fs::is_empty(in() / "partial"));

    auto big = dir / "big.ogg";
    std::ofstream(big).close();
    // Resizing gives the length without writing the content. 26,214,401 is one byte more than 25 *
    // 1024 * 1024.
    fs::resize_file(big, 26'214'401);
    auto st = stageVoiceFile(pathText(big), in());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "too big");
    EXPECT_FALSE(stageVoiceFile(pathText(dir / "missing.ogg"), in()));
    EXPECT_EQ(left().size(), 2u) << "nothing more staged";
}

// A taker that looks at "incoming" at any moment sees only whole files.
TEST_F(OpenWith, NoPartialFileIsEverSeenInIncoming) {
    // A megabyte takes long enough to write that a copy made in place could be caught half done.
    const std::size_t size = 1 << 20;
    auto f = file("long.ogg", size, 'z');
    std::atomic<bool> done{false};
    std::atomic<int> partial{0}, seen{0};
    std::thread lister([&] {
        while (!done) {
            std::error_code ec;
            for (fs::directory_iterator it(in(), ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code e2;
                // The side folder is where unfinished copies belong, so it is not looked into.
                if (it->is_directory(e2)) continue;
                auto n = fs::file_size(it->path(), e2);
                if (e2) continue; // gone meanwhile
                ++seen;
                if (n != size) ++partial;
            }
        }
    });
    for (int i = 0; i < 40; i++) {
        ASSERT_TRUE(stageVoiceFile(pathText(f), in()));
        for (const auto& n : left())
            if (n != "partial") fs::remove(in() / n);
    }
    done = true;
    lister.join();
    // Without at least one sighting, the zero count of partial files would prove nothing.
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(partial.load(), 0);
}

// The same for the send-to hand-off: a ".path" file is whole whenever it can be seen.
TEST_F(OpenWith, NoPartialPathIsEverSeenInTheOutbox) {
    auto out = dir / "outbox";
    fs::create_directories(out);
    // The long name makes the text in the ".path" file long, which gives a partial write a chance
    // to be seen. No such file exists, and staging the path still succeeds.
    std::string target = pathText(dir / std::string(30000, 'p'));
    std::string want = pathText(fs::absolute(u8path(target)));
    std::atomic<bool> done{false};
    std::atomic<int> partial{0}, seen{0};
    std::thread lister([&] {
        while (!done) {
            std::error_code ec;
            for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
                std::string n = pathText(it->path().filename());
                // A file under another name may still be in the making, so only the final ending
                // is held to the rule.
                if (!n.ends_with(".path")) continue;
                auto text = readFile(it->path());
                // The main thread may have deleted the file since it was listed.
                if (!text) continue;
                ++seen;
                if (*text != want) ++partial;
            }
        }
    });
    for (int i = 0; i < 300; i++) {
        ASSERT_TRUE(stageSendPath(target, out));
        std::error_code ec;
        for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec))
            if (pathText(it->path().filename()).ends_with(".path")) fs::remove(it->path(), ec);
    }
    done = true;
    lister.join();
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(partial.load(), 0);
}

TEST_F(OpenWith, TakesEveryFileInOrderHalfASecondApart) {
    put(stagedName(3s, "b.ogg"), "bbb");
    put(stagedName(5s, "a.opus"), "aaaa");
    // One second past the ten-minute limit. Being the oldest, it sorts first and takes the place
    // that has no wait before it, so a.opus, b.ogg and empty.ogg each wait 500 ms. A name with no
    // number reads as time 0 and is just as stale.
    put(stagedName(601s, "stale.ogg"), "old");
    put("nonumber.ogg", "x");
    put(stagedName(1s, "empty.ogg"), "");
    fs::create_directories(in() / "partial");
    takeIncoming(true, in());
    auto jobs = jobsOf(written());
    std::vector<std::string> names;
    for (const auto& j : jobs) names.push_back(j.name + "=" + j.bytes);
    // Name order is staging order: the older one first; an empty file still goes.
    EXPECT_THAT(names, ElementsAre("a.opus=aaaa", "b.ogg=bbb", "empty.ogg="));
    EXPECT_THAT(left(), ElementsAre("partial")) << "every file is deleted, sent or not";
    // Every entry after the first waits before it is sent; the stale ones are only deleted.
    EXPECT_THAT(pauses(), ElementsAre(500, 500, 500));
    // One line for each file sent; the two stale ones leave none.
    EXPECT_EQ(log.count("open with: "), 3);
    EXPECT_TRUE(log.has("open with: " + stagedName(5s, "a.opus")));

    // A signal that finds nothing does nothing.
    takeIncoming(true, in());
    EXPECT_TRUE(written().empty());
}

TEST_F(OpenWith, WithNoPhoneTheRestStays) {
    noPhone();
    put(stagedName(3s, "a.ogg"), "a");
    put(stagedName(2s, "b.ogg"), "b");
    put(stagedName(1s, "c.ogg"), "c");
    takeIncoming(true, in());
    // The first file is used up by this message and deleted. The take then stops, so the other two
    // remain for a later signal.
    EXPECT_THAT(shown(), ElementsAre("🎤 Connect the phone to transcribe a voice message|6000"));
    EXPECT_THAT(left(), ElementsAre(stagedName(2s, "b.ogg"), stagedName(1s, "c.ogg")));
    EXPECT_TRUE(pauses().empty()) << "now: no wait for a phone";
}

TEST_F(OpenWith, AtStartItWaitsUpTo20SecondsForAPhone) {
    // Kept before the phone is signed out, so the hook below can sign the same one in again.
    ClientPtr p = phone;
    noPhone();
    put(stagedName(1s, "a.ogg"), "a");
    // The phone signs in during the third wait.
    onSleep = [p](int n) {
        // n is the number of the wait, so the phone appears during the third, and the take goes on
        // after 3 * 500 ms.
        if (n != 3) return;
        std::lock_guard lk(clientsMu);
        clients = {p};
    };
    takeIncoming(false, in());
    EXPECT_THAT(pauses(), ElementsAre(500, 500, 500));
    ASSERT_EQ(jobsOf(written()).size(), 1u);

    // No phone ever: 40 waits, then the file is lost with the line.
    onSleep = nullptr;
    // The hook signed the phone in, so it has to be removed again before the second part.
    noPhone();
    sleeps.clear();
    put(stagedName(1s, "b.ogg"), "b");
    takeIncoming(false, in());
    // 40 waits of 500 ms make up the 20 seconds.
    EXPECT_EQ(pauses(), std::vector<int>(40, 500));
    EXPECT_EQ(shown().back(), "🎤 Connect the phone to transcribe a voice message|6000");
    EXPECT_TRUE(left().empty());

    // An empty folder ends the call before any wait.
    sleeps.clear();
    takeIncoming(false, in());
    EXPECT_TRUE(pauses().empty());
}

TEST_F(OpenWith, LeftoversOfAnUnfinishedWriteGoAfterTenMinutes) {
    fs::create_directories(in() / "partial");
    std::ofstream(in() / "partial" / "old half") << "x";
    std::ofstream(in() / "partial" / "new half") << "y";
    // Names in the side folder carry no usable time here, so the age comes from the last write;
    // 601 seconds is just over the limit, and the other file is fresh.
    fs::last_write_time(in() / "partial" / "old half", fs::file_time_type::clock::now() - 601s);
    takeIncoming(true, in());
    std::vector<std::string> rest;
    for (const auto& e : fs::directory_iterator(in() / "partial")) rest.push_back(pathText(e.path().filename()));
    EXPECT_THAT(rest, ElementsAre("new half"));
    EXPECT_TRUE(written().empty());
}

TEST(OpenWithNames, TheTimeInAStagedName) {
    struct Case {
        std::string name;
        std::int64_t nanos;
    };
    // The number counts only when its digits run from the first character up to a space, so "12ab
    // c.ogg" gives 0. Zero is the start of Unix time, which makes such a file far too old to be
    // sent.
    const Case cases[] = {
        {"1700000000123456789 a b.ogg", 1700000000123456789},
        {"5 x", 5},
        {"nonumber.ogg", 0},
        {"12ab c.ogg", 0},
        {" a.ogg", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unixNanos(fileTime(c.name)), c.nanos) << c.name;
}

TEST_F(OpenWith, TheOpenedFileOnTheCommandLine) {
    auto a = pathText(file("a.ogg", 1)), b = pathText(file("b.txt", 1));
    // A folder with the ending of a voice file shows that the name alone does not decide.
    fs::create_directories(dir / "folder.ogg");
    auto folder = pathText(dir / "folder.ogg"), missing = pathText(dir / "missing.ogg");
    struct Case {
        std::vector<std::string> args;
        std::string file;
    };
    // The first argument that names an existing file wins, and options, folders and missing files
    // are passed over. "--send-to-phone" at any position gives an empty result, because those
    // arguments belong to the other hand-off.
    const Case cases[] = {
        {{}, ""},
        {{a}, a},
        {{"--minimized", b, a}, b}, // the type plays no part
        {{folder, missing, a}, a},
        {{"--" + a, a}, a},
        {{a, "--send-to-phone"}, ""},
        {{"--send-to-phone", a}, ""},
        {{folder}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(openedFileIn(c.args), c.file) << ::testing::PrintToString(c.args);
}

using fake::FakeClasses;

TEST(OpenWithRegistry, WritesEveryEntryOnceAndRemovesThem) {
    LogCapture log;
    FakeClasses reg;
    int notified = 0;
    auto notify = [&] { notified++; };
    // The path contains spaces and brackets, so the quoting is put to use. The key under
    // Applications stays "Orvalesca.exe" even though this copy has another file name.
    registerOpenWithIn(reg, "C:\\Users\\me\\Orvalesca\\Orvalesca (2).exe", notify);
    using Values = std::map<std::string, std::string>;
    // Both parts need quotes, or a path with a space would be split into several arguments.
    // Windows puts the opened file in place of %1.
    const std::string cmd = "\"C:\\Users\\me\\Orvalesca\\Orvalesca (2).exe\" \"%1\"";
    const std::string app = "Orvalesca: transcribe the voice message";
    struct Row {
        std::string key;
        Values values;
    };
    Values types;
    for (auto e : openWithTypes) types[std::string(e)] = "";
    const Row rows[] = {
        {"Orvalesca.VoiceMessage", {{"", "Voice message"}, {"FriendlyTypeName", "Voice message"}}},
        {"Orvalesca.VoiceMessage\\DefaultIcon", {{"", "\"C:\\Users\\me\\Orvalesca\\Orvalesca (2).exe\",0"}}},
        {"Orvalesca.VoiceMessage\\shell\\open", {{"FriendlyAppName", app}}},
        {"Orvalesca.VoiceMessage\\shell\\open\\command", {{"", cmd}}},
        {"Applications\\Orvalesca.exe", {{"FriendlyAppName", app}}},
        {"Applications\\Orvalesca.exe\\shell\\open\\command", {{"", cmd}}},
        {"Applications\\Orvalesca.exe\\SupportedTypes", types},
        {".opus\\OpenWithProgids", {{"Orvalesca.VoiceMessage", ""}}},
        {".wav\\OpenWithProgids", {{"Orvalesca.VoiceMessage", ""}}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(reg.keys[r.key], r.values) << r.key;
    // Seven fixed keys and one OpenWithProgids key for each of the eight types.
    EXPECT_EQ(reg.keys.size(), 7u + 8u);
    // Seven single values, then two for each of the eight types: one under SupportedTypes and one
    // under the type's own key. That makes 23.
    EXPECT_EQ(reg.writes.size(), 7u + 16u);
    // Once for the whole registration, not once per value.
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(log.has("open with: Orvalesca offered for voice message files"));

    // Current: nothing written; a moved program writes everything again.
    registerOpenWithIn(reg, "C:\\Users\\me\\Orvalesca\\Orvalesca (2).exe", notify);
    EXPECT_EQ(reg.writes.size(), 23u);
    registerOpenWithIn(reg, "D:\\Orvalesca.exe", notify);
    // A new program path repeats all 23 writes, including the values that did not change.
    EXPECT_EQ(reg.writes.size(), 46u);
    EXPECT_EQ(reg.keys["Orvalesca.VoiceMessage\\shell\\open\\command"][""], "\"D:\\Orvalesca.exe\" \"%1\"");
    EXPECT_EQ(notified, 2);

    // Another program's association of the type stays; a type without the key is skipped.
    reg.keys[".mp3\\OpenWithProgids"]["Other.Player"] = "";
    reg.keys.erase(".amr\\OpenWithProgids");
    // Leaves only the deletes of the removal to be counted.
    reg.deletes.clear();
    unregisterOpenWithIn(reg, notify);
    EXPECT_EQ(notified, 3);
    // Only this program's own value is taken out of a type's key, and the key stays while another
    // program's value is in it.
    EXPECT_EQ(reg.keys, (std::map<std::string, Values>{{".mp3\\OpenWithProgids", {{"Other.Player", ""}}}}));
    // Subkeys go before their parents, since a plain registry delete refuses a key that still has
    // subkeys. The intermediate "shell" keys are deleted too, though no value was ever written to
    // them.
    EXPECT_THAT(std::vector<std::string>(reg.deletes.end() - 10, reg.deletes.end()),
                ElementsAre("Orvalesca.VoiceMessage\\shell\\open\\command", "Orvalesca.VoiceMessage\\shell\\open",
                            "Orvalesca.VoiceMessage\\shell", "Orvalesca.VoiceMessage\\DefaultIcon",
                            "Orvalesca.VoiceMessage", "Applications\\Orvalesca.exe\\shell\\open\\command",
                            "Applications\\Orvalesca.exe\\shell\\open", "Applications\\Orvalesca.exe\\shell",
                            "Applications\\Orvalesca.exe\\SupportedTypes", "Applications\\Orvalesca.exe"));
    // Seven types, as .amr has no key left to clean, and the ten keys listed above.
    EXPECT_EQ(reg.deletes.size(), 7u + 10u);
}

TEST(OpenWithRegistry, AFailedWriteIsLoggedAfterEveryWriteWasTried) {
    struct Case {
        // Each entry is a key and a value name joined by "|". The set sorts ".wav" before
        // "Applications", so the second case can pass only if the logged failure follows the order
        // of writing.
        std::set<std::string> refuse;
        std::string logged;
    };
    const Case cases[] = {
        {{"Orvalesca.VoiceMessage|FriendlyTypeName"}, "open with: access denied Orvalesca.VoiceMessage|FriendlyTypeName"},
        // Two failures: the first written is the one logged.
        {{".wav\\OpenWithProgids|Orvalesca.VoiceMessage", "Applications\\Orvalesca.exe|FriendlyAppName"},
         "open with: access denied Applications\\Orvalesca.exe|FriendlyAppName"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        FakeClasses reg;
        reg.refuse = c.refuse;
        int notified = 0;
        registerOpenWithIn(reg, "C:\\O.exe", [&] { notified++; });
        // A refused write does not end the run: all 23 are recorded, down to the last supported
        // type.
        EXPECT_EQ(reg.writes.size(), 23u) << "every write is attempted";
        EXPECT_EQ(reg.writes.back(), "Applications\\Orvalesca.exe\\SupportedTypes|.wav");
        // Two refusals still give a single line.
        EXPECT_EQ(log.count("open with: "), 1);
        EXPECT_TRUE(log.has(c.logged)) << c.logged;
        EXPECT_FALSE(log.has("offered for voice message files"));
        // An incomplete registration is not announced.
        EXPECT_EQ(notified, 0);
    }
}

} // namespace
} // namespace orv::test
