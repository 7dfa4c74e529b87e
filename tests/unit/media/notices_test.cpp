/*
 * Checks the watch that tells the phone about finished downloads and a low battery. The decision
 * logic is first driven directly with tables of folder scans and power readings, then the whole
 * watch runs on a virtual clock with a faked folder and power source. Each step of the clock makes
 * one pass, and its notices are read back from the fake phone connection. Starting the watch
 * already takes the first folder scan, so a file must be set before the start to count as old and
 * after it to count as new.
 */
#include "link/addrs.h"
#include "link/status.h"
#include "media/notices.h"
#include "unit/media/media_world.h"

#include <stdexcept>

namespace orv::test {
namespace {

using namespace std::chrono_literals;

// Turns a scan's result into one string, so a table can state it briefly; no names give an empty
// string, and the order of the names is kept.
std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v)
        out += (out.empty() ? "" : ",") + s;
    return out;
}

TEST(DlWatchLook, ScansInTurn) {
    struct Case {
        const char* name;
        // The first scan only sets the baseline, which is why a case about new files begins with
        // an empty folder. A new file is finished once two scans in a row show the same size:
        // sizes 10, 20, 30, 30 announce it at the second 30.
        std::vector<FolderFiles> scans;
        std::vector<std::string> want; // each scan's finished names
    } cases[] = {
        {"a browser download renamed when done",
         {{}, {{"a.pdf.crdownload", 10}}, {{"a.pdf.crdownload", 20}}, {{"a.pdf", 20}}, {{"a.pdf", 20}}, {{"a.pdf", 20}}},
         {"", "", "", "", "a.pdf", ""}},
        {"files present at the first scan are never announced",
         {{{"old.zip", 5}}, {{"old.zip", 5}}, {{"old.zip", 5}}},
         {"", "", ""}},
        {"an empty file", {{}, {{"e.txt", 0}}, {{"e.txt", 0}}, {{"e.txt", 0}}}, {"", "", "", ""}},
        {"hidden and temporary names", {{}, {{"~$doc.docx", 4}, {".x", 4}}, {{"~$doc.docx", 4}, {".x", 4}}}, {"", "", ""}},
        {"partial extensions in any case",
         {{}, {{"v.PART", 4}, {"w.Tmp", 4}, {"x.opdownload", 4}}, {{"v.PART", 4}, {"w.Tmp", 4}, {"x.opdownload", 4}}},
         {"", "", ""}},
        {"a growing file waits", {{}, {{"g", 10}}, {{"g", 20}}, {{"g", 30}}, {{"g", 30}}}, {"", "", "", "", "g"}},
        {"several at once, sorted", {{}, {{"b", 1}, {"a", 1}}, {{"b", 1}, {"a", 1}}}, {"", "", "a,b"}},
        {"downloaded again under the same name",
         {{}, {{"r", 3}}, {{"r", 3}}, {}, {{"r", 3}}, {{"r", 3}}, {{"r", 3}}},
         {"", "", "r", "", "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own watch, because names seen earlier would change the outcome.
        dlWatch w;
        // Asserted, since the loop indexes want by the scan number.
        ASSERT_EQ(c.scans.size(), c.want.size());
        for (std::size_t i = 0; i < c.scans.size(); ++i)
            EXPECT_EQ(joined(w.look(c.scans[i])), c.want[i]) << "scan " << i;
    }
}

TEST(DlWatchLook, ANameGoneFromTheFolderDropsOutOfPending) {
    dlWatch w;
    // The empty scan uses up the baseline; without it x and y would count as files that were
    // already there and would not become pending.
    w.look({});
    w.look({{"x", 5}, {"y", 5}});
    EXPECT_EQ(w.pending.size(), 2u);
    // y has grown, so it stays pending with its new size, while x is missing and is forgotten.
    w.look({{"y", 6}});
    EXPECT_EQ(w.pending.size(), 1u);
    EXPECT_TRUE(w.pending.contains("y"));
    // Back with the size it had: a first sighting again, not a finished download.
    EXPECT_TRUE(w.look({{"x", 5}, {"y", 7}}).empty());
}

TEST(BatteryNotices, Sequences) {
    // The values follow the Windows power status: line status 0 is battery, 1 mains and 255
    // unknown; flag bit 128 means no battery; percent 255 means unknown.
    struct Reading {
        std::uint8_t ac, flag, pct;
    };
    struct Case {
        const char* name;
        std::vector<Reading> readings;
        // There are two notices for each time on battery, one at 8 to 15 percent and one at 7 or
        // below. Readings of 20, 15, 10, 7, 5 give 15 and 7. A fall straight to 5 uses up both, so
        // 3 adds nothing.
        std::vector<int> announced;
    } cases[] = {
        {"20, 15, 10, 7, 5", {{0, 0, 20}, {0, 0, 15}, {0, 0, 10}, {0, 0, 7}, {0, 0, 5}}, {15, 7}},
        {"anything from 8 to 15 is the first", {{0, 0, 12}, {0, 0, 9}, {0, 0, 8}}, {12}},
        {"straight from 20 to 5: one notice", {{0, 0, 20}, {0, 0, 5}, {0, 0, 3}}, {5}},
        {"AC power starts it again", {{0, 0, 15}, {1, 0, 15}, {0, 0, 14}, {0, 0, 6}}, {15, 14, 6}},
        {"no system battery", {{0, 128, 10}, {0, 128 | 8, 5}}, {}},
        {"no reading of the percent", {{0, 0, 255}, {0, 0, 255}}, {}},
        // An unknown line status is no reading, not mains power: the memory stays.
        {"line status unknown", {{0, 0, 15}, {255, 0, 15}, {0, 0, 15}, {255, 0, 14}, {0, 0, 13}}, {15}},
        {"percent 0 is nothing", {{0, 0, 0}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One watch takes the whole sequence, as its memory of what was announced is the thing
        // under test.
        BatteryWatch b;
        std::vector<int> got;
        for (const auto& r : c.readings)
            if (auto p = b.pass(powerNow(SystemPowerStatus{.acLineStatus = r.ac, .batteryFlag = r.flag,
                                                           .batteryLifePercent = r.pct})))
                got.push_back(*p);
        EXPECT_EQ(got, c.announced);
    }
    EXPECT_EQ(powerNow(std::nullopt), (PowerNow{false, -1}));
}

TEST(NoticeText, BothLanguages) {
    const std::string pc = hostname();
    // The language is matched without its region. An empty one gives English, and "iw", the old
    // code for Hebrew, is treated like "he". An unknown key returns the text unchanged.
    EXPECT_EQ(noticeText("en-US", "battery", "7"), pc + "'s battery is at 7%. Plug it in");
    EXPECT_EQ(noticeText("he-IL", "battery", "7"), "הסוללה של " + pc + " ב-7%. כדאי לחבר למטען");
    EXPECT_EQ(noticeText("", "download", "a.pdf"), "Download finished: a.pdf");
    EXPECT_EQ(noticeText("iw", "download", "a.pdf"), "ההורדה הסתיימה: a.pdf");
    EXPECT_EQ(noticeText("he", "other", "as it is"), "as it is");
}

// The watch on the virtual clock, the folder and the power faked, a signed-in phone.
class Notices : public MediaWorld {
protected:
    // The base class goes first, because it sets up the phone and connection the notices are sent
    // to.
    void SetUp() override {
        MediaWorld::SetUp();
        saved = noticePorts();
        auto& n = noticePorts();
        n.downloadsFolder = [this]() -> Result<std::filesystem::path> {
            if (!hasFolder) return fail("not found");
            return std::filesystem::path("Downloads");
        };
        n.listFiles = [this](const std::filesystem::path&) -> std::optional<FolderFiles> {
            // Counted before the fault is thrown, so a scan that fails is counted too.
            ++lists;
            if (listFault) throw std::runtime_error("listing broke");
            std::lock_guard lk(mu);
            return files;
        };
        n.powerStatus = [this]() -> std::optional<SystemPowerStatus> {
            std::lock_guard lk(mu);
            return power;
        };
    }
    // The timer stops before the ports are put back, as the faked ports capture this fixture. The
    // base class comes last because it removes the phone.
    void TearDown() override {
        if (timer) timer->stop();
        timer.reset();
        noticePorts() = saved;
        phoneLang.store("");
        MediaWorld::TearDown();
    }
    void start() { timer = NoticeWatch::start(clock, std::make_shared<NoticeWatch>()); }
    // Moves the clock by exactly one period, which makes one pass of the watch.
    void scan() { clock.advance(noticeEvery); }
    // Taking the lines empties the connection, so each call returns just the notices written since
    // the previous one. Other kinds of message are dropped.
    std::vector<Msg> notices() {
        std::vector<Msg> out;
        for (const auto& l : conn->take())
            if (auto m = decodeMsg(l); m && m->T == "notice") out.push_back(*m);
        return out;
    }
    void setFiles(FolderFiles f) {
        std::lock_guard lk(mu);
        files = std::move(f);
    }
    void onBattery(std::uint8_t pct) {
        std::lock_guard lk(mu);
        power = SystemPowerStatus{.acLineStatus = 0, .batteryLifePercent = pct};
    }

    // Hides the member of the same name in the base class, which keeps its own ports there and
    // restores them in its own TearDown.
    NoticePorts saved;
    VirtualClock clock;
    std::shared_ptr<Timer> timer;
    bool hasFolder = true, listFault = false;
    std::atomic<int> lists{0};
    FolderFiles files;
    std::optional<SystemPowerStatus> power;
};

TEST_F(Notices, ADownloadGivesOneNoticeAfterTwoScans) {
    setFiles({{"old.txt", 3}});
    start();
    setFiles({{"old.txt", 3}, {"report.pdf", 1000}});
    scan();
    EXPECT_TRUE(notices().empty());
    // The second scan with an unchanged size completes the download; the first had merely noted
    // the new name.
    scan();
    auto got = notices();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Key, "download");
    EXPECT_EQ(got[0].Text, "Download finished: report.pdf");
    EXPECT_TRUE(log.has("notices: a download finished"));
    scan();
    EXPECT_TRUE(notices().empty());
}

TEST_F(Notices, TheBatteryInThePhonesLanguage) {
    phoneLang.store("he-IL");
    start();
    // Unlike a download, a battery reading needs no second pass: 14 lies in the upper range and is
    // announced at once.
    onBattery(14);
    scan();
    auto got = notices();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Key, "battery");
    EXPECT_EQ(got[0].Text, "הסוללה של " + hostname() + " ב-14%. כדאי לחבר למטען");
    EXPECT_TRUE(log.has("notices: battery at 14%"));
}

TEST_F(Notices, WithNoPhoneSignedInTheNoticeIsDroppedAndTheStateStillAdvances) {
    {
        std::lock_guard lk(clientsMu);
        clients.clear();
        lastActive = nullptr;
    }
    start();
    setFiles({{"while away.zip", 9}});
    onBattery(10);
    // Two passes, so that the download finishes and the battery notice falls due while nobody is
    // there to receive them.
    scan();
    scan();
    {
        std::lock_guard lk(clientsMu);
        clients = {phone};
        lastActive = phone;
    }
    scan();
    scan();
    // Notices held back for later would arrive in these two passes.
    EXPECT_TRUE(notices().empty());
    // 6 percent is due a notice of its own, which shows that the watch is still running and now
    // reaches the phone.
    onBattery(6);
    scan();
    EXPECT_EQ(notices().size(), 1u);
}

TEST_F(Notices, NoDownloadsFolderWatchesTheBatteryAlone) {
    hasFolder = false;
    start();
    onBattery(15);
    scan();
    scan();
    EXPECT_EQ(lists.load(), 0);
    // Logged once over the start and two scans, so the missing folder is not reported at each
    // pass.
    EXPECT_EQ(log.count("notices: no Downloads folder: not found"), 1u);
    EXPECT_EQ(notices().size(), 1u);
}

TEST_F(Notices, AFaultEndsTheWatch) {
    start();
    // Set after the start, so the first scan succeeds and the fault strikes in a later pass.
    listFault = true;
    scan();
    int after = lists.load();
    EXPECT_TRUE(log.has("panic in notices: listing broke"));
    scan();
    scan();
    EXPECT_EQ(lists.load(), after);
    // The count of listings no longer grows, and no timer is left that could start another pass.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ListFolderFiles, FilesWithTheirSizesNotFolders) {
    // The process id keeps test processes running side by side out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() / ("orv-notices-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "sub");
    std::ofstream(dir / "a.bin", std::ios::binary) << std::string(7, 'x');
    std::ofstream(dir / "ש.txt", std::ios::binary) << "";
    auto got = listFolderFiles(dir);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (FolderFiles{{"a.bin", 7}, {"ש.txt", 0}}));
    // A folder that can't be read gives no value, which a caller can tell from an empty folder.
    EXPECT_FALSE(listFolderFiles(dir / "missing"));
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace orv::test
