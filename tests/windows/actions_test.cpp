// The voice commands' actions on real windows: "go to" another program's window by its spoken
// name, keys and media keys reaching the focused window, the selection read from a real EDIT with
// the user's clipboard kept, the screenshot and the screen snapshot, the numbered targets of a
// real window with their badges, the phone's pointer, and the audio interfaces on Wine's endpoint.
#include "base/quoted.h"
#include "commands/actions.h"
#include "commands/apps.h"
#include "commands/com.h"
#include "commands/media.h"
#include "commands/open.h"
#include "commands/run.h"
#include "commands/shot.h"
#include "commands/snapshot.h"
#include "commands/targets.h"
#include "commands/transcript.h"
#include "commands/undo.h"
#include "commands/work.h"
#include "typing/focus.h"
#include "typing/pointer.h"
#include "typing/typing.h"
#include "typing/uia.h"
#include "unit/fakes/fake_conn.h"
#include "unit/fakes/log_capture.h"
#include "unit/media/stream_jpeg.h"
#include "ui/badges.h"
#include "windows/tempfolder.h"
#include "windows/typetarget.h"

#include <fmt/format.h>

#include <shlobj.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace orv {
namespace {

using namespace wintest;
using namespace std::chrono_literals;

Actions& actions() {
    static Actions& a = *new Actions(
        {typingEngine(), clipboardService(), systemActions(), systemSwitch(), mediaQuiet(), systemAudio()});
    return a;
}

using Acts = HookAndTarget;

bool setClip(const std::wstring& text) {
    if (!::OpenClipboard(nullptr)) return false;
    ::EmptyClipboard();
    std::size_t n = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL g = ::GlobalAlloc(GMEM_MOVEABLE, n);
    std::memcpy(::GlobalLock(g), text.c_str(), n);
    ::GlobalUnlock(g);
    bool ok = ::SetClipboardData(CF_UNICODETEXT, g) != nullptr;
    if (!ok) ::GlobalFree(g);
    ::CloseClipboard();
    return ok;
}

std::wstring clip() {
    std::wstring out = L"(none)";
    if (!::OpenClipboard(nullptr)) return L"(busy)";
    if (HANDLE h = ::GetClipboardData(CF_UNICODETEXT))
        if (auto* p = static_cast<const wchar_t*>(::GlobalLock(h))) {
            out = p;
            ::GlobalUnlock(h);
        }
    ::CloseClipboard();
    return out;
}

TEST_F(Acts, GoToSwitchesToAnotherProgramsWindowBySpokenName) {
    HWND e = target->focus(singleLine);
    ASSERT_NE(e, nullptr);
    // A window of this program in front: the switch must leave it for the target.
    HWND mine = ::CreateWindowExW(0, L"STATIC", L"in front", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 200, 100,
                                  nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(mine, nullptr);
    ::SetForegroundWindow(mine);
    for (int i = 0; i < 100 && ::GetForegroundWindow() != mine; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(::GetForegroundWindow(), mine);

    auto r = actions().performAction(Action{.Kind = "goto", .Arg = "the typetarget window"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "Switched to Typetarget");
    EXPECT_EQ(::GetForegroundWindow(), target->top);
    ::DestroyWindow(mine);

    // The program's own windows are never the target.
    r = actions().performAction(Action{.Kind = "goto", .Arg = "win_actions_test"});
    EXPECT_FALSE(r && r->starts_with("Switched"));
}

TEST_F(Acts, KeysReachTheFocusedWindow) {
    HWND e = target->focus(singleLine);
    ASSERT_NE(e, nullptr);
    typingEngine().typeUnicode("abc", "enter");
    ASSERT_EQ(waitText(e, L"abc"), L"abc");
    ASSERT_TRUE(waitAllSeen());
    DWORD_PTR r = 0;
    ::SendMessageTimeoutW(e, EM_SETSEL, 0, -1, SMTO_BLOCK, 2000, &r);
    ASSERT_TRUE(actions().performAction(Action{.Kind = "cut"}));
    EXPECT_EQ(waitText(e, L""), L"");
    EXPECT_EQ(clip(), L"abc");
}

// The media keys go out as extended key events that a low-level hook sees with their scan codes.
TEST_F(Acts, MediaKeysGoOutTaggedWithTheirScanCodes) {
    struct Seen {
        std::atomic<int> next{0}, volUp{0};
        std::atomic<DWORD> scan{0};
    };
    static Seen seen;
    std::atomic<DWORD> tid{0};
    std::atomic<bool> ready{false};
    std::thread t([&] {
        MSG m;
        ::PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
        tid = ::GetCurrentThreadId();
        HHOOK h = ::SetWindowsHookExW(
            WH_KEYBOARD_LL,
            [](int code, WPARAM w, LPARAM l) -> LRESULT {
                auto* k = reinterpret_cast<KBDLLHOOKSTRUCT*>(l);
                if (code == HC_ACTION && w == WM_KEYDOWN && k->dwExtraInfo == injectedTag) {
                    if (k->vkCode == VK_MEDIA_NEXT_TRACK) {
                        ++seen.next;
                        seen.scan = k->scanCode;
                    }
                    if (k->vkCode == VK_VOLUME_UP) ++seen.volUp;
                }
                return ::CallNextHookEx(nullptr, code, w, l);
            },
            ::GetModuleHandleW(nullptr), 0);
        ready = true;
        while (::GetMessageW(&m, nullptr, 0, 0) > 0)
            ::DispatchMessageW(&m);
        if (h) ::UnhookWindowsHookEx(h);
    });
    while (!ready)
        std::this_thread::sleep_for(5ms);
    target->focus(singleLine);
    actions().tapVk(vkMediaNext, 1);
    actions().tapVk(vkVolumeUp, volumeTaps);
    for (int i = 0; i < 250 && (seen.next < 1 || seen.volUp < 5); ++i)
        std::this_thread::sleep_for(20ms);
    ::PostThreadMessageW(tid, WM_QUIT, 0, 0);
    t.join();
    EXPECT_EQ(seen.next.load(), 1);
    EXPECT_EQ(seen.scan.load(), 0x19u);
    EXPECT_EQ(seen.volUp.load(), 5);
}

TEST_F(Acts, ReadsTheSelectionOfARealEditAndKeepsTheUsersClipboard) {
    HWND e = target->focus(multiLine);
    ASSERT_NE(e, nullptr);
    typingEngine().typeUnicode("read this line", "enter");
    ASSERT_EQ(waitText(e, L"read this line"), L"read this line");
    ASSERT_TRUE(waitAllSeen());
    DWORD_PTR r = 0;
    ::SendMessageTimeoutW(e, EM_SETSEL, 5, 9, SMTO_BLOCK, 2000, &r);
    ASSERT_TRUE(setClip(L"the user's own"));

    auto got = actions().copySelection(maxReadRunes);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "this");
    EXPECT_EQ(clip(), L"the user's own");

    ::SendMessageTimeoutW(e, EM_SETSEL, 0, 0, SMTO_BLOCK, 2000, &r);
    got = actions().copySelection(maxReadRunes);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(errNothingSelected));
    EXPECT_EQ(clip(), L"the user's own");
}

// A shortcut made as installers make them, on a thread with an apartment of its own.
bool makeShortcut(const std::wstring& link, const std::wstring& target, const std::wstring& args) {
    bool saved = false;
    std::thread([&] {
        HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        {
            ComPtr<IShellLinkW> sl;
            if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                             sl.putVoid()))) {
                sl->SetPath(target.c_str());
                sl->SetArguments(args.c_str());
                auto pf = sl.as<IPersistFile>(IID_IPersistFile);
                saved = pf && SUCCEEDED(pf->Save(link.c_str(), TRUE));
            }
        }
        if (SUCCEEDED(init)) ::CoUninitialize();
    }).join();
    return saved;
}

