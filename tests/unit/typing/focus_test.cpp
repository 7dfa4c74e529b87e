/*
 * Checks how FocusControl brings a window to the front, puts the focus back on a child and
 * confirms that it arrived. The fake windows act on a shared fake desktop and log each call, so a
 * test can compare both the resulting state and the order of calls. Sleeps are added up in
 * win.slept, which lets waiting times be checked exactly.
 */
#include "typing/focus.h"

#include "unit/fakes/desktop.h"
#include "unit/fakes/log_capture.h"
#include "unit/fakes/uia.h"
#include "unit/fakes/windows.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

using namespace std::chrono_literals;

struct FocusTest : ::testing::Test {
    fake::FakeDesktop desk;
    VirtualClock clock;
    fake::FakeWindows win{desk, clock};
    fake::FakeUia ui;
    test::LogCapture log;
    std::unique_ptr<Uia> uia = std::make_unique<Uia>(ui.backend());
    FocusControl f{win, *uia, clock};
    WindowId a = 0, aEdit = 0, aOther = 0, b = 0, bEdit = 0;

    void SetUp() override {
        a = desk.add({.cls = "Notepad", .title = "A"});
        aEdit = desk.add({.cls = "Edit", .parent = a});
        aOther = desk.add({.cls = "Button", .parent = a});
        b = desk.add({.cls = "Chrome_WidgetWin_1", .title = "B"});
        bEdit = desk.add({.cls = "Chrome_RenderWidgetHostHWND", .parent = b});
        win.user(a, aEdit);
        // The element UI Automation reports as focused follows the desktop's focused child, so
        // waitFocus sees the moves made through desk and win.
        ui.focusSource = [this] { return desk.focusedChild(); };
    }
    void TearDown() override {
        ui.unhang();
        uia.reset();
    }
};

TEST_F(FocusTest, ActivateTheWindowAlreadyInFrontReturnsAtOnce) {
    EXPECT_TRUE(f.activate(a));
    EXPECT_TRUE(win.log.empty()) << "no attach, no call";
    EXPECT_EQ(win.slept, 0ms);
    EXPECT_FALSE(f.activate(0));
}

TEST_F(FocusTest, ActivateBringsTheWindowForwardAttachedToTheForegroundThread) {
    win.user(b, bEdit);
    EXPECT_TRUE(f.activate(a));
    EXPECT_EQ(desk.fg, a);
    // Attaching comes first and detaching last, so the call to the front happens while the two
    // input queues are joined.
    EXPECT_EQ(win.log.front(), "attach 1->" + std::to_string(b));
    EXPECT_EQ(win.log.back(), "detach 1->" + std::to_string(b));
    EXPECT_EQ(win.attached, 0);
    EXPECT_EQ(win.slept, 100ms) << "one check of 20 ms, then 80 ms to settle";
}

TEST_F(FocusTest, ActivateOfAWindowWindowsRefusesGivesUpAfterAboutThreeHundredMs) {
    win.user(b, bEdit);
    win.refuse.insert(a);
    EXPECT_FALSE(f.activate(a));
    EXPECT_EQ(desk.fg, b);
    EXPECT_EQ(win.slept, 300ms);
    EXPECT_EQ(win.attached, 0) << "no thread is left attached";
    // A failed attach still leaves the plain call, and nothing to detach.
    win.log.clear();
    win.attachWorks = false;
    win.refuse.clear();
    EXPECT_TRUE(f.activate(a));
    EXPECT_EQ(win.log, (std::vector<std::string>{"setForeground " + std::to_string(a)}));
}

// guiFocus returns the window and its focused child. A focus that lies elsewhere gives 0 for the
// child alone; no window, or an unknown one, gives 0 for both.
TEST_F(FocusTest, GuiFocusKeepsOnlyTheWindowItselfOrItsChildren) {
    EXPECT_EQ(f.guiFocus(a), (std::pair{a, aEdit}));
    desk.focus(a, bEdit); // a focus that belongs to another window
    EXPECT_EQ(f.guiFocus(a), (std::pair{a, WindowId{0}}));
    EXPECT_EQ(f.guiFocus(0), (std::pair{WindowId{0}, WindowId{0}}));
    EXPECT_EQ(f.guiFocus(0x9999), (std::pair{WindowId{0}, WindowId{0}}));
}

TEST_F(FocusTest, RestoreFocusPutsTheChildBackAndChecksThatItStays) {
    desk.focus(a, aOther);
    EXPECT_TRUE(f.restoreFocus(a, aEdit));
    EXPECT_EQ(desk.focused, aEdit);
    // With 0 there is no child to put back, and that counts as success.
    EXPECT_TRUE(f.restoreFocus(a, 0));
    EXPECT_FALSE(f.restoreFocus(a, 0x9999)) << "a child that is gone";
}

TEST_F(FocusTest, RestoreFocusOfAChildThatKeepsLosingTheFocusFailsAfterThreeTries) {
    desk.focus(a, aOther);
    // The fake takes the focus away from the Edit after each try. Three setFocus calls go out, but
    // the failure is logged once, naming where the focus went.
    win.losesFocus.insert(aEdit);
    EXPECT_FALSE(f.restoreFocus(a, aEdit));
    EXPECT_EQ(std::count(win.log.begin(), win.log.end(), "setFocus " + std::to_string(aEdit)), 3);
    EXPECT_EQ(log.count("couldn't keep the focus on Edit (it went to Button)"), 1);
    EXPECT_EQ(win.attached, 0);
}

TEST_F(FocusTest, WaitFocusConfirmsTheElementOrGivesUpWithALine) {
    // SetUp left the focus in aEdit, so this succeeds without a move; the next one fails because
    // the Button has it.
    EXPECT_TRUE(f.waitFocus(aEdit, 600ms));
    desk.focus(a, aOther);
    EXPECT_FALSE(f.waitFocus(aEdit, 600ms));
    EXPECT_TRUE(log.has("the box where the sentence started didn't take the focus in 600ms"));
    EXPECT_EQ(ui.outstanding(), 0) << "every element asked for is released";
}

TEST_F(FocusTest, WindowClassAndTitle) {
    EXPECT_EQ(f.windowClass(0), "(none)");
    EXPECT_EQ(f.windowClass(aEdit), "Edit");
    EXPECT_EQ(f.windowTitle(b), "B");
    EXPECT_EQ(shortDuration(600ms), "600ms");
    EXPECT_EQ(shortDuration(3s), "3s");
    // Below a second the text is in milliseconds, from there on in seconds, with a fraction only
    // when needed.
    EXPECT_EQ(shortDuration(1500ms), "1.5s");
}

} // namespace
} // namespace orv
