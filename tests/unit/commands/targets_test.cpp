/*
 * Checks how the numbered click targets on screen are found, cleaned up, ordered and clicked. The
 * first tests cover the steps alone: labels, hot buttons, reading order, duplicates, the limit and
 * the search of one window. The later ones build a World of fake windows, where scanTargets
 * collects controls, numbers them, stores the list and posts the badges, and clickTarget or a
 * timer hides them again. Outside effects are recorded as strings in events, so their order can be
 * compared; time comes from a virtual clock.
 */
#include "commands/targets.h"

#include "base/utf.h"
#include "unit/fakes/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;

// A control with all its properties read. Tests of failed reads build ControlRead by hand and
// leave fields unset.
ControlRead control(int type, std::string name, TargetRect r) {
    return {.offscreen = false, .enabled = true, .rect = r, .controlType = type, .name = std::move(name)};
}

// Builds a target as it stands before numbering: N and Hot keep their defaults, and an empty area
// means the window itself.
Target target(std::string name, std::string kind, TargetRect r, std::string area = "") {
    Target t;
    t.Name = std::move(name);
    t.Kind = std::move(kind);
    t.rect = r;
    t.Area = std::move(area);
    return t;
}

// Elements per window; the cached search can fail or come back with nothing readable.
class FakeTargetUia final : public TargetUia {
public:
    std::map<std::uintptr_t, std::vector<ControlRead>> windows;
    // Windows in this set give no element at all, which differs from a window with an empty list
    // of controls.
    std::set<std::uintptr_t> noElement;
    bool cacheFails = false, cacheUnreadable = false;
    std::vector<std::string> searches;
    std::size_t reads = 0;

    std::optional<Search> findAll(std::uintptr_t w, bool useCache,
                                  const std::function<bool(const ControlRead&)>& each) override {
        // Nothing to search, reported as nullopt and not recorded as a search. An empty list goes
        // on and returns a Search of length 0.
        if (noElement.contains(w) || !windows.contains(w)) return std::nullopt;
        // A failing cache falls back to a live search inside the same call, and the result says so
        // through cached. The caller can tell from it that a retry would bring nothing new.
        bool cached = useCache && !cacheFails;
        searches.push_back(std::to_string(w) + (cached ? " cached" : " live"));
        const auto& els = windows[w];
        for (const ControlRead& r : els) {
            // Counted before the callback answers, so the element that makes it stop is counted
            // too.
            ++reads;
            // An unreadable cache still hands over the right number of elements, but with no
            // property read.
            if (!each(cached && cacheUnreadable ? ControlRead{} : r)) break;
        }
        // The length is the full count, even when the callback stopped early.
        return Search{.length = els.size(), .cached = cached};
    }
};

struct Win {
    std::uintptr_t owner = 0;
    TargetRect rect;
    std::string title;
};

// A desktop made of plain fields. A test sets windows, foreground and controls, calls into
// targets, then reads events, the log or the clock.
struct World {
    VirtualClock clock;
    test::LogCapture log;
    FakeTargetUia* uia = nullptr; // the one the next scan gets
    FakeTargetUia uiaStore;
    bool uiaMissing = false;
    std::map<std::uintptr_t, Win> wins;
    std::uintptr_t fg = 0, bar = 0;
    TargetRect screen{0, 0, 1920, 1080};
    std::vector<std::string> events;
    bool numbersOnFlag = false;
    bool clickOk = true;
    // Hooks that run inside the callbacks, so a test can try things while Targets is in the middle
    // of its work.
    std::function<void()> onPost, onClick;
    // Declared last on purpose: env() hands out this and the clock's address, and members are
    // built in order and destroyed in reverse, so all it points to is ready first and gone later.
    Targets targets{env()};

    World() { initHotButtons(); }