std::wstring knownFolderPath(REFKNOWNFOLDERID id) {
    PWSTR p = nullptr;
    std::wstring out;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &p)) && p) out = p;
    ::CoTaskMemFree(p);
    return out;
}

// "open" by the name of a shortcut in the user's Start menu starts its program; "undo" closes the
// window that program brought up, and the user's window that was open before stays. The program is
// Wine's Notepad: the helpers here are console programs, and Wine gives each a console window of
// its own beside the program's, either of which can come to the front first.
TEST_F(Acts, OpenStartsAStartMenuShortcutAndUndoClosesItsWindow) {
    ASSERT_NE(target->focus(singleLine), nullptr);
    std::wstring programs = knownFolderPath(FOLDERID_Programs);
    ASSERT_FALSE(programs.empty());
    std::wstring folder = programs + L"\\Orv Probe";
    ::CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring link = folder + L"\\Orv Probe Pad.lnk";
    std::filesystem::path notes = test::tempFolder(L"orv-open-notes") / "notes.txt";
    ASSERT_EQ(::FindWindowW(L"Notepad", nullptr), nullptr) << "a Notepad was running before";
    // Whatever happens below: the shortcut goes, and the program it started is ended by its id.
    struct Cleanup {
        std::wstring link, folder;
        ~Cleanup() {
            if (HWND h = ::FindWindowW(L"Notepad", nullptr)) {
                DWORD pid = 0;
                ::GetWindowThreadProcessId(h, &pid);
                if (HANDLE p = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
                    ::TerminateProcess(p, 1);
                    ::WaitForSingleObject(p, 5000);
                    ::CloseHandle(p);
                }
            }
            ::DeleteFileW(link.c_str());
            ::RemoveDirectoryW(folder.c_str());
        }
    } cleanup{link, folder};
    wchar_t sys[MAX_PATH];
    ASSERT_GT(::GetSystemDirectoryW(sys, MAX_PATH), 0u);
    ASSERT_TRUE(makeShortcut(link, std::wstring(sys) + L"\\notepad.exe", L""));

    Undo undo({.desk = systemUndoDesk(),
               .windows = systemSwitch(),
               .audio = systemAudio(),
               .sys = systemActions(),
               .clock = systemClock(),
               .perform = [](const Action& a) { return actions().performAction(a); },
               .pressKey = [](const std::string& combo, std::int64_t n) { typingEngine().pressKey(combo, n); },
               .tapVk = [](std::uint16_t vk) { actions().tapVk(vk, 1); },
               .pcLocked = [] { return false; },
               .notesPath = [notes] { return notes; },
               .sleep = [](Duration d) { std::this_thread::sleep_for(d); }});
    DoneAction before = undo.beforeAction(Action{.Kind = "open", .Arg = "orv probe pad"});
    auto r = openApp(systemOpenDesk(), "Orv Probe Pad");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "Opening Orv Probe Pad");
    undo.remember(before);

    HWND pad = nullptr;
    for (int i = 0; i < 500 && !pad; ++i) {
        pad = ::FindWindowW(L"Notepad", nullptr);
        if (!pad) std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(pad, nullptr) << "the shortcut's program did not start";
    DWORD pid = 0;
    ::GetWindowThreadProcessId(pad, &pid);
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    ASSERT_NE(process, nullptr);
    // The watch looks every 200 ms for the window that came to the front.
    for (int i = 0; i < 250 && undo.openedWindow() != reinterpret_cast<WindowId>(pad); ++i)
        std::this_thread::sleep_for(40ms);
    WindowId opened = undo.openedWindow();
    EXPECT_EQ(opened, reinterpret_cast<WindowId>(pad))
        << "the watch took " << systemDesktop().windowClass(opened) << " "
        << quoted(systemDesktop().windowTitle(opened)) << " of " << systemDesktop().windowExe(opened);

    auto closed = undo.undoLast();
    EXPECT_EQ(closed ? *closed : closed.error().message(), "Closed it");
    bool ended = ::WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    EXPECT_TRUE(ended) << "the opened program is still running";
    if (!ended) ::TerminateProcess(process, 1);
    ::CloseHandle(process);
    EXPECT_TRUE(::IsWindow(target->top));

    // A program beside this one is not on the search path: the name is not found, nothing starts.
    r = openApp(systemOpenDesk(), "presskeys");
    EXPECT_EQ(r ? *r : r.error().message(), "Couldn't find presskeys");
    // A name nothing matches: the shortcut walk, PowerShell's absence and the shell all say no.
    r = openApp(systemOpenDesk(), "zzqx orv nothing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Couldn't find zzqx orv nothing");
}

