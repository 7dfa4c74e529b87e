/*
 * Sends transcript and clipboard messages to the command handlers and checks what comes out: the
 * bytes of the Markdown file, the replies on the fake connection and the log. A Transcripts object
 * carries the line count from one message to the next, while the file on disk outlives it, so
 * using a second object on the same folder stands for a restart. FailingWrite sits between
 * Transcripts and the real file layer to break a chosen write. The clipboard tests set a selection
 * and a clipboard, then read the single reply.
 */
#include "commands/transcript.h"

#include "base/file.h"
#include "base/utf.h"
#include "unit/commands/command_world.h"

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Binary mode keeps line endings as they are on disk, so the comparison is byte for byte. A file
// that does not exist reads as an empty string.
std::string transcriptBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The id becomes the file name, so a partial match is not enough. "../../x/03 09-05" is 16
// characters long like a good id, so a length check alone would let it through.
TEST(TranscriptId, MatchesTheWholeDateAndTime) {
    struct Case {
        const char* id;
        bool ok;
    } cases[] = {
        {"2025-03-03 09-05", true}, {"2025-03-03 09:05", false}, {"2025-03-03 09-0a", false},
        {"2025-03-03 09-055", false}, {"2025-3-03 09-05", false}, {" 2025-03-03 09-05", false},
        {"../../x/03 09-05", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(transcriptID(c.id), c.ok) << c.id;
}

// The notes' file layer with one write that fails, from the given one on (counting from 1).
class FailingWrite final : public NoteFiles {
public:
    // Zero means no write fails, because the counter is raised before the comparison and starts at
    // 1.
    int failAt = 0;
    // The chosen write stores three bytes and reports that count instead of returning an error.
    bool shortWrite = false;
    // Counted here and not in File, so the numbering runs on across files opened one after
    // another.
    int writes = 0;

    Status makeDirs(const fs::path& d) override { return systemNoteFiles().makeDirs(d); }
    // Opens the real file and wraps it. The wrapper keeps a reference to this object, which must
    // therefore outlive the files it hands out.
    Result<std::unique_ptr<NoteFile>> openAppend(const fs::path& p) override {
        auto f = systemNoteFiles().openAppend(p);
        if (!f) return fail(f.error());
        return std::make_unique<File>(std::move(*f), *this);
    }

private:
    class File final : public NoteFile {
    public:
        File(std::unique_ptr<NoteFile> f, FailingWrite& o) : f_(std::move(f)), o_(o) {}
        Result<std::uint64_t> size() override { return f_->size(); }
        Result<std::size_t> write(std::string_view b) override {
            // Equality, not "at or after": the writes that follow succeed, which lets a resend go
            // through.
            if (++o_.writes == o_.failAt) {
                // For the line "**00:02** b" this leaves "**0" on disk, a fragment that has to be
                // removed before the line is written again.
                if (o_.shortWrite) return f_->write(b.substr(0, 3));
                return fail("disk full");
            }
            return f_->write(b);
        }
        Status truncate(std::uint64_t s) override { return f_->truncate(s); }
        Status close() override { return f_->close(); }

    private:
        std::unique_ptr<NoteFile> f_;
        FailingWrite& o_;
    };
};

class Transcript : public CommandWorld {
protected:
    fs::path folder() const { return home / "Documents" / "Orvalesca" / "Transcripts"; }
    fs::path file() const { return folder() / "2025-03-03 09-05.md"; }
    // The default id matches file(). A test that passes another id must not look for its result
    // there.
    void send(Transcripts& t, std::string key, std::int64_t n, std::string text, std::string id = "2025-03-03 09-05") {
        handleTranscript(t, folder(), phone, Msg{.T = "transcript", .Text = std::move(text), .Key = std::move(key),
                                                 .N = n, .ID = std::move(id)},
                         at);
    }
    // 14:07 local time.
    WallTime at = [] {
        std::tm tm{};
        // Years count from 1900 and months from 0, so 125 and 2 give March 2025.
        tm.tm_year = 125;
        tm.tm_mon = 2;
        tm.tm_mday = 3;
        tm.tm_hour = 14;
        tm.tm_min = 7;
        // Lets mktime work out daylight saving itself, so the time reads 14:07 in whatever zone
        // the test runs.
        tm.tm_isdst = -1;
        return WallTime(std::chrono::seconds(std::mktime(&tm)));
    }();
};

TEST_F(Transcript, StartLinesAndEndWriteTheExactFile) {
    Transcripts t;
    // A blank title gives the heading its default word, "Transcript".
    send(t, "start", 0, "   ");
    // Runs of spaces become one, a line without a tab gets the time of the message (14:07), and
    // the newlines at the end add nothing to the count, which becomes 3.
    send(t, "lines", 0, "00:01\tfirst   line\nsecond\n00:03\tthird\n\n");
    // N is the position of the batch's first line. With 3 lines counted and N = 2, one line is
    // skipped as already written and "fourth" brings the count to 4.
    send(t, "lines", 2, "00:03\tthird\n00:04\tfourth");
    // A blank line keeps its place in the count, but is not written.
    send(t, "lines", 4, " \t\n00:06\tsixth");
    // The duration is trimmed. The footer says 6 lines although five were written, since the blank
    // one counts.
    send(t, "end", 0, " 12 ");
    EXPECT_EQ(transcriptBytes(file()), "# Transcript 2025-03-03 09:05\n\n"
                             "**00:01** first line\n\n"
                             "**14:07** second\n\n"
                             "**00:03** third\n\n"
                             "**00:04** fourth\n\n"
                             "**00:06** sixth\n\n"
                             "---\n12 min · 6 lines\n");
    auto ms = sent(*conn);
    ASSERT_EQ(ms.size(), 5u);
    EXPECT_EQ(ms[0].T, "transcript_ok");
    EXPECT_EQ(ms[0].N, 0);
    EXPECT_EQ(ms[1].N, 3);
    EXPECT_EQ(ms[2].N, 4); // line 2 is not written twice
    EXPECT_EQ(ms[2].Ok, true);
    EXPECT_EQ(ms[3].N, 6);
    EXPECT_EQ(ms[4].T, "transcript_saved");
    EXPECT_EQ(ms[4].N, 6);
    EXPECT_EQ(ms[4].ID, "2025-03-03 09-05");
    EXPECT_EQ(ms[4].Text, pathText(file()));
    EXPECT_TRUE(log.has("transcript saved: 6 lines"));
}

// The title is trimmed, the second start adds no heading, and an empty duration leaves out the
// rule and the footer.
TEST_F(Transcript, TitledHeadingOnceAndNoFooterWithoutDuration) {
    Transcripts t;
    send(t, "start", 0, " Weekly sync ");
    send(t, "start", 0, "again");
    send(t, "end", 0, "");
    EXPECT_EQ(transcriptBytes(file()), "# Weekly sync 2025-03-03 09:05\n\n");
}

TEST_F(Transcript, AfterARestartTheFirstBatchTrustsThePhonesCount) {
    {
        Transcripts before;
        send(before, "start", 0, "Call");
        send(before, "lines", 0, "00:01\ta\n00:02\tb");
    }
    Transcripts after; // the program started again
    // The new object has no count of its own, so it takes N = 2 as the number already written and
    // appends "c".
    send(after, "lines", 2, "00:03\tc");
    send(after, "start", 0, "Call"); // an existing file keeps its heading
    EXPECT_EQ(transcriptBytes(file()), "# Call 2025-03-03 09:05\n\n**00:01** a\n\n**00:02** b\n\n**00:03** c\n\n");
}

TEST_F(Transcript, BadIdAndUnknownKey) {
    Transcripts t;
    send(t, "start", 0, "x", "2025-03-03 09-0x");
    // A bad id gets no reply at all, just a log line, while an unknown key is answered with an
    // error.
    EXPECT_TRUE(sent(*conn).empty());
    EXPECT_TRUE(log.has(R"(transcript: bad id "2025-03-03 09-0x")"));

    send(t, "k1", 0, "a b c");
    auto ms = sent(*conn);
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].T, "transcript_ok");
    EXPECT_EQ(ms[0].Ok, false);
    EXPECT_EQ(ms[0].Error, R"(unknown key "k1")");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(log.has(R"(transcript k1: unknown key "k1")"));
}

