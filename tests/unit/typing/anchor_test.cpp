// Focus anchors with the real typing worker and caret rule, on a simulated desktop and a fake
// UI Automation whose elements follow the desktop's focus (an element is its control's window).
#include "typing/anchor.h"

#include "link/status.h"
#include "typing/inject.h"
#include "unit/fakes/log_capture.h"
#include "unit/fakes/program.h"
#include "unit/fakes/uia.h"
#include "unit/fakes/windows.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

using namespace std::chrono_literals;

struct AnchorTest : ::testing::Test, test::FakeProgram {
    fake::FakeWindows win{desk, clock};
    fake::FakeUia ui;
    test::LogCapture log;
    ActivityMarks marks;
    bool hook = false;
    std::vector<Duration> sleeps;
    std::vector<std::string> previews;
    std::unique_ptr<Uia> uia = std::make_unique<Uia>(ui.backend());
    FocusControl focus{win, *uia, clock};
    Anchors anchors{{.focus = focus,
                     .uia = *uia,
                     .marks = marks,
                     .clock = clock,
                     .hookInstalled = [this] { return hook; },
                     .workWindow = [](WindowId h) { return h != 0; },
                     .lastWork = [] { return std::pair<WindowId, WindowId>{0, 0}; },
                     .trayPinned = [] { return WindowId{0}; },
                     .sleep =
                         [this](Duration d) {
                             sleeps.push_back(d);
                             clock.advance(d);
                         },
                     .uiaWait = 5s}};
    Caret caret{
        {.uia = *uia, .marks = marks, .clock = clock, .foreground = [this] { return desk.fg; }, .wait = 5s}};
    std::unique_ptr<TypeWorker> worker;
    TypeQueue q;
    WindowId a = 0, aEdit = 0, aOther = 0, b = 0, bEdit = 0;

    void SetUp() override {
        a = desk.add({.cls = "Notepad", .title = "A"});
        aEdit = desk.add({.cls = "Edit", .parent = a});
        aOther = desk.add({.cls = "Edit", .parent = a});
        b = desk.add({.cls = "WordPadClass", .title = "B"});
        bEdit = desk.add({.cls = "RICHEDIT50W", .parent = b});
        win.user(a, aEdit);
        ui.focusSource = [this] { return desk.focusedChild(); };
        ui.onSetFocus = [this](UiaElement el) { desk.focus(win.topOf(el), el); };
        ui.caret = {U'x', false, true}; // a letter before the caret: spaces stay
        inj.deliver = [this](const Input& e) { desk.deliver(e); };
        worker = std::make_unique<TypeWorker>(WorkerDeps{
            .engine = eng,
            .clip = clip,
            .desk = desk,
            .clock = clock,
            .anchors = anchors,
            .caret = caret,
            .mode = [] { return std::string("unicode"); },
            .addDictated = [](std::int64_t) {},
            .trimmedSpace = [](std::int64_t) {},
            .previewSet = [this](const std::string& t, bool, int) { previews.push_back(t); },
            .warnPhone = [](const std::string&) {},
            .sleep = [](Duration) {}});
    }
    void TearDown() override {
        ui.unhang();
        worker.reset();
    }
    // The dispatch's road for a typed message: the anchor is attached, then the worker has it.
    void phone(Msg m) {
        anchors.anchorFor(m);
        worker->handle(std::move(m));
    }
    void userClicks(WindowId top, WindowId child) {
        clock.advance(1ms);
        win.user(top, child);
        marks.touchedAt = unixNanos(clock.now());
    }
    void userTypesIn(WindowId top) {
        clock.advance(1ms);
        marks.editedWin = top;
        marks.editedAt = unixNanos(clock.now());
    }
    std::u16string text(WindowId edit) { return desk.win(edit).edit.text; }
};