// The phone's "clip_get": a real EDIT's selection, or the clipboard when nothing is selected; the
// user's clipboard stays as it was either way.
TEST_F(Acts, ClipGetSendsTheSelectionOrElseTheClipboard) {
    HWND e = target->focus(multiLine);
    ASSERT_NE(e, nullptr);
    typingEngine().typeUnicode("send this part", "enter");
    ASSERT_EQ(waitText(e, L"send this part"), L"send this part");
    ASSERT_TRUE(waitAllSeen());
    ASSERT_TRUE(setClip(L"the clipboard's"));
    auto& p = commandPorts();
    const auto oldCopy = p.copySelection;
    const auto oldRead = p.readClipboard;
    p.copySelection = [](std::size_t n) { return actions().copySelection(n); };
    p.readClipboard = [] { return clipboardService().readClipboard(); };
    auto [phone, conn] = test::fakeClient();
    DWORD_PTR r = 0;
    ::SendMessageTimeoutW(e, EM_SETSEL, 5, 9, SMTO_BLOCK, 2000, &r);
    handleClipGet(phone, "en-US");
    ::SendMessageTimeoutW(e, EM_SETSEL, 0, 0, SMTO_BLOCK, 2000, &r);
    handleClipGet(phone, "en-US");
    p.copySelection = oldCopy;
    p.readClipboard = oldRead;

    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& line : conn->lines()) {
        auto j = nlohmann::json::parse(line);
        sent.emplace_back(j.value("text", ""), j.value("src", ""));
    }
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"this", "sel"}, {"the clipboard's", "clip"}}));
    EXPECT_EQ(clip(), L"the clipboard's");
}

