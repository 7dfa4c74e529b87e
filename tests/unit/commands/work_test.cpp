#include "commands/work.h"

#include "unit/fakes/desktop.h"
#include "unit/fakes/log_capture.h"
#include "unit/fakes/uia.h"
#include "unit/fakes/windows.h"

#include <gtest/gtest.h>

#include <set>

namespace orv {
namespace {

using Pair = std::pair<WindowId, WindowId>;

struct Work : ::testing::Test {
    fake::FakeDesktop desk;
    VirtualClock clock;
    fake::FakeWindows win{desk, clock};
    fake::FakeUia ui;
    test::LogCapture log;
    std::unique_ptr<Uia> uia = std::make_unique<Uia>(ui.backend());
    FocusControl f{win, *uia, clock};
    std::set<WindowId> own;
    WindowId main = 0;
    WorkWindows work{f, {.ownWindow = [this](WindowId h) { return own.count(h) != 0; }, .mainHwnd = [this] {
                             return main;
                         }}};
    WindowId editor = 0, editorText = 0, browser = 0, browserPage = 0, taskbar = 0, bubble = 0;

    void SetUp() override {
        editor = desk.add({.cls = "Notepad", .title = "notes.txt - Notepad"});
        editorText = desk.add({.cls = "Edit", .parent = editor});
        browser = desk.add({.cls = "Chrome_WidgetWin_1", .title = "Mail"});
        browserPage = desk.add({.cls = "Chrome_RenderWidgetHostHWND", .parent = browser});
        taskbar = desk.add({.cls = "Shell_TrayWnd"});
        bubble = desk.add({.cls = "OrvalescaPreview"});
        main = desk.add({.cls = "OrvalescaMain", .title = "Orvalesca"});
        own = {bubble, main};
        ui.focusSource = [this] { return desk.focusedChild(); };
    }
    void TearDown() override {
        ui.unhang();
        uia.reset();
    }
};

TEST_F(Work, ShellSurfacesAndOwnOverlaysAreNoWorkWindowsButTheMainWindowIs) {
    EXPECT_FALSE(work.workWindow(0));
    EXPECT_TRUE(work.workWindow(editor));
    EXPECT_TRUE(work.workWindow(main));
    EXPECT_FALSE(work.workWindow(bubble));
    for (std::string_view cls : shellClasses) {
        WindowId h = desk.add({.cls = std::string(cls)});
        EXPECT_FALSE(work.workWindow(h)) << cls;
    }
    main = 0; // the main window closed: an own window is never one then
    EXPECT_FALSE(work.workWindow(bubble));
}

TEST_F(Work, ClicksAndKeysRecordTheWindowAndItsFocusedChild) {
    win.user(editor, editorText);
    work.noteWorkWindow(editor);
    EXPECT_EQ(work.lastWork(), Pair(editor, editorText));

    work.noteWorkWindow(taskbar); // not a work window: nothing changes
    EXPECT_EQ(work.lastWork(), Pair(editor, editorText));

    // A click on a window in the background records it without a child ...
    work.noteWorkWindow(browser);
    EXPECT_EQ(work.lastWork(), Pair(browser, 0));
    // ... and a key press in it once in front does not add one: it is already the recorded window.
    win.user(browser, browserPage);
    work.noteWorkKey(browser);
    EXPECT_EQ(work.lastWork(), Pair(browser, 0));

    win.user(editor, editorText);
    work.noteWorkKey(editor);
    EXPECT_EQ(work.lastWork(), Pair(editor, editorText));
}

TEST_F(Work, ClosedOrMinimisedWindowIsNoLastWork) {
    win.user(editor, editorText);
    work.noteWorkWindow(editor);
    win.iconic.insert(editor);
    EXPECT_EQ(work.lastWork(), Pair(0, 0));
    win.iconic.clear();
    win.close(editor);
    EXPECT_EQ(work.lastWork(), Pair(0, 0));
    win.user(taskbar);
    EXPECT_EQ(work.toWork("tray menu"), Pair(0, 0));
    EXPECT_EQ(desk.fg, taskbar);
}

TEST_F(Work, TrayStartGivesTheFocusBack) {
    win.user(editor, editorText);
    work.noteWorkWindow(editor);
    win.user(taskbar); // the user clicked the taskbar, then the tray menu
    work.backToWork("tray menu", false);
    EXPECT_EQ(desk.fg, editor);
    EXPECT_EQ(desk.focused, editorText);
    EXPECT_TRUE(log.has(R"(tray menu: the focus is back in "notes.txt - Notepad", where the text goes)"));

    // Already in a work window: nothing moves.
    log.clear();
    win.log.clear();
    work.backToWork("tray icon", false);
    EXPECT_TRUE(win.log.empty());
    EXPECT_FALSE(log.has("tray icon"));
}

TEST_F(Work, TheMainWindowCountsUnlessLeftWithLeaveMain) {
    win.user(editor, editorText);
    work.noteWorkWindow(editor);
    win.user(main);
    work.backToWork("window", false); // the main window is a work window
    EXPECT_EQ(desk.fg, main);
    work.backToWork("window", true);
    EXPECT_EQ(desk.fg, editor);

    // A click in the main window records the main window itself: then nothing moves.
    win.user(main);
    work.noteWorkWindow(main);
    work.backToWork("window", true);
    EXPECT_EQ(desk.fg, main);
}

TEST_F(Work, RefusedActivationIsLogged) {
    win.user(editor, editorText);
    work.noteWorkWindow(editor);
    win.user(taskbar);
    win.refuse.insert(editor);
    EXPECT_EQ(work.toWork("tray press"), Pair(editor, editorText));
    EXPECT_TRUE(log.has(R"(tray press: couldn't give the focus back to "notes.txt - Notepad")"));
}

} // namespace
} // namespace orv
