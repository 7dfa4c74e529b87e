/*
 * Drives the hooks, hotkeys, tray icon and icon drawing on a real desktop: keys go in through
 * SendInput and commands as window messages, and the results are read back from counters, log
 * lines, the registry and a window's key counts. The hook and hotkey tests go through
 * ensureUIThread and share one lasting UI thread, so cfg, kbdHook and the injected counters carry
 * over from test to test; settings that a test changes have to be put back. The tray test runs a
 * loop on a thread of its own, and quitting is also tried on a separate helper process. Waits use
 * waitFor, which dispatches this thread's messages meanwhile; without that a KeyWindow would count
 * nothing.
 */
#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"
#include "core/config.h"
#include "typing/inject.h"
#include "ui/hooks.h"
#include "ui/hotkey.h"
#include "ui/icon.h"
#include "ui/promote.h"
#include "ui/tray.h"
#include "ui/uithread.h"
#include "unit/ui/halo_golden.h"
#include "unit/ui/icon_golden.h"
#include "windows/uihook.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;
using namespace wintest;

// Each pair is a virtual key and whether it goes up. All events go in one SendInput call, so other
// input cannot fall between them. The value in extra decides whose keys they appear to be:
// injectedTag for the program's own, 0 for the user's.
void sendKeys(std::initializer_list<std::pair<WORD, bool>> keys, ULONG_PTR extra) {
    std::vector<INPUT> in;
    for (auto [vk, up] : keys) {
        INPUT i{};
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = vk;
        i.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
        i.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        i.ki.dwExtraInfo = extra;
        in.push_back(i);
    }
    SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
}

// Lines the program logs, kept for the tests to look at.
struct LogLines {
    // Guards both vectors, since the sink adds to them on whichever thread writes the log while a
    // test reads them.
    std::mutex mu;
    std::vector<std::string> lines;
    // Filled together with lines under the same lock, so equal indexes belong together.
    std::vector<DWORD> threads; // the thread that wrote each line
    bool anyFrom(DWORD thread) {
        std::lock_guard l(mu);
        return std::find(threads.begin(), threads.end(), thread) != threads.end();
    }
    int count(const std::string& part) {
        std::lock_guard l(mu);
        int n = 0;
        for (const auto& s : lines)
            n += s.find(part) != std::string::npos;
        return n;
    }
};
LogLines& logLines() {
    // Made once and never freed, because the sink keeps the pointer and threads may still log
    // while the program ends.
    static LogLines* l = [] {
        auto* p = new LogLines;
        setLogFileSink([p](std::string_view line) {
            std::lock_guard lk(p->mu);
            p->lines.emplace_back(line);
            p->threads.push_back(GetCurrentThreadId());
        });
        return p;
    }();
    return *l;
}

// One UI thread for the whole test program, with the default hotkeys.
void ensureUIThread() {
    // The log sink and the hotkeys are set before uiThreadWithHooks first starts the thread, so
    // its first lines are caught and it starts with known keys. Later calls skip this block and
    // only wait for the hooks.
    static std::once_flag once;
    std::call_once(once, [] {
        logLines();
        std::lock_guard l(cfgMu);
        cfg.Hotkey = "ctrl+alt+d";
        cfg.LangHotkey = "ctrl+alt+l";
    });
    ASSERT_TRUE(uiThreadWithHooks());
}

TEST(UiWine, IconsAreTheSameBytesAsOnTheHost) {
    for (const auto& g : golden::iconGoldens) {
        EXPECT_EQ(golden::sha256Hex(iconRaster(g.colour)), g.rasterSha) << g.name;
        EXPECT_EQ(golden::sha256Hex(makeIcon(g.colour)), g.icoSha) << g.name;
    }
}

// The halo and island pixels come from the same code with MinGW's maths library: the same bytes.
TEST(UiWine, HaloFramesAndIslandPaintsAreTheSameBytesAsOnTheHost) {
    for (const auto& c : golden::haloCases())
        EXPECT_EQ(golden::haloSha(c), c.sha) << c.name;
    for (const auto& c : golden::islandCases())
        EXPECT_EQ(golden::sha256Hex(golden::paintIsland(c)), c.sha) << c.name;
}

