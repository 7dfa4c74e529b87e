/*
 * Runs the tray's click and status handling against a model of the platform, then tests its parts
 * alone. FakeTray is installed with setTrayPort and keeps its menu in a real TrayMenuState, so
 * clicks are queued or refused by the program's own code, while RecordingConn keeps what is sent
 * to a phone. TrayTest resets the global config, pause flag, update version and ports before a
 * test. Afterwards it quits the facility and waits for the tasks that onReady started before it
 * restores the ports. The later groups need no fixture, but the promotion test still uses the
 * global config under cfgMu.
 */
#include "ui/tray.h"

#include "core/config.h"
#include "link/client.h"
#include "link/pair.h"
#include "ui/ports.h"
#include "ui/promote.h"
#include "ui/tray_menu_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace orv {
namespace {

// The tray facility as a model: the shared menu state, the left-click callback and the balloons.
class FakeTray final : public TrayPort {
public:
    void setMenu(std::vector<MenuEntry> entries) override { state.setMenu(std::move(entries)); }
    void setLook(TrayLook look) override { state.setLook(look); }
    void setTooltip(const std::string& t) override { state.setTooltip(t); }
    void setTitle(TrayItem i, const std::string& t) override { state.setTitle(i, t); }
    void setChecked(TrayItem i, bool on) override { state.setChecked(i, on); }
    void setHidden(TrayItem i, bool h) override { state.setHidden(i, h); }
    void setLeftClick(std::function<void()> fn) override {
        // mu guards leftClick and balloons. The menu edits above go to state without it.
        std::lock_guard l(mu);
        leftClick = std::move(fn);
    }
    std::optional<TrayItem> takeClick() override { return state.takeClick(); }
    void quit() override {
        // Counted separately because TrayMenuState::quit reports success once. A second request
        // would otherwise leave no trace, and one test expects 2.
        ++quits;
        state.quit();
    }
    void notify(const std::string& title, const std::string& text) override {
        std::lock_guard l(mu);
        balloons.emplace_back(title, text);
    }

    TrayState snapshot() { return state.snapshot(); }
    // Clicks as the facility takes them: refused items never reach the menu task.
    void push(std::initializer_list<TrayItem> items) {
        // The result of click is dropped: a refused item is simply not queued, and the tests see
        // that from what gets served.
        for (TrayItem i : items)
            state.click(i);
    }
    // Returns a list, not the first hit, so two methods checked at once fail the comparison.
    std::vector<TrayItem> checkedModes() {
        std::vector<TrayItem> out;
        // The loop binds to a member of the returned temporary, which keeps the whole snapshot
        // alive until the loop ends.
        for (const auto& e : snapshot().entries)
            if (e.inSubmenu && e.checked) out.push_back(e.item);
        return out;
    }

