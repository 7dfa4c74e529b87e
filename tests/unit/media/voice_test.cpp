/*
 * Checks sending a voice recording to the phone in base64 pieces and handling the "vn_text"
 * answers that bring its transcript back. Most fixture tests send a job, keep its id, feed answers
 * under that id and then look at the lines shown, the clipboard and the log. Timeouts run on a
 * virtual clock that a test moves by hand, so half a minute passes at once. Shown lines pile up
 * until a test clears them, while written() gives just what was sent since it was last asked. The
 * last test is the exception: it goes through the real answer queue and its worker, with real
 * waits.
 */
#include "base/file.h"
#include "base/utf.h"
#include "link/status.h"
#include "media/voice.h"
#include "unit/media/voice_world.h"

#include <gmock/gmock.h>

#include <condition_variable>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Voice : public VoiceWorld {
protected:
    // Sends one small job and gives its id.
    std::string sendOne(const std::string& name = "note.ogg") {
        // Three bytes make one piece and an "end", too few messages for a burst pause. Reading
        // written() here also uses up the job's messages, so a later check for an empty written()
        // sees only newer traffic.
        transcribeVoiceData(phone, name, "abc");
        auto jobs = jobsOf(written());
        return jobs.empty() ? std::string() : jobs.back().id;
    }
    // The name comes before the error, so a caller that wants only an error passes "" for the
    // name.
    void answer(const std::string& id, const std::string& key, const std::string& text = "",
                const std::string& name = "", const std::string& error = "") {
        // This entry point skips the queue: the answer is handled before the call returns, so a
        // test can check lines, clipboard and timers on its next statement without waiting.
        handleVoiceTextNow(phone, Msg{.T = "vn_text", .Text = text, .Key = key, .Name = name, .ID = id, .Error = error});
    }
    // Gives an empty string when nothing was shown, so a comparison fails with a readable message
    // instead of calling back() on an empty vector.
    std::string lastLine() {
        auto l = shown();
        return l.empty() ? std::string() : l.back();
    }
};