TEST_F(AnchorTest, TheRestOfTheSentenceGoesWhereItStartedAfterTheUserClickedElsewhere) {
    anchors.sentenceHeard("hello");
    ASSERT_TRUE(anchors.openAnchor());
    EXPECT_EQ(anchors.openAnchor()->hwnd, a);
    EXPECT_EQ(anchors.openAnchor()->focus, aEdit);
    EXPECT_EQ(anchors.openAnchor()->el, aEdit);

    userClicks(b, bEdit);
    phone({.T = "replace", .Text = "hello"});
    EXPECT_EQ(text(aEdit), u"hello");
    EXPECT_EQ(text(bEdit), u"");
    EXPECT_TRUE(worker->away());
    EXPECT_EQ(anchors.away().fg, b) << "the user's real place while the worker types in A";
    EXPECT_TRUE(log.has("typing where the sentence started: \"A\" (the focus had moved to \"B\"); focus on Edit, "
                        "started on Edit (restored: true), box confirmed: true"))
        << log.text();

    // The last phrase of the sentence is typed there without moving again.
    win.log.clear();
    phone({.T = "type", .Text = " world"});
    EXPECT_EQ(text(aEdit), u"hello world");
    EXPECT_TRUE(win.log.empty());
    EXPECT_FALSE(anchors.openAnchor()) << "a type ends the sentence";

    // 400 ms without a message for that anchor: the user is back in B, in its control.
    worker->step(q);
    EXPECT_FALSE(worker->away());
    EXPECT_EQ(desk.fg, b);
    EXPECT_EQ(desk.focused, bEdit);
    EXPECT_EQ(anchors.away().fg, 0u);
    EXPECT_EQ(ui.outstanding(), 0) << "every element reference came back";
}

TEST_F(AnchorTest, ASentenceStartedWhileTheWorkerMovesGoesToTheUsersRealPlace) {
    anchors.sentenceHeard("first sentence");
    userClicks(b, bEdit);
    // The new sentence starts while the worker is bringing A forward, which can take seconds:
    // A is already in front, the user's place is still B.
    AnchorPtr during;
    win.onSetForeground = [&](WindowId) {
        if (during) return;
        ASSERT_EQ(desk.fg, a);
        anchors.sentenceEnded();
        anchors.sentenceHeard("second sentence");
        during = anchors.openAnchor();
    };
    phone({.T = "replace", .Text = "one"});
    ASSERT_TRUE(during);
    EXPECT_EQ(during->hwnd, b);
    EXPECT_EQ(during->focus, bEdit);
    EXPECT_TRUE(during->touched);
    win.onSetForeground = nullptr;

    // Its first phrase makes the worker give the user back before typing it there.
    phone({.T = "replace", .Text = "two"});
    EXPECT_EQ(text(aEdit), u"one");
    EXPECT_EQ(text(bEdit), u"two");
    EXPECT_FALSE(worker->away());
    anchors.sentenceEnded();
    EXPECT_EQ(ui.outstanding(), 0);
}

TEST_F(AnchorTest, AfterTheUserEditedThereTheRestOfTheSentenceIsDropped) {
    anchors.sentenceHeard("first");
    phone({.T = "replace", .Text = "first"});
    EXPECT_EQ(text(aEdit), u"first");
    userTypesIn(a);
    phone({.T = "replace", .Text = "first words", .Del = 5});
    phone({.T = "type", .Text = " end"});
    EXPECT_EQ(text(aEdit), u"first");
    EXPECT_EQ(previews, (std::vector<std::string>{uiText("liveedit")}));
    // An edit in another window does not count.
    anchors.sentenceHeard("next");
    phone({.T = "replace", .Text = "next"});
    userTypesIn(b);
    phone({.T = "type", .Text = " one"});
    EXPECT_EQ(text(aEdit), u"firstnext one");
}

TEST_F(AnchorTest, AClosedWindowPutsTheTextOnTheClipboard) {
    anchors.sentenceHeard("to a");
    userClicks(b, bEdit);
    win.close(a);
    phone({.T = "type", .Text = "  to a window that is gone"});
    EXPECT_EQ(text(bEdit), u"");
    EXPECT_EQ(clip.readClipboard(), "to a window that is gone");
    EXPECT_EQ(previews, (std::vector<std::string>{uiText("copiedback")}));
    EXPECT_TRUE(log.has("can't get back to where the sentence started: type not typed"));
    EXPECT_FALSE(worker->away());
}

