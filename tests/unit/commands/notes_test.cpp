/*
 * Checks how a note becomes one line of Notes.md and that a failed append leaves the file as it
 * was. The first tests call the pure helpers for the line, the spaces and the folder; the
 * NotesFile tests write to a real temporary folder. setNoteFiles swaps the file layer for the
 * whole process, so a test that sets FaultyFiles has to put nullptr back before that object dies.
 * FaultyFiles passes its calls to the system's files and fails at one chosen step, so partial
 * bytes really reach the disk and have to be cut off again.
 */
#include "commands/notes.h"

#include <gmock/gmock.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace orv::test {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as empty text, not as an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Notes, LineFormat) {
    // The seconds (41) are dropped, the other parts are padded to two digits, and two spaces part
    // the time from the text.
    EXPECT_EQ(noteLine(LocalTime{2025, 3, 3, 9, 5, 41}, "buy milk"), "- 2025-03-03 09:05  buy milk\n");
    EXPECT_EQ(noteLine(LocalTime{2031, 12, 24, 23, 59, 0}, "ש"), "- 2031-12-24 23:59  ש\n");
}

TEST(Notes, CollapseSpace) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  buy   milk  ", "buy milk"},
        {"a\tb\nc\r\nd", "a b c d"},
        {"\xc2\xa0x\xe3\x80\x80y\xe2\x80\x83", "x y"}, // no-break, ideographic and em spaces
        {"לקנות  חלב", "לקנות חלב"},
        {"", ""},
        {" \t\n ", ""},
        {"one", "one"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(collapseSpace(tc.in), tc.out) << tc.in;
}

// A known folder wins, then Documents under the home folder; with neither, the result is a
// relative path.
TEST(Notes, DocumentsFolderFallsBack) {
    EXPECT_EQ(documentsDirFrom("/k/Docs", "/home/u"), fs::path("/k/Docs"));
    EXPECT_EQ(documentsDirFrom("", "/home/u"), fs::path("/home/u") / "Documents");
    EXPECT_EQ(documentsDirFrom("", ""), fs::path("Documents"));
}

class NotesFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep parallel runs out of each other's folders.
        dir = fs::temp_directory_path() / ("orv-notes-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        // Fixes the mask, so the exact modes 0644 and 0755 can be compared whatever mask the shell
        // had.
        savedMask = ::umask(022);
    }
    void TearDown() override {
        ::umask(savedMask);
        // A failed ASSERT can leave a test while its local FaultyFiles is still set; this drops
        // the pointer before the next test.
        setNoteFiles(nullptr);
        fs::remove_all(dir);
    }
    fs::path dir;
    mode_t savedMask = 0;
};