TEST(VoiceFiles, WhatCountsAsAVoiceFile) {
    struct Case {
        const char* path;
        bool voice;
    };
    // Only the ending of the last path part counts, in either letter case and with either slash.
    // So "ogg" without a dot fails, and so do files inside folders whose names look like audio.
    const Case cases[] = {
        {"C:\\Users\\me\\Downloads\\PTT-2024.OPUS", true}, {"a.ogg", true},     {"/x/y.m4a", true},
        {"clip.flac", true},                                {"a.txt", false},    {"ogg", false},
        {"C:\\dir.ogg\\file", false},                       {"dir.mp3/readme", false}, {"a.ogg.txt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isVoiceFile(c.path), c.voice) << c.path;
}

// The pieces of a file: 196,608 bytes each, even an empty file has one, "end" counts them.
TEST(VoicePieces, CutsTheFileAndCountsThePieces) {
    struct Case {
        std::size_t size;
        std::int64_t pieces;
    };
    // The sizes sit on the edges: 196,608 bytes still fit one piece and one byte more needs a
    // second. At 26,214,400 bytes, 133 full pieces leave 65,536 bytes over, hence 134.
    const Case cases[] = {{0, 1}, {1, 1}, {196'608, 1}, {196'609, 2}, {26'214'400, 134}};
    for (const auto& c : cases) {
        std::string bytes(c.size, '\0');
        // i * 7 alone repeats every 256 bytes, and a piece is exactly 768 such rounds, so full
        // pieces would all be equal and a swapped pair would go unnoticed. Adding i / 997 makes
        // neighbouring pieces differ.
        for (std::size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7 + i / 997);
        auto ms = vnMessages("pc1-1", "a.ogg", bytes);
        // The extra one is the "end" message. This must be an ASSERT, because the loop below
        // indexes the pieces without checking the range.
        ASSERT_EQ(static_cast<std::int64_t>(ms.size()), c.pieces + 1) << c.size;
        std::string back;
        for (std::int64_t i = 0; i < c.pieces; i++) {
            const Msg& m = ms[static_cast<std::size_t>(i)];
            EXPECT_EQ(m.T, "vn");
            EXPECT_EQ(m.Key, "data");
            EXPECT_EQ(m.N, i);
            EXPECT_EQ(m.ID, "pc1-1");
            EXPECT_EQ(m.Name, "a.ogg");
            back += *unbase64(m.Au);
        }
        EXPECT_TRUE(back == bytes) << c.size;
        EXPECT_EQ(ms.back().Key, "end");
        EXPECT_EQ(ms.back().N, c.pieces);
        if (c.size == 0) {
            EXPECT_TRUE(ms[0].Au.empty());
            // Zero fields are left out of the line.
            EXPECT_THAT(encodeLine(ms[0]), ::testing::Not(HasSubstr("\"au\"")));
        }
    }
}

// The burst: a pause before messages 8, 16, …, the "end" counted among them.
TEST_F(Voice, SendsInBurstsOfEightAndRefusesPastTheLimit) {
    struct Case {
        std::size_t size;
        std::size_t pauses;
    };
    // Messages count from 0, so the pause "before 8" comes ahead of the ninth. Seven pieces and
    // the "end" are messages 0 to 7 and need no pause; with eight pieces the "end" itself is
    // message 8.
    const Case cases[] = {
        {0, 0},
        {6 * 196'608 + 1, 0},  // 7 pieces and "end": 8 messages
        {7 * 196'608 + 1, 1},  // 8 pieces: the "end" is message 8
        {16 * 196'608, 2},     // 16 pieces and "end": 17 messages, pauses before 8 and 16
        {16 * 196'608 + 1, 2},
    };
    for (const auto& c : cases) {
        // Pauses add up across sends, so each case starts from an empty list.
        sleeps.clear();
        std::string bytes(c.size, 'v');
        transcribeVoiceData(phone, "a.ogg", bytes);
        auto jobs = jobsOf(written());
        ASSERT_EQ(jobs.size(), 1u) << c.size;
        EXPECT_EQ(jobs[0].bytes.size(), c.size);
        EXPECT_EQ(jobs[0].endN, jobs[0].pieces);
        // The round brackets matter: this is c.pauses copies of 20, and an empty vector for 0.
        // Braces would make a list of two numbers.
        EXPECT_EQ(pauses(), std::vector<int>(c.pauses, 20)) << c.size;
    }
    // The size in the log is that of the last case, 16 * 196,608 + 1 = 3,145,729 bytes.
    EXPECT_TRUE(log.has("voice message: a.ogg (3145729 bytes) to Pixel"));
    EXPECT_EQ(lastLine(), "🎤 Sending the voice message to the phone…|sticky");

    // One byte past 25 * 1024 * 1024 = 26,214,400, the largest size that is accepted.
    std::string over(26'214'401, 'v');
    lines.clear();
    transcribeVoiceData(phone, "b.ogg", over);
    EXPECT_TRUE(written().empty());
    EXPECT_THAT(shown(), ElementsAre("🎤 This file is too big (25 MB at most)|6000"));
}

TEST_F(Voice, TwoJobsInOneSecondGetDifferentIds) {
    std::string a = sendOne(), b = sendOne();
    EXPECT_NE(a, b);
    EXPECT_THAT(a, ::testing::MatchesRegex("pc[0-9]+-[0-9]+"));
    // The part before the dash is equal for both, so the number after it alone keeps the ids
    // apart.
    EXPECT_EQ(a.substr(0, a.find('-')), b.substr(0, b.find('-')));
}

// Answers on the virtual clock: the job's four ends and what each shows.
TEST_F(Voice, AJobWithoutAnswerEndsAfter30Seconds) {
    std::string id = sendOne();
    EXPECT_TRUE(vnBusy());
    clock.advance(29s);
    EXPECT_TRUE(vnBusy());
    // 29 + 2 = 31 seconds, just past the limit, with no answer of any kind in between.
    clock.advance(2s);
    EXPECT_FALSE(vnBusy());
    EXPECT_EQ(lastLine(),
              "🎤 The phone didn't answer. Update Orvalesca on the phone to transcribe voice messages|8000");
    EXPECT_TRUE(log.has("voice message " + id + ": no answer from the phone"));
    // A late "done" finds no job.
    lines.clear();
    answer(id, "done", "late");
    EXPECT_TRUE(shown().empty());
    EXPECT_TRUE(clip().empty());
}

// After the first answer another rule holds: the job lives while news keeps coming and is lost
// after more than 60 seconds of silence. That is noticed only when a periodic check runs, so the
// end can come somewhat later than the limit.
TEST_F(Voice, AnAnsweredJobThatGoesQuietIsLostAtTheNextCheck) {
    std::string id = sendOne();
    answer(id, "got");
    EXPECT_EQ(lastLine(), "🎤 The phone is transcribing…|sticky");
    clock.advance(31s); // the 30 s timer finds it answered
    EXPECT_TRUE(vnBusy());
    clock.advance(29s); // 60 s after the last news: not more than 60 yet
    EXPECT_TRUE(vnBusy());
    EXPECT_FALSE(shows("link dropped"));
    // 31 + 29 + 15 = 75 seconds since "got", so a check has run after the 60 second mark.
    clock.advance(15s);
    EXPECT_FALSE(vnBusy());
    EXPECT_EQ(lastLine(), "🎤 The link dropped while sending. Try again|8000");
    EXPECT_TRUE(log.has("voice message " + id + ": the phone went quiet"));
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the watch ended with its job";
}

TEST_F(Voice, ManyGotsWatchTheJobOnce) {
    std::string id = sendOne();
    std::size_t before = clock.pendingTimers(); // the 30 s timer
    for (int i = 0; i < 5; i++) answer(id, "got");
    // Five "got" answers add one timer, not five. A watch for each answer would leave timers
    // behind after the job ended.
    EXPECT_EQ(clock.pendingTimers(), before + 1);
    // News keeps it alive past the quiet limit.
    for (int i = 0; i < 6; i++) {
        clock.advance(20s);
        answer(id, "part", "so far " + std::to_string(i));
    }
    EXPECT_TRUE(vnBusy());
    EXPECT_EQ(lastLine(), "🎤 so far 5|sticky");
    answer(id, "done", "the end");
    EXPECT_FALSE(vnBusy());
    // No time passes between "done" and this check, so finishing a job has to cancel its watch at
    // once rather than leave it to the next check.
    EXPECT_EQ(clock.pendingTimers(), 0u);
    EXPECT_EQ(log.count("the phone went quiet"), 0);
}

TEST_F(Voice, DoneCopiesAndShowsAndNoPartAfterIt) {
    std::string id = sendOne();
    answer(id, "part", "  hello  ");
    EXPECT_EQ(lastLine(), "🎤 hello|sticky");
    answer(id, "part", "   ");
    EXPECT_EQ(lastLine(), "🎤 hello|sticky") << "an empty part shows nothing";
    // Blanks and line breaks at both ends go before the text is copied, shown and counted: "hello
    // world" is 11 characters.
    answer(id, "done", "  hello world \n");
    EXPECT_THAT(clip(), ElementsAre("hello world"));
    EXPECT_EQ(lastLine(), "🎤 hello world\nCopied|8000");
    EXPECT_TRUE(log.has("voice message transcribed: 11 characters"));
    EXPECT_FALSE(vnBusy());
    lines.clear();
    // "done" ended the job, so its id is unknown by now. A straggling part must not cover the
    // final text, and a second "done" must not copy again.
    answer(id, "part", "after");
    answer(id, "done", "again");
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(clip().size(), 1u);
}

TEST_F(Voice, EmptyDoneAndErrorsShowTheirLines) {
    struct Case {
        std::string key, text, error, line;
    };
    // Each error code has its own line, and a code nobody knows, like "weird", falls back to the
    // general one. A "done" with only blanks is no error, but it copies nothing either.
    const Case cases[] = {
        {"done", " \n\t", "", "🎤 No words heard in this message|6000"},
        {"error", "", "big", "🎤 This file is too big (25 MB at most)|8000"},
        {"error", "", "silent", "🎤 No voice in this message|8000"},
        {"error", "", "offline", "🎤 The phone has no offline speech model for this language yet|8000"},
        {"error", "", "weird", "🎤 The phone couldn't transcribe it. Try again|8000"},
    };
    for (const auto& c : cases) {
        // Every one of these answers ends its job, so each case needs a fresh one.
        std::string id = sendOne();
        answer(id, c.key, c.text, "", c.error);
        EXPECT_EQ(lastLine(), c.line) << c.key << " " << c.error;
        EXPECT_FALSE(vnBusy());
        if (!c.error.empty()) {
            EXPECT_TRUE(log.has("voice message " + id + ": phone says " + c.error));
        }
    }
    EXPECT_TRUE(clip().empty());
}

// A job the phone started itself: shown with its name, never stored; other keys of unknown ids drop.
TEST_F(Voice, ThePhonesOwnJobsShowTheirName) {
    // No job was sent from here, yet the "phone-" id is enough for a "done" to be shown and
    // copied. "v1" further down is neither a known job nor such an id, so even its "done" is
    // dropped.
    answer("phone-7", "done", "from the phone", "memo.m4a");
    EXPECT_EQ(lastLine(), "🎤 memo.m4a: from the phone\nCopied|8000");
    answer("phone-8", "done", "no name");
    EXPECT_EQ(lastLine(), "🎤 no name\nCopied|8000");
    EXPECT_FALSE(vnBusy());
    lines.clear();
    answer("phone-9", "part", "x");
    answer("v1", "done", "not ours");
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(clip().size(), 2u);
}

// The limit is 150 characters, not bytes: the Hebrew letter takes two bytes and the emoji four, so
// a cut by bytes would come too early and could split one.
TEST_F(Voice, ALongTextIsCutWithoutBreakingACharacter) {
    struct Case {
        std::string text, shownText;
    };
    std::string hebrew, emoji;
    for (int i = 0; i < 200; i++) hebrew += "ש";
    for (int i = 0; i < 151; i++) emoji += "🎤";
    std::string cutHebrew, cutEmoji;
    for (int i = 0; i < 150; i++) cutHebrew += "ש", cutEmoji += "🎤";
    // 154 characters; the first 150 are the letters and one blank. The blank is trimmed after the
    // cut, so the ellipsis follows the last letter directly.
    std::string spaced = std::string(149, 'a') + " tail";
    const Case cases[] = {
        {std::string(150, 'a'), std::string(150, 'a')},
        {hebrew, cutHebrew + "…"},
        {emoji, cutEmoji + "…"},
        {spaced, std::string(149, 'a') + "…"}, // cut, then trimmed
    };
    for (const auto& c : cases) {
        answer("phone-1", "done", c.text);
        EXPECT_EQ(lastLine(), "🎤 " + c.shownText + "\nCopied|8000");
        EXPECT_TRUE(validUtf8(lastLine()));
    }
    EXPECT_EQ(clip().back(), spaced) << "the clipboard gets the whole text";
}

TEST(VoiceTail, TheLastCharactersFromAWordsStart) {
    struct Case {
        std::string text, tail;
    };
    std::string words;
    for (int i = 0; i < 30; i++) words += "word" + std::to_string(i % 10) + " ";
    words += "last"; // 184 characters
    // 184 - 140 = 44, which falls inside the eighth word, "word7". The tail begins with "rd7 ",
    // those four characters go, and the result starts at "word8".
    std::string tail140 = words.substr(words.size() - 140);
    std::string hebrew;
    for (int i = 0; i < 160; i++) hebrew += (i % 10 == 9) ? " " : "ש";
    // In the last case 140 characters back from the end leaves 39 x, a blank and 100 y. The blank
    // sits at byte 39, too far in to count as the end of a broken word, so nothing is dropped.
    const Case cases[] = {
        {"short", "short"},
        {std::string(140, 'x'), std::string(140, 'x')},
        {std::string(141, 'x'), "…" + std::string(140, 'x')},
        // The tail starts mid-word: up to its first blank is dropped.
        {words, "…" + tail140.substr(tail140.find(' ') + 1)},
        // A blank past the first 20 bytes is kept.
        {std::string(100, 'x') + " " + std::string(100, 'y'), "…" + std::string(39, 'x') + " " + std::string(100, 'y')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vnTail(c.text, 140), c.tail) << c.text;
    std::string t = vnTail(hebrew, 140);
    EXPECT_TRUE(validUtf8(t));
    // The last 140 characters begin with nine letters, 18 bytes, and a blank that still lies
    // within the first 20 bytes. Those 10 characters go and the ellipsis adds one: 131.
    EXPECT_EQ(runeCount(t), 1 + 140 - 10) << "the first 10 letters are a broken word, then its blank";
}

TEST_F(Voice, SavedTextsGoToDocumentsUnderANameOfTheirTime) {
    {
        // The settings are shared with other code, so the switch is set under their mutex. The
        // block frees it before the job below is sent.
        std::lock_guard lk(cfgMu);
        cfg.SaveVoiceText = true;
    }
    std::string id = sendOne("PTT: why?.opus");
    answer(id, "done", "saved text");
    EXPECT_EQ(lastLine(), "🎤 saved text\nCopied, and saved in Documents › Orvalesca|8000");
    fs::path folder = dir / "home" / "Documents" / "Orvalesca" / "Voice messages";
    // A default-built directory_iterator is the end mark, so this collects every entry and would
    // show a stray second file.
    std::vector<fs::path> files(fs::directory_iterator(folder), fs::directory_iterator{});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_THAT(pathText(files[0].filename()),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}-[0-9]{2}-[0-9]{2} PTT  why\\.txt"))
        << "the colon becomes a blank beside the blank that was there";
    // The saved file ends with a Windows line break that the shown and copied texts don't have.
    EXPECT_EQ(*readFile(files[0]), "saved text\r\n");
    EXPECT_TRUE(log.has("voice message saved: " + pathText(files[0])));

    // A folder that cannot be made: logged, the text is still copied and the line still says so.
    fs::remove_all(dir / "home" / "Documents");
    // The unnamed stream is closed at the end of this statement, so the blocking file is complete
    // before the next job is answered.
    std::ofstream(dir / "home" / "Documents") << "a file in the way";
    id = sendOne("b.ogg");
    answer(id, "done", "second");
    EXPECT_EQ(lastLine(), "🎤 second\nCopied, and saved in Documents › Orvalesca|8000");
    EXPECT_TRUE(log.has("voice message save: "));
    EXPECT_EQ(clip().back(), "second");
}

TEST_F(Voice, SaveNamesAreCleanAndNeverReplaceAFile) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    // Months count from 0, so 4 is May, as the expected "2024-05-01" shows. With the time passed
    // in, the names don't depend on the real clock.
    tm.tm_mon = 4;
    tm.tm_mday = 1;
    tm.tm_hour = 9;
    tm.tm_min = 30;
    tm.tm_sec = 0;
    struct Case {
        std::string name, file;
    };
    std::string long41;
    // 41 letters of two bytes are 82 bytes; the expected name keeps the first 80, which is 40
    // whole letters.
    for (int i = 0; i < 41; i++) long41 += "ש";
    // Characters a file name can't hold become a blank, one for a whole run of them, and only the
    // last extension goes. If nothing is left, the time stands alone with no blank after it. The
    // "tab" literal is written in two parts because "\x1f" would otherwise take the "e" of "end"
    // as another hex digit.
    const Case cases[] = {
        {"voice note.opus", "2024-05-01 09-30-00 voice note.txt"},
        {"a:b?c*d|e<f>g\"h.ogg", "2024-05-01 09-30-00 a b c d e f g h.txt"},
        {"a::??b.ogg", "2024-05-01 09-30-00 a b.txt"},
        {std::string("tab\there\x01\x1f" "end.m4a"), "2024-05-01 09-30-00 tab here end.txt"},
        {"  <padded>  .wav", "2024-05-01 09-30-00 padded.txt"},
        {"no extension", "2024-05-01 09-30-00 no extension.txt"},
        {"archive.tar.gz", "2024-05-01 09-30-00 archive.tar.txt"},
        {".opus", "2024-05-01 09-30-00.txt"},
        {"", "2024-05-01 09-30-00.txt"},
        {long41 + ".ogg", "2024-05-01 09-30-00 " + long41.substr(0, 80) + ".txt"},
    };
    for (const auto& c : cases) {
        fs::path folder = dir / "notes";
        // Some cases give the same name, such as ".opus" and the empty one. Without a fresh folder
        // the second would get a number. It also shows that the save makes the folder itself.
        fs::remove_all(folder);
        auto p = saveVoiceText(folder, c.name, "t", tm);
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(pathText(p->filename()), c.file) << c.name;
    }
    // The same second and the same name: a number before ".txt", never over the first.
    fs::path folder = dir / "same";
    std::vector<std::string> names;
    for (const char* text : {"one", "two", "three"}) {
        auto p = saveVoiceText(folder, "memo.ogg", text, tm);
        ASSERT_TRUE(p);
        names.push_back(pathText(p->filename()));
    }
    EXPECT_THAT(names, ElementsAre("2024-05-01 09-30-00 memo.txt", "2024-05-01 09-30-00 memo (2).txt",
                                   "2024-05-01 09-30-00 memo (3).txt"));
    EXPECT_EQ(readFile(folder / "2024-05-01 09-30-00 memo.txt").value_or("<none>"), "one\r\n");
    EXPECT_EQ(readFile(folder / "2024-05-01 09-30-00 memo (3).txt").value_or("<none>"), "three\r\n");
}

TEST_F(Voice, FilesFromThePickerAndTheIsland) {
    auto a = file("a.ogg", 10, 'a'), b = file("b.M4A", 20, 'b'), doc = file("doc.txt", 5);
    // Alone, a file of the wrong kind gets a line that explains it; between voice files, as below,
    // it is passed over and the others still go.
    transcribeFiles({pathText(doc)});
    EXPECT_EQ(lastLine(), "🎤 That isn't a voice message (.opus, .ogg, .m4a, .mp3, .wav)|6000");
    EXPECT_TRUE(written().empty());

    transcribeFiles({pathText(a), pathText(doc), pathText(b)});
    auto jobs = jobsOf(written());
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].name, "a.ogg");
    EXPECT_EQ(jobs[0].bytes, std::string(10, 'a'));
    EXPECT_EQ(jobs[1].name, "b.M4A");
    EXPECT_EQ(jobs[1].bytes, std::string(20, 'b'));
    // One pause of 500 between the two files, none before the first or after the last, and none
    // for the skipped document.
    EXPECT_THAT(pauses(), ElementsAre(500));
    transcribeFiles({});
    EXPECT_TRUE(written().empty());
}

TEST_F(Voice, AFileThatCannotGoShowsWhy) {
    auto big = dir / "big.ogg";
    std::ofstream(big).close();
    fs::resize_file(big, 26'214'401); // sparse: nothing is written
    auto atLimit = dir / "limit.ogg";
    std::ofstream(atLimit).close();
    fs::resize_file(atLimit, 26'214'400);
    // A folder with an audio ending passes the name check, so the refusal has to come from trying
    // to open it.
    fs::create_directories(dir / "folder.ogg");
    struct Case {
        fs::path path;
        std::string line;
    };
    const Case cases[] = {
        {big, "🎤 This file is too big (25 MB at most)|6000"},
        {dir / "folder.ogg", "🎤 Couldn't open this file as audio|6000"},
        {dir / "missing.ogg", "🎤 Couldn't open this file as audio|6000"},
    };
    for (const auto& c : cases) {
        lines.clear();
        transcribeVoiceFile(pathText(c.path));
        EXPECT_THAT(shown(), ElementsAre(c.line)) << c.path;
        EXPECT_TRUE(written().empty());
    }
    EXPECT_TRUE(log.has("voice message: "));
    // Exactly at the limit the file still goes, which fixes the comparison as "more than", not "at
    // least".
    transcribeVoiceFile(pathText(atLimit));
    auto jobs = jobsOf(written());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].bytes.size(), 26'214'400u);

    noPhone();
    lines.clear();
    // The file itself is fine, so the missing phone is the only reason left to refuse it.
    transcribeVoiceFile(pathText(file("c.ogg", 3)));
    EXPECT_THAT(shown(), ElementsAre("🎤 Connect the phone to transcribe a voice message|6000"));
}

TEST_F(Voice, TextsFollowThePhonesLanguage) {
    struct Case {
        const char* lang;
        bool hebrew;
    };
    // "iw" is the older code for Hebrew, and region and letter case don't matter. "hr" is there so
    // that a match on the first letter alone would fail; an empty language means English.
    const Case cases[] = {{"he-IL", true}, {"iw", true}, {"HE", true}, {"en-US", false}, {"", false}, {"hr", false}};
    for (const auto& c : cases) {
        phoneLang.store(c.lang);
        EXPECT_EQ(vnText("copiedonly"), c.hebrew ? "הועתק" : "Copied") << c.lang;
        EXPECT_EQ(vnText("hearing", "1:05"), c.hebrew ? "🎧 מקשיב למחשב… 1:05  (לחיצה נוספת עוצרת)"
                                                      : "🎧 Listening to the PC… 1:05  (press again to stop)");
    }
    phoneLang.store("");
    EXPECT_EQ(vnText("drop"), "📥 Drop here: a voice message is transcribed, any other file goes to the phone");
    // The phone's error codes and the local failures share one text: the "err_" form of a key
    // gives the same line as the plain key.
    EXPECT_EQ(vnText("err_open"), vnText("open"));
    EXPECT_EQ(vnText("nosuch"), "🎤 The phone couldn't transcribe it. Try again");
}

// Answers are handled one at a time in arrival order; past the queue's bound they are dropped.
TEST_F(Voice, AnswersQueueInOrderAndAFullQueueDrops) {
    std::string id = sendOne();
    std::mutex gate;
    std::condition_variable cv;
    bool open = false, entered = false;
    // Only the first text waits at the gate.
    onClipboard = [&] {
        std::unique_lock lk(gate);
        if (entered) return;
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    };
    // It has to be a "done", since only that reaches the clipboard, and a "phone-" id, so that the
    // real job stays open for the answers that follow.
    handleVoiceText(phone, Msg{.T = "vn_text", .Text = "first", .Key = "done", .ID = "phone-1"});
    {
        std::unique_lock lk(gate);
        // Wait until the worker has taken "first" off the queue. Otherwise it could still fill a
        // place and the count below would be one off.
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; }));
    }
    // The worker is busy: these wait, in order, up to the bound.
    handleVoiceText(phone, Msg{.T = "vn_text", .Key = "got", .ID = id});
    // One "got", vnQueueCap - 2 parts and the "final" fill the queue exactly, so the next answer
    // is the first to be dropped. Writing i + 2 on the left avoids subtracting from an unsigned
    // number.
    for (std::size_t i = 0; i + 2 < vnQueueCap; i++)
        handleVoiceText(phone, Msg{.T = "vn_text", .Text = "part " + std::to_string(i), .Key = "part", .ID = id});
    handleVoiceText(phone, Msg{.T = "vn_text", .Text = "final", .Key = "done", .ID = id});
    handleVoiceText(phone, Msg{.T = "vn_text", .Text = "one too many", .Key = "part", .ID = id});
    EXPECT_TRUE(log.has("voice message " + id + " \"part\": " + std::to_string(vnQueueCap) +
                        " answers of this phone are waiting; dropped"));
    {
        std::lock_guard lk(gate);
        open = true;
    }
    cv.notify_all();
    // One deadline for both waits below, so a stuck worker fails the test after about 10 seconds
    // instead of hanging it.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (clip().size() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_THAT(clip(), ElementsAre("first", "final"));
    // Let the worker finish its last item's line.
    while (lastLine() != "🎤 final\nCopied|8000" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    auto l = shown();
    std::vector<std::string> parts;
    for (const auto& s : l)
        if (s.starts_with("🎤 part")) parts.push_back(s);
    ASSERT_EQ(parts.size(), vnQueueCap - 2);
    EXPECT_EQ(parts.front(), "🎤 part 0|sticky");
    // The parts count from 0, so the last of vnQueueCap - 2 is number vnQueueCap - 3. Seeing it
    // shows that the drop took the newest answer and not a waiting one.
    EXPECT_EQ(parts.back(), "🎤 part " + std::to_string(vnQueueCap - 3) + "|sticky");
    EXPECT_EQ(l.back(), "🎤 final\nCopied|8000") << "no part after the final text";
    EXPECT_FALSE(shows("one too many"));
}

} // namespace
} // namespace orv::test