// The focus goes back to the window the user worked in, and to its control, when a window of this
// program is in front; the main window is left only when its caller asks for that.
TEST_F(Acts, ToWorkGivesTheFocusBackToTheUsersWindowAndControl) {
    auto id = [](HWND h) { return reinterpret_cast<WindowId>(h); };
    auto front = [](HWND h) {
        ::SetForegroundWindow(h);
        for (int i = 0; i < 100 && ::GetForegroundWindow() != h; ++i)
            std::this_thread::sleep_for(20ms);
        return ::GetForegroundWindow() == h;
    };
    auto focusOf = [](HWND top) {
        GUITHREADINFO gi{.cbSize = sizeof(GUITHREADINFO)};
        ::GetGUIThreadInfo(::GetWindowThreadProcessId(top, nullptr), &gi);
        return gi.hwndFocus;
    };
    // This program's main window and its bubble, made first: a new window comes to the front.
    HWND main = ::CreateWindowExW(0, L"STATIC", L"the main window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20, 200,
                                  100, nullptr, nullptr, nullptr, nullptr);
    HWND bubble = ::CreateWindowExW(0, L"STATIC", L"the bubble", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 200, 100,
                                    nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(main && bubble);
    HWND e = target->focus(multiLine);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(::GetForegroundWindow(), target->top);
    WorkWindows work(focusControl(), {.ownWindow = [](WindowId h) { return ownWindow(h); },
                                      .mainHwnd = [main] { return reinterpret_cast<WindowId>(main); }});
    work.noteWorkKey(id(target->top));
    EXPECT_EQ(work.lastWork(), std::make_pair(id(target->top), id(e)));
    // This program's windows are never where the user works, except the main window.
    work.noteWorkKey(id(bubble));
    EXPECT_EQ(work.lastWork().first, id(target->top));

    ASSERT_TRUE(front(bubble));
    EXPECT_EQ(work.toWork("tray"), std::make_pair(id(target->top), id(e)));
    EXPECT_EQ(::GetForegroundWindow(), target->top);
    EXPECT_EQ(focusOf(target->top), e);

    ASSERT_TRUE(front(main));
    work.backToWork("bubble", false);
    EXPECT_EQ(::GetForegroundWindow(), main);
    work.backToWork("window", true);
    EXPECT_EQ(::GetForegroundWindow(), target->top);
    EXPECT_EQ(focusOf(target->top), e);

    ::DestroyWindow(bubble);
    ::DestroyWindow(main);
}

TEST(Shot, IsAJpegOfThePrimaryScreenAtMost1280Wide) {
    auto b64 = screenshotPNG();
    ASSERT_TRUE(b64) << b64.error().message();
    int sw = ::GetSystemMetrics(SM_CXSCREEN), sh = ::GetSystemMetrics(SM_CYSCREEN);
    int w = std::min(sw, 1280);
    EXPECT_EQ(test::base64JpegSize(*b64), (std::pair{w, sh * w / sw}));
}

TEST(Snapshot, CapturesTheVirtualDesktopAtTheAskedWidth) {
    DeskRect d = virtualDesk();
    for (std::int64_t width : {std::int64_t{320}, std::int64_t{5000}}) {
        auto shot = captureScreen(width);
        ASSERT_TRUE(shot) << shot.error().message();
        EXPECT_EQ(shot->w, d.width);
        EXPECT_EQ(shot->h, d.height);
        int w = static_cast<int>(std::min<std::int64_t>(width, d.width));
        EXPECT_EQ(test::base64JpegSize(shot->png), (std::pair{w, static_cast<int>(d.height * w / d.width)})) << width;
    }
    EXPECT_FALSE(captureArea(0, 0, 0, 10, 100));
}

// A dialog-like window on a thread of its own (UI Automation asks it through its messages) that
// records the mouse messages it gets, in screen coordinates.
class Helper {
public:
    Helper() {
        std::promise<HWND> made;
        auto f = made.get_future();
        thread_ = std::thread([this, &made] { run(made); });
        top = f.get();
    }
    ~Helper() {
        if (top) ::PostMessageW(top, WM_CLOSE, 0, 0);
        thread_.join();
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        seen_.clear();
    }
    HWND top = nullptr;
    RECT at{100, 100, 500, 400};

private:
    static LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
        if (m == WM_DESTROY) ::PostQuitMessage(0);
        return ::DefWindowProcW(h, m, w, l);
    }
    void note(const MSG& m) {
        const char* what = nullptr;
        switch (m.message) {
        case WM_LBUTTONDOWN: what = "ldown"; break;
        case WM_LBUTTONUP: what = "lup"; break;
        case WM_RBUTTONDOWN: what = "rdown"; break;
        case WM_RBUTTONUP: what = "rup"; break;
        case WM_MOUSEWHEEL: {
            std::lock_guard lk(mu_);
            seen_.push_back("wheel " + std::to_string(GET_WHEEL_DELTA_WPARAM(m.wParam)));
            return;
        }
        default: return;
        }
        POINT p{static_cast<short>(LOWORD(m.lParam)), static_cast<short>(HIWORD(m.lParam))};
        ::ClientToScreen(m.hwnd, &p);
        std::lock_guard lk(mu_);
        seen_.push_back(std::string(what) + " " + std::to_string(p.x) + "," + std::to_string(p.y));
    }
    void run(std::promise<HWND>& made) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"OrvTargetsHelper";
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        ::RegisterClassW(&wc);
        HWND h = ::CreateWindowExW(0, L"OrvTargetsHelper", L"Targets helper", WS_POPUP | WS_VISIBLE, at.left, at.top,
                                   at.right - at.left, at.bottom - at.top, nullptr, nullptr, wc.hInstance, nullptr);
        auto child = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int hh) {
            ::CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, hh, h, nullptr, wc.hInstance,
                              nullptr);
        };
        child(L"BUTTON", L"OK", BS_PUSHBUTTON, 20, 20, 80, 28);
        child(L"BUTTON", L"Cancel", BS_PUSHBUTTON, 120, 20, 80, 28);
        child(L"BUTTON", L"Remember me", BS_AUTOCHECKBOX, 20, 70, 160, 24);
        child(L"EDIT", L"", WS_BORDER, 20, 110, 200, 24);
        ::SetForegroundWindow(h);
        made.set_value(h);
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            note(msg);
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> seen_;
};