    TargetEnv env() {
        TargetEnv e;
        e.makeUia = [this](long& hr) -> std::unique_ptr<TargetUia> {
            if (uiaMissing) {
                // The code goes out through the reference, and the log is expected to show it in
                // hex.
                hr = 0x80040154;
                return nullptr;
            }
            // The caller owns what it gets and may destroy it after a scan. This thin object
            // passes calls on to uiaStore, so the recorded searches and counts outlast it.
            struct Borrow final : TargetUia {
                FakeTargetUia& u;
                explicit Borrow(FakeTargetUia& x) : u(x) {}
                std::optional<Search> findAll(std::uintptr_t w, bool c,
                                              const std::function<bool(const ControlRead&)>& f) override {
                    return u.findAll(w, c, f);
                }
            };
            return std::make_unique<Borrow>(uiaStore);
        };
        e.foreground = [this] { return fg; };
        e.title = [this](std::uintptr_t h) { return wins[h].title; };
        // A handle that isn't in wins has no rectangle, as for a window that has just closed.
        e.windowRect = [this](std::uintptr_t h) -> std::optional<TargetRect> {
            if (!wins.contains(h)) return std::nullopt;
            return wins[h].rect;
        };
        e.virtualScreen = [this] { return screen; };
        e.taskbar = [this] { return bar; };
        e.topLevelWindows = [this] {
            std::vector<TopWin> out;
            // The map yields windows by rising handle, so the order is the same on every run.
            for (auto& [id, w] : wins) out.push_back({id, w.owner});
            return out;
        };
        e.postBadges = [this] {
            // Recorded before the hook runs, so the event is there even if the hook looks at the
            // list.
            events.push_back("badges");
            if (onPost) onPost();
        };
        e.clickAt = [this](std::int64_t x, std::int64_t y, const std::string& b, std::int64_t n) {
            events.push_back(fmt::format("click {},{} {} {}", x, y, b, n));
            if (onClick) onClick();
            return clickOk;
        };
        // Notes the pause in milliseconds and returns at once, so waiting costs no time and its
        // length can be compared.
        e.sleep = [this](Duration d) {
            events.push_back(fmt::format("sleep {}", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
        };
        e.numbersOn = [this] { return numbersOnFlag; };
        e.numbersAfterClick = [this] { events.push_back("after click"); };
        e.clock = &clock;
        return e;
    }

    // Returns the events so far and empties the list, so the next comparison starts fresh.
    std::vector<std::string> take() { return std::exchange(events, {}); }
};

// Runs fn on another thread; false when it is still blocked after a while (a lock held).
bool runsFree(const std::function<void()>& fn) {
    // Shared with the thread because that is detached: if fn stays blocked, the thread still holds
    // the flag after this function has returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([fn, done] {
        fn();
        done->store(true);
    }).detach();
    // Waits up to two seconds, 200 times 10 ms, and stops early once fn is done. A held lock so
    // becomes a failed check instead of a test that hangs.
    for (int i = 0; i < 200 && !done->load(); ++i) std::this_thread::sleep_for(10ms);
    return done->load();
}

std::vector<std::string> names(const std::vector<Target>& ts) {
    std::vector<std::string> out;
    for (const Target& t : ts) out.push_back(t.Name);
    return out;
}

// A name is at most 40 characters, counted as characters and not bytes: forty Hebrew letters, 80
// bytes, stay whole. One more and the first 39 are kept with an ellipsis, 40 again. A blank label
// takes a word for its kind, and a kind without its own word, like "checkbox", becomes "Button".
TEST(Targets, CleanName) {
    const std::string fifty(50, 'a');
    std::string fortyRunes;
    for (int i = 0; i < 40; ++i) fortyRunes += "ש";
    std::string thirtyNine;
    for (int i = 0; i < 39; ++i) thirtyNine += "ש";
    struct Case {
        std::string label, kind, want;
    } const cases[] = {
        {"", "item", "Item"},
        {" \t ", "link", "Link"},
        {"", "field", "Text field"},
        {"", "checkbox", "Button"},
        {"  Save \n\t  as  ", "button", "Save as"},
        {fifty, "button", std::string(39, 'a') + "…"},
        {std::string(40, 'b'), "button", std::string(40, 'b')},
        {fortyRunes, "button", fortyRunes},
        {fortyRunes + "x", "button", thirtyNine + "…"},
    };
    for (const Case& c : cases) EXPECT_EQ(cleanName(c.label, c.kind), c.want) << c.label;
}

