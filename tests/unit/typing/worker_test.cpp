/*
 * Runs TypeWorker against fake windows, keyboard, clipboard, clock and anchors, and checks what is
 * typed, logged, previewed and sent to the phone. A message enters through handle() directly or
 * through a TypeQueue and step(); the worker then calls the fakes and the fixture's callbacks,
 * which record what they get. Injected events are normally passed on to the fake desktop, so the
 * text in its edit control is the end result. The last tests cover warnPhone and the queue
 * themselves, which use process-wide state and must leave it empty.
 */
#include "typing/worker.h"

#include "base/utf.h"
#include "core/presence.h"
#include "link/client.h"
#include "link/status.h"
#include "unit/fakes/program.h"
#include "unit/fakes/clipboard.h"
#include "unit/fakes/desktop.h"
#include "unit/fakes/keyboard.h"
#include "unit/fakes/log_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;
using fake::render;

// Anchors are opaque to the worker; these stand for the real ones by identity only.
class FakeAnchors final : public AnchorPort {
public:
    // What the fake port answers for one anchor. Tests change it between messages through of() to
    // imitate the user or the window.
    struct State {
        std::string name;
        bool reachable = true;
        bool moves = false; // the focus is elsewhere, so going there has a way back
        bool frozen = false;
        // Zero means that no words have been typed at this anchor yet, so a time stored here must
        // not be zero.
        std::int64_t typedAt = 0;
        std::int64_t editedAt = 0;
        std::int64_t backspaces = -1; // what liveReplace answers; -1: del as it came
    };
    // Uses the address of a small owned int as the anchor's identity. The aliasing shared_ptr
    // keeps that int alive, so the key stays unique while a reference exists; the pointer is never
    // dereferenced as a FocusAnchor. If an address is reused later, the assignment replaces the
    // old state.
    AnchorPtr make(State s) {
        auto owner = std::make_shared<int>(0);
        AnchorPtr a(owner, reinterpret_cast<FocusAnchor*>(owner.get()));
        st[a.get()] = std::move(s);
        return a;
    }
    // Throws std::out_of_range for an anchor that make() did not create, null included, instead of
    // quietly adding an entry.
    State& of(const AnchorPtr& a) { return st.at(a.get()); }

    bool frozen(const AnchorPtr& a) override {
        fail("frozen");
        return of(a).frozen;
    }
    void freeze(const AnchorPtr& a) override { of(a).frozen = true; }
    std::int64_t typedAt(const AnchorPtr& a) override { return of(a).typedAt; }
    void setTypedAt(const AnchorPtr& a, std::int64_t t) override {
        // Fails before storing the time, so the anchor stays unmarked although its text may
        // already have been sent.
        fail("setTypedAt");
        of(a).typedAt = t;
    }
    std::int64_t editedInWindow(const AnchorPtr& a) override { return of(a).editedAt; }
    // Has three outcomes: unreachable, already there with no way back, or moved with a back
    // function. The call is recorded before it can fail, so the list also shows attempts that
    // threw.
    Move goToAnchor(const AnchorPtr& a) override {
        calls.push_back("go " + of(a).name);
        fail("go");
        if (!of(a).reachable) return {.ok = false};
        if (!of(a).moves) return {};
        // The closure takes a copy of the name, so going back does not depend on the anchor's
        // entry in the map.
        std::string name = of(a).name;
        return {.back =
                    [this, name] {
                        calls.push_back("back " + name);
                        fail("back");
                    },
                .ok = true};
    }
    void releaseAnchor(const AnchorPtr& a) override {
        // Counts before failing, so a test can tell one failed release from a missing or a
        // repeated one.
        ++released[of(a).name];
        fail("release");
    }
    // Accepts a null anchor, since replacing can happen with no anchor attached. It calls drops()
    // right away and records the answer, which shows whether the caret port's state got through.
    // The text is returned unchanged.
    std::pair<std::int64_t, std::string> liveReplace(const AnchorPtr& a, std::int64_t del, const std::string& text,
                                                     const std::function<bool()>& drops) override {
        calls.push_back("replace " + std::to_string(del) + (drops() ? " drops" : ""));
        // A negative setting passes the requested count through; with backspaces = 3 the answer is
        // 3 whatever del was.
        std::int64_t bs = a ? of(a).backspaces : -1;
        return {bs < 0 ? del : bs, text};
    }
    void waitTyped(std::int64_t pending) override {
        calls.push_back("wait " + std::to_string(pending));
        fail("wait");
    }
    // Throws when the test has named this port call, which lets one field choose the step that
    // breaks.
    void fail(const std::string& where) {
        if (where == throwIn) throw std::runtime_error("anchor port failed in " + where);
    }

