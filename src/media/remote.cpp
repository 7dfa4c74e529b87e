/*
 * Turns the PC's mouse and keyboard events into small messages for the phone while control is on.
 * The hooks take the rk lock, decide whether an event is swallowed, and push it into remoteQ;
 * senderRun takes events out in batches, turns them into link messages, merges the moves and sends
 * them. Switches go through switchTo, which holds switchMu for the whole change and keeps the
 * state and the phone in remote. Switching on opens the queue, tells the phone, pins the cursor
 * and sets remoteActive last; switching off clears that flag first, then closes the queue,
 * restores the cursor and tells the phone.
 */
#include "media/remote.h"

#include "base/log.h"
#include "base/task.h"
#include "core/config.h"
#include "core/presence.h"
#include "link/status.h"
#include "media/ports.h"
#include "media/speaker.h"
#include "ui/hotkey.h"
#include "ui/ports.h"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace orv {

std::atomic<bool> remoteActive{false};

namespace {

constexpr std::uint16_t vkBack = 8, vkTab = 9, vkReturn = 13, vkShift = 16, vkControl = 17, vkMenu = 18,
                        vkCapital = 20, vkEscape = 27, vkPrior = 33, vkNext = 34, vkEnd = 35, vkHome = 36,
                        vkLeft = 37, vkUp = 38, vkRight = 39, vkDown = 40, vkDelete = 46, vkLWin = 91, vkRWin = 92,
                        vkLShift = 160, vkRShift = 161, vkLControl = 162, vkRControl = 163, vkLMenu = 164,
                        vkRMenu = 165;
constexpr std::uint32_t wmRButtonUp = 517, wmMButtonDown = 519, wmMButtonUp = 520, wmXButtonDown = 523,
                        wmXButtonUp = 524, wmMouseHWheel = 526;
constexpr std::uint32_t llmhfInjected = 1;
// One notch of an ordinary wheel in Windows units. Finer wheels and touchpads report less per
// event, so the hook adds the parts up until they reach a notch.
constexpr int wheelStep = 120;

// on and c change together under mu: c is the phone being controlled while on is true and null
// otherwise. Code that needs switchMu as well takes it before mu.
struct Remote {
    std::mutex mu;
    bool on = false;
    ClientPtr c;
};
// Allocated and not deleted, like the other shared state here, so its mutex stays valid for a task
// still running at process exit.
Remote& remote = *new Remote;

// Taken before the remote lock: one switch at a time, so an off that arrives while an on is under
// way (the phone's immediate refusal, a disconnect, the PC locking) runs after it, never between
// its steps.
std::mutex& switchMu = *new std::mutex;

// What the hooks remember between events. ours marks keys whose press was swallowed, so their
// release must be swallowed too; seen marks modifiers already down when control began, whose
// release belongs to the PC. caps and layout are control's own copies and change without touching
// the PC's. saved is where the cursor goes back to, pin where it is held, and the wheel sums keep
// what is left below a full notch.
struct Rk {
    std::mutex mu;
    std::bitset<256> ours, seen;
    bool caps = false;
    std::uintptr_t layout = 0;
    bool winAlone = false;
    RemotePoint saved, pin;
    int wheelY = 0, wheelX = 0;
};
Rk& rk = *new Rk;

// One hook message, small and allocation-free: names are static texts, typed text fits inline.
struct RemoteEv {
    enum class Kind : std::uint8_t { key, text, move, button, wheel };
    Kind kind = Kind::key;
    bool on = false;
    std::int32_t dx = 0, dy = 0;
    std::string_view name;
    // Room for everything one key can give: queueText asks for at most 8 UTF-16 units, and a unit
    // takes at most 3 bytes in UTF-8 (a pair takes 4), so 24 bytes are enough.
    std::array<char, 32> text{};
    std::uint8_t textLen = 0;
};

// remoteQ: a ring the hooks fill without waiting; full drops the newest.
struct RemoteQ {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<RemoteEv> ring;
    std::size_t head = 0, count = 0;
    bool open = false;    // control on: messages are taken
    bool running = false; // the sender task exists
    // Set while a batch has left the ring but is not yet handed to the link, so remoteSettle does
    // not take an empty ring for finished work.
    bool busy = false;    // a batch is on its way
};
RemoteQ& remoteQ = *new RemoteQ;

void senderRun();

// Reuses a sender still draining from the last time control was on. running is set under the lock
// before the task starts, so a second call cannot start another. The ring gets its full size here,
// before open lets messages in, which spares the hooks any allocation.
void openQueue() {
    bool start = false;
    {
        std::lock_guard lk(remoteQ.mu);
        remoteQ.open = true;
        if (remoteQ.ring.empty()) remoteQ.ring.resize(remoteQCap);
        if (!remoteQ.running) remoteQ.running = start = true;
    }
    if (start) mediaPorts().startTask("phone control send", senderRun);
}

// Leaves queued events in place and wakes the sender, which empties the ring and then ends.
void closeQueue() {
    {
        std::lock_guard lk(remoteQ.mu);
        remoteQ.open = false;
    }
    remoteQ.cv.notify_all();
}

void push(const RemoteEv& e) {
    {
        std::lock_guard lk(remoteQ.mu);
        // A closed queue drops the event just as a full one does; the hook has swallowed it either
        // way and is not told.
        if (!remoteQ.open || remoteQ.count >= remoteQ.ring.size()) return;
        // The slot after the newest event, wrapping at the end: with 2048 slots, head 2046 and
        // count 3, the event goes to slot 2049 % 2048 = 1.
        remoteQ.ring[(remoteQ.head + remoteQ.count) % remoteQ.ring.size()] = e;
        ++remoteQ.count;
    }
    remoteQ.cv.notify_all();
}

void pushKey(std::string_view name) {
    RemoteEv e;
    e.name = name;
    push(e);
}

// The strings are built here, on the sender task, so the hooks need no heap memory for them.
Msg toMsg(const RemoteEv& e) {
    switch (e.kind) {
    case RemoteEv::Kind::key:
        return Msg{.T = "rk", .Key = std::string(e.name)};
    case RemoteEv::Kind::text:
        return Msg{.T = "rk", .Text = std::string(e.text.data(), e.textLen)};
    case RemoteEv::Kind::move:
        return Msg{.T = "rm", .Dx = e.dx, .Dy = e.dy};
    case RemoteEv::Kind::button:
        return Msg{.T = "rb", .On = e.on, .Btn = std::string(e.name)};
    case RemoteEv::Kind::wheel:
        return Msg{.T = "rw", .Dx = e.dx, .Dy = e.dy};
    }
    return {};
}

// A paste reads the PC's clipboard at sending time, because the hook that queued "ctrl+v" may not
// wait for it. With text there, the key message is replaced by one carrying the text; with none,
// "ctrl+v" itself goes out.
void sendBatch(const ClientPtr& c, std::vector<Msg> batch) {
    for (Msg& m : remoteMerge(std::move(batch))) {
        if (m.T == "rk" && m.Key == "ctrl+v") {
            auto text = remotePorts().readClipboard();
            if (text && !text->empty()) {
                // Taken before the text is moved away below; the log line needs the original size.
                std::size_t whole = text->size();
                bool cut = false;
                m = remotePaste(std::move(*text), &cut);
                if (cut) logf("remote: clipboard text cut to {} of {} bytes to fit one line", m.Text.size(), whole);
            }
        }
        c->send(m);
    }
}

// Exists while control is on and until what was queued before the off is drained.
void senderRun() {
    std::vector<RemoteEv> evs;
    evs.reserve(remoteBatch);
    for (;;) {
        {
            std::unique_lock lk(remoteQ.mu);
            remoteQ.busy = false;
            remoteQ.cv.notify_all();
            // Wakes for events or for a close. Events are looked at first below, so a close with
            // events waiting still goes round until the ring is empty.
            remoteQ.cv.wait(lk, [] { return remoteQ.count > 0 || !remoteQ.open; });
            if (remoteQ.count == 0) {
                // Cleared under the same lock that found the queue empty and closed. A later
                // openQueue therefore either finds this task still at work or starts a new one; no
                // event is left without a sender.
                remoteQ.running = false;
                return;
            }
            remoteQ.busy = true;
            evs.clear();
            // At most 512 events a round, so a full ring of 2048 takes four. The lock is free
            // between rounds and during sending, which lets the hooks keep pushing.
            while (remoteQ.count > 0 && evs.size() < remoteBatch) {
                evs.push_back(remoteQ.ring[remoteQ.head]);
                remoteQ.head = (remoteQ.head + 1) % remoteQ.ring.size();
                --remoteQ.count;
            }
        }
        ClientPtr c;
        {
            std::lock_guard lk(remote.mu);
            if (remote.on) c = remote.c;
        }
        // Control ended after these events were queued: they are dropped, and the loop goes on to
        // empty the ring and leave.
        if (!c) continue;
        std::vector<Msg> batch;
        batch.reserve(evs.size());
        for (const auto& e : evs)
            batch.push_back(toMsg(e));
        sendBatch(c, std::move(batch));
    }
}

// The left and right keys of a modifier named without its side; none for other keys.
std::pair<std::uint16_t, std::uint16_t> sidesOf(std::uint16_t vk) {
    switch (vk) {
    case vkShift:
        return {vkLShift, vkRShift};
    case vkControl:
        return {vkLControl, vkRControl};
    case vkMenu:
        return {vkLMenu, vkRMenu};
    default:
        return {0, 0};
    }
}

// True when one of the keys is down by control's own record, whether it was pressed since control
// began or held from before.
bool held(std::initializer_list<std::uint16_t> vks) {
    for (auto v : vks)
        if (rk.ours[v] || rk.seen[v]) return true;
    return false;
}

// Run after the remote lock was released. The cursor moves outside the rk lock: SetCursorPos
// passes through the mouse hook, which takes that lock.
void remoteHooks(bool on) {
    auto& p = remotePorts();
    RemotePoint to;
    {
        std::lock_guard lk(rk.mu);
        // ours is kept on purpose across a switch: a key pressed under control and released after
        // it must still have its release swallowed, or the PC would see a key-up without a
        // key-down.
        rk.seen.reset();
        if (on) {
            for (std::uint16_t vk : {vkLShift, vkRShift, vkLControl, vkRControl, vkLMenu, vkRMenu, vkLWin, vkRWin})
                if (p.keyDown(vk)) rk.seen.set(vk);
            rk.caps = p.capsLock();
            rk.layout = p.inputLayout();
            rk.winAlone = false;
            rk.wheelX = rk.wheelY = 0;
            // Read before the cursor is moved to the pin, as the off puts it back here.
            rk.saved = p.cursorPos();
            rk.pin = p.screenCentre();
            to = rk.pin;
        } else {
            to = rk.saved;
        }
    }
    p.setCursor(to);
}

// Under the rk lock.
std::uintptr_t nextLayout(std::uintptr_t current) {
    // Steps to the next installed layout and wraps round: with A, B and C, C is followed by A. A
    // layout not in the list gives the first one, without a banner. The banner is shown from a
    // task because the caller is a hook holding the rk lock.
    auto list = remotePorts().layoutList();
    if (list.empty()) return current;
    auto it = std::find(list.begin(), list.end(), current);
    if (it == list.end()) return list.front();
    ++it;
    std::uintptr_t next = it == list.end() ? list.front() : *it;
    std::string banner(layoutBanner(next));
    mediaPorts().startTask("layout banner", [banner] { mediaPorts().previewSet(banner, false, 1500); });
    return next;
}

// UTF-16 units to UTF-8 in a fixed buffer; false when they do not fit.
bool utf8Of(const char16_t* u, int n, RemoteEv& e) {
    std::size_t k = 0;
    auto put = [&](char c) {
        if (k >= e.text.size()) return false;
        e.text[k++] = c;
        return true;
    };
    for (int i = 0; i < n; ++i) {
        char32_t r = u[i];
        if (r >= 0xD800 && r <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
            // written below as the four bytes F0 9F 98 80. A half without its partner becomes
            // U+FFFD instead of invalid UTF-8.
            r = 0x10000 + ((r - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        } else if (r >= 0xD800 && r <= 0xDFFF) {
            r = 0xFFFD;
        }
        bool ok = true;
        if (r < 0x80) {
            ok = put(static_cast<char>(r));
        } else if (r < 0x800) {
            ok = put(static_cast<char>(0xC0 | (r >> 6))) && put(static_cast<char>(0x80 | (r & 0x3F)));
        } else if (r < 0x10000) {
            ok = put(static_cast<char>(0xE0 | (r >> 12))) && put(static_cast<char>(0x80 | ((r >> 6) & 0x3F))) &&
                 put(static_cast<char>(0x80 | (r & 0x3F)));
        } else {
            ok = put(static_cast<char>(0xF0 | (r >> 18))) && put(static_cast<char>(0x80 | ((r >> 12) & 0x3F))) &&
                 put(static_cast<char>(0x80 | ((r >> 6) & 0x3F))) && put(static_cast<char>(0x80 | (r & 0x3F)));
        }
        if (!ok) return false;
    }
    e.textLen = static_cast<std::uint8_t>(k);
    return true;
}

// Under the rk lock: the key as text in the layout phone control keeps.
void queueText(std::uint16_t vk, std::uint32_t scan, bool shift, bool altGr) {
    // The state is built from control's own record, not read from the PC, since Caps Lock and the
    // layout may differ there. Windows treats AltGr as left Ctrl with right Alt, so both are
    // marked, each also under its sideless key.
    RemoteKeyState state{};
    if (shift) state[vkShift] = state[vkLShift] = 0x80;
    if (rk.caps) state[vkCapital] = 1;
    if (altGr) state[vkControl] = state[vkLControl] = state[vkMenu] = state[vkRMenu] = 0x80;
    char16_t buf[8];
    int n = remotePorts().toUnicode(vk, scan, state, buf, 8, rk.layout);
    if (n < 1) return; // a dead key, or no character
    RemoteEv e;
    e.kind = RemoteEv::Kind::text;
    if (!utf8Of(buf, std::min(n, 8), e)) return;
    // Control characters (a carriage return, a tab, an escape) are not text.
    if (static_cast<unsigned char>(e.text[0]) < 0x20) return;
    push(e);
}

bool keyHookLocked(std::uint16_t vk, std::uint16_t vkUS, std::uint32_t scan, bool down) {
    // Keys past the table's size are none of phone control's.
    if (vk >= rk.ours.size()) return false;
    if (!remoteActive.load()) {
        // Control is off: the one thing left to swallow is the release of a key whose press was
        // swallowed, such as the key of the hotkey that just ended control.
        if (down || !rk.ours[vk]) return false;
        rk.ours.reset(vk);
        return true;
    }
    if (!down) {
        // A key-up may name the modifier without its side (as injected keys can): it releases
        // either side that was already down.
        if (auto sides = sidesOf(vk); sides.first && (rk.seen[sides.first] || rk.seen[sides.second])) {
            rk.seen.reset(sides.first);
            rk.seen.reset(sides.second);
            if (!rk.ours[vk]) return false;
        }
        // The PC saw this key go down before control began, so it must see it come up, or it would
        // stay held there.
        if (rk.seen[vk]) {
            rk.seen.reset(vk);
            return false;
        }
        if (!rk.ours[vk]) return false;
        rk.ours.reset(vk);
        if ((vk == vkLWin || vk == vkRWin) && rk.winAlone) {
            rk.winAlone = false;
            pushKey("win");
        }
        return true;
    }
    // Volume, media and launch keys stay the PC's.
    if (vk >= 173 && vk <= 183) return false;
    // Read before ours is updated below; afterwards a first press would look like a repeat too.
    const bool repeat = rk.ours[vk] || rk.seen[vk];
    // A key held from before stays out of ours, so its release still reaches the PC, although its
    // repeats are swallowed from here on.
    if (!rk.seen[vk]) rk.ours.set(vk);
    const bool ctrl = held({vkLControl, vkRControl, vkControl});
    const bool alt = held({vkLMenu, vkRMenu, vkMenu});
    const bool shift = held({vkLShift, vkRShift, vkShift});
    const bool win = held({vkLWin, vkRWin});
    if (!repeat) {
        std::uint32_t mods = (alt ? modAlt : 0) | (ctrl ? modCtrl : 0) | (shift ? modShift : 0) | (win ? modWin : 0);
        for (const hotkeyDef& d : hotkeyTable()) {
            if (d.id != hotkeyRemote || d.mods != mods || (d.vk != vk && d.vk != vkUS)) continue;
            // Must run on a task: the switch ends in remoteHooks, which takes the rk lock this
            // hook is holding. Only a first press gets here, so holding the hotkey asks once.
            mediaPorts().startTask("phone control", [] { remoteSet(false, "hotkey"); });
            return true;
        }
    }
    switch (vk) {
    case vkShift:
    case vkLShift:
    case vkRShift:
        // Alt+Shift changes the layout in either order: here when Shift comes second, in the Alt
        // case below when Alt does. Repeats are left out, so one chord moves one step.
        if (alt && !repeat) rk.layout = nextLayout(rk.layout);
        return true;
    case vkControl:
    case vkLControl:
    case vkRControl:
        return true;
    case vkMenu:
    case vkLMenu:
    case vkRMenu:
        if (shift && !repeat) rk.layout = nextLayout(rk.layout);
        return true;
    case vkCapital:
        if (!repeat) rk.caps = !rk.caps;
        return true;
    case vkLWin:
    case vkRWin:
        // A Windows key counts as tapped alone until it repeats or a key other than a modifier or
        // Caps Lock follows. "win" is sent on release, when it is known that no shortcut such as
        // Win+N was meant.
        rk.winAlone = !repeat;
        return true;
    default:
        break;
    }
    rk.winAlone = false;
    if (auto name = remoteKeyName(vk, vkUS, ctrl, alt, shift, win); !name.empty()) {
        pushKey(name);
        return true;
    }
    // AltGr types the layout's third level ("@" on the German Q); Ctrl+Alt itself sends nothing.
    const std::uint32_t mods = (alt ? modAlt : 0) | (ctrl ? modCtrl : 0) | (win ? modWin : 0);
    const bool altGr = altGrMods(mods, rk.ours[vkRMenu] && rk.ours[vkLControl]);
    // A shortcut with no name for the phone is swallowed and sends nothing; otherwise Ctrl+S could
    // type an "s".
    if ((ctrl || alt || win) && !altGr) return true;
    queueText(vk, scan, shift, altGr);
    return true;
}

bool mouseHookLocked(const MouseEvent& e) {
    RemoteEv ev;
    auto button = [&](std::string_view name, bool on) {
        ev.kind = RemoteEv::Kind::button;
        ev.name = name;
        ev.on = on;
        push(ev);
    };
    auto wheel = [&](int& sum, bool horizontal) {
        // The high half of mouseData is a signed distance: 0xFF88 is -120, one notch back. Without
        // the cast through 16 signed bits it would read as 65416.
        sum += static_cast<std::int16_t>(static_cast<std::uint16_t>(e.mouseData >> 16));
        if (sum < wheelStep && sum > -wheelStep) return;
        ev.kind = RemoteEv::Kind::wheel;
        (horizontal ? ev.dx : ev.dy) = sum / wheelStep;
        // Keeps the rest, with its sign, for the next event: three steps of 50 make 150, which
        // sends one notch and leaves 30.
        sum %= wheelStep;
        push(ev);
    };
    switch (e.msg) {
    case wmMouseMove:
        // The cursor never moves while control is on: every move is measured from the pin.
        if (e.x == rk.pin.x && e.y == rk.pin.y) break;
        ev.kind = RemoteEv::Kind::move;
        // With the pin at (960, 540), an event at (965, 538) sends a move of 5, -2.
        ev.dx = e.x - rk.pin.x;
        ev.dy = e.y - rk.pin.y;
        push(ev);
        break;
    case wmLButtonDown:
    case wmLButtonUp:
        button("left", e.msg == wmLButtonDown);
        break;
    case wmRButtonDown:
    case wmRButtonUp:
        button("right", e.msg == wmRButtonDown);
        break;
    case wmMButtonDown:
    case wmMButtonUp:
        button("middle", e.msg == wmMButtonDown);
        break;
    case wmMouseWheel:
        wheel(rk.wheelY, false);
        break;
    case wmMouseHWheel:
        wheel(rk.wheelX, true);
        break;
    // An extra mouse button acts as "esc", sent once on release; its press is swallowed without a
    // message.
    case wmXButtonUp:
        pushKey("esc");
        break;
    case wmXButtonDown:
    default:
        break;
    }
    return true;
}

// The steps of a switch, run under switchMu.
void remoteOff(std::unique_lock<std::mutex>& lk, const std::string& why) {
    // The phone is moved out first, so the rest can run without the remote lock and still tell it
    // that control ended. With on cleared before the queue closes, the sender drops events it has
    // not yet picked up.
    ClientPtr c = std::move(remote.c);
    remote.on = false;
    remote.c = nullptr;
    remoteActive.store(false);
    lk.unlock();
    closeQueue();
    remoteHooks(false);
    if (c) c->send(Msg{.T = "rc"});
    logf("remote: off ({})", why);
    mediaPorts().previewSet(uiText("rcoff"), false, 2000);
    mediaPorts().refreshStatus();
}

void remoteOn(std::unique_lock<std::mutex>& lk, const std::string& why) {
    if (pcAway.load()) return;
    ClientPtr c = speakerPhone();
    if (!c) {
        lk.unlock();
        logf("remote: no phone connected ({})", why);
        mediaPorts().previewSet(uiText("rcnophone"), false, 4000);
        return;
    }
    if (c->proto.load() < remoteProto) {
        lk.unlock();
        logf("remote: {} speaks protocol {}, needs {}", phoneText(c->device), c->proto.load(), remoteProto);
        mediaPorts().previewSet(uiText("rcold"), false, 6000);
        return;
    }
    remote.on = true;
    remote.c = c;
    lk.unlock();
    // Opened before the phone is told and before the hooks are armed, so the first event finds a
    // queue that takes it.
    openQueue();
    logf("remote: on to {} ({})", phoneText(c->device), why);
    c->send(Msg{.T = "rc", .On = true});
    lk.lock();
    // Armed only while control is still on to this phone.
    if (!remote.on || remote.c != c) return;
    lk.unlock();
    remoteHooks(true);
    // Set after the pin and the held modifiers are recorded; a mouse move let in earlier would be
    // measured from the pin of the previous session.
    remoteActive.store(true);
    mediaPorts().previewSet(remoteBanner(), true, 4000);
    mediaPorts().refreshStatus();
}

// True when the switch went ahead; `only`, when given, ends control only when it is on to that
// phone.
bool switchTo(bool on, const std::string& why, const ClientPtr* only) {
    bool acted = false;
    guard("phone control", [&] {
        std::lock_guard sw(switchMu);
        std::unique_lock lk(remote.mu);
        // Asking for the state already in force does nothing, so a repeated off shows no second
        // banner. The next check keeps a message or disconnect from another phone from ending this
        // one's control.
        if (on == remote.on) return;
        if (only && remote.c != *only) return;
        acted = true;
        if (on)
            remoteOn(lk, why);
        else
            remoteOff(lk, why);
    });
    return acted;
}

// Returns the text unchanged when no hotkey is set. The setting is copied under its lock and
// formatted after it.
std::string withHotkey(std::string text, const char* sep, const char* end) {
    std::string hk;
    {
        std::lock_guard lk(cfgMu);
        hk = cfg.RemoteHotkey;
    }
    if (!hk.empty()) text += sep + prettyHotkey(hk) + end;
    return text;
}

struct KeyName {
    std::uint16_t vk;
    std::string_view plain, shift, ctrl, shiftCtrl; // empty: no such form
};
// Named keys without Alt and without a Windows key.
constexpr KeyName keyNames[] = {
    {vkBack, "backspace", "", "", ""},
    {vkReturn, "enter", "shift+enter", "", ""},
    {vkTab, "tab", "", "", ""},
    {vkEscape, "esc", "", "", ""},
    {vkDelete, "delete", "", "", ""},
    {vkLeft, "left", "shift+left", "ctrl+left", "shift+ctrl+left"},
    {vkUp, "up", "shift+up", "", ""},
    {vkRight, "right", "shift+right", "ctrl+right", "shift+ctrl+right"},
    {vkDown, "down", "shift+down", "", ""},
    {vkHome, "home", "shift+home", "", ""},
    {vkEnd, "end", "shift+end", "", ""},
    {vkPrior, "pgup", "", "", ""},
    {vkNext, "pgdn", "", "", ""},
};

} // namespace

RemotePorts& remotePorts() {
    static RemotePorts& p = *new RemotePorts;
    return p;
}

bool remoteOn() { return remoteActive.load(); }

void remoteSet(bool on, const std::string& why) { (void)switchTo(on, why, nullptr); }

// Takes the lock even while control is off, because releases of swallowed keys may still be due.
bool remoteKeyHook(std::uint16_t vk, std::uint16_t vkUS, std::uint32_t scan, bool down) {
    std::lock_guard lk(rk.mu);
    return keyHookLocked(vk, vkUS, scan, down);
}

bool remoteMouseHook(const MouseEvent& e) {
    // Tested before the lock, so ordinary mouse events cost one flag read while control is off.
    // Injected events pass through to the PC.
    if (!remoteActive.load() || (e.flags & llmhfInjected)) return false;
    std::lock_guard lk(rk.mu);
    return mouseHookLocked(e);
}

void remoteReply(const ClientPtr& c, const Msg& m) {
    // An "on" reply needs no action. Anything else ends control if it is on to this phone; only
    // then is a reason shown, after the general "off" banner of the switch.
    if (m.On || !switchTo(false, "phone: " + m.Error, &c)) return;
    if (m.Error == "no_a11y") mediaPorts().previewSet(uiText("rcnoa11y"), false, 8000);
    if (m.Error == "no_gestures") mediaPorts().previewSet(uiText("rcnogest"), false, 8000);
}

void remoteClip(const Msg& m) {
    if (!remoteActive.load() || m.Text.empty()) return;
    if (!remotePorts().writeClipboard(m.Text)) return;
    std::size_t chars = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, so the two
    // bytes C3 A9 count once.
    for (unsigned char ch : m.Text)
        chars += (ch & 0xC0) != 0x80;
    logf("remote: {} characters copied from the phone", chars);
    mediaPorts().previewSet(uiText("rcclip"), false, 1500);
}

void remoteGone(const ClientPtr& c) { (void)switchTo(false, "phone disconnected", &c); }

std::string remoteText() {
    return withHotkey(uiPorts().tr("Control the phone with this mouse and keyboard"), "  (", ")");
}

std::string remoteBanner() { return withHotkey(uiText("rcon"), "  ·  ", ""); }

std::string_view remoteKeyName(std::uint16_t vk, std::uint16_t vkUS, bool ctrl, bool alt, bool shift, bool win) {
    // The order matters: Alt+Tab and Win+N are taken before the rules that give up on Alt or a
    // Windows key. Ctrl+Alt then gets no name, which lets the caller try the key as AltGr text.
    if (alt && vk == vkTab) return "recents";
    if (win && vkUS == 'N') return "notifications";
    if (ctrl && alt) return {};
    if (ctrl && !win) {
        switch (vkUS) {
        case 'A':
            return "ctrl+a";
        case 'C':
            return "ctrl+c";
        case 'V':
            return "ctrl+v";
        case 'X':
            return "ctrl+x";
        default:
            break;
        }
    }
    if (alt || win) return {};
    for (const auto& k : keyNames) {
        if (k.vk != vk) continue;
        // A key without a Ctrl form sends its plain name (Ctrl+Backspace is "backspace").
        bool c = ctrl && !k.ctrl.empty();
        // The fullest form that exists wins: Shift+Ctrl+Left is "shift+ctrl+left", while
        // Shift+Ctrl+Up has no Ctrl form and becomes "shift+up".
        if (shift && c && !k.shiftCtrl.empty()) return k.shiftCtrl;
        if (c) return k.ctrl;
        if (shift && !k.shift.empty()) return k.shift;
        return k.plain;
    }
    return {};
}

std::string_view layoutBanner(std::uintptr_t layout) {
    // The low byte of the layout handle tells the language: 0x0409 gives 9, English. Other
    // languages get the bare keyboard sign.
    switch (layout & 0xFF) {
    case 1:
        return "⌨ العربية";
    case 9:
        return "⌨ English";
    case 13:
        return "⌨ עברית";
    case 25:
        return "⌨ Русский";
    default:
        return "⌨";
    }
}

// Only direct neighbours are summed, so a click between two moves still lands where the pointer
// was. Zero moves go last, after summing: moves of 3 and -3, then a button, leave just the button.
std::vector<Msg> remoteMerge(std::vector<Msg> batch) {
    std::vector<Msg> kept;
    kept.reserve(batch.size());
    for (Msg& m : batch) {
        if (m.T == "rm" && !kept.empty() && kept.back().T == "rm") {
            kept.back().Dx += m.Dx;
            kept.back().Dy += m.Dy;
            continue;
        }
        kept.push_back(std::move(m));
    }
    std::erase_if(kept, [](const Msg& m) { return m.T == "rm" && m.Dx == 0 && m.Dy == 0; });
    return kept;
}

Msg remotePaste(std::string text, bool* cut) {
    if (cut) *cut = false;
    // Measures the line as it will be sent, escapes included; the text's own size would be too
    // small where characters are escaped.
    auto lineOf = [](std::string_view t) { return encodeMsg(Msg{.T = "rk", .Text = std::string(t)}).size(); };
    if (lineOf(text) <= maxLine) return Msg{.T = "rk", .Text = std::move(text)};
    // Steps back from the middle of a UTF-8 character to its first byte; 0 and the full size stay
    // as they are.
    auto floorChar = [&](std::size_t n) {
        while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
        return n;
    };
    // Escaping depends on each character alone: the line is measured piece by piece, each piece
    // ending where a character starts, so the cut costs a few encodings of the text, not one a step.
    const std::size_t base = lineOf("a") - 1;
    auto widthOf = [&](std::size_t from, std::size_t to) {
        return lineOf(std::string_view(text).substr(from, to - from)) - base;
    };
    constexpr std::size_t piece = 4096;
    std::size_t kept = 0, used = base, end = 0;
    for (;;) {
        // Walks on while whole pieces fit. When one does not, kept is its start and end its end,
        // the bounds of the search below.
        end = floorChar(std::min(text.size(), kept + piece));
        if (end <= kept) break;
        std::size_t w = widthOf(kept, end);
        if (used + w > maxLine) break;
        used += w;
        kept = end;
    }
    // Within the piece that did not fit: its longest start that does.
    std::size_t lo = kept, hi = end;
    // Halves the range while the text up to lo fits and the text up to hi does not. It also stops
    // when the middle falls back to lo, since no character starts between them and the loop would
    // not move.
    while (hi - lo > 1) {
        std::size_t mid = floorChar(lo + (hi - lo) / 2);
        if (mid <= lo) break;
        if (used + widthOf(kept, mid) <= maxLine)
            lo = mid;
        else
            hi = mid;
    }
    text.resize(lo);
    // The whole line once more; removing n bytes of text shortens it by n bytes at least.
    for (std::size_t n; (n = lineOf(text)) > maxLine;)
        text.resize(floorChar(text.size() - std::min(text.size(), n - maxLine)));
    if (cut) *cut = true;
    return Msg{.T = "rk", .Text = std::move(text)};
}

bool remoteSenderRunning() {
    std::lock_guard lk(remoteQ.mu);
    return remoteQ.running;
}

// Woken by senderRun, which clears busy and notifies at the start of each round; a batch being
// sent therefore counts as unfinished.
bool remoteSettle(std::chrono::milliseconds most) {
    std::unique_lock lk(remoteQ.mu);
    return remoteQ.cv.wait_for(lk, most, [] { return remoteQ.count == 0 && !remoteQ.busy; });
}

void resetRemote() {
    {
        std::lock_guard sw(switchMu);
        std::lock_guard lk(remote.mu);
        remote.on = false;
        remote.c = nullptr;
        remoteActive.store(false);
    }
    {
        std::lock_guard lk(rk.mu);
        rk.ours.reset();
        rk.seen.reset();
        rk.caps = rk.winAlone = false;
        rk.layout = 0;
        rk.saved = rk.pin = {};
        rk.wheelX = rk.wheelY = 0;
    }
    // Only the waiting events are forgotten. open and running are left alone, as the sender task
    // may still exist and clears running itself.
    std::lock_guard lk(remoteQ.mu);
    remoteQ.head = remoteQ.count = 0;
}

} // namespace orv
