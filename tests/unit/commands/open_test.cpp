/*
 * Checks how a spoken name becomes something to launch: an alias, a shortcut, a Start-menu app, a
 * name the shell knows, or a web page as a fallback. FakeOpenDesk stands in for the PC: a test
 * fills its folders, PowerShell output and known names, runs openApp or one of the steps beneath
 * it, then reads back what was listed, asked and launched. Tables cover the matching rules, the
 * sound keys that join Hebrew and Latin spellings, and lower-casing. The ShortcutTree tests repeat
 * the folder walk on a real temporary tree, where links can form loops.
 */
#include "commands/open.h"
#include "commands/soundalike.h"

#include "unit/fakes/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace orv::test {
namespace {

namespace fs = std::filesystem;

// A PC for "open": folders in memory (or the real file system), a scripted PowerShell, a search
// path and App Paths, and the launches it was asked for.
class FakeOpenDesk final : public OpenDesk {
public:
    // The empty second root plays a folder the PC does not have; the walk must pass over it
    // without listing it.
    std::vector<std::string> roots = {"Roaming", "", "Desktop"};
    // Keyed by full path, each with its direct entries in the order they were added; a test that
    // depends on sorting relies on the walk to do it.
    std::map<std::string, std::vector<FolderEntry>> folders;
    bool realTree = false;
    std::optional<std::string> startApps; // PowerShell's output; none: it failed
    // Compared exactly, so the names go in lower case, and those in appPaths with ".exe".
    std::set<std::string> onPath, appPaths;
    std::optional<std::string> launchError;
    // Kept in call order: the targets handed to the shell, the PowerShell commands and the folders
    // listed. Failed launches and missing folders are recorded too.
    std::vector<std::string> launches, commands, listed;

    // "Roaming/Sub/Zoom.lnk": the file and every folder above it.
    void add(const std::string& path, bool link = false) {
        std::string dir;
        std::size_t start = 0;
        // One round per path piece. For "Roaming/Sub/Zoom.lnk" the first only sets dir to
        // "Roaming", the second enters the folder Sub under "Roaming", and the third enters the
        // file under "Roaming/Sub" and stops.
        while (true) {
            auto slash = path.find('/', start);
            std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            std::string full = dir.empty() ? name : dir + "/" + name;
            // The first piece is a root and has no parent to be listed in.
            if (!dir.empty()) {
                auto& entries = folders[dir];
                bool isFolder = slash != std::string::npos;
                bool known = false;
                // A folder shared by several files is entered once. An entry that exists keeps its
                // flags, so a folder marked as a link stays one when files are added below it.
                for (const auto& e : entries) known = known || e.name == name;
                if (!known)
                    entries.push_back({.name = name, .path = full, .folder = isFolder, .link = link && !isFolder});
            }
            if (slash == std::string::npos) break;
            dir = full;
            start = slash + 1;
        }
    }

