/*
 * Drives the PC side of phone control with a fake keyboard, mouse, cursor and clipboard, and
 * checks both what reaches the phone and what is left to Windows. The fixture replaces the ports
 * that the remote code calls. Events enter through the key and mouse hooks, a sender task writes
 * the resulting messages to a fake connection, and the helpers turn those lines back into short
 * text to compare. Anything read from the connection has to wait for the sender to settle first.
 * The plain TEST cases check key naming, layout banners, merging and paste cutting without the
 * fixture.
 */
#include "core/config.h"
#include "core/presence.h"
#include "link/msg.h"
#include "media/remote.h"
#include "ui/hotkey.h"
#include "ui/ports.h"
#include "unit/fakes/keyboard.h"
#include "unit/media/media_world.h"

#include <future>
#include <map>
#include <sstream>

namespace orv::test {
namespace {

using namespace std::chrono_literals;

// The cursor is pinned to the first point during control and starts at the second. They differ so
// that a test can tell a pinned cursor from one that was put back.
constexpr RemotePoint centre{960, 540}, before{100, 200};
// The Alt+Shift test leaves this layout out of its layout list, to cover a current layout that the
// list does not hold.
constexpr LayoutId layoutFRonly = fake::layoutFR;

// A name missing from the table gives the code of its first character: "A" gives 65 and "1" gives
// 49, which are also the Windows key codes. Letters must therefore be upper case in the scripts.
// An empty name throws from at(0).
std::uint16_t vkOf(const std::string& name) {
    static const std::map<std::string, std::uint16_t> names = {
        {"Win", 91},    {"Shift", 160}, {"RShift", 161}, {"Ctrl", 162}, {"Alt", 164},  {"AltGr", 165},
        {"Caps", 20},   {"Tab", 9},     {"Bksp", 8},     {"Enter", 13}, {"Left", 37},  {"Home", 36},
        {"VolUp", 175}, {"AnyCtrl", 17}, {"AnyAlt", 18}, {"Mute", 173},  {"App2", 183},   {"F5", 116},   {"Dead", 0xDD}};
    if (auto it = names.find(name); it != names.end()) return it->second;
    return static_cast<std::uint16_t>(name.at(0));
}

// "+A" a key-down, "-A" its key-up.
struct Step {
    std::string token;
    std::uint16_t vk;
    bool down;
};
std::vector<Step> steps(const std::string& s) {
    std::vector<Step> out;
    std::istringstream in(s);
    // Tokens are split at white space. Any first character other than '+' makes a key-up, so a
    // mistyped sign is not reported.
    for (std::string t; in >> t;)
        out.push_back({t, vkOf(t.substr(1)), t[0] == '+'});
    return out;
}

// Messages as "name", "'text'", "rm 3,4", "rb left on", "rw dy 1".
std::string render(const Msg& m) {
    // A named key wins over text. The quotes keep the typed letter 'a' apart from a key that has a
    // name.
    if (m.T == "rk") return m.Key.empty() ? "'" + m.Text + "'" : m.Key;
    if (m.T == "rm") return "rm " + std::to_string(m.Dx) + "," + std::to_string(m.Dy);
    if (m.T == "rb") return "rb " + m.Btn + (m.On ? " on" : "");
    // A wheel message is shown by one axis only: a dy other than 0 hides dx.
    if (m.T == "rw") return m.Dy ? "rw dy " + std::to_string(m.Dy) : "rw dx " + std::to_string(m.Dx);
    return m.T + (m.On ? " on" : "");
}

// The test thread plays the part of Windows and calls the hooks directly. A true result means the
// event was swallowed, false that it goes on to the PC.
class RemoteControl : public MediaWorld {
protected:
    void SetUp() override {
        MediaWorld::SetUp();
        // Control is a process-wide state, so what an earlier test left is cleared before the
        // ports are saved and replaced.
        resetRemote();
        savedRemote = remotePorts();
        savedUi = uiPorts();
        savedTable = hotkeyTable();
        {
            std::lock_guard lk(cfgMu);
            savedHotkey = cfg.RemoteHotkey;
            cfg.RemoteHotkey = "ctrl+alt+m";
        }
        // The combination is set in the config and in the hotkey table, and TearDown restores
        // both.
        setHotkeyTable(buildHotkeyDefs({"", "", "", "", "ctrl+alt+m", ""}));
        pcAway = false;
        // Texts come back untranslated, so the tests can compare the English wording.
        uiPorts().tr = [](std::string_view s) { return std::string(s); };
        // A reference to the live ports: each assignment below takes effect at once, which is why
        // the copy was saved first.
        auto& r = remotePorts();
        r.keyDown = [this](std::uint16_t vk) { return kb.keyDown(vk); };
        r.capsLock = [this] { return kb.caps; };
        r.inputLayout = [this] { return kb.layout; };
        r.layoutList = [this] { return kb.layoutList; };
        r.toUnicode = [this](std::uint16_t vk, std::uint32_t, const RemoteKeyState& st, char16_t* buf, int cap,
                             std::uintptr_t hkl) { return kb.toUnicode(vk, st.data(), buf, cap, hkl); };
        r.cursorPos = [this] {
            // Called before mu is taken. The callback may wait for a second thread that switches
            // control off, and that thread needs mu to put the cursor back.
            if (onArm) onArm();
            std::lock_guard lk(mu);
            return cursor;
        };
        r.screenCentre = [] { return centre; };
        r.setCursor = [this](RemotePoint p) {
            std::lock_guard lk(mu);
            cursor = p;
        };
        r.readClipboard = [this] {
            std::lock_guard lk(mu);
            return clipText;
        };
        r.writeClipboard = [this](const std::string& t) {
            std::lock_guard lk(mu);
            clipWritten.push_back(t);
            return true;
        };
    }
    void TearDown() override {
        // The callbacks go first, because they can refer to locals of a test that has already
        // returned and the off below writes a message.
        conn->onWrite(nullptr);
        onArm = nullptr;
        remoteSet(false, "test");
        // The sender has to be gone before the fakes are: it still uses the connection and the
        // ports.
        EXPECT_TRUE(waitFor([] { return !remoteSenderRunning(); })) << "the sender outlived control";
        // The helper threads use the fixture, so they are joined before any of it is torn down.
        // Destroying a thread that is still joinable would end the whole program.
        for (auto& t : helpers)
            t.join();
        MediaWorld::TearDown();
        resetRemote();
        remotePorts() = savedRemote;
        uiPorts() = savedUi;
        setHotkeyTable(savedTable);
        std::lock_guard lk(cfgMu);
        cfg.RemoteHotkey = savedHotkey;
    }

