/*
 * Runs spoken commands from text to answer against fakes: a phone sends a text and a language, and
 * the tests look at the message that comes back, the calls made on the PC side, the log and the
 * notes file. A dangerous command first opens a question with an id, kept in pending, and runs
 * when the same phone confirms that id in time. Other commands answer at once with one message.
 * Most tests go through runCommand and confirmCommand; two enter through handleAuthed to cover the
 * dispatcher as well.
 */
#include "commands/run.h"

#include "base/utf.h"
#include "link/addrs.h"
#include "unit/commands/command_world.h"
#include "unit/fakes/note_files.h"

#include <gmock/gmock.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace orv::test {
namespace {

// Binary mode keeps line ends as they were written, so tests can compare exact bytes. A file that
// can't be opened reads as an empty string.
std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Shared helpers for the tests below. A test acts through runCommand or confirmCommand, then takes
// the answer with only() and compares it with expectResult().
class Run : public CommandWorld {
protected:
    // The one message a command sent to the asking phone; fails when it sent another count.
    Msg only() {
        // Tests call this after one step and again after the next, and expect one message both
        // times, so sent() has to hand over just what arrived since the last call.
        auto got = sent(*conn);
        EXPECT_EQ(got.size(), 1u) << "messages: " << ::testing::PrintToString(kinds(got));
        EXPECT_TRUE(sent(*otherConn).empty());
        // With no message an empty Msg goes back instead of reading the front of an empty vector,
        // so the test goes on and fails on the comparisons.
        return got.empty() ? Msg{} : got.front();
    }
    static void expectResult(const Msg& m, bool ok, const std::string& text, const std::string& error = "") {
        EXPECT_EQ(m.T, "cmd_result");
        // ASSERT leaves this helper before the empty optional would be read on the next line. It
        // works in functions returning void, which is why nothing is returned here.
        ASSERT_TRUE(m.Ok.has_value()) << "ok is always present";
        EXPECT_EQ(*m.Ok, ok);
        EXPECT_EQ(m.Text, text);
        EXPECT_EQ(m.Error, error);
    }
    // Asks "turn off" (or another dangerous text) and returns the confirmation id.
    std::string asked(const std::string& text = "turn off", const std::string& lang = "en") {
        // Without this the command would run at once and there would be no question and no id.
        // only() also takes the question off the connection, so the caller's next only() sees just
        // the answer to the confirmation.
        confirmDangerous(true);
        runCommand(phone, text, lang);
        Msg m = only();
        EXPECT_EQ(m.T, "cmd_confirm");
        return m.ID;
    }
};

// -- confirmation of a shutdown or a restart

TEST_F(Run, TurnOffAsksTheAskingPhoneFirst) {
    std::string id = asked();
    // The id is twelve lowercase hex digits, and regex_match demands that of the whole string.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
    EXPECT_THAT(actionCalls(), IsEmpty()) << "nothing runs before the phone confirms";
    EXPECT_THAT(heard, IsEmpty()) << "a question is not a command's result";

    // 89 seconds is still inside the 90 second limit; the test for a late answer uses 91.
    clock.advance(89s);
    confirmCommand(phone, id);
    expectResult(only(), true, "Shutting down in 10 seconds");
    // The order matters: beforeAction comes first, and remember, which feeds undo, comes after the
    // action has succeeded.
    EXPECT_THAT(actionCalls(), ElementsAre("beforeAction shutdown", "performAction shutdown", "remember shutdown"));
}

TEST_F(Run, QuestionNamesThePcInThePhonesLanguage) {
    // The four questions are asked in a row and none is answered, so an open question must not
    // block the next one.
    confirmDangerous(true);
    struct Case {
        const char* text;
        const char* lang;
        std::string question;
    } cases[] = {
        {"turn off", "en-US", "Shut down " + hostname() + "?"},
        {"restart", "en", "Restart " + hostname() + "?"},
        {"כבה", "he", "לכבות את " + hostname() + "?"},
        {"reboot", "iw", "להפעיל מחדש את " + hostname() + "?"},
    };
    // The language comes from the tag sent with the command, not from the words: "reboot" with
    // "iw" gets a Hebrew question.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        runCommand(phone, tc.text, tc.lang);
        Msg m = only();
        EXPECT_EQ(m.T, "cmd_confirm");
        EXPECT_EQ(m.Text, tc.question);
    }
    // Called directly with a fixed name, so this expectation doesn't depend on the machine the
    // test runs on.
    EXPECT_EQ(confirmQuestion(Action{.Kind = "restart"}, "en", "OFFICE-PC"), "Restart OFFICE-PC?");
}