TEST(Targets, HotLabels) {
    initHotButtons();
    // The whole label has to match after trimming, joining blanks, ignoring case and dropping "&"
    // or closing punctuation. "Sign   in" is hot, but "In" alone, "Saver" and "Cancel order"
    // aren't.
    struct Case {
        const char* label;
        bool hot;
    } const cases[] = {
        {"Save As…", true}, {"&Cancel", true}, {"OK", true},       {"  ok.  ", true}, {"Sign   in", true},
        {"Don't Save", true}, {"שמור", true},  {"Next:", true},    {"In", false},     {"Up", false},
        {"Saver", false},   {"", false},       {"Cancel order", false},
        // White space outside ASCII around the label, whole characters trimmed.
        {"Save\u00a0", true}, {"\u2003OK", true},
    };
    for (const Case& c : cases) EXPECT_EQ(isHot(c.label), c.hot) << c.label;
}

TEST(Targets, ReadingOrder) {
    // Targets are taken by top, and a line holds those within 12 pixels of its first one; inside a
    // line the left edge decides. In the cycle, the tops 0 and 10 share a line and are ordered by
    // left, giving 1 then 2, and 20 starts a new line, giving 0.
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, std::int64_t>> topLeft; // in scan order
        std::vector<int> want;                                     // scan indices in reading order
    } const cases[] = {
        {"12 pixels: one line, left to right", {{112, 300}, {100, 10}}, {1, 0}},
        {"13 pixels: top to bottom", {{113, 10}, {100, 300}}, {1, 0}},
        // Pairwise this is a cycle: 20 before 10 by left edge, 10 before 0 by left edge, 0 before 20 by top.
        {"the cycle", {{20, 0}, {10, 50}, {0, 100}}, {1, 2, 0}},
        {"lines start at their first top", {{0, 50}, {10, 40}, {20, 30}, {24, 0}}, {1, 0, 3, 2}},
        {"equals keep their order", {{5, 5}, {5, 5}, {0, 5}}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        std::vector<Target> ts;
        for (std::size_t i = 0; i < c.topLeft.size(); ++i) {
            // The table gives top first, while a rectangle starts with its left edge.
            auto [top, left] = c.topLeft[i];
            ts.push_back(target(std::to_string(i), "button", {left, top, left + 20, top + 10}));
        }
        // Copied before sorting, so the second run starts from the same input.
        auto again = ts;
        readingOrder(ts);
        std::vector<int> got;
        for (std::size_t i = 0; i < ts.size(); ++i) {
            // The name holds the index in scan order, which shows where a target came from after
            // sorting.
            got.push_back(std::stoi(ts[i].Name));
            // Numbers start at 1 and follow the final order, as they are what the user says.
            EXPECT_EQ(ts[i].N, static_cast<std::int64_t>(i + 1));
        }
        EXPECT_EQ(got, c.want) << c.name;
        readingOrder(again);
        EXPECT_EQ(again, ts) << c.name << ": the same on every run";
    }
}

TEST(Targets, ReadingOrderOfManyIsAnOrder) {
    // Tops in a staircase, lefts falling: with a pairwise rule std::sort may read out of bounds.
    std::vector<Target> ts;
    for (int i = 0; i < 400; ++i)
        ts.push_back(target(std::to_string(i), "button", {1000 - i, (i * 7) % 300, 1020 - i, (i * 7) % 300 + 10}));
    readingOrder(ts);
    ASSERT_EQ(ts.size(), 400u);
    for (std::size_t i = 1; i < ts.size(); ++i) {
        const auto &a = ts[i - 1].rect, &b = ts[i].rect;
        // Within a line a later target may lie up to 12 pixels higher; between lines tops only go
        // down. A jump of more than 12 upward would mean the lines are mixed up.
        EXPECT_TRUE(a.top <= b.top + 12) << i;
    }
}