    TrayMenuState state;
    std::mutex mu;
    std::function<void()> leftClick;
    // Atomic because quit takes no lock, and the menu task may serve a Quit while the test reads
    // the count.
    std::atomic<int> quits{0};
    std::vector<std::pair<std::string, std::string>> balloons;
};

// A phone's connection that keeps what the program wrote.
class RecordingConn final : public Conn {
public:
    // Nothing ever arrives from the phone: a read returns zero bytes at once.
    Result<std::size_t> read(char*, std::size_t) override { return std::size_t{0}; }
    Status write(std::string_view bytes) override {
        std::lock_guard l(mu);
        // Writes are joined end to end, so tests tell messages apart by their newlines.
        written += bytes;
        return {};
    }
    void close() override {}
    std::string remoteAddr() const override { return "127.0.0.1:5"; }
    void setReadDeadline(WallTime) override {}
    void setWriteDeadline(WallTime) override {}
    // Returns a copy made under the lock, so a test can search it while another thread writes.
    std::string text() {
        std::lock_guard l(mu);
        return written;
    }
    std::mutex mu;
    std::string written;
};

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard l(cfgMu);
            // A fresh Config drops phones, tipped rows and settings left by an earlier test.
            cfg = Config{};
            cfg.Mode = "auto";
            cfg.Hotkey = "ctrl+alt+d";
            cfg.TrayPromoted = true; // no promotion task in tests
        }
        paused.store(false);
        // The version is kept between menus. Without this, the "9.9.9" set by one test would show
        // the update item in the next one.
        setTrayUpdate("");
        // The tasks onReady starts call these: counted, so the test can wait them out before the
        // next test changes the ports under them.
        saved = uiPorts();
        readies = 0;
        readyCalls.store(0);
        uiPorts().watchTrayIcon = [] { readyCalls.fetch_add(1); };
        // The comma operator counts the call first and then gives false as the answer.
        uiPorts().logonInstalled = [] { return readyCalls.fetch_add(1), false; };
        uiPorts().unlockEnabled = [] { return readyCalls.fetch_add(1), false; };
        // The menu task started by onReady may still wait on its facility after the test:
        // facilities are never freed.
        tray = new FakeTray;
        keep().push_back(tray);
        setTrayPort(tray);
    }
    void TearDown() override {
        // Quit comes before the port is taken away: it releases a menu task that is waiting for a
        // click, so that the task can end.
        tray->quit();
        setTrayPort(nullptr);
        // A serving that onReady posted must not run on into the next test's facility.
        waitTrayClicksServed();
        // Three calls are due for each ready(), so two calls of ready() mean six, and a test
        // without one does not wait. The deadline turns a stuck task into a failed check instead
        // of a hang.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (readyCalls.load() < 3 * readies && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // EXPECT and not ASSERT, because the ports and the client list below must be put back even
        // when this fails.
        EXPECT_EQ(readyCalls.load(), 3 * readies) << "a task onReady started is still running";
        // Restored after the wait, since a task still running could call a port while it is being
        // replaced.
        uiPorts() = saved;
        std::lock_guard l(clientsMu);
        // A phone left in this global list would count as connected in the next test.
        clients.clear();
    }
    // onReady, counted: its three tasks are waited for when the test ends.
    void ready() {
        ++readies;
        onReady();
    }
    UiPorts saved;
    int readies = 0;
    // Static, and the lambdas that use it capture nothing, so a late task does not touch a
    // destroyed fixture.
    static inline std::atomic<int> readyCalls{0};
    static std::vector<FakeTray*>& keep() {
        static auto* v = new std::vector<FakeTray*>; // reachable to the end: never reported as a leak
        return *v;
    }
    // Adds a signed-in phone and returns its connection for reading. It does not update the tray:
    // a test that wants the new status calls refreshStatus afterwards.
    std::shared_ptr<RecordingConn> addPhone(const std::string& name) {
        auto conn = std::make_shared<RecordingConn>();
        auto c = std::make_shared<Client>(conn);
        c->device = name;
        c->authed = true;
        std::lock_guard l(clientsMu);
        // The client is complete before it enters the list, so another thread holding clientsMu
        // never finds it half filled.
        clients.push_back(c);
        return conn;
    }
    FakeTray* tray = nullptr;
};

TEST_F(TrayTest, RefreshBeforeTheMenuExistsTouchesNothing) {
    refreshStatus();
    TrayState s = tray->snapshot();
    EXPECT_TRUE(s.entries.empty());
    EXPECT_TRUE(s.tooltip.empty());
    // There is no menu to edit yet. The version has to be remembered and applied when ready()
    // builds the menu.
    setTrayUpdate("9.9.9"); // kept for the menu
    ready();
    TrayState after = tray->snapshot();
    const MenuEntry* u = after.find(TrayItem::update);
    ASSERT_NE(u, nullptr);
    EXPECT_FALSE(u->hidden);
    EXPECT_EQ(u->title, "Update Orvalesca to 9.9.9\u2026");
}