TEST(UiWine, TheKeyboardHookCountsTaggedKeysAndPassesThem) {
    ensureUIThread();
    KeyWindow win;
    std::int64_t seen = injectedSeen.load();
    // Two keys, each with a down and an up, make the four events. They are announced before they
    // are sent, so the hook cannot see one that has not been noted yet.
    noteInjected(4);
    sendKeys({{'Q', false}, {'Q', true}, {'W', false}, {'W', true}}, injectedTag);
    EXPECT_TRUE(waitFor([&] { return injectedSeen.load() - seen == 4; })) << injectedSeen.load() - seen;
    EXPECT_TRUE(waitFor([] { return KeyWindow::downs('Q') == 1 && KeyWindow::downs('W') == 1; }));

    // Untagged keys are the user's: not counted, and they reach the window.
    seen = injectedSeen.load();
    sendKeys({{'E', false}, {'E', true}}, 0);
    EXPECT_TRUE(waitFor([] { return KeyWindow::downs('E') == 1; }));
    EXPECT_EQ(injectedSeen.load(), seen);
}

TEST(UiWine, TheMicHotkeyIsSwallowedOnlyWithItsExactModifiers) {
    ensureUIThread();
    KeyWindow win;
    // The key counts are static and outlive each KeyWindow, so this test measures from the count
    // it finds.
    int before = KeyWindow::downs('D');
    sendKeys({{VK_CONTROL, false}, {VK_MENU, false}, {'D', false}, {'D', true}, {VK_MENU, true}, {VK_CONTROL, true}},
             0);
    // The modifiers arrive, D does not.
    EXPECT_TRUE(waitFor([] { return KeyWindow::downs(VK_MENU) >= 1; }));
    // The condition is never true, so this is a pause of 300 ms that keeps dispatching messages.
    // With a plain sleep a D that got through would lie unread in the queue, and the check below
    // would pass wrongly.
    waitFor([] { return false; }, 300ms);
    EXPECT_EQ(KeyWindow::downs('D'), before);

    // Shift makes the combination differ from ctrl+alt+d, so the D has to reach the window,
    // exactly once.
    sendKeys({{VK_CONTROL, false},
              {VK_MENU, false},
              {VK_SHIFT, false},
              {'D', false},
              {'D', true},
              {VK_SHIFT, true},
              {VK_MENU, true},
              {VK_CONTROL, true}},
             0);
    EXPECT_TRUE(waitFor([&] { return KeyWindow::downs('D') == before + 1; }));
}

TEST(UiWine, CurrentModsReadsTheKeysThatAreDown) {
    ensureUIThread();
    KeyWindow win;
    noteInjected(1);
    sendKeys({{VK_SHIFT, false}}, injectedTag);
    EXPECT_TRUE(waitFor([] { return (currentMods() & modShift) != 0; }));
    // The release is needed beyond this check: Shift would otherwise stay down for the tests that
    // follow.
    noteInjected(1);
    sendKeys({{VK_SHIFT, true}}, injectedTag);
    EXPECT_TRUE(waitFor([] { return currentMods() == 0; }));
}

TEST(UiWine, PostsAndDispatchedMessagesBothRunTheHandler) {
    ensureUIThread();
    // Reads the key from the hotkey table itself; 0 stands for no microphone entry.
    auto micKey = [] {
        for (const auto& d : hotkeyTable())
            if (d.id == hotkeyMic) return d.vk;
        return std::uint16_t{0};
    };
    ASSERT_EQ(micKey(), 'D');
    {
        std::lock_guard l(cfgMu);
        cfg.Hotkey = "ctrl+alt+k";
    }
    postUI(wmReregister);
    // postUI does not wait for the handler, so the table has to be polled.
    EXPECT_TRUE(waitFor([&] { return micKey() == 'K'; }));

    // A modal loop (menu, message box, drag) dispatches posted messages to the window procedure.
    HWND ui = FindWindowExW(HWND_MESSAGE, nullptr, L"OrvalescaUIThread", nullptr);
    ASSERT_NE(ui, nullptr);
    {
        // The lock ends with this block, before the message is sent. SendMessageW blocks until the
        // UI thread has answered, so holding cfgMu across it would hang if the handler takes the
        // same lock.
        std::lock_guard l(cfgMu);
        cfg.Hotkey = "ctrl+alt+d";
    }
    SendMessageW(ui, wmReregister, 0, 0);
    // No wait here: SendMessageW returns only after the window procedure has run. This also
    // restores the default key for later tests.
    EXPECT_EQ(micKey(), 'D');
}

