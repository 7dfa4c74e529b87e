/*
 * Checks the problem report and its parts: the log tail, the one-line system summary, the mail
 * text and its escaping, the Windows name, and the diagnostics logged at start-up. openBugReport()
 * sends one description three ways, to a file, the clipboard and a mailto link, and the tests look
 * at each of them, also when the file or the mail fails. The fixture puts recorders and fixed
 * answers behind reportPorts() and works in a temporary folder. Tests that need the configuration
 * folder point APPDATA there and then put the old value back.
 */
#include "core/report.h"

#include "base/file.h"
#include "base/utf.h"
#include "core/config.h"
#include "unit/fakes/log_capture.h"

#include <gmock/gmock.h>

namespace orv::test {
namespace {

using ::testing::HasSubstr;

// A break follows the last line too, so lines(1, 2) ends in one, and a range with from above to
// gives an empty string.
std::string lines(int from, int to, const char* end = "\n") {
    std::string s;
    for (int i = from; i <= to; ++i)
        s += "line " + std::to_string(i) + end;
    return s;
}

class Report : public ::testing::Test {
protected:
    void SetUp() override {
        saved = reportPorts();
        dir = std::filesystem::temp_directory_path() /
              ("orv-report-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
               std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
        // The name is built from an address and a seed, which may both come up again in a later
        // run. Without this an old report could satisfy a test.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "Desktop");
        desktop = dir / "Desktop";
        {
            // cfg is shared by the whole program, so it is replaced under its lock. The mode set
            // here is the typing method that the summary prints.
            std::lock_guard lk(cfgMu);
            cfg = Config{};
            cfg.Mode = "keys";
        }
        auto& p = reportPorts();
        p.hostname = [] { return std::string("DESK-1"); };
        p.windowsName = [] { return std::string("Windows 11 (build 22631.4460, x64)"); };
        p.webView2Version = [this] { return webView; };
        p.btStatus = [this] { return bt; };
        p.phonesConnected = [] { return std::int64_t(2); };
        p.isPackaged = [this] { return packaged; };
        p.firewallRuleExists = [] { return true; };
        // Nothing is run: the script is kept to be looked at, and the answer pairs output with a
        // status, so a failure can still carry output.
        p.runPowerShell = [this](const std::string& script) {
            scripts.push_back(script);
            return psAnswer;
        };
        p.writeClipboardPrivate = [this](const std::string& t) {
            clip.push_back(t);
            return true;
        };
        p.desktopDir = [this] { return desktop; };
        p.openMail = [this](const std::string& link) -> Status {
            links.push_back(link);
            if (!mailWorks) return fail("no mail program");
            return {};
        };
        p.messageBox = [this](const std::string& t, const std::string& x) { boxes.push_back(t + " | " + x); };
        p.openLogFolder = [this] { shown.push_back("log folder"); };
        p.showInExplorer = [this](const std::filesystem::path& f) { shown.push_back(pathText(f)); };
    }
    void TearDown() override {
        // Clears what the report code remembers, so that showReport() in the next test starts with
        // no report to show.
        resetReportForTests();
        reportPorts() = saved;
        std::filesystem::remove_all(dir);
    }

    LogCapture log;
    ReportPorts saved;
    std::filesystem::path dir;
    // Empty stands for a PC whose desktop folder isn't known; the report then goes to the
    // configuration folder.
    std::optional<std::filesystem::path> desktop;
    std::string webView = "131.0.2903.86";
    std::string bt = "Bluetooth: ready";
    bool packaged = false;
    bool mailWorks = true;
    std::pair<std::string, Status> psAnswer{"", Status{}};
    std::vector<std::string> scripts, clip, links, boxes, shown;
};

TEST_F(Report, LogTailKeepsTheLastLinesFromTheEnd) {
    struct Case {
        const char* name;
        std::string content;
        std::size_t n;
        std::string tail;
    } cases[] = {
        {"fewer lines than asked", lines(1, 10), 400, lines(1, 9) + "line 10"},
        {"trailing blank lines and CR LF go", lines(1, 3, "\r\n") + "\r\n\n\r\n", 2, "line 2\r\nline 3"},
        {"the last of many", lines(1, 5000), 3, "line 4998\nline 4999\nline 5000"},
        {"no final break", "a\nb", 1, "b"},
        {"empty", "", 5, ""},
        {"longer than one block", std::string(70000, 'x') + "\n" + std::string(70000, 'y') + "\n", 1,
         std::string(70000, 'y')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFileInPlace(dir / "orvalesca.log", c.content).has_value());
        EXPECT_EQ(logTailOf(dir / "orvalesca.log", c.n), c.tail);
    }
    // A missing file gives a text of its own, so it can be told from an empty one, which gives an
    // empty tail.
    EXPECT_EQ(logTailOf(dir / "missing.log", 5), "(no log)");
}

TEST_F(Report, SummaryNamesWhatIsMissingOrNotReady) {
    EXPECT_EQ(systemSummary(), "PC: DESK-1, Windows 11 (build 22631.4460, x64), WebView2 131.0.2903.86, typing method: "
                               "keys, protocol 7, phones connected: 2, Bluetooth: ready");
    // Empty answers are worded differently: no WebView2 version means missing, while no Bluetooth
    // status means it is still starting.
    webView.clear();
    bt.clear();
    EXPECT_THAT(systemSummary(), HasSubstr("WebView2 missing, "));
    EXPECT_THAT(systemSummary(), ::testing::EndsWith("phones connected: 2, Bluetooth: starting…"));
}

// 3000 letters of two bytes each make the mail text longer than mailBodyLimit. The mail is cut,
// while the file has to keep the description to its last letter.
TEST_F(Report, ALongHebrewDescriptionCutsTheMailOnACharacterAndKeepsTheFileWhole) {
    std::string hebrew;
    for (int i = 0; i < 3000; ++i)
        hebrew += "ש"; // two bytes each
    // This run's log, in the configuration folder.
    const char* before = std::getenv("APPDATA");
    // getenv returns a pointer into the environment, which setenv may change, so the value is
    // copied first.
    std::optional<std::string> old = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("APPDATA", dir.c_str(), 1);
    std::filesystem::create_directories(dir / "Orvalesca");
    ASSERT_TRUE(writeFileInPlace(dir / "Orvalesca" / "orvalesca.log", lines(1, 30)).has_value());
    std::string body = mailBody(hebrew, systemSummary(), lines(6, 30));
    EXPECT_TRUE(validUtf8(body));
    ASSERT_TRUE(body.ends_with("\n…"));
    EXPECT_LE(body.size(), mailBodyLimit + std::string_view("\n…").size());
    // A letter here has two bytes, so stepping back to a whole one costs at most one byte: the
    // text kept is mailBodyLimit long or one less. The break and the ellipsis come on top of the
    // limit.
    EXPECT_GE(body.size(), mailBodyLimit - 1 + std::string_view("\n…").size());
    EXPECT_THAT(body, ::testing::StartsWith("What happened:\nשש"));
    // A short body is left whole.
    EXPECT_EQ(mailBody("it broke", "S", "L"),
              "What happened:\nit broke\n\n(The full log is on your clipboard: paste it below with Ctrl+V, or attach "
              "Orvalesca-report.txt from your Desktop.)\n\n---\nOrvalesca for Windows " ORV_VERSION
              "\nS\n\nLog (last lines):\nL");

    // The blanks and the break around the description must be trimmed, as the file is expected to
    // have the first letter right under the heading and one empty line after the last.
    openBugReport("  " + hebrew + "\n");
    // Put back ahead of the checks on the file, clipboard and link, because a failing ASSERT
    // leaves the test at once.
    if (old) ::setenv("APPDATA", old->c_str(), 1);
    else ::unsetenv("APPDATA");
    auto file = readFile(dir / "Desktop" / "Orvalesca-report.txt");
    ASSERT_TRUE(file.has_value());
    EXPECT_THAT(*file, ::testing::StartsWith("To: support@orvalesca.com\r\nSubject: Orvalesca problem report\r\n\r\n"
                                             "What happened:\r\n" +
                                             hebrew + "\r\n\r\n---\r\nOrvalesca for Windows " ORV_VERSION "\r\n"));
    // In text with CR LF breaks two line feeds never stand side by side, so a hit would mean a
    // break that was not converted.
    EXPECT_EQ(file->find("\n\n"), std::string::npos);
    ASSERT_EQ(clip.size(), 1u);
    // The clipboard has the log from its first line, with plain line feeds and without the break
    // that ends the file on disk.
    EXPECT_THAT(clip[0], HasSubstr("line 1\nline 2\n"));
    EXPECT_THAT(clip[0], ::testing::EndsWith("line 30"));
    ASSERT_EQ(links.size(), 1u);
    // %D7%A9 is the Hebrew letter as two UTF-8 bytes, each escaped by itself. The link ends in the
    // escaped ellipsis, which shows that it carries the cut text and not the full one.
    EXPECT_THAT(links[0],
                ::testing::StartsWith("mailto:support@orvalesca.com?subject=Orvalesca%20problem%20report&body="
                                      "What%20happened%3A%0A%D7%A9%D7%A9"));
    EXPECT_THAT(links[0], ::testing::EndsWith("%0A%E2%80%A6"));
    EXPECT_TRUE(boxes.empty());
}

// Build 22000 is the border, and 21999 still counts as Windows 10. A revision of 0 is printed as
// .0; just a missing one leaves the dot out.
TEST(WindowsName, ElevenFromBuild22000WithTheRevisionWhenKnown) {
    EXPECT_EQ(windowsNameFor(22631, 4460), "Windows 11 (build 22631.4460, x64)");
    EXPECT_EQ(windowsNameFor(22000, std::nullopt), "Windows 11 (build 22000, x64)");
    EXPECT_EQ(windowsNameFor(21999, 0), "Windows 10 (build 21999.0, x64)");
    EXPECT_EQ(windowsNameFor(19045, std::nullopt), "Windows 10 (build 19045, x64)");
    EXPECT_TRUE(isWindows11Build(22000));
    EXPECT_FALSE(isWindows11Build(21999));
}

// Other bytes become a percent sign and two capital hex digits, so é gives two escapes. A space
// has to be %20, since a plus sign in a mailto link stays a plus sign.
TEST(MailEscape, OnlyUnreservedBytesStay) {
    EXPECT_EQ(mailEscape("a-b_c.d~e"), "a-b_c.d~e");
    EXPECT_EQ(mailEscape("a b+c&d=e?f#g%h\r\n"), "a%20b%2Bc%26d%3De%3Ff%23g%25h%0D%0A");
    EXPECT_EQ(mailEscape("é"), "%C3%A9");
}

// Both fallbacks at once: the file goes to the Orvalesca folder under APPDATA, and a message box
// says that the report is on the clipboard and where to send it.
TEST_F(Report, WithoutADesktopOrAMailProgramTheUserIsStillTold) {
    desktop.reset();
    mailWorks = false;
    const char* before = std::getenv("APPDATA");
    std::optional<std::string> old = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("APPDATA", dir.c_str(), 1);
    std::filesystem::create_directories(dir / "Orvalesca");
    openBugReport("x");
    if (old)
        ::setenv("APPDATA", old->c_str(), 1);
    else
        ::unsetenv("APPDATA");
    EXPECT_TRUE(std::filesystem::exists(dir / "Orvalesca" / "Orvalesca-report.txt"));
    EXPECT_EQ(boxes, std::vector<std::string>{"Orvalesca | Couldn't open your email app. The report is on the "
                                              "clipboard: paste it into an email to support@orvalesca.com"});
    EXPECT_EQ(log.count("report: no mail program"), 1);
    // The path of the last report is remembered as written, so the fallback file is shown.
    showReport();
    EXPECT_EQ(shown, std::vector<std::string>{pathText(dir / "Orvalesca" / "Orvalesca-report.txt")});
}

TEST_F(Report, ShowReportBeforeAnyReportOpensTheLogFolder) {
    showReport();
    EXPECT_EQ(shown, std::vector<std::string>{"log folder"});
}

TEST_F(Report, AnUnwritableReportStillReachesClipboardAndMail) {
    // The parent folders don't exist and are not created, so the write fails. That is logged and
    // the other two ways go on, but no report is remembered, and showReport() falls back to the
    // log folder.
    desktop = dir / "no" / "such" / "folder";
    openBugReport("x");
    EXPECT_EQ(log.count("report file: "), 1);
    EXPECT_EQ(clip.size(), 1u);
    EXPECT_EQ(links.size(), 1u);
    showReport();
    EXPECT_EQ(shown, std::vector<std::string>{"log folder"});
}

// Each line of the PowerShell output is logged by itself, trimmed, with blank lines left out. When
// the script fails, its error is logged first and the output it did give still follows. A packaged
// copy gets no line about the firewall rule.
TEST_F(Report, StartUpDiagnostics) {
    struct Case {
        const char* name;
        std::string webView;
        bool packaged;
        std::pair<std::string, Status> ps;
        std::vector<std::string> logged;
    } cases[] = {
        {"all there",
         "131.0",
         false,
         {" network: Wi-Fi is Private \r\n\r\n network: Ethernet is Public\r\n", Status{}},
         {"diag: Windows 11 (build 22631.4460, x64), WebView2 131.0",
          "diag: Windows Firewall rule for Orvalesca present: "
          "true",
          "diag: network: Wi-Fi is Private", "diag: network: Ethernet is Public"}},
        {"no runtime, packaged, PowerShell cut short",
         "",
         true,
         {"network: Wi-Fi is Domain", fail("powershell: time limit")},
         {"diag: Windows 11 (build 22631.4460, x64), WebView2 missing (the window can't open)",
          "diag: powershell: time limit", "diag: network: Wi-Fi is Domain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so lines logged in the first don't count in the second.
        LogCapture one;
        webView = c.webView;
        packaged = c.packaged;
        psAnswer = c.ps;
        logNetworkDiag();
        std::vector<std::string> got;
        for (const auto& l : one.lines()) {
            // Keeps the text from the diag mark up to the line break, so whatever the log writes
            // in front of it doesn't matter.
            auto at = l.find("diag: ");
            if (at != std::string::npos) got.push_back(l.substr(at, l.find_last_not_of("\r\n") + 1 - at));
        }
        EXPECT_EQ(got, c.logged);
    }
    // One script per case: the network profiles are asked for in a packaged copy too.
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_THAT(scripts[0], HasSubstr("Get-NetConnectionProfile"));
}

} // namespace
} // namespace orv::test
