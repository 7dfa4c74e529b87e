// The voice commands' actions on real windows: "go to" another program's window by its spoken
// name, keys and media keys reaching the focused window, the selection read from a real EDIT with
// the user's clipboard kept, the screenshot, and the audio interfaces on Wine's endpoint.
#include "commands/actions.h"
#include "commands/apps.h"
#include "commands/com.h"
#include "commands/media.h"
#include "commands/run.h"
#include "commands/shot.h"
#include "core/png.h"
#include "typing/typing.h"
#include "windows/typetarget.h"

#include <gtest/gtest.h>
#include <mbedtls/base64.h>

#include <atomic>
#include <cstring>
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

TEST(Shot, IsAPngOfTheScreensSize) {
    auto b64 = screenshotPNG();
    ASSERT_TRUE(b64) << b64.error().message();
    std::vector<std::uint8_t> png(b64->size());
    std::size_t n = 0;
    ASSERT_EQ(mbedtls_base64_decode(png.data(), png.size(), &n, reinterpret_cast<const unsigned char*>(b64->data()),
                                    b64->size()),
              0);
    png.resize(n);
    auto img = decodePng(png, 8192);
    ASSERT_TRUE(img) << img.error().message();
    ShotSize want = shotSize(static_cast<std::uint32_t>(::GetSystemMetrics(SM_CXSCREEN)),
                             static_cast<std::uint32_t>(::GetSystemMetrics(SM_CYSCREEN)));
    EXPECT_EQ(img->width, want.w);
    EXPECT_EQ(img->height, want.h);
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
