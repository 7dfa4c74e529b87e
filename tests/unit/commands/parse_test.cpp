/*
 * Checks how spoken or typed text becomes an Action. matchCommand tries the table's rows on the
 * text as given, while parseCommand also tries loosened forms made by looser, first shallow and
 * then deep. tidyArg strips courtesy words from the ends of an argument. Further tests cover bad
 * UTF-8, the length cap with its match limit, and concurrent use of the table, which is compiled
 * once and shared by the whole process.
 */
#include "commands/command.h"

#include "unit/fakes/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orv {
namespace {

// Holds the expected fields in the order in which expectAction builds an Action from them, so the
// case tables depend on that order.
struct Expect {
    std::string kind;
    std::string arg;
    std::string say;
};

// Formats a result for failure messages, for example volset [30] "" for a volume command.
std::string show(const std::optional<Action>& a) {
    if (!a) return "(none)";
    return a->Kind + " [" + a->Arg + "] \"" + a->Say + "\"";
}

// An empty want means that the text must not match at all.
void expectAction(const std::optional<Action>& got, const std::optional<Expect>& want, const std::string& text) {
    if (!want) {
        EXPECT_FALSE(got) << text << " -> " << show(got);
        return;
    }
    // A failed assertion returns from this helper before got is dereferenced. The caller's loop
    // goes on to its next case.
    ASSERT_TRUE(got) << text;
    // The parentheses around the Action keep the commas inside its braces from being read as
    // separate macro arguments.
    EXPECT_EQ(*got, (Action{want->kind, want->arg, want->say})) << text << " -> " << show(got);
}

// One text per row and language, as spoken (so letter case and the row's own reply show too).
TEST(CommandTable, EveryRowMatchesInEnglishAndHebrew) {
    // An empty reply in a row means the table gives no fixed text for that command. Arguments come
    // out trimmed and tidied but keep their case: "Launch the Spotify app" gives "Spotify app".
    // The mute row passes on the words spoken, so "unmute" can be told from "mute".
    struct Case {
        const char* text;
        Expect want;
    } cases[] = {
        {"What can I say", {"help", "", "Showing the command list"}},
        {"מה אפשר להגיד לך", {"help", "", "Showing the command list"}},
        {"Take it back", {"undo", "", ""}},
        {"תחזיר את זה כמו שהיה", {"undo", "", ""}},
        {"Take a note: buy milk ", {"note", "buy milk", ""}},
        {"תזכור שלקנות חלב", {"note", "לקנות חלב", ""}},
        {"read the selection", {"read", "", ""}},
        {"תקריא לי", {"read", "", ""}},
        {"COPY THAT", {"copy", "", "Copied"}},
        {"תעתיק את זה", {"copy", "", "Copied"}},
        {"paste here", {"paste", "", "Pasted"}},
        {"תדביק פה", {"paste", "", "Pasted"}},
        {"cut this", {"cut", "", "Cut"}},
        {"תגזור את זה", {"cut", "", "Cut"}},
        {"Select Everything", {"selectall", "", "Selected everything"}},
        {"תסמני הכל", {"selectall", "", "Selected everything"}},
        {"send the PC's sound to my phone", {"spkphone", "", "Sound on the phone"}},
        {"תעביר את הצליל של המחשב לטלפון", {"spkphone", "", "Sound on the phone"}},
        {"bring the sound back to the computer", {"spkpc", "", "Sound back on the PC"}},
        {"תחזיר את הצליל למחשב", {"spkpc", "", "Sound back on the PC"}},
        {"reboot", {"restart", "", "Restarting in 10 seconds"}},
        {"הפעל מחדש", {"restart", "", "Restarting in 10 seconds"}},
        {"Launch the Spotify app", {"open", "Spotify app", ""}},
        {"פתח את כרום", {"open", "כרום", ""}},
        {"quit that app", {"close", "that app", ""}},
        {"סגור אותה", {"close", "אותה", ""}},
        {"close the window", {"close", "", "Closed the window"}},
        {"תסגור את האפליקציה", {"close", "", "Closed the window"}},
        {"toggle play", {"play", "", "Play/pause"}},
        {"עצור נגינה", {"play", "", "Play/pause"}},
        {"next song", {"next", "", "Next track"}},
        {"השיר הבא", {"next", "", "Next track"}},
        {"previous track", {"prev", "", "Previous track"}},
        {"השיר הקודם", {"prev", "", "Previous track"}},
        {"stop playing", {"mediastop", "", "Stopped"}},
        {"תעצור", {"mediastop", "", "Stopped"}},
        {"Set the volume to 30%", {"volset", "30", ""}},
        {"עוצמת הקול ל 30 אחוז", {"volset", "30", ""}},
        {"turn it up", {"volup", "", "Volume up"}},
        {"תגביר את הווליום", {"volup", "", "Volume up"}},
        {"softer", {"voldown", "", "Volume down"}},
        {"יותר שקט", {"voldown", "", "Volume down"}},
        {"unmute", {"mute", "unmute", "Mute toggled"}},
        {"בטל השתקה", {"mute", "בטל השתקה", "Mute toggled"}},
        {"lock the computer", {"lock", "", "Locked"}},
        {"נעל את המחשב", {"lock", "", "Locked"}},
        {"go to sleep", {"sleep", "", "Going to sleep"}},
        {"מצב שינה", {"sleep", "", "Going to sleep"}},
        {"Shutdown", {"shutdown", "", "Shutting down in 10 seconds"}},
        {"תכבה את המחשב", {"shutdown", "", "Shutting down in 10 seconds"}},
        {"what's on the screen", {"peek", "", ""}},
        {"צילום מסך", {"peek", "", ""}},
        {"minimise all", {"desktop", "", "Showing the desktop"}},
        {"תקפוץ לשולחן העבודה", {"desktop", "", "Showing the desktop"}},
        {"minimize window", {"minimize", "", "Minimized"}},
        {"תמזער", {"minimize", "", "Minimized"}},
        {"Switch to Word", {"goto", "Word", ""}},
        {"תעבור לוורד", {"goto", "וורד", ""}},
    };
    // Uses matchCommand so that each text has to match a row as it stands; parseCommand could hide
    // a gap in a row by loosening the text first.
    for (const auto& c : cases)
        expectAction(matchCommand(c.text), c.want, c.text);
}

// Texts that more than one row can match: the earlier row wins.
TEST(CommandTable, RowOrderDecidesBetweenRows) {
    // For example, "go to the desktop" would also fit the goto row with "desktop" as its argument,
    // and "play on my phone" begins like the plain play command. Moving a row in the table can
    // change these results without any pattern being edited.
    struct Case {
        const char* text;
        Expect want;
    } cases[] = {
        {"stop", {"mediastop", "", "Stopped"}},
        {"stop the phone speaker", {"spkpc", "", "Sound back on the PC"}},
        {"close it", {"close", "it", ""}},
        {"close", {"close", "", "Closed the window"}},
        {"go to the desktop", {"desktop", "", "Showing the desktop"}},
        {"לך לשולחן העבודה", {"desktop", "", "Showing the desktop"}},
        {"turn off", {"shutdown", "", "Shutting down in 10 seconds"}},
        {"כבה", {"shutdown", "", "Shutting down in 10 seconds"}},
        {"כבה את הרמקול בטלפון", {"spkpc", "", "Sound back on the PC"}},
        {"play on my phone", {"spkphone", "", "Sound on the phone"}},
        {"play", {"play", "", "Play/pause"}},
        {"תפעיל מחדש", {"restart", "", "Restarting in 10 seconds"}},
        {"go to sleep", {"sleep", "", "Going to sleep"}},
    };
    for (const auto& c : cases)
        expectAction(parseCommand(c.text), c.want, c.text);
}

TEST(CommandParse, SpokenEdgeCases) {
    // A row that needs an argument doesn't match without one, so a bare "open" or "note" gives
    // nothing. The volume isn't limited to 100 at this stage: "150" is passed on as it is, while
    // "1000" doesn't match. "please please" has no words left after loosening and so finds no row.
    struct Case {
        const char* text;
        std::optional<Expect> want;
    } cases[] = {
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {" ..!? ,, ", std::nullopt},
        {"open", std::nullopt},
        {"note", std::nullopt},
        {"take a note", std::nullopt},
        {"What can I say?", Expect{"help", "", "Showing the command list"}},
        {"  Copy that!!  ", Expect{"copy", "", "Copied"}},
        {"Open Chrome", Expect{"open", "Chrome", ""}},
        {"open the my chrome please now", Expect{"open", "chrome", ""}},
        {"Please lock the PC", Expect{"lock", "", "Locked"}},
        {"can you take a note buy milk", Expect{"note", "buy milk", ""}},
        {"remember that i left", Expect{"note", "i left", ""}},
        {"תפתחי את וואטסאפ", Expect{"open", "וואטסאפ", ""}},
        {"set volume to 150", Expect{"volset", "150", ""}},
        {"volume 1000", std::nullopt},
        {"volume 50%", Expect{"volset", "50", ""}},
        {"set the volume to 50 percent", Expect{"volset", "50", ""}},
        {"switch to the word window", Expect{"goto", "word window", ""}},
        {"shut down please", Expect{"shutdown", "", "Shutting down in 10 seconds"}},
        // An argument found on a loosened text is lower-case.
        {"Please open Chrome", Expect{"open", "chrome", ""}},
        {"Could you go to Slack now", Expect{"goto", "slack", ""}},
        // Only the deep pass drops the fillers and the article.
        {"הגבר לי את הווליום", Expect{"volup", "", "Volume up"}},
        {"צילום המסך", Expect{"peek", "", ""}},
        {"מזער את הכול", Expect{"desktop", "", "Showing the desktop"}},
        {"תציג את שולחן העבודה", Expect{"desktop", "", "Showing the desktop"}},
        {"please please", std::nullopt},
    };
    // Goes through parseCommand, so a case may succeed on the text itself or on a loosened form.
    // The argument shows which: "Open Chrome" keeps its capital because the text matched directly,
    // while "Please open Chrome" matched only after being lower-cased.
    for (const auto& c : cases)
        expectAction(parseCommand(c.text), c.want, c.text);
}

// Unicode simple case folding: the long s folds to "s", the Kelvin sign to "k".
TEST(CommandTable, CaselessBeyondAscii) {
    expectAction(matchCommand("\u017Ftop"), Expect{"mediastop", "", "Stopped"}, "long s");
    expectAction(matchCommand("LOC\u212A"), Expect{"lock", "", "Locked"}, "Kelvin sign");
    // Letter case is ignored for the comparison only; the argument is taken from the text as it
    // was given.
    expectAction(matchCommand("Open \u00C4rger"), Expect{"open", "\u00C4rger", ""}, "the argument keeps its case");
}

TEST(CommandParse, MatchesTheWholeTextOnly) {
    // "$" is the very end: no line break after a command, and nothing before it.
    EXPECT_FALSE(matchCommand("copy\n"));
    // Courtesy words before or after a command are not the table's concern. These texts need
    // parseCommand, which loosens them.
    EXPECT_FALSE(matchCommand("please copy"));
    EXPECT_FALSE(matchCommand("copy that now"));
    // A note's text can't run across a line break, so the row doesn't match even its first line.
    EXPECT_FALSE(matchCommand("note a\nb"));
    expectAction(parseCommand("copy\n"), Expect{"copy", "", "Copied"}, "copy + line feed");
}

TEST(CommandLooser, ShallowAndDeepPasses) {
    // Loosening lower-cases the text, splits it at white space, drops courtesy words and joins the
    // rest with single spaces: "open  now\tthe   window" becomes "open the window". The deep form
    // also drops fillers and articles, giving "open window".
    struct Case {
        const char* text;
        const char* shallow;
        const char* deep;
    } cases[] = {
        {"Please lock the PC", "lock the pc", "lock pc"},
        {"open  now\tthe   window", "open the window", "open window"},
        {"please now", "", ""},
        // Openers: each once, in their order, only at the front and with their space.
        {"can you could you open it", "open it", "open it"},
        {"could you can you open it", "can you open it", "can you open it"},
        {"can you please open it", "open it", "open it"},
        {"open can you it", "open can you it", "open can you it"},
        {"can you", "can you", "can you"},
        {"תוכלי אפשר לנעול", "לנעול", "לנעול"},
        {"אפשר תוכלי לנעול", "תוכלי לנעול", "תוכלי לנעול"},
        // The verb form is mended on the first kept word only.
        {"תפתחי את וואטסאפ", "תפתח את וואטסאפ", "תפתח וואטסאפ"},
        {"בבקשה תסגרי", "תסגור", "תסגור"},
        {"פתח תסגרי", "פתח תסגרי", "פתח תסגרי"},
        {"לי הגבירי", "לי הגבירי", "הגבר"},
        // The article goes from later words of four letters or more, when deep.
        {"פתח הבית", "פתח הבית", "פתח בית"},
        {"פתח הבא", "פתח הבא", "פתח הבא"},
        {"הבית הבית", "הבית הבית", "הבית בית"},
        {"מזער הכול", "מזער הכל", "מזער הכל"},
        {"כול", "הכל", "הכל"},
        {"פתח כול", "פתח הכל", "פתח הכל"},
        // Lower-case by code point, beyond ASCII too; Hebrew has no case.
        {"OPEN ÄRGER", "open ärger", "open ärger"},
        {"ΣΟΦΙΑ ПРИВЕТ İ", "σοφια привет i", "σοφια привет i"},
        {"open\u00a0chrome\u3000now", "open chrome", "open chrome"},
    };
    // Both forms are checked for every text, so a change meant for the deep form that leaks into
    // the shallow one shows up here.
    for (const auto& c : cases) {
        EXPECT_EQ(looser(c.text, false), c.shallow) << c.text;
        EXPECT_EQ(looser(c.text, true), c.deep) << c.text;
    }
}

TEST(CommandTidyArg, CourtesyWordsAtEitherEnd) {
    // Words go from the front and the back until none of the listed ones is left at either end:
    // "my the chrome" loses two and "x please please" loses two. The last remaining word is kept
    // even if it is a listed one, so an argument never becomes empty this way. Case is ignored
    // when comparing, and what remains keeps its own.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  the chrome  ", "chrome"},
        {"The Chrome", "Chrome"},
        {"my the chrome", "chrome"},
        {"me my word", "word"},
        {"chrome please now", "chrome"},
        {"Chrome NOW", "Chrome"},
        {"x please please", "x"},
        {"לי את וואטסאפ בבקשה", "וואטסאפ"},
        {"וואטסאפ עכשיו", "וואטסאפ"},
        // A word alone stays, and only whole words go.
        {"the", "the"},
        {"please", "please"},
        {"the ", "the"},
        {"theme", "theme"},
        {"snow", "snow"},
        {"my", "my"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tidyArg(c.in), c.out) << c.in;
}

TEST(CommandAction, DangerousAndNeedsScreen) {
    // This list is written by hand and not read from the table, so a new kind has to be added here
    // to be checked.
    const char* kinds[] = {"help",      "undo",     "note",      "read",    "copy",    "paste",    "cut",
                           "selectall", "spkphone", "spkpc",     "restart", "open",    "close",    "play",
                           "next",      "prev",     "mediastop", "volset",  "volup",   "voldown",  "mute",
                           "lock",      "sleep",    "shutdown",  "peek",    "desktop", "minimize", "goto"};
    // Every kind above is checked in both directions: those listed here must need the screen and
    // the others must not. "lock" and "sleep" belong to the others.
    const std::vector<std::string> screen = {"copy", "cut",     "paste",    "selectall", "open", "close",
                                             "goto", "desktop", "minimize", "peek",      "help"};
    for (const char* k : kinds) {
        // Only the kind is filled in, since both answers have to follow from it alone.
        Action a{k, "", ""};
        EXPECT_EQ(a.dangerous(), std::string(k) == "shutdown" || std::string(k) == "restart") << k;
        EXPECT_EQ(a.needsScreen(), std::find(screen.begin(), screen.end(), k) != screen.end()) << k;
    }
}

// Bad bytes from a phone match nothing, even after loosening (they are not turned into U+FFFD).
TEST(CommandParse, InvalidUtf8MatchesNothing) {
    // Covers a byte that never occurs in UTF-8, sequences cut off at the end, an encoded surrogate
    // and an overlong form, in command words, in arguments and after courtesy words.
    const char* texts[] = {
        "\xff",          "copy\xff",       "open chr\xfeome", "note \xc3", "open \xed\xa0\x80", "please open \xff",
        "תפתחי את \xd7", "go to \xc0\xaf",
    };
    for (const char* t : texts) {
        EXPECT_FALSE(parseCommand(t)) << show(parseCommand(t));
        EXPECT_FALSE(matchCommand(t));
    }
    // The replacement character itself is valid text when the phone really sends it, so it must
    // pass as an argument. This is why bad bytes can't simply be turned into it.
    expectAction(parseCommand("please open \xef\xbf\xbd"), Expect{"open", "\xef\xbf\xbd", ""}, "a real U+FFFD");
    // The valid part is lower-cased and the bad byte is kept as it is, so the loosened text is
    // still invalid and still matches nothing.
    EXPECT_EQ(looser("OPEN \xff", false), "open \xff");
}

using Steady = std::chrono::steady_clock;

// Texts that make a row backtrack over a run of spaces: the length cap and the match limit keep each
// one short, and the row that gave up says so once.
TEST(CommandLimits, PaddedTextsFinishQuickly) {
    test::LogCapture log;
    // Six letters, the spaces and one final "x" add up to exactly the cap. A longer text would be
    // turned away for its length and would never reach the patterns.
    const std::string atCap = "volume" + std::string(maxCommandBytes - 7, ' ') + "x";
    const std::string badAtCap = "note" + std::string(maxCommandBytes - 5, ' ') + "\xff";
    // The two texts of 200000 spaces are over the cap and test the length check. The two at the
    // cap appear twice, so that the second round shows a row doesn't report giving up again.
    const std::string texts[] = {
        "volume" + std::string(200000, ' '),
        "volume" + std::string(200000, ' ') + "up",
        atCap,
        badAtCap,
        atCap,
        badAtCap,
    };
    ASSERT_EQ(atCap.size(), maxCommandBytes);
    ASSERT_EQ(badAtCap.size(), maxCommandBytes);
    // Compiles the table before the timing starts; otherwise its cost would count against the
    // first text.
    initCommands();
    // A row says so once for the process: an earlier run of this test may have said it already.
    constexpr std::size_t noteRow = 2, volsetRow = 18;
    // Must be read before the loop, because parsing the texts sets these flags. A row that has
    // already spoken in this process is then expected to log nothing more.
    const bool noteSaid = commandGaveUpLogged(noteRow), volsetSaid = commandGaveUpLogged(volsetRow);
    for (const auto& t : texts) {
        auto start = Steady::now();
        auto a = parseCommand(t);
        auto m = matchCommand(t);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
        EXPECT_FALSE(a) << show(a);
        EXPECT_FALSE(m) << show(m);
        // The 50 ms cover parseCommand and matchCommand together, including the loosened forms
        // parseCommand tries.
        EXPECT_LT(took.count(), 50) << t.size() << " bytes";
    }
    EXPECT_EQ(log.count("command pattern 19 (volset) gave up on a 4096-byte text"), volsetSaid ? 0 : 1)
        << log.text();
    EXPECT_EQ(log.count("command pattern 3 (note) gave up on a 4096-byte text"), noteSaid ? 0 : 1) << log.text();
    // Counts the message for all rows together, so it also fails if any row other than these two
    // gave up.
    EXPECT_EQ(log.count("gave up"), (volsetSaid ? 0 : 1) + (noteSaid ? 0 : 1)) << log.text();
    EXPECT_TRUE(commandGaveUpLogged(noteRow));
    EXPECT_TRUE(commandGaveUpLogged(volsetRow));
}

TEST(CommandLimits, CommandsUpToTheCapStillParse) {
    // "note " takes five bytes, so the whole command is exactly as long as the cap allows. With
    // one more letter both functions refuse it.
    const std::string note(maxCommandBytes - 5, 'a');
    expectAction(parseCommand("note " + note), Expect{"note", note, ""}, "note at the cap");
    EXPECT_FALSE(parseCommand("note " + note + "a"));
    EXPECT_FALSE(matchCommand("note " + note + "a"));
    // Six letters, the spaces and two digits make exactly the cap. It has the same long run of
    // spaces as the text that makes this row give up, but here a number follows and the match
    // succeeds.
    const std::string vol = "volume" + std::string(maxCommandBytes - 8, ' ') + "50";
    ASSERT_EQ(vol.size(), maxCommandBytes);
    expectAction(parseCommand(vol), Expect{"volset", "50", ""}, "volume, spaces, 50");
    std::string words = "go to";
    // Each round adds three bytes as long as they fit. With a cap of 4096 that is 1363 words after
    // the first five bytes, 4094 in all.
    while (words.size() + 3 <= maxCommandBytes)
        words += " ab";
    // Skips the six bytes of "go to " so that the argument starts at the first "ab".
    expectAction(matchCommand(words), Expect{"goto", words.substr(6), ""}, "a long goto");
}

// The table is compiled once, on first use when nothing compiled it before, and read by any number
// of command tasks at once.
TEST(CommandTable, ParsesFromManyThreadsAtOnce) {
    const std::string texts[] = {"Open Chrome", "תפתחי את וואטסאפ", "please lock the pc", "volume 40", "nothing here"};
    std::vector<std::optional<Action>> want;
    std::vector<std::thread> threads;
    // Has one list for each thread, created before any thread starts. No two threads write to the
    // same list, and the outer vector never moves, so no lock is needed.
    std::vector<std::vector<std::optional<Action>>> got(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Odd threads compile the table explicitly while even ones leave it to their first
            // parse, so both ways in can meet at the same moment.
            if (t % 2) initCommands();
            for (int round = 0; round < 50; ++round)
                for (const auto& s : texts)
                    got[t].push_back(parseCommand(s));
        });
    }
    for (auto& th : threads)
        th.join();
    // The expected results are worked out only after the threads are done. Doing it earlier would
    // compile the table on this thread and leave the others nothing to race for.
    for (const auto& s : texts)
        want.push_back(parseCommand(s));
    // Guards against a run in which everything agrees only because nothing was recognised.
    ASSERT_TRUE(want[0] && want[1] && want[2] && want[3]);
    EXPECT_FALSE(want[4]);
    for (const auto& g : got) {
        // Each thread adds its results in the order of texts, 50 rounds of five. Result 7, for
        // instance, belongs to text 7 % 5 = 2, "please lock the pc".
        ASSERT_EQ(g.size(), 50 * std::size(texts));
        for (std::size_t i = 0; i < g.size(); ++i)
            EXPECT_EQ(g[i], want[i % std::size(texts)]);
    }
}

} // namespace
} // namespace orv