TEST(Targets, Dedupe) {
    // Its right edge is 180 and its bottom 124. The copy at 186, 130 is 6 pixels off both ways and
    // goes; the one at 187 is 7 to the right and stays.
    TargetRect r{100, 100, 180, 124};
    struct Case {
        const char* name;
        std::vector<Target> in;
        std::vector<std::string> kept;
    } const cases[] = {
        {"same rectangle, any name", {target("A", "button", r), target("B", "tab", r)}, {"A"}},
        {"same name and kind 6 pixels apart",
         {target("Go", "button", r), target("Go", "button", {186, 130, 260, 150})},
         {"Go"}},
        {"7 pixels apart stay", {target("Go", "button", r), target("Go", "button", {187, 100, 260, 124})}, {"Go", "Go"}},
        {"same name, other kind, near", {target("Go", "button", r), target("Go", "tab", {182, 100, 260, 124})},
         {"Go", "Go"}},
        {"button inside an item of its name",
         {target("Song", "item", {0, 0, 400, 40}), target("Song", "button", {10, 10, 60, 30})},
         {"Song"}},
        {"inside, another name", {target("Row", "item", {0, 0, 400, 40}), target("Play", "button", {10, 10, 60, 30})},
         {"Row", "Play"}},
    };
    // The first of two duplicates is kept, so the order of the input decides which one survives.
    // That is why the item stands before the button inside it.
    for (const Case& c : cases) EXPECT_EQ(names(dedupeTargets(c.in, true)), c.kept) << c.name;
}

TEST(Targets, LimitKeepsAreasThenKinds) {
    // 202 targets for a limit of 60, or 150 with all. They lie 50 pixels apart under different
    // names, so none is dropped as a duplicate and the limit alone decides.
    std::vector<Target> in;
    for (int i = 0; i < 200; ++i)
        in.push_back(target("b" + std::to_string(i), i % 2 ? "button" : "item", {i * 100, 0, i * 100 + 50, 20}));
    in.push_back(target("taskbar", "item", {0, 2000, 50, 2020}, "taskbar"));
    in.push_back(target("field", "field", {0, 3000, 50, 3020}));
    for (bool all : {false, true}) {
        auto out = dedupeTargets(in, all);
        ASSERT_EQ(out.size(), all ? 150u : 60u);
        // The taskbar entry and the field come last in the input but first in the result: an area
        // beats no area, then fields come before buttons and buttons before items. Without this a
        // full page would push out the taskbar.
        EXPECT_EQ(out[0].Name, "taskbar");
        EXPECT_EQ(out[1].Name, "field");
        EXPECT_EQ(out[2].Kind, "button");
    }
}

TEST(Targets, ScanElements) {
    initHotButtons();
    FakeTargetUia u;
    // "edge" starts exactly at this corner and is kept, while "outside" starts one pixel further
    // right and is dropped. "tiny" is dropped for being 3 pixels wide.
    TargetRect limit{0, 0, 1000, 800};
    u.windows[1] = {
        control(uiaButton, "Save As…", {10, 10, 90, 30}),
        control(uiaHyperlink, "OK", {100, 10, 140, 30}),
        control(uiaEdit, "", {10, 40, 300, 60}),
        control(12345, "Odd", {10, 70, 60, 90}), // unknown type: a button
        control(uiaButton, "tiny", {10, 100, 13, 120}),
        control(uiaButton, "edge", {1000, 800, 1040, 840}), // touches the limit's corner
        control(uiaButton, "outside", {1001, 10, 1040, 30}),
        {.offscreen = true, .enabled = true, .rect = TargetRect{10, 130, 60, 150}, .controlType = uiaButton,
         .name = "hidden"},
        {.offscreen = false, .enabled = false, .rect = TargetRect{10, 160, 60, 180}, .controlType = uiaButton,
         .name = "off"},
        // Failed reads: enabled counts as enabled, a missing type as a button, a missing name as none.
        {.offscreen = false, .rect = TargetRect{10, 190, 60, 210}},
        // A failed off-screen read counts as off screen; a failed rectangle is empty.
        {.enabled = true, .rect = TargetRect{10, 220, 60, 240}, .controlType = uiaButton, .name = "unsure"},
        {.offscreen = false, .enabled = true, .controlType = uiaButton, .name = "norect"},
    };
    // The result keeps the order of the search; sorting and numbering come later.
    auto got = scanElementsWith(u, 1, limit, true);
    std::vector<std::string> want{"Save As…", "OK", "Text field", "Odd", "edge", "Button"};
    EXPECT_EQ(names(got), want);
    // Stops here on a wrong count, since the lines below index into got.
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got[0].Hot);
    EXPECT_FALSE(got[1].Hot) << "only buttons are hot";
    EXPECT_EQ(got[1].Kind, "link");
    EXPECT_EQ(got[2].Kind, "field");
    EXPECT_EQ(got[3].Kind, "button");
    // One cached search is enough once it has yielded something readable.
    EXPECT_EQ(u.searches, (std::vector<std::string>{"1 cached"}));
}