TEST_F(TrayTest, StatusFollowsPhonesPauseAndListening) {
    ready();
    TrayState s = tray->snapshot();
    EXPECT_EQ(s.look, TrayLook::idle);
    EXPECT_EQ(s.tooltip, "Orvalesca - Waiting for phone...");
    EXPECT_EQ(s.find(TrayItem::status)->title, "Waiting for phone...");
    EXPECT_EQ(s.find(TrayItem::mic)->title, "Start/stop phone mic  (Ctrl+Alt+D)");

    auto conn = addPhone("Pixel 8");
    refreshStatus();
    s = tray->snapshot();
    EXPECT_EQ(s.look, TrayLook::connected);
    EXPECT_EQ(s.find(TrayItem::status)->title, "Connected: Pixel 8");
    EXPECT_EQ(s.tooltip, "Orvalesca - Connected: Pixel 8\nClick: start/stop the phone mic");
    EXPECT_FALSE(s.find(TrayItem::pause)->checked);

    // Serves the click directly on this thread, without the queue, so its effects can be checked
    // on the next line.
    EXPECT_TRUE(serveTrayClick(TrayItem::pause));
    EXPECT_TRUE(paused.load());
    s = tray->snapshot();
    EXPECT_EQ(s.look, TrayLook::paused);
    EXPECT_TRUE(s.find(TrayItem::pause)->checked);
    EXPECT_EQ(s.find(TrayItem::status)->title, "Connected: Pixel 8 (paused)");
    EXPECT_NE(conn->text().find("\"paused\":true"), std::string::npos) << conn->text();

    EXPECT_TRUE(serveTrayClick(TrayItem::pause));
    EXPECT_FALSE(paused.load());
    s = tray->snapshot();
    EXPECT_EQ(s.look, TrayLook::connected);
    EXPECT_FALSE(s.find(TrayItem::pause)->checked);
    std::string sent = conn->text();
    // Two toggles, two lines: the phone is told about both pausing and resuming.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), '\n'), 2);
    // Everything after the first newline is the second message. A missing "paused" is how the
    // phone learns that the pause is over.
    EXPECT_EQ(sent.substr(sent.find('\n') + 1), "{\"t\":\"status\"}\n"); // false is left out of the line
}

TEST_F(TrayTest, ChoosingAMethodChecksOnlyThatOneAndStoresIt) {
    ready();
    EXPECT_EQ(tray->checkedModes(), std::vector<TrayItem>{TrayItem::modeAuto});
    // The same method is chosen twice: the second click must leave it checked, where a plain
    // toggle would clear it.
    for (int i = 0; i < 2; ++i) {
        serveTrayClick(TrayItem::modeKeys);
        EXPECT_EQ(tray->checkedModes(), std::vector<TrayItem>{TrayItem::modeKeys});
        // Held to the end of the round and free again before the next click, which stores the mode
        // in cfg.
        std::lock_guard l(cfgMu);
        EXPECT_EQ(cfg.Mode, "keys");
    }
    // Called directly, not through a click, and the check mark must still move.
    setMode("clipboard");
    EXPECT_EQ(tray->checkedModes(), std::vector<TrayItem>{TrayItem::modeClipboard});
}

TEST_F(TrayTest, UpdateItemShowsAndHides) {
    ready();
    EXPECT_TRUE(tray->snapshot().find(TrayItem::update)->hidden);
    setTrayUpdate("2.5.0");
    // The snapshot is kept in a variable because the entry found in it is used in later
    // statements.
    TrayState s = tray->snapshot();
    const MenuEntry* u = s.find(TrayItem::update);
    EXPECT_FALSE(u->hidden);
    EXPECT_EQ(u->title, "Update Orvalesca to 2.5.0\u2026");
    setTrayUpdate("");
    EXPECT_TRUE(tray->snapshot().find(TrayItem::update)->hidden);
}

TEST_F(TrayTest, MenuLoopServesClicksInOrderUntilQuit) {
    // The menu has to be set first, or every push would be refused. ready() is not called, because
    // the menu task it starts would compete for the same clicks.
    tray->setMenu(trayMenuEntries({}));
    tray->push({TrayItem::modeUnicode, TrayItem::pause, TrayItem::quit, TrayItem::pause});
    // Serves on this thread and returns at Quit, so the checks below need no waiting.
    serveTrayClicks();
    EXPECT_EQ(tray->quits, 1);
    EXPECT_TRUE(paused.load()); // the pause after Quit was never served
    std::lock_guard l(cfgMu);
    EXPECT_EQ(cfg.Mode, "unicode");
}