    std::map<FocusAnchor*, State> st;
    std::vector<std::string> calls;
    // Keyed by name rather than by address, so counts for anchors of the same name add up until a
    // test clears them.
    std::map<std::string, int> released;
    std::string throwIn; // the port call that throws
};

class FakeCaret final : public CaretPort {
public:
    // Removes one leading space at most: with dropLeading set, two spaces and a word keep the
    // second space.
    std::string leadingSpace(const std::string& text, const AnchorPtr&) override {
        return dropLeading && text.starts_with(' ') ? text.substr(1) : text;
    }
    bool dropsSpace(const AnchorPtr&) override { return dropLeading; }
    void noteTyped() override { ++noted; }
    bool dropLeading = false;
    int noted = 0;
};

// Gives each test a fresh worker in front of an unlocked PC with Notepad focused. The callbacks
// write into the vectors below, in the order in which the worker calls them.
struct WorkerTest : ::testing::Test, test::FakeProgram {
    FakeAnchors anchors;
    FakeCaret caret;
    // Read through a callback, so a test can switch the mode between messages without building a
    // new worker.
    std::string mode = "keys";
    // dictated gets the net number of characters per text message, which is less than the text's
    // length after a deletion; trimmed gets the number of leading spaces left out.
    std::vector<std::int64_t> dictated, trimmed;
    std::vector<std::string> previews, phone;
    // Requested pauses are only recorded, so they cost no real time.
    std::vector<Duration> sleeps;
    test::LogCapture log;
    // Declared after what its callbacks write to, so it is destroyed before them.
    std::unique_ptr<TypeWorker> worker;
    WindowId notepad = 0, edit = 0;

    void SetUp() override {
        // Without a known unlocked state the worker withholds the typed text from the log, and the
        // checks on logged text would fail.
        setLockState(LockState::unlocked);
        eng.setPaster([this](const std::string& s) { clip.pasteText(s); });
        notepad = desk.add({.cls = "Notepad", .title = "Untitled - Notepad", .exe = R"(C:\Windows\notepad.exe)"});
        edit = desk.add({.cls = "Edit"});
        desk.focus(notepad, edit);
        // Passes injected events on to the fake desktop; without this the events would be recorded
        // but typed() would stay empty.
        inj.deliver = [this](const Input& e) { desk.deliver(e); };
        worker = makeWorker();
    }
    // The lock state is process-wide and would otherwise carry over into the next test.
    void TearDown() override { resetPresence(); }
    // Also called inside tests that need a worker with no memory of earlier warnings or of being
    // away at an anchor. The fakes are shared, so windows, clipboard and recorded events carry
    // over.
    std::unique_ptr<TypeWorker> makeWorker() {
        return std::make_unique<TypeWorker>(WorkerDeps{
            .engine = eng,
            .clip = clip,
            .desk = desk,
            .clock = clock,
            .anchors = anchors,
            .caret = caret,
            .mode = [this] { return mode; },
            .addDictated = [this](std::int64_t n) { dictated.push_back(n); },
            .trimmedSpace = [this](std::int64_t n) { trimmed.push_back(n); },
            .previewSet = [this](const std::string& t, bool sticky,
                                 int ms) { previews.push_back(t + (sticky ? " sticky " : " ") + std::to_string(ms)); },
            .warnPhone = [this](const std::string& t) { phone.push_back(t); },
            .sleep = [this](Duration d) { sleeps.push_back(d); }});
    }
    // Reads only Notepad's edit control; text sent to another window has to be checked through the
    // injector.
    std::u16string typed() { return desk.win(edit).edit.text; }
    // How the last text went out: by Ctrl+V, by Unicode events, or by layout keys.
    std::string method() {
        // A V key press decides at once, since a paste also contains other key events. Otherwise
        // one Unicode event outweighs plain keys. The case texts expected to go out as keys
        // contain no letter v, which could look like a paste here.
        bool unicode = false, keys = false;
        for (const auto& e : inj.all()) {
            if (e.wVk == 'V' && !(e.dwFlags & keyeventfKeyUp)) return "paste";
            if (e.dwFlags & keyeventfUnicode)
                unicode = true;
            else
                keys = true;
        }
        return unicode ? "unicode" : keys ? "keys" : "none";
    }
};