TEST_F(AnchorTest, ABoxThatIsNotConfirmedLosesTheSentenceAndTheUserIsReturnedAtOnce) {
    // A browser: one child window, the fields are elements inside it.
    ui.focusSource = [] { return UiaElement{500}; };
    ui.onSetFocus = nullptr;
    anchors.sentenceHeard("to the search box");
    ui.focusSource = [] { return UiaElement{501}; };
    ui.setFocusWorks = false;
    userClicks(b, bEdit);
    phone({.T = "replace", .Text = "to the"});
    EXPECT_EQ(text(aEdit), u"") << "the child window is right, the field is not";
    EXPECT_EQ(desk.fg, b) << "the user is back at once";
    EXPECT_EQ(desk.focused, bEdit);
    EXPECT_TRUE(log.has("box confirmed: false"));
    // The rest of the sentence does not try again: it goes to the clipboard.
    win.log.clear();
    phone({.T = "type", .Text = " search box"});
    EXPECT_TRUE(win.log.empty());
    EXPECT_EQ(clip.readClipboard(), "search box");
    EXPECT_EQ(anchors.away().fg, 0u);
    EXPECT_EQ(ui.outstanding(), 0);
}

TEST_F(AnchorTest, AWindowThatRefusesTheForegroundIsTriedAgainByTheNextPhrase) {
    anchors.sentenceHeard("refused");
    userClicks(b, bEdit);
    win.refuse.insert(a);
    phone({.T = "replace", .Text = "one"});
    EXPECT_EQ(anchors.away().fg, 0u) << "the away record goes with the failed move";
    EXPECT_EQ(text(aEdit), u"");
    win.refuse.clear();
    phone({.T = "replace", .Text = " two"});
    EXPECT_EQ(text(aEdit), u" two");
}

TEST_F(AnchorTest, InTheSameWindowTheSentenceGoesBackToItsBox) {
    anchors.sentenceHeard("in the first box");
    userClicks(a, aOther);
    phone({.T = "replace", .Text = "first"});
    EXPECT_EQ(text(aEdit), u"first");
    EXPECT_TRUE(log.has("typing where the sentence started: back to its box in \"A\""));
    EXPECT_EQ(anchors.away().fg, a);
    EXPECT_EQ(anchors.away().el, aOther);
    worker->returnUser();
    EXPECT_EQ(desk.focused, aOther);
    anchors.sentenceEnded();
    EXPECT_EQ(ui.outstanding(), 0);
}

TEST_F(AnchorTest, OpeningAttachingAndClosingTheSentence) {
    struct Step {
        std::string what; // "heard TEXT", "wait SECONDS", "ended", or a kind to attach
        bool carries = false;
        bool openAfter = false;
    };
    auto run = [&](const std::vector<Step>& steps) {
        AnchorPtr first;
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            if (s.what.starts_with("heard")) {
                anchors.sentenceHeard(s.what.size() > 6 ? s.what.substr(6) : "");
            } else if (s.what.starts_with("wait ")) {
                clock.advance(std::chrono::seconds(std::stoi(s.what.substr(5))));
            } else if (s.what == "ended") {
                anchors.sentenceEnded();
            } else {
                Msg m{.T = s.what};
                anchors.anchorFor(m);
                EXPECT_EQ(m.anchor != nullptr, s.carries);
                if (m.anchor) anchors.releaseAnchor(m.anchor);
            }
            EXPECT_EQ(anchors.openAnchor() != nullptr, s.openAfter);
        }
    };
    // A "type" 3 s after the preview carries its anchor and closes it.
    run({{"heard some", false, true}, {"wait 3", false, true}, {"type", true, false}});
    // 12 s without a refresh: the stale anchor is not attached, and is closed.
    run({{"heard some", false, true}, {"wait 12", false, true}, {"type", false, false}});
    // An empty preview marks it closing: the next replace carries it and closes it.
    run({{"heard some", false, true}, {"heard", false, true}, {"replace", true, false}, {"heard again", false, true},
         {"ended", false, false}});
    // Keys carry the open anchor without closing it; a command closes it.
    run({{"heard some", false, true}, {"key", true, true}, {"key", true, true}, {"ended", false, false},
         {"key", false, false}});
    // A replace with none fresh starts its own.
    run({{"replace", true, true}, {"wait 11", false, true}, {"replace", true, true}, {"ended", false, false}});
    EXPECT_EQ(ui.outstanding(), 0) << "every anchor's element was released with its last reference";
}