template <class F> bool eventually(F f) {
    for (int i = 0; i < 100; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(30ms);
    }
    return f();
}

// Whether this system serves the UI Automation class at all, asked apart from the program.
HRESULT automationServed() {
    HRESULT hr = E_FAIL;
    std::thread([&] {
        HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IUnknown* a = nullptr;
        hr = ::CoCreateInstance(uia::clsidCUIAutomation, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&a));
        if (a) a->Release();
        if (SUCCEEDED(init)) ::CoUninitialize();
    }).join();
    return hr;
}

TEST(Targets, ScanOfARealWindowAndItsBadges) {
    Helper helper;
    ASSERT_TRUE(helper.top);
    initHotButtons();
    test::LogCapture log;
    int posted = 0;
    TargetEnv env = systemTargetEnv();
    env.foreground = [&] { return reinterpret_cast<std::uintptr_t>(helper.top); };
    env.postBadges = [&] { ++posted; };
    env.clickAt = [](std::int64_t x, std::int64_t y, const std::string& b, std::int64_t n) {
        return systemPointer().clickAt(x, y, b, n);
    };
    env.numbersOn = [] { return false; };
    env.numbersAfterClick = [] {};
    env.clock = &systemClock();
    Targets targets(env);
    HRESULT served = automationServed();
    TargetScan scan = targets.scanTargets(false);
    if (FAILED(served)) {
        // No UI Automation here (Wine without the class): the scan says so and gives nothing,
        // no title, no badges; the scan itself is proved on the host against a fake.
        std::printf("UI Automation not served (0x%08lx): the unavailable path checked\n",
                    static_cast<unsigned long>(served));
        EXPECT_EQ(log.count(fmt::format("targets: UI Automation unavailable ({:x})", static_cast<unsigned long>(served))),
                  1);
        EXPECT_EQ(scan.title, "");
        EXPECT_TRUE(scan.items.empty());
        EXPECT_EQ(posted, 0);
        EXPECT_TRUE(targets.current().list.empty());
    } else {
        EXPECT_EQ(scan.title, "Targets helper");
        EXPECT_EQ(posted, 1);
        EXPECT_FALSE(log.has("targets: UI Automation unavailable"));
        // What this UI Automation lists: printed for the record; an empty list is no failure.
        std::printf("targets found: %zu\n", scan.items.size());
        for (const Target& t : scan.items) {
            std::printf("  %lld %s %s%s at %lld,%lld\n", static_cast<long long>(t.N), t.Kind.c_str(), t.Name.c_str(),
                        t.Hot ? " (hot)" : "", static_cast<long long>(t.rect.left), static_cast<long long>(t.rect.top));
            EXPECT_EQ(&t - scan.items.data() + 1, t.N);
        }
    }
    EXPECT_FALSE(targets.clickTarget(99, "")) << "a number the scan did not give";

    // The badges: the pool's windows have the styles and the blue shows on the screen.
    std::vector<Target> list{Target{.N = 7, .Name = "x", .Kind = "button", .rect = {600, 500, 680, 530}}};
    drawBadges(list, true);
    HWND badge = ::FindWindowW(L"OrvalescaBadge", nullptr);
    ASSERT_TRUE(badge);
    LONG_PTR ex = ::GetWindowLongPtrW(badge, GWL_EXSTYLE);
    for (LONG_PTR bit : {LONG_PTR{WS_EX_TOPMOST}, LONG_PTR{WS_EX_TRANSPARENT}, LONG_PTR{WS_EX_TOOLWINDOW},
                         LONG_PTR{WS_EX_LAYERED}, LONG_PTR{WS_EX_NOACTIVATE}})
        EXPECT_TRUE(ex & bit) << std::hex << bit;
    EXPECT_TRUE(::IsWindowVisible(badge));
    RECT br{};
    ::GetWindowRect(badge, &br);
    EXPECT_EQ(br.left, 600 - (br.right - br.left) / 3);
    EXPECT_EQ(br.top, 500 - (br.bottom - br.top) / 3);
    bool blue = eventually([&] {
        MSG m;
        while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&m);
        HDC dc = ::GetDC(nullptr);
        COLORREF c = ::GetPixel(dc, (br.left + br.right) / 2 - 8, br.top + 4);
        ::ReleaseDC(nullptr, dc);
        // Blended at 235 of 255 over what lies beneath: mostly the badge's blue.
        return GetBValue(c) > 200 && GetRValue(c) < 110 && GetGValue(c) < 160;
    });
    EXPECT_TRUE(blue);
    drawBadges(list, false);
    EXPECT_FALSE(::IsWindowVisible(badge));
}

