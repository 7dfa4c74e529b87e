// The notes file on Windows: the Documents known folder, appending through an append-only handle,
// and the cut-back of a note that was only partly written (a second handle of its own).
#include "base/file.h"
#include "base/utf.h"
#include "base/win.h"
#include "commands/notes.h"
#include "unit/fakes/note_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::HalfWrites;

// Binary mode keeps the bytes as they lie on disk, so a carriage return would show up in the
// comparisons. A file that can't be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Clears what an earlier run left and hands back a path that does not exist yet, so the code under
// test has to make the folder. The process id keeps two runs at once apart.
fs::path tempFolder(const wchar_t* name) {
    wchar_t tmp[MAX_PATH];
    EXPECT_GT(::GetTempPathW(MAX_PATH, tmp), 0u);
    fs::path p = fs::path(tmp) / (std::wstring(name) + L"-" + std::to_wstring(::GetCurrentProcessId()));
    fs::remove_all(p);
    return p;
}

TEST(WindowsNotes, DocumentsIsTheKnownFolder) {
    std::string known = knownDocumentsDir();
    ASSERT_FALSE(known.empty());
    EXPECT_TRUE(fs::is_directory(u8path(known))) << known;
    EXPECT_EQ(documentsDir(), u8path(known));
    EXPECT_EQ(notesPath(), u8path(known) / L"Orvalesca" / L"Notes.md");
    EXPECT_FALSE(homeDir().empty());
}

// A folder outside the ANSI code page, made with its parents.
TEST(WindowsNotes, AppendsWholeLines) {
    fs::path dir = tempFolder(L"orv-\u05e9\u05dc\u05d5\u05dd") / L"Orvalesca";
    ASSERT_TRUE(appendNoteTo(dir, "  buy \t milk "));
    ASSERT_TRUE(appendNoteTo(dir, "\u05d7\u05dc\u05d1"));
    std::string file = slurp(dir / L"Notes.md");
    // Blanks at the ends are dropped and a run of spaces and tabs inside becomes one space: "  buy
    // \t milk " is stored as "buy milk".
    EXPECT_TRUE(std::regex_match(file, std::regex("- \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d  buy milk\n"
                                                  "- \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d  \u05d7\u05dc\u05d1\n")))
        << file;
    fs::remove_all(dir.parent_path());
}


TEST(WindowsNotes, AHalfWrittenNoteIsCutOffAgain) {
    fs::path dir = tempFolder(L"orv-notes");
    ASSERT_TRUE(appendNoteTo(dir, "first"));
    std::string before = slurp(dir / L"Notes.md");
    ASSERT_FALSE(before.empty());

    // The replacement is global and points at a local, so it is taken back straight after the
    // call, before an assertion can leave the test.
    HalfWrites half;
    setNoteFiles(&half);
    auto st = appendNoteTo(dir, "a second note that will not fit");
    setNoteFiles(nullptr);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("the disk is full"), std::string::npos) << st.error().message();
    EXPECT_EQ(slurp(dir / L"Notes.md"), before);

    ASSERT_TRUE(appendNoteTo(dir, "third"));
    std::string after = slurp(dir / L"Notes.md");
    EXPECT_EQ(after.substr(0, before.size()), before);
    // Two spaces, five letters and the newline make the 8 characters compared here.
    EXPECT_EQ(after.substr(after.size() - 8), "  third\n");
    fs::remove_all(dir);
}

} // namespace
} // namespace orv