// The user at the PC opens the window, which shows the pairing code: a guesser's back-off must
// not keep the user's own phone waiting.
TEST_F(TrayTest, OpeningTheWindowFromTheTrayPutsThePairingGateBack) {
    // Sets a back-off of 40 seconds, as if wrong codes had been tried. Opening the window must
    // bring it back to 5.
    setPairGate(std::chrono::seconds(40));
    tray->setMenu(trayMenuEntries({}));
    tray->push({TrayItem::open, TrayItem::quit});
    serveTrayClicks();
    EXPECT_EQ(pairGateNow(), Duration(std::chrono::seconds(5))) << "the Open item";

    setPairGate(std::chrono::seconds(40));
    // ready() is what installs the left-click callback, which the second half needs.
    ready();
    // Stops the test here if it is not set: calling an empty std::function throws.
    ASSERT_TRUE(tray->leftClick);
    tray->leftClick();
    EXPECT_EQ(pairGateNow(), Duration(std::chrono::seconds(5))) << "a left click without a phone";
}

TEST_F(TrayTest, ForgetEmptiesThePairedPhones) {
    {
        std::lock_guard l(cfgMu);
        cfg.Phones = {{.Name = "A", .Token = "t1"}, {.Name = "B", .Token = "t2"}};
    }
    auto conn = addPhone("A");
    EXPECT_TRUE(serveTrayClick(TrayItem::forget));
    std::lock_guard l(cfgMu);
    EXPECT_TRUE(cfg.Phones.empty());
    EXPECT_EQ(conn->text(), ""); // connected phones stay connected
}

TEST_F(TrayTest, QuitAndUninstallEndTheLoop) {
    // The return value tells the loop whether to go on. It is false for Quit and Uninstall, and
    // true for an item that does nothing to end the program, such as the status line.
    EXPECT_FALSE(serveTrayClick(TrayItem::quit));
    EXPECT_EQ(tray->quits, 1);
    EXPECT_FALSE(serveTrayClick(TrayItem::uninstall));
    EXPECT_EQ(tray->quits, 2);
    EXPECT_TRUE(serveTrayClick(TrayItem::status));
}

TEST_F(TrayTest, BalloonTextsAreCut) {
    // Both texts are longer than allowed: 100 is cut to 63 and 301 characters to 255. The cut
    // falls before the emoji, so the sizes in bytes equal the limits.
    trayNotify(std::string(100, 't'), std::string(300, 'x') + "\xf0\x9f\x98\x80");
    ASSERT_EQ(tray->balloons.size(), 1u);
    EXPECT_EQ(tray->balloons[0].first.size(), 63u);
    EXPECT_EQ(tray->balloons[0].second.size(), 255u);
}

TEST_F(TrayTest, TrayTipUntilSeen) {
    EXPECT_TRUE(trayTipDue());
    // Going to the settings from the tip does not count as having seen it, while "ok" does.
    trayTipAction("settings");
    EXPECT_TRUE(trayTipDue());
    trayTipAction("ok");
    EXPECT_FALSE(trayTipDue());
}

TEST_F(TrayTest, LeftClickWithoutAPhoneDoesNotToggle) {
    ready();
    ASSERT_TRUE(tray->leftClick);
    tray->leftClick(); // opens the window (a stand-in for now); must not touch the status
    EXPECT_EQ(tray->snapshot().look, TrayLook::idle);
}

// The whole menu as the program builds it, packaged or not.
std::vector<MenuEntry> fullMenu(bool packaged = false) {
    MenuInputs in;
    in.packaged = packaged;
    in.mode = "keys";
    return trayMenuEntries(in);
}