TEST(Pointer, MovesClicksAndWheelsReachAWindow) {
    Helper helper;
    ASSERT_TRUE(helper.top);
    Pointer& p = systemPointer();
    p.moveTo(300, 250);
    POINT c{};
    ASSERT_TRUE(eventually([&] { return ::GetCursorPos(&c) && std::abs(c.x - 300) <= 1 && std::abs(c.y - 250) <= 1; }))
        << c.x << "," << c.y;
    p.mouseInput(Msg{.T = "mouse", .Dx = 4, .Dy = -3});
    EXPECT_TRUE(eventually([&] { return ::GetCursorPos(&c) && c.x != 300; })) << "a relative move";
    std::printf("relative move of 4,-3 from 300,250 ended at %ld,%ld\n", c.x, c.y);
    helper.clear();
    ASSERT_TRUE(p.clickAt(320, 260, "", 2));
    p.mouseInput(Msg{.T = "scroll", .Dy = -3});
    p.mouseInput(Msg{.T = "mdown", .Btn = "right"});
    p.mouseInput(Msg{.T = "mup", .Btn = "right"});
    std::vector<std::string> want{"ldown 320,260", "lup 320,260", "ldown 320,260", "lup 320,260", "wheel -360",
                                  "rdown 320,260", "rup 320,260"};
    EXPECT_TRUE(eventually([&] { return helper.seen().size() >= want.size(); }));
    auto seen = helper.seen();
    ASSERT_EQ(seen.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Within a pixel: the absolute move is scaled to 0..65535 and back.
        auto [wk, wv] = std::pair{want[i].substr(0, want[i].find(' ')), want[i].substr(want[i].find(' ') + 1)};
        EXPECT_EQ(seen[i].substr(0, seen[i].find(' ')), wk) << i;
        if (wv.find(',') != std::string::npos) {
            int sx = 0, sy = 0, wx = 0, wy = 0;
            std::sscanf(seen[i].c_str() + seen[i].find(' ') + 1, "%d,%d", &sx, &sy);
            std::sscanf(wv.c_str(), "%d,%d", &wx, &wy);
            EXPECT_LE(std::abs(sx - wx), 1) << seen[i];
            EXPECT_LE(std::abs(sy - wy), 1) << seen[i];
        } else {
            EXPECT_EQ(seen[i], want[i]);
        }
    }
}