TEST(UiWine, AKeyboardHookThatStoppedSeeingOwnKeysIsInstalledAgain) {
    ensureUIThread();
    KeyWindow win;
    auto old = reinterpret_cast<HHOOK>(kbdHook.load());
    // What Windows does to a hook that once answered too slowly.
    ASSERT_TRUE(UnhookWindowsHookEx(old)) << winErrorText(GetLastError());
    std::int64_t seen = injectedSeen.load();
    noteInjected(2);
    sendKeys({{'R', false}, {'R', true}}, injectedTag);
    // Gives the two events time to pass, so that the unchanged count shows the hook is really gone
    // and not just late.
    waitFor([] { return false; }, 500ms);
    EXPECT_EQ(injectedSeen.load(), seen);

    // The test for zero keeps a moment with no hook from passing for a new one. The limit is
    // longer than the usual 5 seconds, because the loss has to be noticed before the hook can be
    // replaced.
    EXPECT_TRUE(waitFor([&] { return kbdHook.load() != 0 && kbdHook.load() != reinterpret_cast<std::uintptr_t>(old); },
                        8000ms));
    EXPECT_EQ(injectedSeen.load(), injectedSent.load()); // the lost ones no longer hold up the typing
    seen = injectedSeen.load();
    noteInjected(2);
    sendKeys({{'R', false}, {'R', true}}, injectedTag);
    EXPECT_TRUE(waitFor([&] { return injectedSeen.load() - seen == 2; }));
    EXPECT_TRUE(waitFor([] { return logLines().count("keyboard hook: installed again") >= 1; }));
    // The UI thread never writes to disk itself, not even its own log lines.
    EXPECT_FALSE(logLines().anyFrom(uiThreadID.load()));
}

TEST(UiWine, UsLayoutAndInputLayout) {
    ensureUIThread();
    KeyWindow win;
    std::uintptr_t us = usLayout();
    // The low word of a layout handle is its language identifier, and 0x409 is US English.
    EXPECT_EQ(us & 0xFFFF, 0x409u);
    EXPECT_NE(inputLayout(), 0u);
    {
        std::lock_guard l(cfgMu);
        cfg.FollowLayoutOff = true;
    }
    EXPECT_EQ(layoutLanguage(), "");
    {
        // Turned on again for the comparison below and for the tests after this one.
        std::lock_guard l(cfgMu);
        cfg.FollowLayoutOff = false;
    }
    EXPECT_EQ(layoutLanguage(), layoutTag(inputLayout()));
}

TEST(UiWine, PromotionFlagIsSetOnTheProgramsEntry) {
    std::string exe = runningExe();
    ASSERT_FALSE(exe.empty());
    const wchar_t* base = L"Control Panel\\NotifyIconSettings";
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(base) + L"\\98765").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // Owns the handle, so a failed ASSERT still closes it; k stays usable as a plain copy until
    // the reset below.
    UniqueHkey key(k);
    std::wstring upper = widen(exe);
    // The stored path differs from exe in case only, so finding the entry proves that the
    // comparison ignores case.
    for (auto& c : upper)
        c = static_cast<wchar_t>(towupper(c));
    RegSetValueExW(k, L"ExecutablePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(upper.c_str()),
                   static_cast<DWORD>((upper.size() + 1) * sizeof(wchar_t)));

    EXPECT_EQ(setPromoted(exe).found, true);
    DWORD v = 0, size = sizeof v, type = 0;
    ASSERT_EQ(RegQueryValueExW(k, L"IsPromoted", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(v, 1u);
    // The second call finds the flag already set and must report the entry as found but not
    // changed.
    PromoteResult again = setPromoted(exe);
    EXPECT_TRUE(again.found);
    EXPECT_FALSE(again.changed);
    EXPECT_FALSE(setPromoted("C:\\elsewhere\\other.exe").found);
    key.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(base) + L"\\98765").c_str());
}

// Returns the top-level tray window of one process, or null. The process is compared as well as
// the class name, since other programs may have a window of the same class. The callback captures
// nothing, as a Windows callback must, so its data travels through the LPARAM; returning FALSE
// ends the search at the first match.
HWND trayWindowOf(DWORD pid) {
    struct Find {
        DWORD pid;
        HWND found;
    } f{pid, nullptr};
    EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
            auto* f = reinterpret_cast<Find*>(lp);
            DWORD p = 0;
            GetWindowThreadProcessId(w, &p);
            wchar_t cls[64];
            if (p == f->pid && GetClassNameW(w, cls, 64) && std::wstring(cls) == L"SystrayClass") {
                f->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&f));
    return f.found;
}

// A menu command is this base plus the item's number: an item with the value 3 is sent as 1003.
constexpr UINT cmdBase = 1000;