    template <class F> static bool waitFor(F f) {
        // 2500 tries 2 ms apart give about 5 s. The condition is tried once more at the end, so
        // one that comes true during the last sleep still counts.
        for (int i = 0; i < 2500; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return f();
    }
    void on() {
        remoteSet(true, "test");
        // An ASSERT here leaves only on(), not the test that called it, so a failed start shows up
        // again in the checks that follow.
        ASSERT_TRUE(remoteOn());
        // Drops the message that switched control on, so a later look at the connection holds only
        // what the test caused.
        conn->take();
    }
    // The phone's messages since the last look, rc excluded.
    std::string got() {
        // The hooks only queue and the sender writes on its own, so reading without this wait
        // could miss messages that are still on their way.
        EXPECT_TRUE(remoteSettle(5s));
        std::string out;
        for (const auto& l : conn->take()) {
            auto m = decodeMsg(l);
            if (!m || m->T == "rc") continue;
            out += (out.empty() ? "" : " ") + render(*m);
        }
        return out;
    }
    // The steps through the keyboard hook; the tokens of the events that passed to Windows.
    std::string keys(const std::string& s, std::uint16_t vkUSOf0 = 0) {
        // With the default of 0 the US key is the key itself. Any other value is used as the US
        // key of every step in the script.
        std::string passed;
        for (const auto& st : steps(s)) {
            std::uint16_t us = vkUSOf0 ? vkUSOf0 : st.vk;
            if (!remoteKeyHook(st.vk, us, 0, st.down)) passed += (passed.empty() ? "" : " ") + st.token;
        }
        return passed;
    }
    bool mouse(std::uint32_t msg, std::int32_t x = centre.x, std::int32_t y = centre.y, int delta = 0,
               std::uint32_t flags = 0) {
        // Windows keeps the wheel distance in the high word of mouseData. A delta of -60 becomes
        // 0xFFC40000, whose high word read as a signed 16-bit number is -60 again.
        MouseEvent e{.msg = msg, .x = x, .y = y, .mouseData = static_cast<std::uint32_t>(delta) << 16, .flags = flags};
        return remoteMouseHook(e);
    }
    RemotePoint cursorNow() {
        std::lock_guard lk(mu);
        return cursor;
    }
    // Runs fn on a thread of its own and waits for it at most 300 ms: an off from the phone's
    // reader, a disconnect task or the lock watch, arriving while a switch is under way.
    void offFromElsewhere(std::function<void()> fn) {
        // Shared with the thread, because the wait below can give up first and the promise must
        // still exist when fn returns.
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        helpers.emplace_back([fn, done] {
            fn();
            done->set_value();
        });
        // The wait has a limit because the off may itself be waiting for the switch that is
        // calling this. Waiting without end would then lock both threads.
        f.wait_for(300ms);
    }

    fake::FakeKeyboard kb;
    RemotePorts savedRemote;
    UiPorts savedUi;
    HotkeyTable savedTable;
    std::string savedHotkey;
    // Guarded by mu together with the two clipboard fields, as the ports can be called from
    // threads other than the test's.
    RemotePoint cursor = before;
    std::optional<std::string> clipText;
    std::vector<std::string> clipWritten;
    // Runs on each read of the cursor, which gives a test a moment in the middle of switching
    // control on.
    std::function<void()> onArm;
    std::vector<std::thread> helpers;
};

// Each row gives the pressed key, its US position, the modifiers and the expected name. Modifiers
// without a form of their own are dropped where a plain name remains: Ctrl+Shift+Up gives
// "shift+up" and Shift+PgUp gives "pgup".
TEST(RemoteKeyName, EveryRowInItsOrder) {
    struct Case {
        std::uint16_t vk, vkUS;
        bool ctrl, alt, shift, win;
        std::string_view want;
    } cases[] = {
        {9, 9, false, true, false, false, "recents"},
        {9, 9, true, true, true, false, "recents"}, // the first row wins over Ctrl and Alt
        {'N', 'N', false, false, false, true, "notifications"},
        {'X', 'N', true, true, false, true, "notifications"}, // by its US position
        {'A', 'A', true, true, false, false, ""},             // Ctrl and Alt: no name
        {13, 13, true, true, false, false, ""},
        {'C', 'C', true, false, false, false, "ctrl+c"},
        {'Y', 'A', true, false, true, false, "ctrl+a"},
        {'V', 'V', true, false, false, false, "ctrl+v"},
        {'X', 'X', true, false, false, false, "ctrl+x"},
        {'V', 'V', true, false, false, true, ""}, // Ctrl with Windows
        {'B', 'B', true, false, false, false, ""},
        {8, 8, false, false, false, false, "backspace"},
        {8, 8, true, false, false, false, "backspace"}, // no Ctrl form: the plain name
        {13, 13, false, false, false, false, "enter"},
        {13, 13, false, false, true, false, "shift+enter"},
        {9, 9, false, false, false, false, "tab"},
        {9, 9, false, false, true, false, "tab"},
        {27, 27, false, false, false, false, "esc"},
        {46, 46, false, false, false, false, "delete"},
        {37, 37, false, false, false, false, "left"},
        {37, 37, true, false, false, false, "ctrl+left"},
        {37, 37, true, false, true, false, "shift+ctrl+left"},
        {39, 39, true, false, false, false, "ctrl+right"},
        {38, 38, true, false, true, false, "shift+up"},
        {40, 40, false, false, true, false, "shift+down"},
        {36, 36, false, false, true, false, "shift+home"},
        {35, 35, false, false, false, false, "end"},
        {33, 33, false, false, true, false, "pgup"},
        {34, 34, false, false, false, false, "pgdn"},
        {37, 37, false, true, false, false, ""}, // Alt: no name
        {37, 37, false, false, false, true, ""}, // Windows: no name
        {'A', 'A', false, false, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.vk << " ctrl " << c.ctrl << " alt " << c.alt << " shift " << c.shift
                                          << " win " << c.win);
        EXPECT_EQ(remoteKeyName(c.vk, c.vkUS, c.ctrl, c.alt, c.shift, c.win), c.want);
    }
}

// Only the language in the low ten bits counts. 0xF03D040D has an unusual high word, yet its low
// word 0x040D gives 0x0D, Hebrew. A language without a name, as in the last row, leaves the bare
// sign.
TEST(RemoteLayoutBanner, ByPrimaryLanguage) {
    EXPECT_EQ(layoutBanner(0x04010401), "⌨ العربية");
    EXPECT_EQ(layoutBanner(0x04090409), "⌨ English");
    EXPECT_EQ(layoutBanner(0xF03D040D), "⌨ עברית");
    EXPECT_EQ(layoutBanner(0x04190419), "⌨ Русский");
    EXPECT_EQ(layoutBanner(0x04070407), "⌨");
}

// Each row checks two results: what the phone gets and which events still reach Windows. "win" can
// be sent only at the key-up, since Win followed by N must give "notifications" alone and Win with
// E nothing.
TEST_F(RemoteControl, KeySequences) {
    struct Case {
        const char* name;
        // The up of a key that was down before control began must pass, because Windows saw its
        // down and would otherwise think it still held. Repeats of its key-down during control are
        // swallowed.
        std::set<std::uint16_t> heldAtStart;
        // Caps Lock presses are swallowed during control, so the PC's own state stays as it was
        // and the remote code has to follow the changes itself. In "+Caps +Caps -Caps" the second
        // down is a repeat and flips nothing.
        bool caps;
        LayoutId layout;
        const char* keys;
        const char* sent;
        const char* passed;
        bool stillOn = true;
    } cases[] = {
        {"windows alone", {}, false, fake::layoutUS, "+Win -Win", "win", ""},
        {"windows+N", {}, false, fake::layoutUS, "+Win +N -N -Win", "notifications", ""},
        {"letters and shift", {}, false, fake::layoutUS, "+H -H +Shift +I -I -Shift +1 -1", "'h' 'I' '1'", ""},
        {"named keys", {}, false, fake::layoutUS, "+Ctrl +C -C -Ctrl +Shift +Home -Home -Shift +Alt +Tab -Tab -Alt",
         "ctrl+c shift+home recents", ""},
        {"caps lock before control", {}, true, fake::layoutUS, "+A -A", "'A'", ""},
        {"caps lock during control", {}, false, fake::layoutUS, "+Caps -Caps +A -A +Caps +Caps -Caps +B -B",
         "'A' 'b'", ""},
        {"caps lock before and pressed", {}, true, fake::layoutUS, "+Caps -Caps +A -A", "'a'", ""},
        {"modifiers down at the start", {162, 164}, false, fake::layoutUS, "-Ctrl -Alt +A -A", "'a'", "-Ctrl -Alt"},
        // Injected keys may name the modifier without its side.
        {"modifiers down at the start, let go without a side", {162, 164}, false, fake::layoutUS,
         "-AnyCtrl -AnyAlt +A -A", "'a'", "-AnyCtrl -AnyAlt"},
        {"held modifier repeats", {160}, false, fake::layoutUS, "+Shift +Shift +A -A -Shift", "'A'", "-Shift"},
        {"media keys pass", {}, false, fake::layoutUS, "+VolUp -VolUp +Mute -Mute +App2 -App2", "",
         "+VolUp -VolUp +Mute -Mute +App2 -App2"},
        {"unnamed keys send nothing", {}, false, fake::layoutUS, "+F5 -F5", "", ""},
        {"altgr+Q on the German layout", {}, false, fake::layoutDE, "+Ctrl +AltGr +Q -Q -AltGr -Ctrl", "'@'", ""},
        {"altgr+Q on the US layout", {}, false, fake::layoutUS, "+Ctrl +AltGr +Q -Q -AltGr -Ctrl", "", ""},
        {"ctrl+alt+A", {}, false, fake::layoutDE, "+Ctrl +Alt +A -A +Q -Q -Alt -Ctrl", "", ""},
        {"windows+letter", {}, false, fake::layoutUS, "+Win +E -E -Win", "", ""},
        {"a dead key", {}, false, fake::layoutFR, "+Dead -Dead", "", ""},
        {"the hotkey ends control", {}, false, fake::layoutUS, "+Ctrl +Alt +M -M -Alt -Ctrl", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The keyboard is set before on(), because the row describes the state at the moment
        // control begins.
        kb.held = c.heldAtStart;
        kb.caps = c.caps;
        kb.layout = c.layout;
        on();
        EXPECT_EQ(keys(c.keys), c.passed);
        EXPECT_EQ(got(), c.sent);
        if (!c.stillOn) {
            // The off may land after the hook has returned, so it is waited for.
            EXPECT_TRUE(waitFor([] { return !remoteOn(); }));
        }
        remoteSet(false, "test");
        // Leftover tasks have to end before the reset below, or they could act on the next row's
        // state.
        ASSERT_TRUE(tasks->waitNone(5s));
        EXPECT_EQ(keys("+A -A"), "+A -A") << "the PC's keyboard is back";
        resetRemote();
    }
}

// The typed letter tells which layout is in use: 'z' means the US one and 'y' the German one.
// Either modifier may come first, and the switch must happen once for each press of the pair.
TEST_F(RemoteControl, AltShiftSwitchesTheLayoutOnceWithOneBanner) {
    struct Case {
        const char* keys;
        LayoutId start;
        const char* typed;
        int banners;
    } cases[] = {
        {"+Alt +Shift -Shift -Alt +Z -Z", fake::layoutDE, "'z'", 1},
        {"+Shift +Alt -Alt -Shift +Z -Z", fake::layoutDE, "'z'", 1},
        // Holding repeats the key-downs: one switch, not two.
        {"+Alt +Shift +Shift +Shift -Shift -Alt +Z -Z", fake::layoutDE, "'z'", 1},
        {"+Shift +Alt +Alt -Alt -Shift +Z -Z", fake::layoutDE, "'z'", 1},
        // The list wraps to its first.
        {"+Alt +Shift -Shift -Alt +Z -Z", fake::layoutUS, "'y'", 1},
        // A layout missing from the list: the first of the list, without a banner.
        {"+Alt +Shift -Shift -Alt +Z -Z", layoutFRonly, "'y'", 0},
    };
    // With two entries, a switch from the German layout gives the US one, and a switch from the US
    // one wraps round to the German.
    kb.layoutList = {fake::layoutDE, fake::layoutUS};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        {
            std::lock_guard lk(mu);
            // The messages of the row before are removed, so the banner count belongs to this row
            // alone.
            lines.clear();
        }
        kb.layout = c.start;
        on();
        keys(c.keys);
        EXPECT_EQ(got(), c.typed);
        remoteSet(false, "test");
        ASSERT_TRUE(tasks->waitNone(5s));
        int banners = 0;
        for (const auto& l : shown())
            banners += l.starts_with("⌨");
        EXPECT_EQ(banners, c.banners);
        if (c.banners) {
            // The banner names the layout switched to, not the one left. German has no name of its
            // own, so its banner is the bare sign.
            EXPECT_TRUE(shows(c.start == fake::layoutDE ? "⌨ English|1500" : "⌨|1500"));
        }
        resetRemote();
    }
}

// Windows never saw the key go down, so its key-up is held back even though control is off by
// then. Only that one event is owed: B passes at once, and so does a second key-up of A.
TEST_F(RemoteControl, AKeyHeldAcrossTheEndHasItsKeyUpSwallowed) {
    on();
    EXPECT_EQ(keys("+A"), "");
    remoteSet(false, "test");
    EXPECT_EQ(keys("-A +B -B"), "+B -B");
    EXPECT_EQ(keys("-A"), "-A") << "swallowed once only";
}

TEST_F(RemoteControl, TheMouseMovesFromThePinAndComesBack) {
    on();
    EXPECT_EQ(cursorNow(), centre);
    // Movement is the distance from the pin: 970 - 960 = 10 and 535 - 540 = -5. The event is
    // swallowed, so the real cursor stays at the centre and the next event is measured from there
    // too.
    EXPECT_TRUE(mouse(wmMouseMove, 970, 535));
    EXPECT_EQ(got(), "rm 10,-5");
    EXPECT_TRUE(mouse(wmMouseMove, centre.x, centre.y));
    EXPECT_EQ(got(), "") << "a move back to the pin sends nothing";
    EXPECT_TRUE(mouse(wmLButtonDown));
    EXPECT_TRUE(mouse(wmLButtonUp));
    EXPECT_TRUE(mouse(516));
    EXPECT_TRUE(mouse(517));
    EXPECT_TRUE(mouse(519));
    EXPECT_TRUE(mouse(520));
    EXPECT_EQ(got(), "rb left on rb left rb right on rb right rb middle on rb middle");
    // Fine wheel steps: one step every third event, the remainder kept.
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(mouse(wmMouseWheel, centre.x, centre.y, 40));
    EXPECT_EQ(got(), "rw dy 1 rw dy 1");
    // One step is 120, so -360 makes three steps in a single message.
    EXPECT_TRUE(mouse(wmMouseWheel, centre.x, centre.y, -360));
    EXPECT_TRUE(mouse(526, centre.x, centre.y, 120));
    // Half a step sends nothing but is kept for the next event on this axis.
    EXPECT_TRUE(mouse(526, centre.x, centre.y, -60));
    EXPECT_EQ(got(), "rw dy -3 rw dx 1");
    // -60 kept and -90 new make -150: one step of -120 goes out and -30 remains.
    EXPECT_TRUE(mouse(526, centre.x, centre.y, -90));
    EXPECT_EQ(got(), "rw dx -1") << "the half step before counts";
    // A side button: its down sends nothing, its up is Back.
    EXPECT_TRUE(mouse(523));
    EXPECT_TRUE(mouse(524));
    EXPECT_EQ(got(), "esc");
    // Injected events (another program's, the program's own) go on to Windows.
    EXPECT_FALSE(mouse(wmMouseMove, 1000, 600, 0, 1));
    EXPECT_FALSE(mouse(wmLButtonDown, 1000, 600, 0, 1));
    EXPECT_EQ(got(), "");
    remoteSet(false, "test");
    EXPECT_EQ(cursorNow(), before) << "the cursor goes back where it was";
    EXPECT_FALSE(mouse(wmMouseMove, 970, 535));
    EXPECT_FALSE(mouse(wmLButtonDown));
}

// Only neighbouring moves are summed, and a sum of 0,0 disappears. A key or button ends the run,
// because a click has to happen where the pointer was at that moment: 2,2 and 3,3 give 5,5 before
// the button, and 4,4 stays behind it.
TEST(RemoteMerge, MovesSummedNothingDroppedOrderKept) {
    auto mv = [](std::int64_t dx, std::int64_t dy) { return Msg{.T = "rm", .Dx = dx, .Dy = dy}; };
    Msg key{.T = "rk", .Key = "enter"}, btn{.T = "rb", .On = true, .Btn = "left"};
    struct Case {
        std::vector<Msg> in;
        std::string want;
    } cases[] = {
        {{mv(1, 2), mv(3, 4), mv(-1, 0)}, "rm 3,6"},
        {{mv(1, 0), mv(-1, 0)}, ""},
        {{mv(0, 0), key, mv(0, 0)}, "enter"},
        {{mv(1, 1), key, mv(2, 2), mv(3, 3), btn, mv(4, 4)}, "rm 1,1 enter rm 5,5 rb left on rm 4,4"},
        {{key, btn}, "enter rb left on"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        for (const auto& m : remoteMerge(c.in))
            out += (out.empty() ? "" : " ") + render(m);
        EXPECT_EQ(out, c.want);
    }
}

TEST_F(RemoteControl, TheSenderSumsABurstOfMovesInOrder) {
    on();
    // The sender is held on the first message's write while a burst queues up behind it.
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> writes{0};
    // Only the first write waits. The gate is captured by value, so the callback holds its own
    // share of it.
    conn->onWrite([&, gate](std::string_view) {
        if (writes++ == 0) gate.wait();
    });
    mouse(wmLButtonDown);
    // The burst may start only once the sender is inside that write. Before that, the sender could
    // pick up a few moves early and send them in separate messages.
    ASSERT_TRUE(waitFor([&] { return writes.load() == 1; }));
    for (int i = 0; i < 5; ++i)
        mouse(wmMouseMove, centre.x + 2, centre.y + 1);
    // A move to the pin adds 0,0, so the five moves of 2,1 still sum to 10,5. The later +3 and -3
    // cancel out and leave no message between the button's release and the letter.
    mouse(wmMouseMove, centre.x, centre.y);
    mouse(wmLButtonUp);
    mouse(wmMouseMove, centre.x + 3, centre.y);
    mouse(wmMouseMove, centre.x - 3, centre.y);
    keys("+A -A");
    // The release comes before got(), as the sender cannot settle while its write is held.
    release.set_value();
    EXPECT_EQ(got(), "rb left on rm 10,5 rb left 'a'");
}

// With text on the PC's clipboard, Ctrl+V sends that text. Without any, the phone gets the key
// itself and pastes from its own clipboard.
TEST_F(RemoteControl, CtrlVPastesTheClipboardText) {
    struct Case {
        std::optional<std::string> clip;
        std::string want;
    } cases[] = {
        {"from the PC", "'from the PC'"},
        {std::nullopt, "ctrl+v"}, // an image, or no text format
        {"", "ctrl+v"},
    };
    on();
    for (const auto& c : cases) {
        {
            std::lock_guard lk(mu);
            clipText = c.clip;
        }
        keys("+Ctrl +V -V -Ctrl");
        EXPECT_EQ(got(), c.want);
    }
}

TEST_F(RemoteControl, APasteLongerThanALineIsCutToFit) {
    // Each control character is six bytes once escaped: the text is well under the line limit,
    // its line well over it.
    std::string text(maxLine / 4, '\x01');
    {
        std::lock_guard lk(mu);
        clipText = text;
    }
    on();
    keys("+Ctrl +V -V -Ctrl");
    ASSERT_TRUE(remoteSettle(20s));
    auto written = conn->take();
    // The rest of a long paste is dropped, not sent in a second message.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_LE(written[0].size(), maxLine);
    EXPECT_GT(written[0].size(), maxLine - 16) << "cut no shorter than it must be";
    auto m = decodeMsg(written[0]);
    ASSERT_TRUE(m);
    // What remains is the start of the text, unchanged.
    EXPECT_EQ(m->Text, text.substr(0, m->Text.size()));
    EXPECT_TRUE(log.has("remote: clipboard text cut to"));
}

// The letter takes two bytes in UTF-8, so the text alone is longer than maxLine. An even size
// after the cut shows that no letter was split.
TEST(RemotePaste, CutsAtACharacterBoundary) {
    std::string he;
    for (std::size_t i = 0; i < maxLine / 2 + 10; ++i)
        he += "ש";
    bool cut = false;
    Msg m = remotePaste(he, &cut);
    EXPECT_TRUE(cut);
    EXPECT_EQ(m.Text.size() % 2, 0u);
    EXPECT_EQ(m.Text, he.substr(0, m.Text.size()));
    EXPECT_LE(encodeMsg(m).size(), maxLine);
    // cut is still true from the call before, so this also checks that a text that fits sets it
    // back to false.
    m = remotePaste("short", &cut);
    EXPECT_FALSE(cut);
    EXPECT_EQ(m.Text, "short");
}

// The sender lives only as long as control does. A key that arrives after the off must neither be
// queued nor start a new one.
TEST_F(RemoteControl, NoSenderTaskWhileControlIsOff) {
    EXPECT_FALSE(remoteSenderRunning());
    on();
    EXPECT_TRUE(remoteSenderRunning());
    remoteSet(false, "test");
    EXPECT_TRUE(waitFor([] { return !remoteSenderRunning(); }));
    EXPECT_FALSE(remoteKeyHook('A', 'A', 0, true)) << "nothing queued while off";
    EXPECT_FALSE(remoteSenderRunning());
}

TEST_F(RemoteControl, OnAndOffWithTheirMessages) {
    on();
    EXPECT_TRUE(shows("🖱 This mouse and keyboard control the phone  ·  Ctrl+Alt+M|sticky"));
    EXPECT_TRUE(log.has("remote: on to Pixel (test)"));
    remoteSet(false, "tray menu");
    auto written = conn->take();
    // on() has already taken the start message, so the only line left is the off: an "rc" without
    // "on".
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], R"({"t":"rc"})");
    EXPECT_TRUE(log.has("remote: off (tray menu)"));
    EXPECT_TRUE(shows("Mouse and keyboard back on the PC|2000"));
    EXPECT_EQ(remoteText(), "Control the phone with this mouse and keyboard  (Ctrl+Alt+M)");