// Wine may or may not have a playback endpoint here: with one the typed interfaces answer, without
// one every call fails cleanly as "no playback device".
TEST(Audio, TypedInterfacesAnswerOrSayThereIsNoDevice) {
    AudioPort& a = systemAudio();
    float peak = a.audioPeak();
    EXPECT_GE(peak, 0.0f);
    EXPECT_LE(peak, 1.0f);
    float any = a.audioPeakAny();
    EXPECT_GE(any, 0.0f);
    EXPECT_LE(any, 1.0f);
    auto before = a.volume();
    auto st = a.setVolume(30);
    if (!before) {
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().is(errNoPlayback)) << st.error().message();
        EXPECT_EQ(st.error().message(), "set volume: no playback device");
        return;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(a.volume(), 30);
    EXPECT_FALSE(a.audioMuted()) << "setting the volume unmutes";
    ASSERT_TRUE(a.setAudioMute(true));
    EXPECT_TRUE(a.audioMuted());
    ASSERT_TRUE(a.setAudioMute(false));
    ASSERT_TRUE(a.setVolume(*before));
}

// A late slot of an interface mingw-w64 lacks, called through our own declaration.
TEST(Com, MeterDeclarationReachesItsLastSlot) {
    ComInit com;
    ASSERT_TRUE(com.ok());
    ComPtr<IMMDeviceEnumerator> e;
    if (FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  e.putVoid())))
        GTEST_SKIP() << "no Core Audio";
    ComPtr<IMMDevice> dev;
    if (FAILED(e->GetDefaultAudioEndpoint(eRender, eMultimedia, dev.put()))) GTEST_SKIP() << "no playback device";
    ComPtr<IAudioMeterInformation> m;
    if (FAILED(dev->Activate(iidAudioMeterInformation, CLSCTX_ALL, nullptr, m.putVoid())) || !m)
        GTEST_SKIP() << "no peak meter";
    DWORD mask = 0xFFFFFFFF;
    HRESULT hr = m->QueryHardwareSupport(&mask);
    EXPECT_TRUE(SUCCEEDED(hr) || hr == E_NOTIMPL) << std::hex << hr;
    UINT channels = 0;
    EXPECT_EQ(vcall<4>(m.get(), &channels), m->GetMeteringChannelCount(&channels))
        << "slot 4 is GetMeteringChannelCount";
}