TEST(TrayMenuState, ClicksTheMenuDoesNotOfferAreRefused) {
    // edit changes a freshly built menu before the click. An empty edit leaves the menu as built.
    struct Case {
        const char* name;
        std::function<void(TrayMenuState&)> edit;
        TrayItem item;
        bool taken;
    } cases[] = {
        {"a shown item", {}, TrayItem::pause, true},
        {"a method in the shown submenu", {}, TrayItem::modeUnicode, true},
        {"the update item while hidden", {}, TrayItem::update, false},
        {"the update item once shown", [](TrayMenuState& s) { s.setHidden(TrayItem::update, false); }, TrayItem::update,
         true},
        {"the halo once hidden", [](TrayMenuState& s) { s.setHidden(TrayItem::halo, true); }, TrayItem::halo, false},
        {"the disabled status line", {}, TrayItem::status, false},
        {"the disabled address line", {}, TrayItem::address, false},
        {"the submenu's own line", {}, TrayItem::modeMenu, false},
        {"a method of a hidden submenu", [](TrayMenuState& s) { s.setHidden(TrayItem::modeMenu, true); },
         TrayItem::modeKeys, false},
        {"uninstall when packaged", [](TrayMenuState& s) { s.setMenu(fullMenu(true)); }, TrayItem::uninstall, false},
        {"any item before the menu exists", [](TrayMenuState& s) { s.setMenu({}); }, TrayItem::quit, false},
        {"any item after quit", [](TrayMenuState& s) { s.quit(); }, TrayItem::open, false},
    };
    for (const auto& c : cases) {
        // A new state for each case, since quitting cannot be undone by the next case.
        TrayMenuState s;
        s.setMenu(fullMenu());
        if (c.edit) c.edit(s);
        EXPECT_EQ(s.click(c.item), c.taken) << c.name;
        // A refused click leaves nothing behind: the next one served is the marker.
        if (s.click(TrayItem::logFolder)) {
            // Reached when the marker was queued. After quit or with an empty menu the marker is
            // refused too, and nextClick is not called, as it would find nothing to return.
            // Otherwise a taken item must come out before the marker.
            if (c.taken) {
                EXPECT_EQ(s.nextClick(), c.item) << c.name;
            }
            EXPECT_EQ(s.nextClick(), TrayItem::logFolder) << c.name;
        }
    }
}

TEST(TrayMenuState, QuitWakesTheWaitingMenuTaskAndDropsQueuedClicks) {
    TrayMenuState s;
    s.setMenu(fullMenu());
    ASSERT_TRUE(s.click(TrayItem::pause));
    // Empties the queue, so the thread below finds no click and has to wait for quit.
    EXPECT_EQ(s.nextClick(), TrayItem::pause);
    // Starts with a value, so the empty result below can only have come from nextClick.
    std::optional<TrayItem> got = TrayItem::open;
    // Quit may come before or after the thread begins to wait, and both orders must give an empty
    // result.
    std::thread waiter([&] { got = s.nextClick(); });
    EXPECT_TRUE(s.quit());
    // Joined before got is read, because the thread writes it without a lock.
    waiter.join();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_FALSE(s.quit()); // once
    EXPECT_FALSE(s.click(TrayItem::pause));
}

TEST(TrayMenuState, EditsReachOnlyItemsTheMenuHas) {
    TrayMenuState s;
    // The packaged menu has no uninstall entry, so edits to it return false and must not create
    // one.
    s.setMenu(fullMenu(true));
    EXPECT_TRUE(s.setChecked(TrayItem::speaker, true));
    EXPECT_TRUE(s.setTitle(TrayItem::status, "Connected: Pixel 8"));
    EXPECT_FALSE(s.setChecked(TrayItem::uninstall, true));
    EXPECT_FALSE(s.setHidden(TrayItem::uninstall, false));
    EXPECT_FALSE(s.setTitle(TrayItem::uninstall, "x"));
    TrayState st = s.snapshot();
    EXPECT_EQ(st.find(TrayItem::uninstall), nullptr);
    EXPECT_TRUE(st.find(TrayItem::speaker)->checked);
    EXPECT_FALSE(st.find(TrayItem::remote)->checked);
    EXPECT_EQ(st.find(TrayItem::status)->title, "Connected: Pixel 8");
    s.setLook(TrayLook::paused);
    s.setTooltip("Orvalesca - paused");
    EXPECT_EQ(s.look(), TrayLook::paused);
    EXPECT_EQ(s.tooltip(), "Orvalesca - paused");
}

// Rows written as one line each: "-" a separator, ">" the submenu, "  " inside it, "[x]" checked,
// "(off)" disabled.
std::vector<std::string> sketch(const std::vector<MenuRow>& rows) {
    std::vector<std::string> out;
    for (const MenuRow& r : rows) {
        // A separator has no title or flags to print, so the rest of the loop is skipped.
        if (r.kind == MenuRow::Kind::separator) {
            out.push_back("-");
            continue;
        }
        // The submenu's own line is tested first. Other rows are indented when they lie inside it.
        std::string line = r.kind == MenuRow::Kind::submenu ? ">" : r.inSubmenu ? "  " : "";
        line += r.title;
        if (r.checked) line += " [x]";
        if (r.disabled) line += " (off)";
        out.push_back(line);
    }
    return out;
}