    // Three refusals follow: a protocol that is too old, a PC that is away, and no phone at all.
    // Each must leave control off, and the empty connection at the end shows that none of them
    // wrote to the phone.
    phone->proto = 3;
    remoteSet(true, "hotkey");
    EXPECT_FALSE(remoteOn());
    EXPECT_TRUE(log.has("remote: Pixel speaks protocol 3, needs 4"));
    pcAway = true;
    // The protocol is now high enough, so only pcAway can be the cause of this refusal.
    phone->proto = 7;
    remoteSet(true, "hotkey");
    EXPECT_FALSE(remoteOn());
    // Cleared again, so that the next refusal comes from the missing phone.
    pcAway = false;
    {
        std::lock_guard lk(clientsMu);
        clients.clear();
        lastActive = nullptr;
    }
    remoteSet(true, "hotkey");
    EXPECT_FALSE(remoteOn());
    EXPECT_TRUE(log.has("remote: no phone connected (hotkey)"));
    EXPECT_TRUE(conn->take().empty());
}

TEST_F(RemoteControl, RepliesAndTheClipboardFromThePhone) {
    auto [other, otherConn] = fakeClient("127.0.0.1:50001");
    // Control is off here, so this text must not reach the PC's clipboard. The list checked
    // further down, with its single entry, proves it.
    remoteClip(Msg{.T = "rclip", .Text = "too early"});
    on();
    remoteReply(other, Msg{.T = "rc", .Error = "no_a11y"});
    EXPECT_TRUE(remoteOn()) << "an answer from a phone not being controlled changes nothing";
    remoteReply(phone, Msg{.T = "rc", .On = true});
    EXPECT_TRUE(remoteOn());
    remoteClip(Msg{.T = "rclip", .Text = "שלום"});
    // A clipboard message without text writes nothing.
    remoteClip(Msg{.T = "rclip"});
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(clipWritten, std::vector<std::string>{"שלום"});
    }
    // The count is in characters: the word has four letters but takes eight bytes in UTF-8.
    EXPECT_TRUE(log.has("remote: 4 characters copied from the phone"));
    EXPECT_TRUE(shows("📋 Copied to the PC too|1500"));
    remoteReply(phone, Msg{.T = "rc", .Error = "no_gestures"});
    EXPECT_FALSE(remoteOn());
    EXPECT_TRUE(log.has("remote: off (phone: no_gestures)"));
    EXPECT_TRUE(shows("The phone's Orvalesca can't tap for you"));
    // A phone that leaves while control is off must not disturb the next on.
    remoteGone(other);
    on();
    remoteGone(other);
    EXPECT_TRUE(remoteOn());
    remoteGone(phone);
    EXPECT_FALSE(remoteOn());
    EXPECT_TRUE(log.has("remote: off (phone disconnected)"));
}

// An off that arrives while an on is under way: while the "rc" on is written, or while the hooks
// are armed. Control always ends off, with the hooks disarmed and the cursor back.
TEST_F(RemoteControl, AnOffDuringTheOnAlwaysEndsOff) {
    enum class When { sending, arming };
    struct Case {
        const char* name;
        When when;
        // Takes the fixture as an argument, so the rows can reach its phone without capturing
        // anything.
        std::function<void(RemoteControl&)> off;
    } cases[] = {
        {"the phone refuses at once", When::sending,
         [](RemoteControl& t) { remoteReply(t.phone, Msg{.T = "rc", .Error = "no_a11y"}); }},
        {"the phone refuses while the hooks arm", When::arming,
         [](RemoteControl& t) { remoteReply(t.phone, Msg{.T = "rc", .Error = "no_a11y"}); }},
        {"a disconnect", When::sending, [](RemoteControl& t) { remoteGone(t.phone); }},
        {"a disconnect while the hooks arm", When::arming, [](RemoteControl& t) { remoteGone(t.phone); }},
        {"the PC locks", When::sending, [](RemoteControl&) { remoteSet(false, "PC locked"); }},
        {"the PC locks while the hooks arm", When::arming, [](RemoteControl&) { remoteSet(false, "PC locked"); }},
    };
    // A second round over the same rows shows that no row leaves a state behind that changes a
    // later one.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::atomic<bool> fired{false};
            auto trigger = [&] {
                // exchange lets the off start once a row, even if its moment comes again. The
                // lambda refers to the row and the fixture, so its thread has to be joined before
                // the loop moves on.
                if (!fired.exchange(true)) offFromElsewhere([&] { c.off(*this); });
            };
            if (c.when == When::sending)
                conn->onWrite([&](std::string_view line) {
                    // Matches only the message that switches control on. The off's own "rc" has no
                    // "on" and must not count as the moment.
                    if (line.find(R"("t":"rc","on":true)") != std::string_view::npos) trigger();
                });
            else
                onArm = trigger;
            remoteSet(true, "test");
            // The off may have had to wait for the on to finish, so the state is final only after
            // the join.
            for (auto& t : helpers)
                t.join();
            // Joined threads are removed, because TearDown joins whatever is left and joining
            // twice throws.
            helpers.clear();
            conn->onWrite(nullptr);
            onArm = nullptr;
            EXPECT_TRUE(fired.load());
            EXPECT_FALSE(remoteOn());
            EXPECT_EQ(cursorNow(), before);
            EXPECT_FALSE(remoteKeyHook('A', 'A', 0, true)) << "the PC's keyboard works";
            EXPECT_FALSE(mouse(wmMouseMove, 970, 535)) << "the PC's mouse works";
            EXPECT_TRUE(waitFor([] { return !remoteSenderRunning(); }));
            auto written = conn->take();
            ASSERT_FALSE(written.empty());
            // The phone must hear the off last. In the other order it would go on believing that
            // it is controlled.
            EXPECT_EQ(written.back(), R"({"t":"rc"})");
            // The switch still works both ways.
            remoteSet(true, "test");
            // The interrupted switch must not leave control stuck: a plain on still works, and the
            // off after it prepares the next row.
            EXPECT_TRUE(remoteOn());
            remoteSet(false, "test");
            conn->take();
            resetRemote();
        }
    }
}

} // namespace
} // namespace orv::test