TEST(Com, BstrEndsAtItsFirstNul) {
    EXPECT_EQ(bstrToString(nullptr), L"");
    EXPECT_EQ(bstrToString(::SysAllocStringLen(L"ab\0cd", 5)), L"ab");
    EXPECT_EQ(bstrToString(::SysAllocString(L"hello")), L"hello");
}

// A minimised window whose program has stopped answering: restoring it does not wait for it.
TEST(Switch, RestoringAHungProgramsMinimisedWindowDoesNotWait) {
    std::atomic<HWND> hwnd{nullptr};
    HANDLE hang = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread program([&] {
        HWND h = ::CreateWindowExW(0, L"STATIC", L"Hung program", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                   nullptr, ::GetModuleHandleW(nullptr), nullptr);
        ::ShowWindow(h, SW_SHOWMINNOACTIVE);
        MSG m;
        while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            ::DispatchMessageW(&m);
        hwnd = h;
        // Hung: answers no message until the test lets it go.
        ::WaitForSingleObject(hang, 10000);
        while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            ::DispatchMessageW(&m);
        ::DestroyWindow(h);
    });
    while (!hwnd.load())
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(::IsIconic(hwnd.load()));
    auto t0 = std::chrono::steady_clock::now();
    systemSwitch().restoreIfIconic(reinterpret_cast<std::uintptr_t>(hwnd.load()));
    auto took = std::chrono::steady_clock::now() - t0;
    ::SetEvent(hang);
    program.join();
    ::CloseHandle(hang);
    EXPECT_LT(took, 1s);
}

} // namespace
} // namespace orv