TEST(Targets, ScanElementsRetriesLiveAndStopsAt400) {
    FakeTargetUia u;
    // Same name, same kind and overlapping, yet all count: duplicates aren't removed at this
    // stage.
    for (int i = 0; i < 1000; ++i) u.windows[1].push_back(control(uiaButton, "x", {i, 0, i + 10, 10}));
    u.cacheUnreadable = true;
    EXPECT_EQ(scanElementsWith(u, 1, {0, 0, 5000, 5000}, true).size(), 400u);
    EXPECT_EQ(u.searches, (std::vector<std::string>{"1 cached", "1 live"}));
    // The cached pass goes through all 1000 because none of them is usable, then the live pass
    // ends at the limit. Reading live is the slow way, so it should not go on past what is kept.
    EXPECT_EQ(u.reads, 1000u + 400u) << "the live pass stops reading at 400";

    FakeTargetUia failing;
    failing.windows[1] = {control(uiaButton, "A", {0, 0, 10, 10})};
    // The first search already ran live here, so a second one would repeat the same work.
    failing.cacheFails = true;
    EXPECT_EQ(scanElementsWith(failing, 1, {0, 0, 50, 50}, true).size(), 1u);
    EXPECT_EQ(failing.searches, (std::vector<std::string>{"1 live"}));

    FakeTargetUia empty;
    empty.windows[1] = {};
    EXPECT_TRUE(scanElementsWith(empty, 1, {0, 0, 50, 50}, true).empty());
    EXPECT_EQ(empty.searches.size(), 1u) << "an empty array is not retried";
    // No element for the window must give an empty list too, not an error.
    empty.noElement.insert(1);
    EXPECT_TRUE(scanElementsWith(empty, 1, {0, 0, 50, 50}, true).empty());
}

TEST(Targets, DialogsOf) {
    // Pairs of window and owner. Seen from window 1, 5 and 6 are its dialogs and 9 is its owner; 7
    // belongs to another window and is left out.
    std::vector<TopWin> ws{{5, 1}, {1, 9}, {6, 1}, {7, 2}};
    Dialogs d = dialogsOf(ws, 1);
    EXPECT_EQ(d.owned, (std::vector<std::uintptr_t>{5, 6}));
    EXPECT_EQ(d.owner, 9u);
}

TEST(Targets, ScanWithDialogAndTaskbar) {
    World w;
    w.wins[1] = {.rect = {0, 0, 800, 600}, .title = "Editor"};
    w.wins[2] = {.owner = 1, .rect = {200, 200, 500, 400}, .title = "Save?"};
    w.wins[3] = {.rect = {0, 1040, 1920, 1080}};
    w.fg = 1;
    w.bar = 3;
    // A grid of 20 by 10 buttons, 30 by 20 pixels each with gaps between them, far more than
    // either limit allows.
    std::vector<ControlRead> many;
    for (int i = 0; i < 200; ++i)
        many.push_back(control(uiaButton, "b" + std::to_string(i), {(i % 20) * 40, (i / 20) * 50, (i % 20) * 40 + 30, (i / 20) * 50 + 20}));
    many.push_back(control(uiaHyperlink, "link", {0, 580, 30, 595}));
    w.uiaStore.windows[1] = many;
    // The dialog isn't the foreground window; it is found because its owner is.
    w.uiaStore.windows[2] = {control(uiaButton, "Yes", {220, 350, 280, 380})};
    w.uiaStore.windows[3] = {control(uiaButton, "Start", {0, 1040, 40, 1080})};
    for (bool all : {false, true}) {
        TargetScan s = w.targets.scanTargets(all);
        EXPECT_EQ(s.title, "Editor");
        ASSERT_EQ(s.items.size(), all ? 150u : 60u);
        bool dialog = false, taskbar = false, link = false;
        for (std::size_t i = 0; i < s.items.size(); ++i) {
            EXPECT_EQ(s.items[i].N, static_cast<std::int64_t>(i + 1));
            // These two are single controls among 200, so they are present only if areas come
            // first when the limit cuts.
            dialog |= s.items[i].Name == "Yes" && s.items[i].Area == "dialog";
            taskbar |= s.items[i].Name == "Start" && s.items[i].Area == "taskbar";
            link |= s.items[i].Kind == "link";
        }
        EXPECT_TRUE(dialog && taskbar) << all;
        // Without all links are dropped; with all the limit keeps the 200 buttons before the link.
        EXPECT_FALSE(link) << all;
        // Start has its top at 1040, below the last grid row at 450, so it gets the highest number
        // although the limit ranks it near the front.
        EXPECT_EQ(s.items.back().Name, "Start") << "numbered in reading order";
        auto cur = w.targets.current();
        // What scanTargets returns and what the badges and clicks later read must be the same
        // list, numbers included.
        EXPECT_EQ(cur.list, s.items);
        EXPECT_TRUE(cur.shown);
    }
    // One line, from the scan with all. The text after the bracket is left out of the match.
    EXPECT_EQ(w.log.count("targets: 150 controls in \"Editor\" ("), 1);
}

