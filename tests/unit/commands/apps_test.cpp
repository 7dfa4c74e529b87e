/*
 * Checks how programs are named, how a spoken name is matched to an open window, and how a change
 * of the window in front reaches the phones. Naming, cleaning, scoring and filtering are plain
 * functions tested with tables. They build on each other: matching cleans the spoken words, scores
 * them against each window's executable, friendly name and title, and gives the index of the
 * winner. The watcher is stepped by hand over a scripted desktop, and the names it yields are
 * compared with the messages sent to a signed-in phone and with the tips asked for.
 */
#include "commands/apps.h"

#include "unit/fakes/fake_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace orv::test {
namespace {

// In a browser the title can name a site, which then wins over the browser's own name; in another
// program the title is ignored. Known executables get a friendly name, and the rest get the file
// name without ".exe" and with a capital first letter, also beyond ASCII. An empty path gives an
// empty name even when there is a title.
TEST(AppName, FromThePathAndTheTitle) {
    struct Case {
        const char* exe;
        const char* title;
        const char* name;
    } cases[] = {
        {"C:\\Program Files\\Google\\Chrome\\chrome.exe", "Inbox (3) - Gmail - Google Chrome", "Gmail"},
        {"C:\\Chrome\\CHROME.EXE", "New Tab - Google Chrome", "Chrome"},
        {"C:\\Edge\\msedge.exe", "Design review | Microsoft Teams", "Teams"},
        {"C:\\x\\firefox.exe", "WhatsApp and Gmail", "WhatsApp"}, // the first pair of the table wins
        {"C:\\Slack\\slack.exe", "general - Slack", "Slack"},
        {"C:\\Apps\\slack.exe", "gmail in a Slack title", "Slack"}, // not a browser
        {"C:/unix/style/Code.exe", "", "VS Code"},
        {"C:\\tools\\foo.exe", "", "Foo"},
        {"C:\\obs\\obs64.exe", "", "Obs64"},
        {"C:\\tools\\.hidden", "", ".hidden"},
        {"C:\\tools\\noext", "", "Noext"},
        {"C:\\tools\\Über.exe", "", "Über"},
        {"", "a title", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        EXPECT_EQ(appName(c.exe, c.title), c.name);
    }
}

// Case, outer spaces and punctuation go first, then words around the name, then spoken names are
// mapped. Each affix gets one turn in a fixed order: "the my slack" loses "the " and then "my ",
// but "my the slack" keeps "the " because its turn has passed. "whats app" must be recognised as a
// whole, or it would lose " app" as a suffix. Input that is just punctuation gives an empty word.
TEST(CleanSpoken, AffixesAndSpokenNames) {
    struct Case {
        const char* spoken;
        const char* word;
    } cases[] = {
        {"  The Word Window!  ", "word"},
        {"my chrome tab", "chrome"},
        {"Spotify app.", "spotify"},
        {"the my slack", "slack"},     // both prefixes, in order
        {"my the slack", "the slack"}, // "the " is no longer at the start when its turn comes
        {"notes app window", "notes"}, // " window" first, then " app" is at the end
        {"הוורד", "word"},
        {"את הוורד", "word"},
        {"את כרום", "chrome"},
        {"ווטסאפ חלון", "whatsapp"},
        {"whats app", "whatsapp"},        // a spoken name that ends like a suffix
        {"whats app window", "whatsapp"},
        {"Visual Studio Code", "vs code"},
        {"גוגל כרום", "chrome"},
        {"ה", "ה"},
        {"photoshop", "photoshop"},
        {"?!", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spoken);
        EXPECT_EQ(cleanSpoken(c.spoken), c.word);
    }
}

// 4 is an exact name, 3 a part of the name or executable, 2 a part of the title and 0 no match.
// Gmail scores 4 against the tab named after it but 0 against another Chrome window, since the
// title decides the friendly name.
TEST(MatchWindow, Scores) {
    winInfo word{"C:\\Office\\WINWORD.EXE", "Report.docx - Word"};
    winInfo chrome{"C:\\Chrome\\chrome.exe", "New Tab - Google Chrome"};
    winInfo gmail{"C:\\Chrome\\chrome.exe", "Inbox - Gmail"};
    winInfo term{"C:\\WT\\WindowsTerminal.exe", "pwsh in ~/word"};
    winInfo notes{"C:\\Tools\\mynotes.exe", "Plans"};
    struct Case {
        const char* query;
        const winInfo& w;
        int score;
    } cases[] = {
        {"word", word, 4},                     // the friendly name
        {"winword", word, 4},                  // the executable without ".exe"
        {"wor", word, 3},                      // inside the name
        {"note", notes, 3},                    // inside the executable (more than two bytes)
        {"my", notes, 3},                      // "Mynotes" is its friendly name
        {"no", notes, 3},     {"re", word, 2}, // only the title holds it
        {"plans", notes, 2},  {"gmail", gmail, 4}, {"gmail", chrome, 0}, {"word", term, 2}, {"excel", word, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(matchScore(c.query, c.w), c.score);
    }
}

// The result is an index into the list, or -1 for no match. The list runs from the topmost window
// down, so among equal scores the first wins. "chrome" scores just 2 on window 0, by its title,
// and 4 on windows 1 and 2, so it gives 1.
TEST(MatchWindow, PicksTheBestAndTheTopmostOfEqualOnes) {
    std::vector<winInfo> ws = {
        {"C:\\WT\\WindowsTerminal.exe", "notes about chrome"},
        {"C:\\Chrome\\chrome.exe", "New Tab - Google Chrome"},
        {"C:\\Chrome\\chrome.exe", "Other - Google Chrome"},
        {"C:\\Office\\WINWORD.EXE", "Report - Word"},
    };
    EXPECT_EQ(matchWindow("about chrome", ws), 0) << "only the first title holds it";
    EXPECT_EQ(matchWindow("chrome", ws), 1) << "the nearer one of two Chrome windows";
    EXPECT_EQ(matchWindow("the Word window", ws), 3);
    EXPECT_EQ(matchWindow("הוורד", ws), 3);
    EXPECT_EQ(matchWindow("photoshop", ws), -1);
    // A blank request cleans to an empty word. It must be rejected before scoring, because an
    // empty word is contained in any title.
    EXPECT_EQ(matchWindow("  ", ws), -1);
    EXPECT_EQ(matchWindow("word", {}), -1);
}

// Ids 2 to 8 each have one reason to be left out: an owner window, no title, the program itself,
// three Windows shell hosts told by their executable, and a cloaked window. Id 9 equals 8 except
// for the cloak, so that flag alone makes the difference.
TEST(SwitchTargets, LeavesOutWhatIsNeverMeant) {
    std::vector<TopWindow> all = {
        {.id = 1, .exe = "C:\\a\\word.exe", .title = "Doc"},
        {.id = 2, .exe = "C:\\a\\word.exe", .title = "Find", .owned = true},
        {.id = 3, .exe = "C:\\a\\word.exe", .title = ""},
        {.id = 4, .exe = "C:\\o\\Orvalesca.exe", .title = "Orvalesca", .ownProcess = true},
        {.id = 5, .exe = "C:\\Windows\\SystemApps\\TextInputHost.exe", .title = "Input"},
        {.id = 6, .exe = "C:\\Windows\\ShellExperienceHost.exe", .title = "Start"},
        {.id = 7, .exe = "C:\\Windows\\SearchHost.exe", .title = "Search"},
        {.id = 8, .exe = "C:\\a\\slack.exe", .title = "Slack", .cloaked = true},
        {.id = 9, .exe = "C:\\a\\slack.exe", .title = "Slack"},
    };
    std::vector<std::uintptr_t> ids;
    for (const auto& w : switchTargets(all))
        ids.push_back(w.id);
    EXPECT_THAT(ids, ElementsAre(1u, 9u));
}

// -- the foreground watcher

struct FakeFg final : ForegroundPort {
    struct W {
        std::string title, cls, exe;
        bool own = false;
    };
    // Keyed by window id. The lookups use operator[], so an id that was not scripted answers with
    // empty strings and is added to the map.
    std::map<std::uintptr_t, W> ws;
    // Zero means that no window is in front.
    std::uintptr_t fg = 0;
    std::uintptr_t foreground() override { return fg; }
    std::string title(std::uintptr_t h) override { return ws[h].title; }
    std::string windowClass(std::uintptr_t h) override { return ws[h].cls; }
    std::string windowExe(std::uintptr_t h) override { return ws[h].exe; }
    bool ownProcess(std::uintptr_t h) override { return ws[h].own; }
};

// Adds the foreground state to the link's test world. That state and the ports are global, so the
// state is reset before and after a test and the ports are put back.
class Fg : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        resetForeground();
        saved = appPorts();
        // Records the names for which a tip is considered, to compare them with what the phones
        // were told.
        appPorts().maybeTip = [this](const std::string& n) { tips.push_back(n); };
    }
    void TearDown() override {
        appPorts() = saved;
        resetForeground();
        LinkTest::TearDown();
    }
    // Does one round of watching: a step, then the announcement if the step found a new name. An
    // empty result means that nothing was sent.
    std::optional<std::string> look() {
        auto n = watch.step();
        if (n) foregroundChanged(*n);
        return n;
    }
    FakeFg desk;
    ForegroundWatch watch{desk};
    std::vector<std::string> tips;
    AppPorts saved;
};

TEST_F(Fg, TellsThePhonesWhenTheApplicationInFrontChanges) {
    auto [phone, conn] = signedIn("Pixel", "127.0.0.1:4001");
    desk.ws[1] = {"Inbox - Gmail - Google Chrome", "Chrome_WidgetWin_1", "C:\\Chrome\\chrome.exe"};
    desk.ws[2] = {"Doc - Word", "OpusApp", "C:\\Office\\WINWORD.EXE"};
    desk.ws[3] = {"Doc2 - Word", "OpusApp", "C:\\Office\\WINWORD.EXE"};
    desk.ws[4] = {"Orvalesca", "OrvWindow", "C:\\o\\Orvalesca.exe", true};

    EXPECT_EQ(look(), std::nullopt) << "no foreground window";
    desk.fg = 1;
    EXPECT_EQ(look(), "Gmail");
    EXPECT_EQ(look(), std::nullopt) << "same window, same title";
    // The window stays the same and just its title changes, so the watcher has to compare titles
    // as well as ids.
    desk.ws[1].title = "Pull requests - GitHub - Google Chrome"; // another tab
    EXPECT_EQ(look(), "GitHub");
    desk.fg = 2;
    EXPECT_EQ(look(), "Word");
    // The name is still Word, so the phones hear nothing, yet the stored window details stay those
    // of a Word window.
    desk.fg = 3;
    EXPECT_EQ(look(), std::nullopt) << "another window of the same application";
    EXPECT_EQ(foregroundApp().cls, "OpusApp");
    // Bringing the program itself to the front must not replace what is known about the
    // application the user was working in.
    desk.fg = 4;
    EXPECT_EQ(look(), std::nullopt) << "the program's own window";
    EXPECT_EQ(foregroundApp().exe, "C:\\Office\\WINWORD.EXE") << "kept from the last window of another program";

    std::vector<std::string> names;
    for (const auto& m : sent(*conn)) {
        EXPECT_EQ(m.T, "fg");
        names.push_back(m.Name);
    }
    // Seven looks follow the first empty one, but three messages go out: one for each look that
    // returned a name.
    EXPECT_THAT(names, ElementsAre("Gmail", "GitHub", "Word"));
    EXPECT_EQ(tips, names);
    EXPECT_EQ(foregroundApp().name, "Word");
}

} // namespace
} // namespace orv::test