TEST_F(AnchorTest, LiveReplacementKeepsTheLeadingSpaceDecisionAndNeverDeletesPastTheLiveText) {
    struct Case {
        const char* name;
        std::int64_t del;
        const char* text;
        bool drops;
        std::int64_t backspaces;
        const char* typed;
        std::int64_t liveLen;
    };
    auto play = [&](std::initializer_list<Case> cases) {
        auto a = std::make_shared<FocusAnchor>();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto [bs, s] = anchors.liveReplace(a, c.del, c.text, [&] { return c.drops; });
            EXPECT_EQ(bs, c.backspaces);
            EXPECT_EQ(s, c.typed);
            EXPECT_EQ(a->liveLen, c.liveLen);
        }
    };
    play({{"a space and a word at a line start", 0, " hello", true, 0, "hello", 6},
          {"the screen holds one character fewer", 6, " hello world", false, 5, "hello world", 12},
          {"within the live text", 5, "there", false, 5, "there", 12},
          {"more than the live text", 20, " x", false, 11, "x", 2}});
    play({{"the space is kept once decided", 0, " abc", false, 0, " abc", 4},
          {"more than the live text", 10, " abcd", true, 4, " abcd", 5},
          {"delete only", 9, "", false, 5, "", 0}});
    auto [bs, s] = anchors.liveReplace(nullptr, 9, "x", [] { return true; });
    EXPECT_EQ(bs, 9) << "without an anchor nothing is known of the screen";
    EXPECT_EQ(s, "x");
}

TEST_F(AnchorTest, WaitTypedWaitsForTheHookThenForTheTarget) {
    anchors.waitTyped(10);
    EXPECT_EQ(sleeps, (std::vector<Duration>{210ms})) << "no hook: only the pause";
    sleeps.clear();
    anchors.waitTyped(300);
    EXPECT_EQ(sleeps, (std::vector<Duration>{1500ms}));

    hook = true;
    sleeps.clear();
    noteInjected(4);
    anchors.waitTyped(2);
    EXPECT_EQ(sleeps.size(), 301u) << "300 polls of 10 ms, then the pause";
    EXPECT_EQ(sleeps.back(), 162ms);
    EXPECT_TRUE(log.has("keys still on their way after 3 s"));
    EXPECT_EQ(injectedSeen.load(), injectedSent.load());
    sleeps.clear();
    anchors.waitTyped(0);
    EXPECT_EQ(sleeps, (std::vector<Duration>{150ms}));

    // While the stall is logged the slow hook catches up, and sees two keys of a command whose
    // SendInput has not returned yet, so they are not counted as sent: the credit must not take
    // those two back, or the next wait waits for keys already seen.
    noteInjected(4);
    bool stalled = false;
    setLogFileSink([&](std::string_view line) {
        if (line.find("keys still on their way after 3 s") == std::string_view::npos) return;
        stalled = true;
        injectedSeen = injectedSent.load() + 2;
    });
    anchors.waitTyped(0);
    setLogFileSink(nullptr);
    noteInjected(2);
    EXPECT_TRUE(stalled);
    EXPECT_EQ(injectedSeen.load(), injectedSent.load()) << "every key sent was seen once";
}

} // namespace
} // namespace orv