TEST(Targets, ScanOfADialogAddsItsOwner) {
    World w;
    w.wins[1] = {.rect = {0, 0, 800, 600}, .title = "Main"};
    w.wins[2] = {.owner = 1, .rect = {200, 200, 500, 400}, .title = "Options"};
    // This time the dialog has the focus. Its own controls are marked "dialog" and the owner's
    // window is scanned as well, with an empty area.
    w.fg = 2;
    w.uiaStore.windows[1] = {control(uiaButton, "Main button", {10, 10, 90, 30})};
    w.uiaStore.windows[2] = {control(uiaButton, "OK", {220, 350, 280, 380})};
    TargetScan s = w.targets.scanTargets(false);
    ASSERT_EQ(s.items.size(), 2u);
    EXPECT_EQ(s.items[0].Name, "Main button");
    EXPECT_EQ(s.items[0].Area, "");
    EXPECT_EQ(s.items[1].Area, "dialog");
}

TEST(Targets, LinksAndItemsOnlyWithAll) {
    World w;
    w.wins[1] = {.rect = {0, 0, 800, 600}, .title = "Page"};
    w.fg = 1;
    w.uiaStore.windows[1] = {control(uiaButton, "Go", {10, 10, 90, 30}), control(uiaHyperlink, "Home", {100, 10, 160, 30}),
                             control(uiaListItem, "Row", {10, 50, 300, 70}), control(uiaTreeItem, "Node", {10, 80, 300, 100})};
    // Both scans see the same window, so links, list items and tree items are left out by the flag
    // and not by the search.
    EXPECT_EQ(names(w.targets.scanTargets(false).items), (std::vector<std::string>{"Go"}));
    EXPECT_EQ(names(w.targets.scanTargets(true).items), (std::vector<std::string>{"Go", "Home", "Row", "Node"}));
}

TEST(Targets, EmptyWindowIsScannedAgainAfterAPause) {
    World w;
    w.wins[1] = {.rect = {0, 0, 800, 600}, .title = "Slow"};
    w.fg = 1;
    w.uiaStore.windows[1] = {};
    EXPECT_TRUE(w.targets.scanTargets(false).items.empty());
    // Two full scans, both cached: an empty window isn't retried live within a scan, but the scan
    // as a whole is repeated once after 600 ms, for a window that is still filling up.
    EXPECT_EQ(w.uiaStore.searches, (std::vector<std::string>{"1 cached", "1 cached"}));
    // The badges are posted once, after the second try, even though there is nothing to show.
    EXPECT_EQ(w.take(), (std::vector<std::string>{"sleep 600", "badges"}));
}

TEST(Targets, NoUiAutomationKeepsTheList) {
    World w;
    w.wins[1] = {.rect = {0, 0, 800, 600}, .title = "A"};
    w.fg = 1;
    w.uiaStore.windows[1] = {control(uiaButton, "One", {10, 10, 90, 30})};
    w.targets.scanTargets(false);
    // The first scan has stored its list; from now on creating the interface fails.
    w.uiaMissing = true;
    TargetScan s = w.targets.scanTargets(false);
    EXPECT_TRUE(s.items.empty());
    EXPECT_EQ(s.title, "");
    // The failed scan returns an empty result, but the stored list stays as it was, so the numbers
    // on screen still work.
    EXPECT_EQ(w.targets.current().list.size(), 1u);
    EXPECT_EQ(w.log.count("targets: UI Automation unavailable (80040154)"), 1);
}