TEST_F(Run, ConfirmingAfterNinetySecondsIsTooLate) {
    // The language has to be kept with the question, because the confirmation carries nothing but
    // the id.
    std::string id = asked("shut down", "he-IL");
    clock.advance(91s);
    confirmCommand(phone, id);
    // In the language the command was asked in, not the phone's last state.
    expectResult(only(), false, "הבקשה פגה");
    EXPECT_THAT(actionCalls(), IsEmpty());
}

TEST_F(Run, AnIdIsAnsweredOnce) {
    std::string id = asked();
    confirmCommand(phone, id);
    expectResult(only(), true, "Shutting down in 10 seconds");
    // The first confirmation uses up the id. A second tap gets the same answer as an expired
    // request and must not start a second shutdown.
    confirmCommand(phone, id);
    expectResult(only(), false, "That request expired");
}

TEST_F(Run, UnknownIdIsAnsweredInTheLastStateLanguage) {
    for (auto [lang, text] : {std::pair{"", "That request expired"}, std::pair{"he-IL", "הבקשה פגה"},
                              std::pair{"en-GB", "That request expired"}}) {
        // An unknown id has no stored question to take a language from, so phoneLang decides. An
        // empty tag and "en-GB" both give English.
        phoneLang.store(lang);
        confirmCommand(phone, "0123456789ab");
        expectResult(only(), false, text);
    }
}

TEST_F(Run, AnotherPhoneCannotConfirm) {
    std::string id = asked();
    // The wrong phone gets no answer at all and the asking phone isn't told either; the attempt
    // shows up in the log alone.
    confirmCommand(other, id);
    EXPECT_TRUE(sent(*otherConn).empty());
    EXPECT_TRUE(sent(*conn).empty());
    EXPECT_THAT(actionCalls(), IsEmpty());
    EXPECT_TRUE(log.has("command confirm: not from the phone that asked"));
    // The question stays open for the phone that asked.
    confirmCommand(phone, id);
    expectResult(only(), true, "Shutting down in 10 seconds");
}

TEST_F(Run, ThePhoneThatAskedMayConfirmOverANewConnection) {
    std::string id = asked("restart");
    auto [again, againConn] = signedIn("Pixel", "127.0.0.1:4003");
    // Giving the new client the old token makes it the same phone. A question belongs to the
    // token, so a phone that reconnects between question and answer can still confirm.
    again->token = phone->token;
    confirmCommand(again, id);
    // The answer goes to the connection the confirmation came in on, not to the one that asked.
    auto got = sent(*againConn);
    ASSERT_EQ(got.size(), 1u);
    expectResult(got[0], true, "Restarting in 10 seconds");
}

TEST_F(Run, ExpiredQuestionsArePurgedWhenANewOneIsAsked) {
    std::string first = asked();
    // Time passing alone isn't what is checked here: the expired entry has to be gone after the
    // next question is stored, so pending can't fill up with old ones.
    clock.advance(91s);
    std::string second = asked("restart");
    // pending is shared state and is read under its own mutex, here after the last command has
    // returned.
    std::lock_guard lk(pendingMu);
    EXPECT_EQ(pending.count(first), 0u);
    EXPECT_EQ(pending.count(second), 1u);
}