TEST_F(WorkerTest, TypeCountsTheTextAndTellsThePhoneAboutADroppedSpace) {
    mode = "unicode";
    worker->handle({.T = "type", .Text = "Hello"});
    EXPECT_EQ(typed(), u"Hello");
    EXPECT_EQ(dictated, (std::vector<std::int64_t>{5}));
    EXPECT_TRUE(trimmed.empty());

    // The space is removed before counting: " world" has 6 characters, 1 is reported as trimmed
    // and 5 as dictated. The fake drops it whatever stands before the caret, hence "Helloworld".
    caret.dropLeading = true;
    worker->handle({.T = "type", .Text = " world"});
    EXPECT_EQ(typed(), u"Helloworld");
    EXPECT_EQ(trimmed, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(dictated, (std::vector<std::int64_t>{5, 5}));
    // Once per message, not once per character.
    EXPECT_EQ(caret.noted, 2);
    EXPECT_TRUE(log.has("input type text=\"Hello\" del=0 key=\"\" nl=\"\""));
}

TEST_F(WorkerTest, MethodPerModeApplicationAndLength) {
    // One row per rule for choosing the method. In auto mode Notepad gets keys for 15 characters
    // and a paste for 16, while the remote desktop and terminal windows keep getting keys beyond
    // that length. An empty mode acts like keys. WhatsApp gets a paste where Unicode events would
    // be needed, but plain "hello" in keys mode still goes out as keys. An empty logPart means
    // that the log is not checked.
    struct Case {
        std::string mode, exe, cls, title, text, want, logPart;
    } cases[] = {
        {"clipboard", R"(C:\Windows\notepad.exe)", "Notepad", "", "short", "paste", ""},
        {"auto", R"(C:\Windows\NOTEPAD.EXE)", "Notepad", "", "fifteen chars..", "keys", ""},
        {"auto", R"(C:\Windows\NOTEPAD.EXE)", "Notepad", "", "sixteen chars...", "paste",
         "typing: pasted 16 chars (automatic) into \"Notepad\""},
        {"auto", R"(C:\Windows\notepad.exe)", "Notepad", "",
         "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d \xd7\x9e\xd7\x94 \xd7\xa0\xd7\xa9",
         "unicode", ""},
        {"auto", R"(C:\Windows\System32\mstsc.exe)", "TscShellContainerClass", "", "a long remote desktop text", "keys",
         ""},
        {"auto", R"(C:\Windows\System32\cmd.exe)", "ConsoleWindowClass", "", "a long terminal command", "keys", ""},
        {"unicode", R"(C:\Windows\notepad.exe)", "Notepad", "", "a long text for unicode", "unicode", ""},
        {"keys", R"(C:\Windows\notepad.exe)", "Notepad", "", "a long text typed as keys", "keys", ""},
        {"", R"(C:\Windows\notepad.exe)", "Notepad", "", "no mode set", "keys", ""},
        {"unicode", R"(C:\Apps\WhatsApp.exe)", "Chrome_WidgetWin_1", "WhatsApp", "hello", "paste",
         "typing: pasted (the keyboard layout can't type it, and this app drops Unicode keys)"},
        {"keys", R"(C:\Apps\WhatsApp.exe)", "Chrome_WidgetWin_1", "WhatsApp", "hello", "keys", ""},
        {"keys", R"(C:\Apps\WhatsApp.exe)", "Chrome_WidgetWin_1", "WhatsApp", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d",
         "paste", "typing: pasted (the keyboard layout can't type it"},
        {"auto", R"(C:\x\host.exe)", "WinUIDesktopWin32WindowClass", "Chat - WhatsApp", "hi", "keys", ""},
    };
    for (const auto& c : cases) {
        // A new window per case keeps the application, class and title of earlier rows out of the
        // decision.
        WindowId w = desk.add({.cls = c.cls, .title = c.title, .exe = c.exe});
        desk.focus(w);
        mode = c.mode;
        // method() looks at everything recorded, so events of an earlier case would change its
        // answer.
        inj.clear();
        log.clear();
        worker->handle({.T = "type", .Text = c.text});
        // Settles the clipboard after a paste, so a restore still pending does not run into the
        // next case.
        clip.clipboardBack();
        EXPECT_EQ(method(), c.want) << c.mode << " " << c.exe << " " << c.text;
        if (!c.logPart.empty()) {
            EXPECT_TRUE(log.has(c.logPart)) << c.mode << " " << c.exe;
        }
    }
}

TEST_F(WorkerTest, AUserEditFreezesTheSentenceButKeysStillGo) {
    mode = "unicode";
    AnchorPtr a = anchors.make({.name = "A"});
    worker->handle({.T = "replace", .Text = "first", .anchor = a});
    ASSERT_NE(anchors.of(a).typedAt, 0) << "the first words mark the anchor";
    // One tick after the first words is enough to count as an edit by the user.
    anchors.of(a).editedAt = anchors.of(a).typedAt + 1;
    // This message finds the edit and freezes the anchor; the next one finds it frozen already.
    // Both lose their text, but the preview and the log line appear once.
    worker->handle({.T = "replace", .Text = "first words", .Del = 5, .anchor = a});
    worker->handle({.T = "type", .Text = "first words end", .anchor = a});
    EXPECT_EQ(typed(), u"first");
    EXPECT_TRUE(anchors.of(a).frozen);
    EXPECT_EQ(previews, (std::vector<std::string>{uiText("liveedit") + " 4000"}));
    EXPECT_EQ(log.count("the user edited where the sentence is being typed: its later words are left out"), 1);
    inj.clear();
    // Freezing holds back text only, so a key for the same anchor still reaches the window.
    worker->handle({.T = "key", .Key = "enter", .anchor = a});
    EXPECT_EQ(render(inj.all()), "+Enter -Enter");
    EXPECT_EQ(anchors.released["A"], 4) << "every message gives its reference back";

    // typedAt is still 0 here, so there are no typed words that the edit could have disturbed.
    AnchorPtr b = anchors.make({.name = "B"});
    anchors.of(b).editedAt = 5; // an edit before the first words does not count
    worker->handle({.T = "type", .Text = "x", .anchor = b});
    EXPECT_FALSE(anchors.of(b).frozen);
}

TEST_F(WorkerTest, CtrlVPastesTheUsersClipboardNotTheLastDictation) {
    cb.userCopy({{cfUnicodeText, clipboardText("user's own"), {}}});
    // Collects the clipboard text at the moment V goes down, which is what an application would
    // paste. A look at the clipboard after the message could come too late, because the user's
    // content is put back.
    std::vector<std::string> atV;
    inj.deliver = [&](const Input& e) {
        if (e.wVk == 'V' && !(e.dwFlags & keyeventfKeyUp)) {
            for (const auto& it : cb.snapshot())
                if (it.format == cfUnicodeText) atV.push_back(clipboardTextOf(it.bytes));
        }
    };
    mode = "clipboard";
    worker->handle({.T = "type", .Text = "dictated words"});
    // The dictation's paste leaves the user's clipboard waiting to be restored. The restore has to
    // happen before this key is sent, or the dictated words would be pasted a second time.
    worker->handle({.T = "key", .Key = "Ctrl+V"});
    EXPECT_EQ(atV, (std::vector<std::string>{"dictated words", "user's own"}));
    EXPECT_EQ(sleeps, (std::vector<Duration>{200ms}));
    EXPECT_FALSE(clip.restorePending());
}

TEST_F(WorkerTest, KeyPressesAndKindsTheWorkerDoesNotKnow) {
    // A count of 0 still means one press, so a message that leaves N out works as a single key.
    worker->handle({.T = "key", .Key = "enter", .N = 0});
    EXPECT_EQ(render(inj.all()), "+Enter -Enter");
    inj.clear();
    worker->handle({.T = "key", .Key = "tab", .N = 3});
    EXPECT_EQ(render(inj.all()), "+Tab -Tab +Tab -Tab +Tab -Tab");
    inj.clear();
    // An unknown kind is logged, with the tab escaped to keep the entry on one line, but sends
    // nothing and counts nothing.
    worker->handle({.T = "paint", .Text = "x\ty"});
    EXPECT_TRUE(inj.calls.empty());
    EXPECT_TRUE(log.has("input paint text=\"x\\ty\" del=0 key=\"\" nl=\"\""));
    EXPECT_TRUE(dictated.empty());
}

TEST_F(WorkerTest, ReplaceDeletesThenTypes) {
    mode = "unicode";
    // The caret stands at the end, after 9 characters. Three backspaces leave "hello " and typing
    // "world" completes it, so the count grows by 5 - 3 = 2.
    desk.win(edit).edit.setText(u"hello wor", 9);
    AnchorPtr a = anchors.make({.name = "A", .backspaces = 3});
    caret.dropLeading = true;
    worker->handle({.T = "replace", .Text = "world", .Del = 3, .anchor = a});
    EXPECT_EQ(typed(), u"hello world");
    EXPECT_EQ(dictated, (std::vector<std::int64_t>{2}));
    // The suffix shows that the caret's space rule was available to the anchor port during the
    // replacement.
    EXPECT_EQ(anchors.calls.back(), "replace 3 drops");
}

TEST_F(WorkerTest, ExcelGetsAltEnterForALineBreak) {
    mode = "unicode";
    WindowId xl = desk.add({.cls = "XLMAIN", .exe = R"(C:\Office\EXCEL.EXE)"});
    desk.focus(xl);
    worker->handle({.T = "type", .Text = "a\nb"});
    // The bars separate injector calls: the line break goes out as a call of its own, with Alt
    // held around Enter. Enter alone would finish the cell instead of adding a line to it.
    EXPECT_EQ(render(inj.calls), "+U0061 -U0061 | +Alt +Enter -Enter -Alt | +U0062 -U0062");
}

TEST_F(WorkerTest, LockedPCLogsOnlyLengthsAndWarnsAtMostEvery30s) {
    // SetUp left the presence state unlocked, so a locked desktop is enough by itself to stop the
    // typing and hide the text.
    desk.locked = true;
    worker->handle({.T = "type", .Text = "secret words"});
    worker->handle({.T = "key", .Key = "enter"});
    // The first warning came at 0 s. The message at 29 s stays silent, and the one at 31 s is past
    // the limit and warns again.
    clock.advance(29s);
    worker->handle({.T = "type", .Text = "secret again"});
    EXPECT_EQ(phone, (std::vector<std::string>{uiText("locked")}));
    clock.advance(2s);
    worker->handle({.T = "replace", .Text = "secret third", .Del = 2});
    EXPECT_EQ(phone.size(), 2u);
    EXPECT_TRUE(previews.empty()) << "nothing is shown on a locked PC";
    EXPECT_TRUE(log.has("input type text=<12 chars, PC locked: not logged> del=0 key=\"\""));
    EXPECT_TRUE(log.has("input replace text=<12 chars, PC locked: not logged> del=2 key=\"\""));
    // Key names can spell the PIN too.
    EXPECT_TRUE(log.has("input key text=<0 chars, PC locked: not logged> del=0 key=<5 chars, PC locked: not logged>"));
    // Searches every line, not just the input entries, so a leak from another log call fails the
    // test too. "enter" is included because key names are hidden as well.
    for (const auto& l : log.lines()) {
        EXPECT_EQ(l.find("secret"), std::string::npos) << l;
        EXPECT_EQ(l.find("enter"), std::string::npos) << l;
    }
    EXPECT_EQ(log.count("the PC is locked: nothing can be typed"), 2);
}

TEST_F(WorkerTest, TextIsLeftOutOfTheLogWhileThePCMightBeLocked) {
    // The input desktop opens, but the last presence poll could not tell or said locked.
    mode = "unicode";
    // Not knowing is treated like locked: both states replace the text with its length of 12
    // characters, while typing goes on.
    for (LockState s : {LockState::unknown, LockState::locked}) {
        setLockState(s);
        worker->handle({.T = "type", .Text = "secret words"});
    }
    EXPECT_EQ(log.count("input type text=<12 chars, PC locked: not logged> del=0 key=\"\""), 2);
    for (const auto& l : log.lines())
        EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    EXPECT_EQ(typed(), u"secret wordssecret words") << "only the log is held back";
}

TEST_F(WorkerTest, ElevatedWindowWarnsOncePerMinutePerWindow) {
    WindowId admin = desk.add({.cls = "Admin", .exe = R"(C:\x\regedit.exe)", .elevated = true});
    WindowId admin2 = desk.add({.cls = "Admin2", .elevated = true});
    desk.focus(admin);
    worker->handle({.T = "key", .Key = "a"});
    // Still inside the minute for the same window, so the second key brings no new warning.
    clock.advance(59s);
    worker->handle({.T = "key", .Key = "a"});
    EXPECT_EQ(phone.size(), 1u);
    desk.focus(admin2);
    worker->handle({.T = "key", .Key = "a"});
    EXPECT_EQ(phone.size(), 2u) << "another window is warned about at once";
    // No time has passed since admin2, yet the first window warns again. Only the window warned
    // about last is remembered, so switching back and forth warns each time.
    desk.focus(admin);
    worker->handle({.T = "key", .Key = "a"});
    EXPECT_EQ(phone.size(), 3u);
    EXPECT_EQ(previews.front(), uiText("admin") + " 4000");
    EXPECT_EQ(phone.front(), uiText("admin"));
    EXPECT_EQ(render(inj.calls.back()), "+A -A") << "typing goes ahead after a warning";

    // When the program itself runs elevated, an elevated window is no obstacle and no warning is
    // due. A new worker is made after the setting changes, which also starts it without a
    // remembered warning.
    desk.self = true;
    auto elevatedSelf = makeWorker();
    phone.clear();
    elevatedSelf->handle({.T = "key", .Key = "a"});
    EXPECT_TRUE(phone.empty());
}

TEST_F(WorkerTest, AnUnreachableAnchorPutsTheTextOnTheClipboard) {
    AnchorPtr a = anchors.make({.name = "A", .reachable = false});
    // Final text that can't be typed is kept for the user by copying it. The leading spaces go,
    // since they only made sense at the original place.
    worker->handle({.T = "type", .Text = "  hello world", .anchor = a});
    EXPECT_TRUE(inj.calls.empty());
    ASSERT_TRUE(clip.readClipboard());
    EXPECT_EQ(*clip.readClipboard(), "hello world");
    EXPECT_EQ(previews, (std::vector<std::string>{uiText("copiedback") + " 4000"}));
    EXPECT_TRUE(log.has("can't get back to where the sentence started: type not typed"));
    EXPECT_EQ(anchors.released["A"], 1);

    previews.clear();
    // Neither message may overwrite the clipboard: a replace carries text that can still change,
    // and the second has nothing left after trimming.
    worker->handle({.T = "replace", .Text = "partial", .anchor = a});
    worker->handle({.T = "type", .Text = "   ", .anchor = a});
    EXPECT_TRUE(previews.empty());
    EXPECT_EQ(*clip.readClipboard(), "hello world");

    // Makes the fake clipboard stay busy, so copying fails; the user is then not told that the
    // text is there.
    cb.heldElsewhere = 1000;
    worker->handle({.T = "type", .Text = "lost words", .anchor = a});
    EXPECT_TRUE(previews.empty()) << "no claim that the text is on the clipboard";
    EXPECT_TRUE(log.has("clipboard: the text could not be put on the clipboard"));
}

TEST_F(WorkerTest, AwayAtAnAnchorUntilAnotherPlaceIsAskedFor) {
    mode = "unicode";
    AnchorPtr a = anchors.make({.name = "A", .moves = true});
    AnchorPtr b = anchors.make({.name = "B", .moves = true});
    worker->handle({.T = "type", .Text = "Hi", .anchor = a});
    EXPECT_TRUE(worker->away());
    // Same anchor as before, so the worker stays where it is and "go A" is not repeated.
    worker->handle({.T = "replace", .Text = "there", .Del = 1, .anchor = a});
    // A key without an anchor means the current place, so it does not send the user back either.
    worker->handle({.T = "key", .Key = "enter", .N = 2});
    // Another anchor forces a return first: the worker waits for what it has sent so far, goes
    // back from A, and only then goes to B.
    worker->handle({.T = "type", .Text = "elsewhere", .anchor = b});
    // Hi: 2 + 1; there: 1 + 5 + 1; enter: 2.
    EXPECT_EQ(anchors.calls, (std::vector<std::string>{"go A", "replace 1", "wait 12", "back A", "go B"}));
    worker->returnUser();
    EXPECT_EQ(anchors.calls.back(), "back B");
    EXPECT_FALSE(worker->away());

    worker->handle({.T = "type", .Text = "x", .anchor = a});
    // Naming B ends the stay at A, unlike the earlier key, which named no anchor.
    worker->handle({.T = "key", .Key = "a", .anchor = b});
    EXPECT_EQ(anchors.calls.back(), "go B") << "a key for another anchor is not \"here\"";
}

TEST_F(WorkerTest, TheAwayWaitRunsOutAfter400ms) {
    TypeQueue q;
    AnchorPtr a = anchors.make({.name = "A", .moves = true});
    q.push({.T = "type", .Text = "hi", .anchor = a});
    // Applies the one queued message and leaves the worker away, with the queue empty.
    worker->step(q);
    ASSERT_TRUE(worker->away());
    // Measures real time, because waiting on the queue does not go through the fake clock or the
    // sleep callback. The upper bound is loose so that a busy machine does not fail the test.
    auto t0 = std::chrono::steady_clock::now();
    worker->step(q);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(worker->away());
    EXPECT_EQ(anchors.calls.back(), "back A");
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 2s);
}