TEST_F(Transcript, FolderThatCannotBeMadeIsReported) {
    Transcripts t;
    fs::create_directories(home / "Documents" / "Orvalesca");
    // A plain file with the folder's name makes creating the folder fail. The parent must exist
    // first, or this stream would not open and nothing would be in the way.
    std::ofstream(folder()) << "a file in the way";
    send(t, "start", 0, "x");
    auto ms = sent(*conn);
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].Ok, false);
    EXPECT_FALSE(ms[0].Error.empty());
}

// A write failing in the middle of a batch: what was written before it stays counted, so the
// phone's resend of the batch writes each line once.
TEST_F(Transcript, FailedWriteThenResendWritesEveryLineOnce) {
    for (bool shortWrite : {false, true}) {
        SCOPED_TRACE(shortWrite ? "short write" : "failed write");
        // Both rounds share one home. If the old file stayed, no heading would be written and the
        // third write would be "c" instead of "b".
        fs::remove_all(folder());
        conn->take();
        FailingWrite files;
        files.failAt = 3; // heading, a, then b fails
        files.shortWrite = shortWrite;
        Transcripts t(&files);
        send(t, "start", 0, "");
        send(t, "lines", 0, "00:01\ta\n00:02\tb\n00:03\tc");
        // One line is counted by now, so "a" is skipped and "b" and "c" go out as writes 4 and 5.
        send(t, "lines", 0, "00:01\ta\n00:02\tb\n00:03\tc");
        EXPECT_EQ(transcriptBytes(file()), "# Transcript 2025-03-03 09:05\n\n**00:01** a\n\n**00:02** b\n\n**00:03** c\n\n");
        auto ms = sent(*conn);
        ASSERT_EQ(ms.size(), 3u);
        EXPECT_EQ(ms[1].Ok, false);
        EXPECT_EQ(ms[1].N, 1);
        EXPECT_EQ(ms[2].Ok, true);
        EXPECT_EQ(ms[2].N, 3);
    }
}