TEST_F(Run, APhoneKeepsOnlyItsLatestQuestionsOpen) {
    confirmDangerous(true);
    runCommand(other, "restart", "en");
    // Takes the other phone's question off its connection. asked() goes through only(), which
    // expects nothing there.
    ASSERT_EQ(sent(*otherConn).size(), 1u);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < maxPendingPerPhone + 20; ++i) {
        // Stepping the clock gives the questions different times, so "latest" has a clear meaning.
        // The steps together must stay within 90 seconds, or the other phone's question would
        // expire and the count below would be one short.
        clock.advance(1s);
        ids.push_back(asked());
    }
    std::lock_guard lk(pendingMu);
    EXPECT_EQ(pending.size(), maxPendingPerPhone + 1) << "this phone's latest, and the other phone's one";
    // The last maxPendingPerPhone ids stay. With a limit of 8 there would be 28 ids, and index 20
    // is the first kept, as 20 + 8 >= 28, while 19 is gone. Adding on the left avoids a
    // subtraction that could wrap in unsigned arithmetic.
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(pending.count(ids[i]), i + maxPendingPerPhone >= ids.size() ? 1u : 0u) << i;
}

TEST_F(Run, WithoutConfirmationADangerousCommandRunsAtOnce) {
    confirmDangerous(false);
    // With the setting off there is no question, just the result, and the calls are the same three
    // as after a confirmation.
    runCommand(phone, "turn off", "he");
    expectResult(only(), true, "נכבה בעוד 10 שניות");
    EXPECT_THAT(actionCalls(), ElementsAre("beforeAction shutdown", "performAction shutdown", "remember shutdown"));
}

// -- one reply per command

struct ReplyCase {
    const char* name;
    std::string text;
    std::string lang;
    // What the fakes answer.
    Result<std::string> action = std::string();
    Result<std::string> selection = std::string("selected");
    Result<std::string> shot = std::string("aGVsbG8=");
    // The undo text is English as well and is translated on its way out: "Closed it" reaches a
    // Hebrew phone as "סגרתי".
    Result<std::string> undone = std::string("Closed it");
    // The one message.
    Msg want;
    // The exact calls in order; an empty list means nothing on the PC was touched.
    std::vector<std::string> calls;
};

// GoogleTest prints the parameter of a failing case through this overload; without it the output
// would be a dump of the struct's bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

// Sets Ok for results. The "say" and "shot" rows build their Msg by hand and leave Ok empty, and
// the comparison of the optionals holds them to that.
Msg res(bool ok, std::string text, std::string error = "") {
    return Msg{.T = "cmd_result", .Text = std::move(text), .Error = std::move(error), .Ok = ok};
}

// Run brings the fixture and its helpers, WithParamInterface brings GetParam().
class ReplyPerKind : public Run, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyPerKind, OneMessage) {
    const ReplyCase& tc = GetParam();
    // The fakes must have their answers before the command runs, since it finishes its work inside
    // runCommand.
    action = tc.action;
    selection = tc.selection;
    shot = tc.shot;
    undone = tc.undone;
    runCommand(phone, tc.text, tc.lang);
    Msg m = only();
    // Comparing field by field makes a failure name the field that differs.
    EXPECT_EQ(m.T, tc.want.T);
    EXPECT_EQ(m.Text, tc.want.Text);
    EXPECT_EQ(m.Error, tc.want.Error);
    EXPECT_EQ(m.Ok, tc.want.Ok);
    EXPECT_EQ(m.Png, tc.want.Png);
    EXPECT_EQ(m.Speak, tc.want.Speak);
    EXPECT_EQ(actionCalls(), tc.calls);
}

// An error whose own text has to reach the phone unchanged behind the translated prefix.
const Error boom("boom");