TEST_F(WorkerTest, ACrashWhileApplyingLosesOnlyThatMessage) {
    AnchorPtr a = anchors.make({.name = "A"});
    // Declared before the worker, whose mode callback refers to it. The first call throws and
    // later ones answer, so one worker sees both a failure and a normal message.
    int calls = 0;
    auto throwing =
        std::make_unique<TypeWorker>(WorkerDeps{.engine = eng,
                                                .clip = clip,
                                                .desk = desk,
                                                .clock = clock,
                                                .anchors = anchors,
                                                .caret = caret,
                                                .mode = [&]() -> std::string {
                                                    if (++calls == 1) throw std::runtime_error("boom");
                                                    return "unicode";
                                                },
                                                .addDictated = [this](std::int64_t n) { dictated.push_back(n); },
                                                .trimmedSpace = [](std::int64_t) {},
                                                .previewSet = [](const std::string&, bool, int) {},
                                                .warnPhone = [](const std::string&) {},
                                                .sleep = [](Duration) {}});
    throwing->handle({.T = "type", .Text = "lost", .anchor = a});
    throwing->handle({.T = "type", .Text = "kept"});
    EXPECT_TRUE(log.has("panic in typing: boom"));
    // The reference is given back even though applying the message threw; otherwise the anchor
    // would stay held.
    EXPECT_EQ(anchors.released["A"], 1);
    EXPECT_EQ(typed(), u"kept");
}