TEST_F(NotesFile, AppendsWholeLinesAndMakesTheFolders) {
    fs::path folder = dir / "Documents" / "Orvalesca";
    ASSERT_TRUE(appendNoteTo(folder, "  buy   milk "));
    ASSERT_TRUE(appendNoteTo(folder, "call\nmom"));
    std::string file = slurp(folder / "Notes.md");
    // regex_match has to cover the whole file, so this also proves there are exactly two lines:
    // the line break inside "call\nmom" became a space.
    EXPECT_TRUE(std::regex_match(
        file, std::regex(R"(- \d{4}-\d\d-\d\d \d\d:\d\d  buy milk\n- \d{4}-\d\d-\d\d \d\d:\d\d  call mom\n)")))
        << file;
    struct stat st {};
    ASSERT_EQ(::stat((folder / "Notes.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((dir / "Documents").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(NotesFile, AnEmptyNoteWritesNothing) {
    for (const char* text : {"", "   \t\n"}) {
        auto st = appendNoteTo(dir, text);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "empty note");
    }
    // SetUp leaves the folder absent, so this shows the text is checked before any folder is made.
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(NotesFile, NotesPathIsUnderHome) {
    const char* h = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    std::string saved = h ? h : "";
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(notesPath(), fs::path("/home/someone/Documents/Orvalesca/Notes.md"));
    ::setenv("HOME", saved.c_str(), 1);
}

// The system's files with faults where a test wants them.
class FaultyFiles final : public NoteFiles {
public:
    // In the order an append meets them, noFolder, noOpen and noSize strike before a byte is
    // written; the other faults strike at the write or the close.
    enum class Fault { none, shortWrite, partialThenError, errorAtOnce, failedClose, noSize, noOpen, noFolder };
    Fault fault = Fault::none;
    int truncations = 0;

    class File final : public NoteFile {
    public:
        File(std::unique_ptr<NoteFile> f, FaultyFiles& owner) : f_(std::move(f)), o_(owner) {}
        Result<std::uint64_t> size() override {
            if (o_.fault == Fault::noSize) return fail("stat: input/output error");
            return f_->size();
        }
        Result<std::size_t> write(std::string_view b) override {
            switch (o_.fault) {
            case Fault::shortWrite:
                // Reports fewer bytes without an error: 29 for the 32 bytes of a "second note"
                // line. The text needs at least 3 bytes, or the subtraction wraps and all of it is
                // written.
                return f_->write(b.substr(0, b.size() - 3));
            // Five bytes such as "- 202" really land in the file before the error.
            case Fault::partialThenError:
                (void)f_->write(b.substr(0, 5));
                return fail("write: no space left on device");
            case Fault::errorAtOnce:
                return fail("write: input/output error");
            default:
                return f_->write(b);
            }
        }
        Status truncate(std::uint64_t n) override {
            ++o_.truncations;
            return f_->truncate(n);
        }
        Status close() override {
            // The real file is closed first, so the reported failure leaks no handle; a second
            // close of the same object gives the real result.
            auto st = f_->close();
            if (o_.fault == Fault::failedClose && !closedOnce_) {
                closedOnce_ = true;
                return fail("close: input/output error");
            }
            return st;
        }

    private:
        std::unique_ptr<NoteFile> f_;
        FaultyFiles& o_;
        bool closedOnce_ = false;
    };

    Status makeDirs(const fs::path& d) override {
        if (fault == Fault::noFolder) return fail("mkdir: permission denied");
        return systemNoteFiles().makeDirs(d);
    }
    Result<std::unique_ptr<NoteFile>> openAppend(const fs::path& p) override {
        if (fault == Fault::noOpen) return fail("open: permission denied");
        auto f = systemNoteFiles().openAppend(p);
        if (!f) return fail(f.error());
        auto out = std::make_unique<File>(std::move(*f), *this);
        // Only the first file handed out fails its close: the cut-back opens another.
        if (fault == Fault::failedClose) fault = opened_++ ? Fault::none : Fault::failedClose;
        return out;
    }

private:
    // Counts opens under failedClose: the first sees 0 and keeps the fault, the second sees 1 and
    // clears it for every File of this owner, since they read the fault when called.
    int opened_ = 0;
};

TEST_F(NotesFile, AFailedWriteIsCutBackToTheSizeBefore) {
    using F = FaultyFiles::Fault;
    struct Case {
        F fault;
        const char* error;
        // Whether a truncate is expected: yes once the size was read, even if the write failed
        // without storing a byte.
        bool cut;
    } cases[] = {
        {F::shortWrite, "short write", true},
        {F::partialThenError, "no space left on device", true},
        {F::errorAtOnce, "input/output error", true},
        {F::failedClose, "close", true},
        {F::noSize, "stat: input/output error", false},
        {F::noOpen, "open: permission denied", false},
        {F::noFolder, "mkdir: permission denied", false},
    };
    for (const auto& tc : cases) {
        // Shows the enum's number: 1 is shortWrite, 7 is noFolder.
        SCOPED_TRACE(static_cast<int>(tc.fault));
        fs::remove_all(dir);
        setNoteFiles(nullptr);
        ASSERT_TRUE(appendNoteTo(dir, "first note"));
        std::string before = slurp(dir / "Notes.md");

        FaultyFiles faulty;
        faulty.fault = tc.fault;
        setNoteFiles(&faulty);
        auto st = appendNoteTo(dir, "second note");
        ASSERT_FALSE(st);
        EXPECT_THAT(st.error().message(), ::testing::HasSubstr(tc.error));
        EXPECT_EQ(slurp(dir / "Notes.md"), before) << "no part of the note stays";
        EXPECT_EQ(faulty.truncations > 0, tc.cut);

        // The next note lands right after the last whole one.
        setNoteFiles(nullptr);
        ASSERT_TRUE(appendNoteTo(dir, "third note"));
        std::string after = slurp(dir / "Notes.md");
        EXPECT_TRUE(after.starts_with(before));
        EXPECT_TRUE(after.ends_with("  third note\n"));
        // Two line ends, for the first and third notes: nothing of the second is left between
        // them.
        EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2);
    }
}

} // namespace
} // namespace orv::test