// The rows show a few rules side by side. remember follows success only, so a failed action leaves
// nothing to undo. Reading and screenshots call neither performAction nor remember. Undo and texts
// that aren't understood skip beforeAction. The third argument of res is a short code in the Error
// field, such as "silent" or "undo", sent in the same form whatever the language; a plain failed
// action carries none.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReplyPerKind,
    ::testing::Values(
        ReplyCase{.name = "help opens the command page",
                  .text = "What can I say?",
                  .lang = "en",
                  .want = res(true, "Showing the command list"),
                  .calls = {"beforeAction help", "showPage remote"}},
        ReplyCase{.name = "help in Hebrew",
                  .text = "עזרה",
                  .lang = "he",
                  .want = res(true, "מציג את רשימת הפקודות"),
                  .calls = {"beforeAction help", "showPage remote"}},
        ReplyCase{.name = "default reply",
                  .text = "copy",
                  .lang = "en",
                  .want = res(true, "Copied"),
                  .calls = {"beforeAction copy", "performAction copy", "remember copy"}},
        ReplyCase{.name = "the action's own reply",
                  .text = "volume 40",
                  .lang = "he",
                  .action = std::string("Volume 40%"),
                  .want = res(true, "עוצמה 40%"),
                  .calls = {"beforeAction volset", "performAction volset 40", "remember volset"}},
        ReplyCase{.name = "no reply at all carries no text",
                  .text = "open chrome",
                  .lang = "en",
                  .want = res(true, ""),
                  .calls = {"beforeAction open", "performAction open chrome", "remember open"}},
        ReplyCase{.name = "failed action, translated",
                  .text = "open photoshop",
                  .lang = "he",
                  .action = fail("Couldn't find photoshop"),
                  .want = res(false, "לא מצאתי photoshop"),
                  .calls = {"beforeAction open", "performAction open photoshop"}},
        ReplyCase{.name = "no music started",
                  .text = "play",
                  .lang = "en",
                  .action = fail(errSilent),
                  .want = res(false, "I pressed play, but no music started", "silent"),
                  .calls = {"beforeAction play", "performAction play"}},
        ReplyCase{.name = "no music started, in Hebrew",
                  .text = "play",
                  .lang = "he",
                  .action = fail(errSilent),
                  .want = res(false, "לחצתי נגן, אבל לא התחילה מוזיקה", "silent"),
                  .calls = {"beforeAction play", "performAction play"}},
        ReplyCase{.name = "read sends say",
                  .text = "read this",
                  .lang = "en",
                  .want = Msg{.T = "say", .Text = "selected", .Speak = true},
                  .calls = {"beforeAction read", "copySelection 3000"}},
        ReplyCase{.name = "read with nothing selected",
                  .text = "read this",
                  .lang = "en",
                  .selection = fail(errNothingSelected),
                  .want = res(false, "Nothing is selected"),
                  .calls = {"beforeAction read", "copySelection 3000"}},
        ReplyCase{.name = "read in an elevated window",
                  .text = "תקריא",
                  .lang = "he",
                  .selection = fail(errAdmin),
                  .want = res(false, "החלון הזה רץ כמנהל, ו-Windows חוסם את Orvalesca מלהעתיק ממנו"),
                  .calls = {"beforeAction read", "copySelection 3000"}},
        ReplyCase{.name = "peek sends shot",
                  .text = "screenshot",
                  .lang = "en",
                  .want = Msg{.T = "shot", .Png = "aGVsbG8="},
                  .calls = {"beforeAction peek", "screenshotPNG"}},
        ReplyCase{.name = "peek failed",
                  .text = "screenshot",
                  .lang = "he",
                  .shot = fail(boom),
                  .want = res(false, "צילום המסך נכשל: boom"),
                  .calls = {"beforeAction peek", "screenshotPNG"}},
        ReplyCase{.name = "undo", .text = "undo", .lang = "he", .want = res(true, "סגרתי"), .calls = {"undoLast"}},
        ReplyCase{.name = "nothing to undo",
                  .text = "undo that",
                  .lang = "en",
                  .undone = fail(errNothingToUndo),
                  .want = res(false, "Nothing to undo", "undo"),
                  .calls = {"undoLast"}},
        ReplyCase{.name = "undo refused on the locked PC",
                  .text = "undo",
                  .lang = "en",
                  .undone = fail(wrap("undo", errLocked)),
                  .want = res(false, "The PC is locked. Unlock it and try again", "undo"),
                  .calls = {"undoLast"}},
        ReplyCase{.name = "not understood",
                  .text = "  make me a sandwich \n",
                  .lang = "en",
                  .want = res(false, "Didn't understand: make me a sandwich"),
                  .calls = {}},
        ReplyCase{.name = "not understood, in Hebrew",
                  .text = "תכין לי כריך",
                  .lang = "he-IL",
                  .want = res(false, "לא הבנתי: תכין לי כריך"),
                  .calls = {}},
        ReplyCase{.name = "note",
                  .text = "take a note:   buy   milk",
                  .lang = "en",
                  .want = res(true, "Noted"),
                  .calls = {"beforeAction note", "remember note"}},
        ReplyCase{.name = "note in Hebrew",
                  .text = "תרשום לקנות חלב",
                  .lang = "he",
                  .want = res(true, "רשמתי"),
                  .calls = {"beforeAction note", "remember note"}}),
    [](const ::testing::TestParamInfo<ReplyCase>& i) {
        // Test names may hold only letters, digits and underscores, so "help in Hebrew" becomes
        // help_in_Hebrew. Row names must stay different after this, because duplicate test names
        // are refused. The cast is needed since isalnum is undefined for negative char values.
        std::string n;
        for (char ch : std::string(i.param.name))
            n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

TEST_F(Run, ResultsReachTheHeardLog) {
    runCommand(phone, "copy", "en");
    runCommand(phone, "read this", "en"); // "say": not a result
    runCommand(phone, "gibberish words", "en");
    // A "say" message leaves no entry, while a text that wasn't understood counts as a failed
    // result.
    EXPECT_THAT(heard, ElementsAre("ok Copied", "fail Didn't understand: gibberish words"));
}

TEST_F(Run, TheEchoOfAnOverlongTextIsBounded) {
    // Two-byte letters, so a cut in the middle of one would show.
    std::string text;
    // Three times the limit, so the echo has to be cut whatever the exact limit is.
    while (text.size() < 3 * maxCommandBytes)
        text += "ש";
    text += "!";
    // The one-byte "x" moves the two-byte letters to odd offsets. A blind cut at an even byte
    // limit would then split a letter.
    runCommand(phone, "x" + text, "en");
    Msg m = only();
    EXPECT_FALSE(*m.Ok);
    EXPECT_TRUE(m.Text.starts_with("Didn't understand: x"));
    // An upper bound rather than an exact size, because stepping back to a whole character may
    // leave the echo a byte short. The ellipsis comes on top of the limit and takes three bytes in
    // UTF-8.
    EXPECT_LE(m.Text.size(), std::string("Didn't understand: ").size() + maxCommandBytes + std::string("…").size());
    EXPECT_TRUE(validUtf8(m.Text));
}

// -- the locked PC

TEST_F(Run, LockedPcRefusesWhatNeedsTheScreen) {
    // Three commands under the same lock: copy and help need the screen and are refused, mute
    // doesn't and runs as usual. A refusal comes before beforeAction, so the call list stays
    // empty.
    locked = true;
    runCommand(phone, "copy", "en");
    expectResult(only(), false, "The PC is locked. Unlock it and try again", "locked");
    EXPECT_THAT(actionCalls(), IsEmpty()) << "nothing recorded for undo either";
    EXPECT_TRUE(log.has("command copy: the PC is locked"));

    // The sentence is translated but the "locked" code in Error stays as it is.
    runCommand(phone, "what can I say", "he");
    expectResult(only(), false, "המחשב נעול. בטלו את הנעילה ונסו שוב", "locked");
    EXPECT_THAT(actionCalls(), IsEmpty());

    runCommand(phone, "mute", "en");
    expectResult(only(), true, "Mute toggled");
    EXPECT_THAT(actionCalls(), ElementsAre("beforeAction mute", "performAction mute", "remember mute"));
}

TEST_F(Run, LockedPcLogsANoteByItsLengthOnly) {
    // First the unlocked case, where the note's text does appear in the log, to show that the lock
    // makes the difference.
    runCommand(phone, "note buy milk", "en");
    expectResult(only(), true, "Noted");
    EXPECT_TRUE(log.has("command note \"buy milk\""));
    // Cleared so the checks below see the locked note's lines alone.
    log.clear();
    locked = true;
    runCommand(phone, "note my pin is 4711", "en");
    expectResult(only(), true, "Noted"); // a note needs no screen
    // The length covers the argument after "note ": "my pin is 4711" has 14 characters.
    EXPECT_TRUE(log.has("command note <14 chars, PC locked: not logged>")) << log.text();
    EXPECT_THAT(log.text(), Not(HasSubstr("4711")));
    // Other kinds' arguments stay readable.
    EXPECT_EQ(loggedArg(Action{.Kind = "volset", .Arg = "40"}, true), "\"40\"");
}

TEST_F(Run, TheReceivedLineOfACommandHidesItsTextWhileLocked) {
    locked = true;
    dispatchPorts().pcLocked = [this] { return locked; };
    dispatchPorts().sentenceEnded = [] {};
    // Entering here covers the log line for the received message too, which is written apart from
    // the command's own line and could give the text away by itself.
    handleAuthed(phone, Msg{.T = "cmd", .Text = "note pin 4711", .Lang = "en"});
    expectResult(only(), true, "Noted");
    EXPECT_THAT(log.text(), Not(HasSubstr("4711")));
    // Skips the 20 characters before the text: "- " is 2, the date 10, a blank 1, the time 5 and
    // two blanks 2. A shorter file makes substr throw, which fails the test too.
    EXPECT_EQ(readAll(notesFile()).substr(20), "pin 4711\n");
}

// -- notes through the command

TEST_F(Run, NoteIsAppendedAsOneCollapsedLine) {
    // Runs of blanks and tabs shrink to one blank and the ends are trimmed, so a note can't spread
    // over several lines.
    runCommand(phone, "take a note:   buy \t  milk ", "en");
    runCommand(phone, "remember that i left", "en");
    std::string file = readAll(notesFile());
    // The pattern must match the whole file: two lines in the order given, the second appended
    // below the first. The time is matched by shape, since its value depends on when the test
    // runs.
    std::regex line(R"(- \d{4}-\d\d-\d\d \d\d:\d\d  buy milk\n- \d{4}-\d\d-\d\d \d\d:\d\d  i left\n)");
    EXPECT_TRUE(std::regex_match(file, line)) << file;
}


TEST_F(Run, AFailedNoteIsNotNoted) {
    runCommand(phone, "note first", "en");
    expectResult(only(), true, "Noted");
    // Kept to compare byte for byte after the failed write.
    std::string before = readAll(notesFile());
    // Drops the calls of the first note, so the list below holds those of the failed one alone.
    actionCalls();

    HalfWrites half;
    // From here notes are written through the fake, and saving must fail.
    setNoteFiles(&half);
    runCommand(phone, "note second", "he");
    expectResult(only(), false, "לא הצלחתי לשמור את ההערה");
    EXPECT_THAT(actionCalls(), ElementsAre("beforeAction note")) << "a failed note leaves no record for undo";
    // A failed save must not leave part of a line behind, or the next note would be joined to it.
    EXPECT_EQ(readAll(notesFile()), before);

    runCommand(phone, "note", "en"); // no text: not a note at all
    expectResult(only(), false, "Didn't understand: note");
}

TEST_F(Run, ViaTheDispatcherACommandReachesItsPhone) {
    // handleAuthed works through these ports, so both are set before the call.
    dispatchPorts().sentenceEnded = [] {};
    dispatchPorts().pcLocked = [] { return false; };
    handleAuthed(phone, Msg{.T = "cmd", .Text = "what can I say", .Lang = "en"});
    expectResult(only(), true, "Showing the command list");
    std::lock_guard lk(clientsMu);
    // Besides answering, the dispatcher marks the sender as the last active phone. clientsMu
    // guards that pointer, so it is held for the read.
    EXPECT_EQ(lastActive, phone);
}

} // namespace
} // namespace orv::test