class ClipGet : public CommandWorld {
protected:
    void SetUp() override {
        CommandWorld::SetUp();
        // The lambda reads the member when it is called, so a test can change the clipboard after
        // SetUp.
        commandPorts().readClipboard = [this] { return clipboard; };
    }
    // An empty string is an empty clipboard; no value means that it could not be read.
    std::optional<std::string> clipboard = std::string();
};

// Only "nothing selected" falls through to the clipboard. Locked and terminal errors are reported
// even though the clipboard holds "x". A clipboard of white space counts as empty, but other text
// is sent with its outer spaces kept.
TEST_F(ClipGet, SelectionElseClipboardElseTheFailureInThePhonesLanguage) {
    struct Case {
        const char* name;
        Result<std::string> selection;
        std::optional<std::string> clipboard;
        const char* lang;
        Msg want;
    } cases[] = {
        {"selection", std::string("picked"), std::string("clip"), "en", {.T = "clip", .Text = "picked", .Src = "sel"}},
        {"clipboard", std::unexpected(errNothingSelected), std::string(" on the clipboard "), "en",
         {.T = "clip", .Text = " on the clipboard ", .Src = "clip"}},
        {"both empty", std::unexpected(errNothingSelected), std::string(" \n "), "en",
         {.T = "cmd_result", .Text = "Nothing is selected, and the clipboard is empty", .Ok = false}},
        {"both empty, Hebrew", std::unexpected(errNothingSelected), std::string(), "he-IL",
         {.T = "cmd_result", .Text = "לא סומן כלום, והלוח ריק", .Ok = false}},
        {"locked", std::unexpected(errLocked), std::string("x"), "en",
         {.T = "cmd_result", .Text = readError("en", errLocked), .Ok = false}},
        {"terminal, Hebrew", std::unexpected(errTerminal), std::string("x"), "he",
         {.T = "cmd_result", .Text = readError("he", errTerminal), .Ok = false}},
        {"clipboard unreadable", std::unexpected(errNothingSelected), std::nullopt, "en",
         {.T = "cmd_result", .Text = readError("en", errClipboardLocked), .Ok = false}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        selection = c.selection;
        clipboard = c.clipboard;
        handleClipGet(phone, c.lang);
        auto ms = sent(*conn);
        ASSERT_EQ(ms.size(), 1u);
        EXPECT_EQ(ms[0].T, c.want.T);
        EXPECT_EQ(ms[0].Text, c.want.Text);
        EXPECT_EQ(ms[0].Src, c.want.Src);
        EXPECT_EQ(ms[0].Ok, c.want.Ok);
    }
    EXPECT_TRUE(log.has("clip to phone: 6 characters (sel)"));
    EXPECT_THAT(actionCalls(), ::testing::Contains("copySelection 20000"));
}

TEST_F(ClipGet, LongClipboardIsCutToTwentyThousandCharacters) {
    selection = std::unexpected(errNothingSelected);
    std::string big;
    // Alternates one-byte and two-byte characters: 30000 characters in 45000 bytes. A cut at 20000
    // bytes would keep about 13333 characters, so the test tells the two units apart.
    for (int i = 0; i < 30000; ++i) big += (i % 2) ? "ש" : "a";
    clipboard = big;
    handleClipGet(phone, "en");
    auto ms = sent(*conn);
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(runeCount(ms[0].Text), maxClipRunes);
    // The text is cut at its end, with nothing added such as an ellipsis.
    EXPECT_TRUE(big.starts_with(ms[0].Text));
    EXPECT_TRUE(log.has("clip to phone: 20000 characters (clip)"));
}

} // namespace
} // namespace orv::test