TEST_F(WorkerTest, AThrowingAnchorPortCostsAtMostItsOwnMessage) {
    mode = "unicode";
    // The expected text shows when each call happens. frozen and go come before typing, so "one"
    // is lost. setTypedAt comes after the words are out, wait and back belong to the return before
    // "two", and release comes last, so those failures lose no text.
    struct Case {
        const char* throwIn;
        std::u16string typed;
    } cases[] = {
        {"frozen", u"two"},  {"go", u"two"},      {"setTypedAt", u"onetwo"},
        {"wait", u"onetwo"}, {"back", u"onetwo"}, {"release", u"onetwo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.throwIn);
        anchors.throwIn = c.throwIn;
        // The anchor has the same name in every case, so old counts would add up.
        anchors.released.clear();
        desk.win(edit).edit.setText(u"", 0);
        // A fresh worker starts out not away, whatever the previous failure left behind.
        worker = makeWorker();
        TypeQueue q;
        AnchorPtr a = anchors.make({.name = "A", .moves = true});
        q.push({.T = "type", .Text = "one", .anchor = a});
        q.push({.T = "type", .Text = "two"}); // elsewhere: the worker goes back first
        // Each step takes one message. An exception that escaped would end the thread running the
        // worker, so it has to be caught inside.
        EXPECT_NO_THROW(worker->step(q));
        EXPECT_NO_THROW(worker->step(q));
        // Even a failed wait or return ends the stay; the worker does not keep retrying the way
        // back.
        EXPECT_FALSE(worker->away());
        EXPECT_EQ(typed(), c.typed);
        // Exactly one release in each case, including the one where the release itself throws.
        EXPECT_EQ(anchors.released["A"], 1);
        EXPECT_TRUE(log.has(std::string("panic in typing: anchor port failed in ") + c.throwIn));
    }
}

// A connection that accepts every write and keeps the bytes, so the test can decode what would
// have gone to the phone. Reading returns 0 bytes and deadlines have no effect.
class RecordingConn final : public Conn {
public:
    Result<std::size_t> read(char*, std::size_t) override { return 0; }
    Status write(std::string_view bytes) override {
        written += bytes;
        return {};
    }
    void close() override {}
    std::string remoteAddr() const override { return "127.0.0.1:1"; }
    void setReadDeadline(WallTime) override {}
    void setWriteDeadline(WallTime) override {}
    std::string written;
};

TEST(WarnPhone, GoesToTheLastActivePhoneAsAFailedReply) {
    warnPhone("nobody hears this"); // no phone: nothing happens
    auto conn = std::make_shared<RecordingConn>();
    auto phone = std::make_shared<Client>(conn);
    {
        // lastActive is shared and guarded by this mutex. The block ends before warnPhone is
        // called, because that function has to look at lastActive itself.
        std::lock_guard lk(clientsMu);
        lastActive = phone;
    }
    warnPhone(uiTextFor("locked", "en"));
    {
        // Clears the process-wide pointer, so later tests don't write to this test's client.
        std::lock_guard lk(clientsMu);
        lastActive.reset();
    }
    ASSERT_FALSE(conn->written.empty());
    // The newline ends the message on the wire; a receiver reading by line would wait without it.
    EXPECT_EQ(conn->written.back(), '\n');
    auto m = decodeMsg(conn->written);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->T, "cmd_result");
    EXPECT_EQ(m->Text, uiTextFor("locked", "en"));
    // Compares with an optional holding false, so a reply that leaves the field out does not pass
    // as a failed one.
    EXPECT_EQ(m->Ok, std::optional<bool>(false));
}