    std::vector<std::string> shortcutRoots() override { return roots; }
    std::vector<FolderEntry> listFolder(const std::string& path) override {
        listed.push_back(path);
        // The real listing is used just by the ShortcutTree tests; the roots must then be real
        // paths.
        if (realTree) return listFolderPosix(path);
        auto it = folders.find(path);
        // An unknown folder is empty rather than an error.
        return it == folders.end() ? std::vector<FolderEntry>{} : it->second;
    }
    std::optional<std::string> powershell(const std::string& command) override {
        commands.push_back(command);
        return startApps;
    }
    bool onSearchPath(const std::string& name) override { return onPath.contains(name); }
    bool appPathKnown(const std::string& exe) override { return appPaths.contains(exe); }
    Status startShell(const std::string& target) override {
        // Recorded before the failure is decided, so a test can tell a launch that failed from one
        // that was never tried.
        launches.push_back(target);
        if (launchError) return fail(*launchError);
        return {};
    }
};

// Turns success and failure into one string, so a table needs a single column for both.
std::string outcome(const Result<std::string>& r) {
    return r ? *r : "error: " + r.error().message();
}

TEST(OpenApp, EachStep) {
    struct Case {
        const char* name;
        // Prepares the PC for the case; nullptr leaves it with no shortcuts, apps or known names.
        std::function<void(FakeOpenDesk&)> pc;
        std::string spoken;
        std::string result;
        // The complete list of launches: an extra attempt fails the case as much as a missing one.
        std::vector<std::string> launches;
    } cases[] = {
        {"blank", nullptr, " \t ", "error: open what?", {}},
        {"alias", nullptr, " Chrome ", "Opening Chrome", {"chrome"}},
        {"settings", nullptr, "settings", "Opening settings", {"ms-settings:"}},
        {"settings in Hebrew", nullptr, "הגדרות", "Opening הגדרות", {"ms-settings:"}},
        {"web alias", nullptr, "YouTube", "Opening YouTube", {"https://www.youtube.com/"}},
        {"the article before an alias", nullptr, "המחשבון", "Opening מחשבון", {"calc"}},
        {"the article before a spoken name",
         [](FakeOpenDesk& d) { d.add("Roaming/Zoom.lnk"); },
         "הזום",
         "Opening Zoom",
         {"Roaming/Zoom.lnk"}},
        // Three letters are too few for the article rule: "הדג" is looked for as it is.
        {"short with an article", nullptr, "הדג", "error: Couldn't find הדג", {}},
        {"a spoken Hebrew name",
         [](FakeOpenDesk& d) { d.add("Roaming/Telegram Desktop/Telegram.lnk"); },
         "טלגרם",
         "Opening Telegram",
         {"Roaming/Telegram Desktop/Telegram.lnk"}},
        {"sounds like an alias", nullptr, "גימייל", "Opening gmail", {"https://mail.google.com/"}},
        {"sounds like a shortcut's name (one yod)",
         [](FakeOpenDesk& d) { d.add("Desktop/Spotify.lnk"); },
         "ספוטיפי",
         "Opening Spotify",
         {"Desktop/Spotify.lnk"}},
        // The web fallback looks the spoken key up, and one yod is not in its table.
        {"sounds like, nothing installed", nullptr, "ספוטיפי", "error: Couldn't find ספוטיפי", {}},
        {"web fallback", nullptr, "Spotify", "Opening Spotify (web)", {"https://open.spotify.com/"}},
        {"web fallback in Hebrew", nullptr, "וואטסאפ", "Opening וואטסאפ (web)", {"https://web.whatsapp.com/"}},
        {"the shortcut before the web",
         [](FakeOpenDesk& d) { d.add("Roaming/WhatsApp.lnk"); },
         "whatsapp",
         "Opening WhatsApp",
         {"Roaming/WhatsApp.lnk"}},
        {"uninstall shortcuts, the shorter name",
         [](FakeOpenDesk& d) {
             // All four names hold "zoom". "Zoom" is the shortest with 4 letters, ahead of "הסר
             // zoom" with 8 and the other two with 14 each.
             d.add("Roaming/Zoom/Uninstall Zoom.lnk");
             d.add("Roaming/Zoom/Zoom Workplace.lnk");
             d.add("Roaming/Zoom/Zoom.lnk");
             d.add("Desktop/הסר zoom.lnk");
         },
         "zoom",
         "Opening Zoom",
         {"Roaming/Zoom/Zoom.lnk"}},
        {"a name with ++",
         [](FakeOpenDesk& d) { d.add("Roaming/Notepad++/Notepad++.lnk"); },
         "notepad++",
         "Opening Notepad++",
         {"Roaming/Notepad++/Notepad++.lnk"}},
        // Equal lengths: the first in the walk's lexical order, roots in their order.
        {"ties",
         [](FakeOpenDesk& d) {
             // All three names have four letters. Folder b is added before a, yet a/note.lnk wins,
             // so the order of adding does not count; Desktop loses as the later root.
             d.add("Roaming/b/Note.lnk");
             d.add("Roaming/a/note.lnk");
             d.add("Desktop/Note.lnk");
         },
         "note",
         "Opening note",
         {"Roaming/a/note.lnk"}},
        {"an upper-case ending is kept in the name",
         [](FakeOpenDesk& d) { d.add("Roaming/Tool.LNK"); },
         "tool",
         "Opening Tool.LNK",
         {"Roaming/Tool.LNK"}},
        {"a Start-menu app",
         [](FakeOpenDesk& d) { d.startApps = "Calculator|Microsoft.WindowsCalculator_8wekyb3d8bbwe!App\r\n"; },
         "calc",
         "Opening Calculator",
         {"shell:AppsFolder\\Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"}},
        // An apostrophe in the name is data to the program's own match, never PowerShell's.
        {"an apostrophe",
         [](FakeOpenDesk& d) { d.startApps = "O'Reilly Learning|OReilly.Learning!App\r\n"; },
         "O'Reilly",
         "Opening O'Reilly Learning",
         {"shell:AppsFolder\\OReilly.Learning!App"}},
        {"known to the shell by the search path",
         [](FakeOpenDesk& d) { d.onPath = {"wordpad"}; },
         "WordPad",
         "Opening WordPad",
         {"wordpad"}},
        {"known to the shell by App Paths",
         [](FakeOpenDesk& d) { d.appPaths = {"photoshop.exe"}; },
         "photoshop",
         "Opening photoshop",
         {"photoshop"}},
        {"known to the shell, the launch fails",
         [](FakeOpenDesk& d) {
             // The shell knows the name, so one launch is tried, but its failure is reported as a
             // plain miss. The alias case below passes the launch error on word for word.
             d.onPath = {"wordpad"};
             d.launchError = "access is denied";
         },
         "wordpad",
         "error: Couldn't find wordpad",
         {"wordpad"}},
        {"an alias whose launch fails",
         [](FakeOpenDesk& d) { d.launchError = "the system cannot find the file specified"; },
         "notepad",
         "error: the system cannot find the file specified",
         {"notepad"}},
        {"a web page by its address", nullptr, "https://example.com/", "Opening https://example.com/",
         {"https://example.com/"}},
        // Only web pages, settings pages and drive paths reach the shell by a colon.
        {"another scheme", nullptr, "file:///c:/windows/system32/calc.exe",
         "error: Couldn't find file:///c:/windows/system32/calc.exe", {}},
        {"nothing", nullptr, "zzqx", "error: Couldn't find zzqx", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh PC for each case, so no shortcut or recorded launch carries over.
        FakeOpenDesk desk;
        // Calling an empty std::function would throw.
        if (c.pc) c.pc(desk);
        LogCapture log;
        EXPECT_EQ(outcome(openApp(desk, c.spoken)), c.result);
        EXPECT_EQ(desk.launches, c.launches);
    }
}

TEST(OpenApp, LogsTheSoundAlikeAndTheMiss) {
    FakeOpenDesk desk;
    LogCapture log;
    // The word shares the key "sptp" with "spotify", but nothing here bears that name, so the call
    // fails after logging both the guess and the miss, once each.
    EXPECT_FALSE(openApp(desk, "ספוטיפי"));
    EXPECT_EQ(log.count("open: \"ספוטיפי\" sounds like \"spotify\""), 1);
    EXPECT_EQ(log.count("open: nothing called \"ספוטיפי\""), 1);
}

// A word of one or two letters is found inside nearly every name: "open it" must not start the
// shortest shortcut that holds the letters.
TEST(OpenApp, ShortWordsMatchWholeWords) {
    struct Case {
        const char* spoken;
        std::string result;
    } cases[] = {
        {"it", "error: Couldn't find it"},
        {"x", "Opening X-Ray Viewer"},
        {"vs", "Opening VS Tools"},
        {"edit", "Opening Credit Editor"}, // longer words still match inside a name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spoken);
        FakeOpenDesk desk;
        // Each entry is a trap or a target. "it" sits inside "Git", "x" inside "Xbox", which would
        // win by length over the whole word in "X-Ray Viewer". "edit" is inside both "Credit
        // Editor" (13 letters) and "Visual Studio Code - Editor" (27), so the shorter one opens.
        desk.add("Roaming/Git Bash.lnk");
        desk.add("Roaming/Xbox.lnk");
        desk.add("Roaming/Visual Studio Code - Editor.lnk");
        desk.add("Roaming/Tools/X-Ray Viewer.lnk");
        desk.add("Roaming/Tools/VS Tools.lnk");
        desk.add("Roaming/Credit Editor.lnk");
        // "Kitty" and "Visits" hold "it" as well, so the whole-word rule has to cover the
        // Start-menu apps too.
        desk.startApps = "Kitty|kitty.app\r\nVisits|visits.app\r\n";
        LogCapture log;
        EXPECT_EQ(outcome(openApp(desk, c.spoken)), c.result);
    }
}

// From three letters on, the words may sit anywhere in the name, as "work" does in "zoom
// workplace"; one or two must stand as a whole word, where a space or hyphen is a border. The
// space in "vs code" has to match, so "vscode" fails. Empty words match nothing, although a plain
// substring search would find them everywhere.
TEST(NameHasWords, Table) {
    struct Case {
        const char* name;
        const char* words;
        bool has;
    } cases[] = {
        {"zoom workplace", "zoom", true},     {"zoom workplace", "work", true},   {"zoom", "zoom workplace", false},
        {"git bash", "it", false},            {"it tools", "it", true},           {"my-it", "it", true},
        {"notepad++", "notepad++", true},     {"visual c#", "c#", true},          {"vs code", "vs code", true},
        {"vscode", "vs code", false},         {"vs-code", "vs", true},            {"אקסל 2016", "אקסל", true},
        {"ספר", "ס", false},                  {"ס פר", "ס", true},                {"anything", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.words);
        EXPECT_EQ(nameHasWords(c.name, c.words), c.has);
    }
}

// A colon is accepted just after http, https or ms-settings, in either case, or in a drive path
// with a slash after it: "c:\tools\app.exe" passes and "c:tools" does not. A bare name has to be
// on the search path or in App Paths, where "photoshop" is looked up as "photoshop.exe".
TEST(ShellKnows, Names) {
    struct Case {
        const char* name;
        bool known;
    } cases[] = {
        {"https://example.com/", true},
        {"http://example.com/", true},
        {"HTTPS://example.com/", true},
        {"ms-settings:display", true},
        {"c:\\tools\\app.exe", true},
        {"file:///c:/windows/system32/calc.exe", false},
        {"ms-calculator:", false},
        {"search-ms:query=x", false},
        {"shell:startup", false},
        {"c:tools", false},
        {"\\\\server\\share", false},
        {"two words", false},
        {"a/b", false},
        {"\"quoted\"", false},
        {"notepad", true},       // on the search path
        {"photoshop", true},     // App Paths, ".exe" added
        {"lightroom.exe", true}, // App Paths, ".exe" kept
        {"unknown", false},
    };
    FakeOpenDesk desk;
    desk.onPath = {"notepad"};
    desk.appPaths = {"photoshop.exe", "lightroom.exe"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shellKnows(desk, c.name), c.known);
    }
}

// Each line is a name, a bar and an id, split at the last bar: "A|B Zoom|the.id" gives "A|B Zoom"
// and "the.id". The first match in the output wins, so "Zoom Workplace" beats a later "Zoom";
// shortcuts go by the shorter name instead. A line without a name or an id is no match.
TEST(StartApps, OutputOfTheRunner) {
    struct Case {
        const char* name;
        // nullopt is a failed run and "" a run that printed nothing; both end in an empty pair.
        std::optional<std::string> output;
        const char* words;
        std::pair<std::string, std::string> app;
    } cases[] = {
        {"a Hebrew name", "Notepad|notepad.app\r\nמחשבון|Microsoft.WindowsCalculator_8wekyb3d8bbwe!App\r\n", "מחשבון",
         {"מחשבון", "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"}},
        {"lines without a bar are passed over", "no bar here zoom\r\n|zoom.bare\r\nZoom|zoom.us\r\n", "zoom",
         {"Zoom", "zoom.us"}},
        {"the last bar", "A|B Zoom|the.id\r\n", "b zoom", {"A|B Zoom", "the.id"}},
        {"the first match", "Zoom Workplace|zoom.work\r\nZoom|zoom.us\r\n", "zoom", {"Zoom Workplace", "zoom.work"}},
        // No wildcards: "*" and "[" are letters of the name like any other.
        {"a star", "Paint Shop|shop.id\r\nPaint*|star.id\r\n", "paint*", {"Paint*", "star.id"}},
        {"a bracket", "Paint B|b.id\r\nPaint [Beta]|beta.id\r\n", "[beta]", {"Paint [Beta]", "beta.id"}},
        {"nothing matches", "Paint|p.id\r\n", "zoom", {}},
        {"no output", "", "zoom", {}},
        {"no id", "Zoom|\r\n", "zoom", {}},
        {"PowerShell failed", std::nullopt, "zoom", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenDesk desk;
        desk.startApps = c.output;
        EXPECT_EQ(findStartApp(desk, c.words), c.app);
        // The words never enter the command, and the output comes as UTF-8.
        ASSERT_THAT(desk.commands, ElementsAre(std::string(startAppsCommand)));
        // Without this, PowerShell writes in the console's code page, which may not hold Hebrew
        // names.
        EXPECT_THAT(desk.commands[0], HasSubstr("OutputEncoding = [System.Text.Encoding]::UTF8"));
    }
}

// The Start-menu apps are asked for only when no shortcut matched.
TEST(OpenApp, StartAppsOnlyAfterTheShortcuts) {
    FakeOpenDesk desk;
    desk.add("Roaming/Zoom.lnk");
    // The same app is offered from both sources, so the empty command list below shows that
    // PowerShell was not even started.
    desk.startApps = "Zoom|zoom.us\r\n";
    LogCapture log;
    EXPECT_EQ(outcome(openApp(desk, "zoom")), "Opening Zoom");
    EXPECT_THAT(desk.commands, IsEmpty());
    EXPECT_EQ(desk.listed.front(), "Roaming");
}

// The key keeps a rough consonant skeleton, so both scripts meet: f, p and "ph" all give p, w
// gives b, and "ch" gives k. Vowels, h, y, digits, spaces and signs give nothing, and equal
// neighbours in the result become one. "excel" goes x to "ks", c before e to "s", then "l": "kssl"
// shrinks to "ksl", the key of "אקסל".
TEST(SoundKey, PairsAndRules) {
    struct Case {
        const char* text;
        // A geresh or apostrophe changes the letter before it: "ז" alone gives "s", "ז'" gives
        // "g". A Latin c gives "s" before e, i or y and "k" otherwise, so "city" is "st" and
        // "cola" is "kl".
        const char* key;
    } cases[] = {
        {"ספוטיפי", "sptp"},
        {"spotify", "sptp"},
        {"ג'ימייל", "gml"},
        {"ג׳ימייל", "gml"}, // the geresh
        {"gmail", "gml"},
        {"צ'אט גפט", "ktgpt"},
        {"צ׳אט גפט", "ktgpt"},
        {"chatgpt", "ktgpt"},
        {"ChatGPT", "ktgpt"},
        {"אקסל", "ksl"},
        {"excel", "ksl"},
        {"וורד", "brd"},
        {"word", "brd"},
        {"ז'", "g"},
        {"ז", "s"},
        {"צ", "ts"},
        {"צס", "ts"}, // "ts" then "s": one run
        {"thomas", "tms"},
        {"phone", "pn"},
        {"shh", "s"},
        {"check", "k"},  // vowels give nothing, so the two k sounds are one run
        {"city", "st"},
        {"cyan", "sn"},
        {"cola", "kl"},
        {"c", "k"},
        {"xerox", "ksrks"},
        {"mammal", "ml"},
        {"אהויע", ""},
        {"aeiouhy", ""},
        {"123 !", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(soundKey(c.text), c.key);
    }
}

// The answer is a name from the list, or "" when none fits. "אקסל" shows that a key of three
// letters is enough, while the two of "זומ" are refused.
TEST(SoundsLike, FirstLatinNameWithTheKey) {
    const std::vector<std::string>& names = aliasNames();
    EXPECT_EQ(soundsLike("ספוטיפי", names), "spotify");
    EXPECT_EQ(soundsLike("גימייל", names), "gmail");
    EXPECT_EQ(soundsLike("אקסל", names), "excel");
    // Ends in the ordinary mem, not the final form; the key "tlgrm" is the same as for "telegram".
    EXPECT_EQ(soundsLike("טלגרמ", names), "telegram");
    EXPECT_EQ(soundsLike("זומ", names), "");  // "sm" is too short a key
    EXPECT_EQ(soundsLike("קרקר", names), "");  // no name sounds like it
    // Names with a Hebrew letter are never the answer, even with the same key.
    EXPECT_EQ(soundsLike("כרומ", {"כרום", "kr m"}), "kr m");
    // With no Latin name in the list there is no answer, although the key "krm" is equal.
    EXPECT_EQ(soundsLike("כרומ", {"כרום"}), "");
}

TEST(AliasNames, SortedWithEveryTable) {
    const auto& names = aliasNames();
    // Counts repeats, so adding or removing a name in one of the tables changes this number.
    EXPECT_EQ(names.size(), 64u);
    // The order matters to soundsLike: among names with the same key it returns the first in the
    // list.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // "word" is a name of the aliases and the English word of a spoken name.
    EXPECT_EQ(std::count(names.begin(), names.end(), "word"), 2);
    EXPECT_EQ(std::count(names.begin(), names.end(), "whatsapp"), 3);
}

// A junction back to its own folder and one to a folder of shorter names: neither is walked, so
// the loop ends at once and nothing behind a junction is chosen.
TEST(FindShortcut, JunctionsAreNotWalked) {
    FakeOpenDesk desk;
    desk.add("Roaming/Zoom Workplace.lnk");
    // Entered by hand, because add() can mark files as links but not folders.
    desk.folders["Roaming"].push_back({.name = "Loop", .path = "Roaming/Loop", .folder = true, .link = true});
    desk.folders["Roaming"].push_back({.name = "Apps", .path = "Roaming/Apps", .folder = true, .link = true});
    // The copy contains the "Loop" entry itself, so a walk that followed it would come back to the
    // same path without end.
    desk.folders["Roaming/Loop"] = desk.folders["Roaming"];
    // "Apps" is already listed in Roaming and keeps its link mark. If it were walked, "Zoom" would
    // beat "Zoom Workplace" by length.
    desk.add("Roaming/Apps/Zoom.lnk");
    EXPECT_EQ(findShortcut(desk, "zoom"), "Roaming/Zoom Workplace.lnk");
    EXPECT_THAT(desk.listed, ElementsAre("Roaming", "Desktop"));
}

// The walk over a real tree: a symbolic link to a folder is not walked (a loop ends) and a linked
// file is never chosen.
class ShortcutTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep parallel runs apart; leftovers under the same
        // name are removed before the tree is built.
        dir = fs::temp_directory_path() / ("orv-open-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "Roaming" / "Zoom");
        fs::create_directories(dir / "Elsewhere");
        fs::create_directories(dir / "Desktop");
    }
    void TearDown() override { fs::remove_all(dir); }
    // The content does not matter, only the name. The temporary stream closes at the end of the
    // statement, so the file is on disk when touch returns.
    void touch(const fs::path& p) { std::ofstream(p) << "L"; }
    fs::path dir;
};

TEST_F(ShortcutTree, LinksAreNotFollowed) {
    touch(dir / "Roaming" / "Zoom" / "Zoom Workplace.lnk");
    // As long as "Zoom Workplace", 14 letters each, and earlier in lexical order, so a plain tie
    // would pick this one. It loses because uninstall shortcuts are left out.
    touch(dir / "Roaming" / "Zoom" / "Uninstall Zoom.lnk");
    touch(dir / "Elsewhere" / "Zoom.lnk");
    touch(dir / "Elsewhere" / "Zoom X.lnk");
    // A loop back to the root, a folder link to a shorter name, a file link to another.
    fs::create_directory_symlink(dir / "Roaming", dir / "Roaming" / "Zoom" / "Again");
    fs::create_directory_symlink(dir / "Elsewhere", dir / "Roaming" / "Apps");
    // "Zoom 2" would win with 6 letters against 14, so the result also shows that a linked file is
    // not taken.
    fs::create_symlink(dir / "Elsewhere" / "Zoom X.lnk", dir / "Desktop" / "Zoom 2.lnk");
    // A real file in the later root that matches but is longer, with 18 letters.
    touch(dir / "Desktop" / "Zoom Meetings Room.lnk");

    FakeOpenDesk desk;
    desk.realTree = true;
    desk.roots = {(dir / "Roaming").string(), "", (dir / "Desktop").string()};
    EXPECT_EQ(findShortcut(desk, "zoom"), (dir / "Roaming" / "Zoom" / "Zoom Workplace.lnk").string());
    for (const auto& p : desk.listed) EXPECT_THAT(p, ::testing::Not(HasSubstr("Again"))) << p;
    // Checked before the next search, which adds its own listings to the same record.
    EXPECT_EQ(desk.listed.size(), 3u); // the two roots and the one real folder

    // Length decides before the order of the roots: 4 letters in Desktop beat 14 in Roaming. The
    // second search finds the new file because it walks the tree again.
    touch(dir / "Desktop" / "zoom.lnk");
    EXPECT_EQ(findShortcut(desk, "zoom"), (dir / "Desktop" / "zoom.lnk").string());
    EXPECT_EQ(findShortcut(desk, "teams"), "");
}

TEST_F(ShortcutTree, MissingRootsAreSkipped) {
    touch(dir / "Desktop" / "Teams.lnk");
    touch(dir / "Desktop" / "Teams.txt");
    FakeOpenDesk desk;
    desk.realTree = true;
    // "None" does not exist; its listing has to come back empty without ending the walk, or
    // Desktop would never be reached.
    desk.roots = {(dir / "None").string(), "", (dir / "Desktop").string()};
    EXPECT_EQ(findShortcut(desk, "teams"), (dir / "Desktop" / "Teams.lnk").string());
}

TEST(LowerName, Letters) {
    EXPECT_EQ(lowerName("Notepad++"), "notepad++");
    // Not every pair lies side by side: Ž (U+017D) goes to the next code point, but Ÿ (U+0178)
    // goes back to U+00FF.
    EXPECT_EQ(lowerName("ÜBER Łódź ŸŽ"), "über łódź ÿž");
    EXPECT_EQ(lowerName("ΑΘΗΝΑ Москва Ёж"), "αθηνα москва ёж");
    EXPECT_EQ(lowerName("וורד"), "וורד");
    // 0xFF is never valid UTF-8: it is kept as it is and the letter after it is still lowered. The
    // literal is split because "\xffB" would read B as another hex digit.
    EXPECT_EQ(lowerName(std::string("a\xff" "B")), std::string("a\xff" "b"));
}

} // namespace
} // namespace orv::test