TEST(TrayMenuState, RowsAreRebuiltFromTheEditedState) {
    std::vector<MenuEntry> menu = {
        {.item = TrayItem::update, .title = "Update", .hidden = true},
        {.item = TrayItem::status, .title = "Waiting", .disabled = true},
        {.item = TrayItem::pause, .title = "Pause", .checkable = true, .separatorBefore = true},
        {.item = TrayItem::halo, .title = "Halo"},
        {.item = TrayItem::modeMenu, .title = "Method", .separatorBefore = true},
        {.item = TrayItem::modeAuto, .title = "Auto", .checkable = true, .checked = true, .inSubmenu = true},
        {.item = TrayItem::modeKeys, .title = "Keys", .checkable = true, .inSubmenu = true},
        {.item = TrayItem::quit, .title = "Quit", .separatorBefore = true},
    };
    TrayMenuState s;
    s.setMenu(menu);
    std::vector<MenuRow> before = s.rows();
    // The hidden Update leaves no row behind. Separators become rows of their own here, placed
    // before the entries that ask for them.
    EXPECT_EQ(sketch(before), (std::vector<std::string>{"Waiting (off)", "-", "Pause", "Halo", "-", ">Method",
                                                        "  Auto [x]", "  Keys", "-", "Quit"}));
    s.setHidden(TrayItem::update, false);
    s.setTitle(TrayItem::status, "Connected: A");
    s.setChecked(TrayItem::pause, true);
    // Hiding Halo must not take the separator below it away, because that one belongs to Method.
    s.setHidden(TrayItem::halo, true);
    s.setChecked(TrayItem::modeAuto, false);
    s.setChecked(TrayItem::modeKeys, true);
    EXPECT_EQ(sketch(s.rows()), (std::vector<std::string>{"Update", "Connected: A (off)", "-", "Pause [x]", "-",
                                                          ">Method", "  Auto", "  Keys [x]", "-", "Quit"}));
    EXPECT_EQ(sketch(before).front(), "Waiting (off)"); // an earlier build is a copy

    // With everything above it hidden, no separator leads the menu; a hidden submenu takes its
    // methods with it.
    s.setHidden(TrayItem::update, true);
    s.setHidden(TrayItem::status, true);
    s.setHidden(TrayItem::modeMenu, true);
    // Pause asks for a separator but is now first, so it gets none. Method's separator goes with
    // Method, which leaves a single "-" before Quit, not two.
    EXPECT_EQ(sketch(s.rows()), (std::vector<std::string>{"Pause [x]", "-", "Quit"}));
    s.setMenu({});
    EXPECT_TRUE(s.rows().empty());
}

