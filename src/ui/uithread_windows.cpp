/*
 * Runs the thread that owns the overlay windows and the low-level keyboard and mouse hooks. Other
 * threads reach it through postUI, whose messages uiMessage turns into calls on uiPorts(). The
 * hook procedures copy each system record into a KeyEvent or MouseEvent, let keyboardGuarded or
 * mouseGuarded judge it through a small environment object, and then swallow the event or pass it
 * on. Beside this, a timer compares the counts of injected keys sent and seen, and posts a request
 * to reinstall the keyboard hook when they show that it has stalled.
 */
#include "ui/uithread.h"

#include "base/log.h"
#include "base/task.h"
#include "base/win.h"
#include "core/config.h"
#include "ui/ports.h"
#include "link/listen.h"
#include "typing/inject.h"
#include "typing/ports.h"
#include "ui/hooks.h"
#include "ui/hotkey.h"

#include <chrono>
#include <thread>

namespace orv {

std::atomic<std::uint32_t> uiThreadID{0};
std::atomic<std::uintptr_t> kbdHook{0};
std::atomic<std::uintptr_t> mouseHook{0};
std::atomic<std::uintptr_t> hklUS{0};

namespace {

// The UI thread's message-only window: posts to a window survive modal loops (menus, message
// boxes, drag and drop), which drop thread messages.
std::atomic<HWND> uiWnd{nullptr};
// 32768 + 32 = 32800, clear of the shared messages at 32769 to 32775. It stays out of uiMessage,
// so it reaches uiWndProc by dispatch.
constexpr UINT wmHookRenew = WM_APP + 32;
constexpr auto hookWatchEvery = std::chrono::milliseconds(500);

// Lasts from one key event to the next, unlike the WinKeyEnv, which keyboardProc makes anew for
// each event.
KeyHold held; // UI thread only

// The UI thread never writes to disk: its log lines are written by a task.
void uiLog(std::string line) {
    // The task may run after the caller has returned, so it takes the text with it.
    startTask("ui log", [line = std::move(line)] { logLine(line); });
}

std::uintptr_t handle(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

// Answers the keyboard logic's questions from the live system state and the ports. It keeps no
// state of its own. Its methods are called while a key event waits for the hook's verdict, so they
// have to return quickly.
class WinKeyEnv final : public KeyHookEnv {
public:
    std::uint32_t mods() override { return currentMods(); }
    // Names the key by its place on a US keyboard, whatever layout is active: scan code 0x15 gives
    // Y even where the German layout types Z. Returns 0 while no US layout is stored.
    std::uint16_t usKey(std::uint32_t scanCode) override {
        auto hkl = reinterpret_cast<HKL>(hklUS.load());
        if (hkl == nullptr) return 0;
        return static_cast<std::uint16_t>(MapVirtualKeyExW(scanCode, MAPVK_VSC_TO_VK_EX, hkl));
    }
    bool remoteOn() override { return uiPorts().remoteActive(); }
    bool numbersOn() override { return uiPorts().numbersOn(); }
    HotkeyTable hotkeys() override { return hotkeyTable(); }
    bool rightAltDown() override { return (GetAsyncKeyState(VK_RMENU) & 0x8000) != 0; }
    // Asks the current layout what the key would type with the modifiers in m, using a made-up key
    // state instead of the real one. The Windows key in m plays no part.
    bool makesChar(std::uint16_t vk, std::uint32_t scanCode, std::uint32_t m) override {
        BYTE state[256] = {};
        if (m & modCtrl) state[VK_CONTROL] = state[VK_LCONTROL] = 0x80;
        // Alt is set as the right one, so Ctrl and Alt together look like AltGr. On a German
        // layout Ctrl+Alt+Q then yields "@" and counts as typing.
        if (m & modAlt) state[VK_MENU] = state[VK_RMENU] = 0x80;
        if (m & modShift) state[VK_SHIFT] = state[VK_LSHIFT] = 0x80;
        WCHAR buf[8];
        // Flag 4: the call leaves the keyboard's dead-key state alone.
        int n = ToUnicodeEx(vk, scanCode, state, buf, 8, 4, reinterpret_cast<HKL>(inputLayout()));
        if (n < 0) return true; // a dead key: it starts a letter
        // Control codes are not text: Ctrl+A translates to 0x01, which is below 0x20, so the
        // answer is false. A count of 0 means the key has no character at all.
        return n > 0 && buf[0] >= 0x20 && buf[0] != 0x7F;
    }
    std::uintptr_t foreground() override { return handle(GetForegroundWindow()); }
    bool remoteKey(std::uint16_t vk, std::uint16_t vkUS, std::uint32_t scanCode, bool down) override {
        return uiPorts().remoteKeyHook(vk, vkUS, scanCode, down);
    }
    void otpPasted() override { uiPorts().otpPasted(); }
    void noteTouched() override { uiPorts().noteTouched(); }
    void noteEdited(std::uintptr_t fg) override { uiPorts().noteEdited(fg); }
    void noteWorkKey(std::uintptr_t fg) override { uiPorts().noteWorkKey(fg); }
    void micHotkeyDown() override { uiPorts().micHotkeyDown(); }
    void micHotkeyUp() override { uiPorts().micHotkeyUp(); }
    void speakerHotkeyDown() override { uiPorts().speakerHotkeyDown(); }
    void speakerHotkeyUp() override { uiPorts().speakerHotkeyUp(); }
    // Input waits until the hook returns, so actions that may take time are started as tasks and
    // run after the key event has been decided.
    void start(KeyTask t) override {
        switch (t) {
        case KeyTask::noteEnterKey:
            // Cheap on the hook's thread: posts to a worker only right after the phone typed.
            uiPorts().noteEnterKey();
            break;
        case KeyTask::escNumbers:
            startTask("esc numbers", [] { uiPorts().escNumbers(); });
            break;
        case KeyTask::switchLanguage:
            startTask("switch language", [] { switchLanguage(); });
            break;
        case KeyTask::showTargets:
            startTask("targets", [] { uiPorts().showTargetsFromPC(); });
            break;
        case KeyTask::remoteOn:
            startTask("remote control", [] { uiPorts().remoteSet(true, "hotkey"); });
            break;
        case KeyTask::pcListen:
            startTask("pc sound", [] { uiPorts().pcListenToggle("hotkey"); });
            break;
        }
    }
    void logFault(std::string line) override { uiLog(std::move(line)); }
};

// The mouse counterpart of WinKeyEnv, also without state: window lookups go to the system, the
// rest to the ports.
class WinMouseEnv final : public MouseHookEnv {
public:
    bool remoteMouse(const MouseEvent& e) override { return uiPorts().remoteMouseHook(e); }
    void trayMouse(bool down, std::int32_t x, std::int32_t y) override { uiPorts().trayMouse(down, x, y); }
    bool islandWheelAt(std::int32_t x, std::int32_t y, int delta) override { return uiPorts().islandWheelAt(x, y, delta); }
    std::uintptr_t windowAt(std::int32_t x, std::int32_t y) override { return handle(WindowFromPoint(POINT{x, y})); }
    // A click lands on the innermost control; its top-level window is what can be compared with
    // the foreground window.
    std::uintptr_t rootOf(std::uintptr_t w) override { return handle(GetAncestor(reinterpret_cast<HWND>(w), GA_ROOT)); }
    std::uintptr_t previewWindow() override { return uiPorts().previewHwnd(); }
    std::uintptr_t islandWindow() override { return uiPorts().islandHwnd(); }
    bool clickInText(std::uintptr_t root, std::int32_t x, std::int32_t y) override {
        // The orv:: is needed: the bare name would find this member and call itself without end.
        return orv::clickInText(root, x, y);
    }
    void noteTouched() override { uiPorts().noteTouched(); }
    void noteEdited(std::uintptr_t root) override { uiPorts().noteEdited(root); }
    void noteWorkWindow(std::uintptr_t root) override { uiPorts().noteWorkWindow(root); }
    void logFault(std::string line) override { uiLog(std::move(line)); }
};

// A hook must never take the user's keyboard or mouse down with it: its faults are logged from a
// task and the event goes on.
LRESULT CALLBACK keyboardProc(int nCode, WPARAM wParam, LPARAM lParam) noexcept {
    // A null lParam leaves the record fields unset, and hasRecord tells the logic not to rely on
    // them.
    KeyEvent e{.code = nCode, .hasRecord = lParam != 0, .msg = static_cast<std::uint32_t>(wParam)};
    if (lParam != 0) {
        const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
        e.vkCode = k->vkCode;
        e.scanCode = k->scanCode;
        e.flags = k->flags;
        e.time = k->time;
        e.extraInfo = k->dwExtraInfo;
    }
    WinKeyEnv env;
    // A non-zero result ends the event here: neither later hooks nor the target window receive it.
    // Any other verdict must go through CallNextHookEx so that other programs' hooks still work.
    if (keyboardGuarded(e, env, held) == HookVerdict::swallow) return 1;
    return CallNextHookEx(reinterpret_cast<HHOOK>(kbdHook.load()), nCode, wParam, lParam);
}

LRESULT CALLBACK mouseProc(int nCode, WPARAM wParam, LPARAM lParam) noexcept {
    MouseEvent e{.code = nCode, .hasRecord = lParam != 0, .msg = static_cast<std::uint32_t>(wParam)};
    if (lParam != 0) {
        const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
        e.x = m->pt.x;
        e.y = m->pt.y;
        e.mouseData = m->mouseData;
        e.flags = m->flags;
        e.time = m->time;
        e.extraInfo = m->dwExtraInfo;
    }
    WinMouseEnv env;
    if (mouseGuarded(e, env) == HookVerdict::swallow) return 1;
    return CallNextHookEx(reinterpret_cast<HHOOK>(mouseHook.load()), nCode, wParam, lParam);
}

// Must run on the UI thread, because Windows calls a low-level hook on the thread that installed
// it, through its message loop. The US layout is stored first, since usKey needs it from the first
// event on. Both callers come here with kbdHook at 0, and a failure leaves it so, which lets a
// later registerHotkeys try again.
bool installKeyboardHook() {
    hklUS.store(usLayout());
    HHOOK h = SetWindowsHookExW(WH_KEYBOARD_LL, keyboardProc, GetModuleHandleW(nullptr), 0);
    if (h == nullptr) {
        uiLog("keyboard hook: " + lastError("SetWindowsHookExW").message());
        return false;
    }
    kbdHook.store(handle(h));
    return true;
}

// Windows unhooks a low-level hook that once answered too slowly, without a word; the only
// sign is that the program's own keys stop being counted.
void renewKeyboardHook() {
    // While the handle is 0, hookWatchTick posts no further renewal.
    if (HHOOK old = reinterpret_cast<HHOOK>(kbdHook.exchange(0))) UnhookWindowsHookEx(old);
    // The hooks run on this thread, so nothing counts between here and the new hook: what is
    // outstanding now reached the applications unseen, and the typing worker stops waiting for it.
    std::int64_t lost = creditUnseen(injectedSeen, injectedSent);
    uiLog(fmt::format("keyboard hook: {} of the program's own keys went unseen, installing it again", lost));
    if (installKeyboardHook()) uiLog("keyboard hook: installed again");
}

// Sampled on the timer thread, and only while some of the program's keys are still unseen:
// idle costs nothing. The watch state is touched by these callbacks alone, one at a time.
std::atomic<bool> hookWatchArmed{false};
HookWatch hookWatch;

// One round of the watch. With 10 keys sent and 7 seen it comes back in 500 ms; with 10 and 10 it
// disarms itself and the timer stops.
void hookWatchTick() {
    HWND w = uiWnd.load();
    std::int64_t sent = injectedSent.load(), seen = injectedSeen.load();
    // Only posts the request: the new hook has to be installed by the UI thread, not by this timer
    // callback.
    if (w && kbdHook.load() != 0 && hookWatch.stalled(sent, seen, systemClock().now()))
        PostMessageW(w, wmHookRenew, 0, 0);
    if (w && seen < sent) {
        systemClock().afterFunc(hookWatchEvery, hookWatchTick);
        return;
    }
    (void)hookWatch.stalled(sent, seen, systemClock().now()); // the next watch starts afresh
    // Cleared before the counters are read again. In the other order, a key sent between the two
    // steps would find the watch armed and start no timer, though the timer had ended.
    hookWatchArmed = false;
    // Keys sent since the look above found the watch still armed: look again.
    if (injectedSeen.load() < injectedSent.load() && !hookWatchArmed.exchange(true))
        systemClock().afterFunc(hookWatchEvery, hookWatchTick);
}

// The exchange lets only the first of several calls start a timer; the others see true and return.
// This keeps a single chain of ticks, which hookWatch needs because it has no lock.
void watchHookSoon() {
    if (!hookWatchArmed.exchange(true)) systemClock().afterFunc(hookWatchEvery, hookWatchTick);
}

// Used by both the main loop and uiWndProc, so a post works the same while a modal loop is
// running. Returns false for messages it does not know, which then take the normal route.
bool uiMessage(UINT msg) {
    switch (msg) {
    case wmReregister:
        registerHotkeys();
        return true;
    case wmPreview:
        uiPorts().updatePreviewWindow();
        return true;
    case wmTargets:
        uiPorts().updateBadges();
        return true;
    case wmCountdown:
        uiPorts().countdownChanged();
        return true;
    case wmHalo:
        uiPorts().haloChanged();
        return true;
    case wmIsland:
        uiPorts().islandRefresh();
        return true;
    case wmLook:
        uiPorts().lookChanged();
        return true;
    default:
        return false;
    }
}

LRESULT CALLBACK uiWndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) noexcept {
    try {
        // Reached here through a modal loop's dispatch; the main loop handles them itself.
        if (uiMessage(msg)) return 0;
        if (msg == wmHookRenew) {
            renewKeyboardHook();
            return 0;
        }
    } catch (...) {
        // An exception leaving this noexcept callback would end the program, so it is logged and
        // the message counts as handled.
        uiLog("ui thread: a message handler failed: " + currentExceptionText());
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

HWND makeMessageWindow() {
    static const wchar_t* cls = L"OrvalescaUIThread";
    WNDCLASSEXW wc{.cbSize = sizeof(WNDCLASSEXW),
                   .lpfnWndProc = uiWndProc,
                   .hInstance = GetModuleHandleW(nullptr),
                   .lpszClassName = cls};
    // The result is not needed: a class that is already registered serves as well, and if there is
    // none, CreateWindowExW fails and uiThread sees the null.
    RegisterClassExW(&wc);
    return CreateWindowExW(0, cls, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
}

} // namespace

void postUI(unsigned msg) {
    // uiWnd is cleared again when the loop ends, so later posts are dropped too.
    if (HWND w = uiWnd.load()) PostMessageW(w, msg, 0, 0);
}

bool onUIThread() {
    return uiThreadID.load() != 0 && GetCurrentThreadId() == uiThreadID.load();
}

// Blocks until the message loop ends.
void uiThread() {
    // The window is made first: it gives the thread its message queue, so no post is lost.
    HWND w = makeMessageWindow();
    if (w == nullptr) {
        logLine("ui thread: " + lastError("CreateWindowExW").message());
        return;
    }
    // The id and the window are published before the setup below, so postUI and onUIThread already
    // work for the code it calls.
    uiThreadID.store(GetCurrentThreadId());
    uiWnd.store(w);
    registerHotkeys();
    uiPorts().createPreviewWindow();
    uiPorts().createHaloWindows();
    uiPorts().createIslandWindow();
    // Set after the hook setup, so the listener starts no watch before the first attempt to
    // install the hook.
    injectedListener.store(watchHookSoon);

    MSG m;
    while (true) {
        // GetMessageW has three results: positive for a message, 0 for WM_QUIT and -1 for an
        // error, so a plain truth test would loop on errors. The null window takes in messages for
        // every window of this thread. The hooks are also called while the thread waits here, so a
        // slow handler holds up the user's input.
        BOOL r = GetMessageW(&m, nullptr, 0, 0);
        if (r == 0) break;
        if (r < 0) {
            uiLog("ui thread: " + lastError("GetMessageW").message());
            break;
        }
        // Shared messages are finished here; everything else, wmHookRenew included, goes to its
        // window procedure.
        if (uiMessage(m.message)) continue;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    // Cleared before the window is destroyed, so that new posts are dropped instead of aimed at a
    // dead handle.
    uiWnd.store(nullptr);
    uiThreadID.store(0);
    DestroyWindow(w);
}

void startUIThread() {
    startTask("ui thread", [] { uiThread(); });
}

void registerHotkeys() {
    rebuildHotkeys();
    // With the keyboard hook in place, a repeated call only rebuilds the table.
    if (kbdHook.load() == 0) {
        installKeyboardHook();
        startMouseHook();
    }
}

void startMouseHook() {
    // The keyboard hook can be missing while this one is in place; a second mouse hook would
    // handle each event twice.
    if (mouseHook.load() != 0) return;
    HHOOK h = SetWindowsHookExW(WH_MOUSE_LL, mouseProc, GetModuleHandleW(nullptr), 0);
    if (h == nullptr) {
        uiLog("mouse hook: " + lastError("SetWindowsHookExW").message());
        return;
    }
    mouseHook.store(handle(h));
}

std::uint32_t currentMods() {
    // The high bit means the key is down at this moment; the low bit is masked off because it says
    // nothing about that.
    auto down = [](int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; };
    std::uint32_t m = 0;
    if (down(VK_CONTROL)) m |= modCtrl;
    if (down(VK_MENU)) m |= modAlt;
    if (down(VK_SHIFT)) m |= modShift;
    // Ctrl, Alt and Shift have codes that cover both sides; the Windows key does not, so left and
    // right are asked separately.
    if (down(VK_LWIN) || down(VK_RWIN)) m |= modWin;
    return m;
}

std::uintptr_t inputLayout() {
    return systemKeyboard().inputLayout();
}

std::string layoutLanguage() {
    {
        // The lock covers only the setting and is released before the layout is read and logged.
        // An empty result means the phone's language should not follow the layout.
        std::lock_guard lock(cfgMu);
        if (cfg.FollowLayoutOff) return {};
    }
    std::uintptr_t hkl = inputLayout();
    logf("hotkey: keyboard layout {:x}", hkl);
    return layoutTag(hkl);
}

// The low word of a layout handle is its language: 0x04090409 & 0xFFFF is 0x0409, or 1033, US
// English. The first match among up to 32 loaded layouts is used, and only without one is a layout
// loaded.
std::uintptr_t usLayout() {
    HKL list[32];
    int n = GetKeyboardLayoutList(32, list);
    for (int i = 0; i < n; ++i)
        if ((handle(list[i]) & 0xFFFF) == 1033) return handle(list[i]);
    return handle(LoadKeyboardLayoutW(L"00000409", KLF_NOTELLSHELL));
}

bool clickInText(std::uintptr_t root, std::int32_t x, std::int32_t y) {
    HWND fg = GetForegroundWindow();
    auto w = reinterpret_cast<HWND>(root);
    RECT rc;
    // Without a window, for one that is not in front, or when its size cannot be read, the
    // decision is made with a null rectangle.
    if (root == 0 || w != fg || !GetClientRect(w, &rc)) return clickInTextDecide(root, handle(fg), nullptr, x, y);
    POINT tl{0, 0};
    ClientToScreen(w, &tl);
    // The client rectangle starts at 0,0, so its corner is moved to screen coordinates to match x
    // and y. A client area of 800 by 600 with its corner at 100,50 becomes 100, 50, 900, 650.
    ScreenRect r{tl.x, tl.y, tl.x + (rc.right - rc.left), tl.y + (rc.bottom - rc.top)};
    return clickInTextDecide(root, handle(fg), &r, x, y);
}

} // namespace orv