// Counts come from outside, so they are limited before the worker turns them into key presses: -5
// becomes 0, and 5000 becomes maxKeyPresses.
TEST(TypingQueue, PhoneCountsAreClampedOnTheWayIn) {
    struct Case {
        std::int64_t del, n, wantDel, wantN;
    } cases[] = {
        {3, 2, 3, 2},
        {-5, -1, 0, 0},
        {INT64_MAX, INT64_MAX, maxKeyPresses, maxKeyPresses},
        {INT64_MIN, 5000, 0, maxKeyPresses},
    };
    for (const auto& c : cases) {
        queueTyping({.T = "replace", .Text = "x", .N = c.n, .Del = c.del});
        // Popping at once empties the shared queue before the next case and for later tests.
        Msg m = typeQueue.pop();
        EXPECT_EQ(m.Del, c.wantDel);
        EXPECT_EQ(m.N, c.wantN);
    }
}

TEST(TypingQueue, ASenderWaitsWhileTheQueueIsFull) {
    // With room for two messages, the third push has to wait instead of dropping or replacing one.
    TypeQueue q(2);
    q.push({.T = "type", .Text = "1"});
    q.push({.T = "type", .Text = "2"});
    std::atomic<bool> pushed{false};
    std::thread sender([&] {
        q.push({.T = "type", .Text = "3"});
        pushed = true;
    });
    // Gives the sender time to reach its push; if the queue took a third message, pushed would
    // normally be set by now.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pushed.load());
    // Taking one message frees a place and must wake the sender. If it did not, join() would never
    // return.
    EXPECT_EQ(q.pop().Text, "1");
    sender.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(q.pop().Text, "2");
    EXPECT_EQ(q.pop().Text, "3");
    // On an empty queue the timed pop gives up after 10 ms with no message, where pop() would have
    // nothing to return.
    EXPECT_FALSE(q.popFor(10ms));
}

} // namespace
} // namespace orv