TEST(UiWine, TrayIconMenuCommandsAndExplorerRestart) {
    // Installs the log sink before the loop starts, so that the first "icon added" line is
    // counted.
    logLines();
    {
        std::lock_guard l(cfgMu);
        cfg.TrayPromoted = true;
    }
    paused.store(false);
    std::thread loop([] { runTrayLoop([] { onReady(); }); });
    HWND tray = nullptr;
    ASSERT_TRUE(waitFor([&] { return (tray = trayWindowOf(GetCurrentProcessId())) != nullptr; }));
    EXPECT_TRUE(waitFor([] { return logLines().count("tray: icon added") == 1; }));
    EXPECT_TRUE(waitFor([] { return trayPort() != nullptr; }));

    // A simulated click on "Pause typing" reaches its action through the menu task.
    EXPECT_TRUE(waitFor([] { return trayMenuReady(); })); // onReady builds the menu on its task
    // The same command toggles: the first one pauses and the second resumes. The wait between them
    // makes sure that each change is seen by itself.
    PostMessageW(tray, WM_COMMAND, cmdBase + static_cast<int>(TrayItem::pause), 0);
    EXPECT_TRUE(waitFor([] { return paused.load(); }));
    PostMessageW(tray, WM_COMMAND, cmdBase + static_cast<int>(TrayItem::pause), 0);
    EXPECT_TRUE(waitFor([] { return !paused.load(); }));
    // A hidden item is not served whoever asks for it.
    PostMessageW(tray, WM_COMMAND, cmdBase + static_cast<int>(TrayItem::update), 0);

    // Explorer restarted: the icon comes back.
    SendMessageW(tray, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(waitFor([] { return logLines().count("tray: icon added") == 2; }));

    // With the icon gone, every change of it fails: the first failure is logged, the next ones
    // are not until a change has succeeded again; none is written by the tray's window thread.
    auto dropIcon = [&] {
        // The window and the uID together name the icon, so this removes it behind the tray code's
        // back.
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = tray;
        nid.uID = 100;
        return Shell_NotifyIconW(NIM_DELETE, &nid) != 0;
    };
    const std::string failed = "tray: Shell_NotifyIconW(NIM_MODIFY): ";
    ASSERT_TRUE(dropIcon());
    for (auto look : {TrayLook::paused, TrayLook::connected, TrayLook::idle})
        trayPort()->setLook(look);
    EXPECT_TRUE(waitFor([&] { return logLines().count(failed) == 1; }));
    // Leaves the other two failures time to reach the log; checking at once could miss extra
    // lines.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(logLines().count(failed), 1);
    SendMessageW(tray, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(waitFor([] { return logLines().count("tray: icon added") == 3; }));
    // A change that succeeds ends the silence, so the failure after the next dropIcon must be
    // logged again and bring the count to 2.
    trayPort()->setTooltip("Orvalesca - back");
    std::this_thread::sleep_for(300ms); // the change that succeeds
    ASSERT_TRUE(dropIcon());
    trayPort()->setLook(TrayLook::paused);
    EXPECT_TRUE(waitFor([&] { return logLines().count(failed) == 2; }));
    EXPECT_FALSE(logLines().anyFrom(GetWindowThreadProcessId(tray, nullptr)));
    SendMessageW(tray, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);

    PostMessageW(tray, WM_COMMAND, cmdBase + static_cast<int>(TrayItem::quit), 0);
    bool ended = waitFor([&] { return !IsWindow(tray); });
    EXPECT_TRUE(ended);
    // Joins only when the window is gone, since a loop that is still running would block the join
    // for good. Detaching avoids that, and a std::thread destroyed while joinable would end the
    // program.
    if (ended)
        loop.join();
    else
        loop.detach();
}

// Runs the tray in a helper process, because quitting for real would end the test program itself.
TEST(UiWine, QuitEndsTheProcess) {
    // Helpers are built beside the test programs.
    std::wstring self = widen(runningExe());
    // The + 1 keeps the separator: in C:\t\a.exe the last one is at index 4, so 5 characters are
    // kept and the helper's name follows them.
    std::wstring exe = self.substr(0, self.find_last_of(L"\\/") + 1) + L"tray_host.exe";
    // CreateProcessW may write into its command line, so it gets a mutable string; the quotes keep
    // a path with spaces in one piece.
    std::wstring cmd = L"\"" + exe + L"\"";
    STARTUPINFOW si{.cb = sizeof(STARTUPINFOW)};
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << winErrorText(GetLastError());
    UniqueHandle proc(pi.hProcess), thread(pi.hThread);
    HWND tray = nullptr;
    ASSERT_TRUE(waitFor([&] { return (tray = trayWindowOf(pi.dwProcessId)) != nullptr; }, 15000ms));
    std::this_thread::sleep_for(300ms);
    PostMessageW(tray, WM_COMMAND, cmdBase + static_cast<int>(TrayItem::quit), 0);
    // The exit code is final only once the process has ended; asked earlier, GetExitCodeProcess
    // would give STILL_ACTIVE.
    ASSERT_EQ(WaitForSingleObject(proc.get(), 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(proc.get(), &code);
    EXPECT_EQ(code, 7u);
}

} // namespace
} // namespace orv
