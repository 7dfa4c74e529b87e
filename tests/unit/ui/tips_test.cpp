/*
 * Tests the hint shown when the user switches to an application, from the bottom up: matching
 * whole words, finding an application's row, choosing the wake word for a language, composing the
 * line, and then maybeTip, which decides whether to show it. The first four groups call plain
 * functions, mostly from tables. The MaybeTip fixture hands Tips a virtual clock and lambdas over
 * its own fields. A test there changes a field or moves the clock, calls maybeTip, and reads what
 * was shown and what was stored.
 */
#include "ui/tips.h"

#include "ui/island.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

using namespace std::chrono_literals;

// Hebrew is written as UTF-8 bytes, two for each letter, so the strings do not depend on the
// encoding assumed for the source.
const std::string alef = "\xD7\x90";          // א
const std::string heName = "\xD7\x9E\xD7\x97\xD7\xA9\xD7\x91"; // מחשב

TEST(Tips, WholeWordsOnly) {
    struct Case {
        std::string s, w;
        bool want;
    };
    // A match needs a boundary on both sides: an end of the string or a character that is neither
    // a letter nor a digit. So "my-edge.exe" matches between its hyphen and dot, while "edge2"
    // does not. An empty word matches nothing.
    const std::vector<Case> cases = {
        {"microsoft word", "word", true},
        {"wordpad", "word", false},
        {"knowledge base", "edge", false},
        {"microsoft edge", "edge", true},
        {"edge", "edge", true},
        {"edge2", "edge", false},
        {"2edge", "edge", false},
        {"my-edge.exe", "edge", true},
        {"edge edgeword", "edge", true},
        {"edgeword edge", "edge", true}, // a later occurrence still counts
        {alef + "word", "word", false},  // a Hebrew letter right before is a word character
        {"word" + alef, "word", false},
        {"\xC3\xA9word", "word", false}, // é before
        {"\xE2\x80\x94word", "word", true}, // a dash before is not
        {"\x80word", "word", true},      // a stray byte is not a letter
        {"", "word", false},
        {"word", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hasWords(c.s, c.w), c.want) << c.s << " / " << c.w;
}

TEST(Tips, TheRowOfAnApplication) {
    struct Case {
        std::string app;
        int row;
    };
    // The number is the row and -1 means no row. "YouTube - Google Chrome" fits both YouTube and
    // Chrome and takes 1, the lower row. "WordPad" and "Knowledge Base" hold "word" and "edge"
    // only inside longer words.
    const std::vector<Case> cases = {
        {"Spotify", 0},
        {"VLC media player", 0},
        {"YouTube Music", 0}, // row order: the music row comes before plain YouTube
        {"YouTube - Google Chrome", 1},
        {"Google Chrome", 2},
        {"Microsoft Word", 3},
        {"WordPad", -1},
        {"Knowledge Base", -1},
        {"WhatsApp", 4},
        {"Microsoft Teams", 5},
        {"Excel", 6},
        {"File Explorer", 7},
        {"", -1},
        {"Calculator", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(tipKey(c.app), c.row) << c.app;
}

TEST(Tips, WakeNames) {
    struct Case {
        std::string wakes;
        bool he;
        std::string want;
    };
    // Names are split at commas and trimmed, and empty pieces are skipped. When nothing is left
    // the answer is "computer", even for Hebrew.
    const std::vector<Case> cases = {
        {"computer, " + heName, false, "computer"},
        {"computer, " + heName, true, heName},
        {" Orva ", true, "Orva"}, // none fits: the first
        {",", false, "computer"},
        {",", true, "computer"},
        {"", false, "computer"},
        {" , ,", true, "computer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wakeFor(c.wakes, c.he), c.want) << c.wakes;
        // islandWake is held to the same table, so the hint and the island cannot give the user
        // different names.
        EXPECT_EQ(islandWake(c.wakes, c.he), c.want) << c.wakes;
    }
}

TEST(Tips, TheLine) {
    // The literal is split after \x9C because a hex escape swallows every hex digit that follows,
    // and the "c" of "computer" is one.
    EXPECT_EQ(tipText("Spotify", 0, "en-US", "computer, " + heName), "In Spotify, try: \xE2\x80\x9C" "computer, next\xE2\x80\x9D");
    EXPECT_EQ(tipText("Spotify", 0, "en", ","), "In Spotify, try: \xE2\x80\x9C" "computer, next\xE2\x80\x9D");
    // Shared by both Hebrew expectations, so they differ only in the prefix and the name. It opens
    // with the low quote U+201E where the English line has U+201C.
    const std::string tail = " \xD7\x90\xD7\xA4\xD7\xA9\xD7\xA8 \xD7\x9C\xD7\xA0\xD7\xA1\xD7\x95\xD7\xAA: \xE2\x80\x9E" + heName +
                             ", \xD7\x94\xD7\x91\xD7\x90\xE2\x80\x9D";
    // A Latin name gets "ב-", a Hebrew one "ב" joined to it; "iw" is Hebrew too.
    EXPECT_EQ(tipText("Spotify", 0, "he-IL", "computer, " + heName), "\xD7\x91-Spotify" + tail);
    // The tag is in capitals here, so the language has to be recognised whatever its case.
    EXPECT_EQ(tipText("\xD7\xA1\xD7\xA4\xD7\x95\xD7\x98\xD7\x99\xD7\xA4\xD7\x99\xD7\x99", 0, "IW", "computer, " + heName),
              "\xD7\x91\xD7\xA1\xD7\xA4\xD7\x95\xD7\x98\xD7\x99\xD7\xA4\xD7\x99\xD7\x99" + tail);
    // The highest row in the table above is 7. A row past it gives an empty line.
    EXPECT_EQ(tipText("x", 8, "en", "a"), "");
}

class MaybeTip : public ::testing::Test {
protected:
    VirtualClock clock;
    bool phone = true, locked = false;
    Config settings;
    // Counts the calls to withConfig, so a test can tell that nothing was written, not just that
    // the values look unchanged.
    int saves = 0;
    std::vector<std::string> lines;
    // Declared last, so it is built after the fields its lambdas use and destroyed before them.
    Tips tips{{.clock = &clock,
               .phoneSignedIn = [this] { return phone; },
               .pcLocked = [this] { return locked; },
               .withConfig =
                   [this](const std::function<void(Config&)>& change) {
                       change(settings);
                       ++saves;
                   },
               .readConfig = [this] { return settings; },
               .phoneLang = [] { return std::string("en-US"); },
               .phoneWake = [] { return std::string("computer, \xD7\x9E\xD7\x97\xD7\xA9\xD7\x91"); },
               .previewSet = [this](const std::string& t, bool sticky, int ms) {
                   // Text and duration are joined into one string, so a single comparison checks
                   // both, as in "...|7000".
                   lines.push_back(t + "|" + (sticky ? "sticky" : std::to_string(ms)));
               }}};
};

TEST_F(MaybeTip, OncePerRowEverAndOneEveryFiveMinutes) {
    tips.maybeTip("Spotify");
    EXPECT_EQ(lines, (std::vector<std::string>{"In Spotify, try: \xE2\x80\x9C" "computer, next\xE2\x80\x9D|7000"}));
    EXPECT_EQ(settings.TippedApps, (std::vector<std::string>{"spotify"}));
    // Ten minutes is well past the waiting time, so only the used row can stop the next tip.
    clock.advance(10min);
    tips.maybeTip("VLC media player"); // row 0 was tipped
    EXPECT_EQ(lines.size(), 1u);
    tips.maybeTip("Google Chrome");
    EXPECT_EQ(lines.size(), 2u);
    clock.advance(4min);
    tips.maybeTip("Microsoft Word"); // within 5 minutes of the last tip
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(settings.TippedApps, (std::vector<std::string>{"spotify", "chrome"}));
    // Exactly 5 minutes since the Chrome tip, which is enough. The refused try a minute ago
    // neither restarted the wait nor used up Word's row.
    clock.advance(1min);
    tips.maybeTip("Microsoft Word");
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(settings.TippedApps, (std::vector<std::string>{"spotify", "chrome", "word"}));
}

TEST_F(MaybeTip, NothingShownNorRecorded) {
    struct Case {
        const char* name;
        bool phone, locked, hidden;
    };
    // Each case breaks one condition and leaves the other two met, so a failure points at that
    // condition.
    for (const auto& c : {Case{"no phone", false, false, false}, Case{"locked", true, true, false},
                          Case{"bubble hidden", true, false, true}}) {
        SCOPED_TRACE(c.name);
        phone = c.phone;
        locked = c.locked;
        settings.HideBubble = c.hidden;
        tips.maybeTip("Spotify");
        EXPECT_TRUE(lines.empty());
        EXPECT_TRUE(settings.TippedApps.empty());
        EXPECT_EQ(saves, 0);
    }
    // Nothing recorded means the first allowed switch still tips at once.
    phone = true;
    locked = false;
    settings.HideBubble = false;
    tips.maybeTip("Spotify");
    // The clock has not moved, so a blocked try that had started the 5-minute wait would leave
    // this empty.
    EXPECT_EQ(lines.size(), 1u);
}

} // namespace
} // namespace orv