TEST(TrayMenuState, RowsCarryCommandIdsAndTooltips) {
    TrayMenuState s;
    s.setMenu(fullMenu());
    for (const MenuRow& r : s.rows()) {
        if (r.kind != MenuRow::Kind::item) {
            // Separators and the submenu's line cannot be chosen. Their id is 0, which the table
            // below maps to no item.
            EXPECT_EQ(r.id, 0u);
            continue;
        }
        // The id must lead back to the same item, since the id is what identifies a chosen row.
        EXPECT_EQ(trayItemOfCommand(r.id), r.item) << r.title;
        EXPECT_EQ(r.tooltip, s.snapshot().find(r.item)->tooltip) << r.title;
    }
    struct Case {
        // Valid ids run from trayCommandBase + 1, the update item, to trayCommandBase plus the
        // value of quit. The table tests both ends and the numbers just outside them.
        unsigned id;
        std::optional<TrayItem> item;
    } cases[] = {
        {0, std::nullopt},
        {trayCommandBase, std::nullopt},
        {trayCommandBase + 1, TrayItem::update},
        {trayCommandBase + static_cast<unsigned>(TrayItem::quit), TrayItem::quit},
        {trayCommandBase + static_cast<unsigned>(TrayItem::quit) + 1, std::nullopt},
        {2, std::nullopt},
        {65535, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trayItemOfCommand(c.id), c.item) << c.id;
}

TEST(FailOnce, LogsTheFirstFailureOfEachRun) {
    // 'f' a failure, 's' a success; the failures that are logged.
    struct Case {
        // Both strings are read position by position. In "ffsffssf" the failures at 1, 4 and 8
        // start a new run and give "y", so the result is "y..y...y".
        const char* calls;
        const char* logged;
    } cases[] = {
        {"fff", "y.."},
        {"fsf", "y.y"},
        {"ffsffssf", "y..y...y"},
        {"ssff", "..y."},
    };
    for (const auto& c : cases) {
        // A new site for each case, so that no run of failures carries over.
        FailOnce site;
        std::string logged;
        for (const char* p = c.calls; *p != '\0'; ++p) {
            if (*p == 's') {
                // A success ends the run, which lets the next failure be logged again.
                site.succeeded();
                logged += '.';
            } else {
                logged += site.failed() ? 'y' : '.';
            }
        }
        EXPECT_EQ(logged, c.logged) << c.calls;
    }
}

// The stored path may begin with a folder id in braces. The id is not looked up: the rest must be
// the end of the real path, ignoring case. So "\Orvalesca\Orvalesca.exe" fits a path under Program
// Files, while "\Other\Orvalesca.exe" does not fit one ending in
// "\Programs\Orvalesca\Orvalesca.exe". A rest without a folder, an unclosed brace and an empty
// path match nothing.
TEST(SameExe, Cases) {
    struct Case {
        std::string stored, exe;
        bool same;
    } cases[] = {
        {"C:\\Users\\Ann\\AppData\\Local\\Programs\\Orvalesca\\Orvalesca.exe",
         "c:\\users\\ann\\appdata\\local\\programs\\orvalesca\\ORVALESCA.EXE", true},
        {"{6D809377-6AF0-444B-8957-A3773F02200E}\\Orvalesca\\Orvalesca.exe",
         "C:\\Program Files\\orvalesca\\orvalesca.exe", true},
        {"{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}\\Programs\\Orvalesca\\Orvalesca.exe",
         "C:\\Users\\Ann\\AppData\\Local\\Programs\\Orvalesca\\Orvalesca.exe", true},
        {"{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}\\Other\\Orvalesca.exe",
         "C:\\Users\\Ann\\AppData\\Local\\Programs\\Orvalesca\\Orvalesca.exe", false},
        {"{F1B32785}Orvalesca.exe", "C:\\x\\Orvalesca.exe", false}, // the rest holds no folder
        {"{F1B32785\\Orvalesca.exe", "C:\\x\\Orvalesca.exe", false},
        {"C:\\\xc3\x89T\xc3\x89\\o.exe", "c:\\\xc3\xa9t\xc3\xa9\\O.EXE", true}, // letters beyond ASCII
        {"", "C:\\x.exe", false},
        {"C:\\a\\b.exe", "C:\\a\\c.exe", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sameExe(c.stored, c.exe), c.same) << c.stored << " | " << c.exe;
}

TEST(PromoteTrayIcon, TriesUpToTwelveTimesAndRecordsAFoundEntry) {
    struct Case {
        // The answers to successive tries. After the last one every further try finds nothing, so
        // the empty list runs to the limit of 12.
        std::vector<PromoteResult> results;
        bool found;
        int tries;
    } cases[] = {
        {{}, false, 12},
        {{{}, {}, {true, true}}, true, 3},
        {{{true, false}}, true, 1}, // already promoted: still recorded
    };
    for (const auto& c : cases) {
        {
            std::lock_guard l(cfgMu);
            // Reset for each case, because a case that finds the entry leaves it true.
            cfg.TrayPromoted = false;
        }
        int tries = 0, waits = 0;
        bool found = promoteWith(
            [&] {
                ++tries;
                // tries was just raised, so the first call reads index 0.
                return tries <= static_cast<int>(c.results.size()) ? c.results[tries - 1] : PromoteResult{};
            },
            [&] { ++waits; });
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(tries, c.tries);
        // One wait for each try, including the one that succeeds: 3 tries mean 3 waits.
        EXPECT_EQ(waits, c.tries);
        std::lock_guard l(cfgMu);
        // Nothing in this test sets the flag to true, so promoteWith itself must have stored it,
        // and must leave it false after 12 failures so that a later run can try again.
        EXPECT_EQ(cfg.TrayPromoted, c.found);
    }
}

} // namespace
} // namespace orv