TEST(Targets, ClickByNumber) {
    World w;
    w.wins[1] = {.rect = {0, 0, 800, 600}, .title = "A"};
    w.fg = 1;
    // A click goes to the middle, rounded down: (10 + 91) / 2 = 50 and (10 + 31) / 2 = 20 for One,
    // and 120, 20 for Two.
    w.uiaStore.windows[1] = {control(uiaButton, "One", {10, 10, 91, 31}), control(uiaButton, "Two", {100, 10, 140, 30})};
    w.targets.scanTargets(false);
    // Drops the events of the scan, so those below belong to the clicks.
    w.take();
    EXPECT_FALSE(w.targets.clickTarget(3, ""));
    EXPECT_TRUE(w.take().empty()) << "an unknown number clicks nothing";
    // The click calls out with no lock held: the badges read the list meanwhile.
    bool free = false;
    // Reading the list takes the same lock, so it is tried from a second thread while the click is
    // under way. A held lock then gives false and not a deadlock.
    w.onClick = [&] { free = runsFree([&] { w.targets.current(); }); };
    EXPECT_TRUE(w.targets.clickTarget(1, "right"));
    EXPECT_TRUE(free);
    // The badges are hidden first and given 60 ms to go, so that the click lands on the control
    // and not on a badge. "after click" follows once the click has worked.
    EXPECT_EQ(w.take(), (std::vector<std::string>{"badges", "sleep 60", "click 50,20 right 1", "after click"}));
    EXPECT_FALSE(w.targets.current().shown);
    EXPECT_EQ(w.targets.current().list.size(), 2u) << "hiding keeps the list";
    EXPECT_EQ(w.log.count("targets: clicked 1 \"One\" (right) at 50,20"), 1);
    w.clickOk = false;
    EXPECT_FALSE(w.targets.clickTarget(2, ""));
    // A failed click ends here, without "after click". The button is passed on as given, so an
    // empty one leaves two blanks in the event.
    EXPECT_EQ(w.take(), (std::vector<std::string>{"badges", "sleep 60", "click 120,20  1"}));
}

// With numbersOn the badges stay on past the limit; without it they go between 60 and 61 seconds
// after the scan.
TEST(Targets, ExpiryAfter61Seconds) {
    for (bool live : {false, true}) {
        World w;
        w.wins[1] = {.rect = {0, 0, 800, 600}, .title = "A"};
        w.fg = 1;
        w.uiaStore.windows[1] = {control(uiaButton, "One", {10, 10, 90, 30})};
        w.numbersOnFlag = live;
        bool free = false;
        w.targets.scanTargets(false);
        // Set after the scan, whose own post would otherwise set free before the expiry has run.
        w.onPost = [&] { free = runsFree([&] { w.targets.current(); }); };
        w.clock.advance(60s);
        EXPECT_TRUE(w.targets.current().shown);
        w.clock.advance(1s);
        EXPECT_EQ(w.targets.current().shown, live) << live;
        if (!live) {
            EXPECT_TRUE(free) << "the expiry posts with no lock held";
        }
        // The timer is used up in both cases and isn't started again, even where the numbers stay
        // on.
        EXPECT_EQ(w.clock.pendingTimers(), 0u);
    }
}

TEST(Targets, NewerScanReplacesTheExpiry) {
    World w;
    w.wins[1] = {.rect = {0, 0, 800, 600}, .title = "A"};
    w.fg = 1;
    w.uiaStore.windows[1] = {control(uiaButton, "One", {10, 10, 90, 30})};
    w.targets.scanTargets(false);
    // At 30 seconds the first scan's timer is still running and has to be replaced.
    w.clock.advance(30s);
    w.targets.scanTargets(false);
    EXPECT_EQ(w.clock.pendingTimers(), 1u) << "one timer, not one per scan";
    // That is 61 seconds after the first scan but 31 after the second. The old timer would hide
    // the new numbers here; the next 30 seconds complete 61 for the second scan.
    w.clock.advance(31s);
    EXPECT_TRUE(w.targets.current().shown);
    w.clock.advance(30s);
    EXPECT_FALSE(w.targets.current().shown);
}

} // namespace
} // namespace orv
