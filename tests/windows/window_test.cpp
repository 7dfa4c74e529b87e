// The main window where no WebView2 runtime is installed (Wine has none): the offer to download it
// instead of a window, one box however often the window is asked for, and the program going on.
// Then on a stand-in runtime (fakewv2/webview2.cpp) whose answers come late or never.
#include "base/clock.h"
#include "base/utf.h"
#include "link/addrs.h"
#include "ui/uiclock.h"
#include "ui/window.h"
#include "unit/fakes/log_capture.h"
#include "windows/boxtext.h"
#include "windows/product.h"
#include "windows/uihook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv {
namespace {

using wintest::waitFor;
using namespace std::chrono_literals;

std::vector<HWND> offerBoxes() {
    return test::ownTopWindows([](HWND w) {
        wchar_t cls[16] = {}, title[64] = {};
        ::GetClassNameW(w, cls, 16);
        ::GetWindowTextW(w, title, 64);
        return ::IsWindowVisible(w) && std::wstring(cls) == L"#32770" && std::wstring(title) == L"Orvalesca" &&
               test::boxText(w).starts_with(L"Orvalesca is running");
    });
}

// The box comes up while the user types elsewhere: the keyboard goes back to the user's window at
// once and stays there (dictation would answer the box), and No is its default.
TEST(MainWindowWithoutRuntime, OffersTheRuntimeInOneBoxThatLeavesTheKeyboardWhereItWas) {
    wintest::KeyWindow other;
    ASSERT_TRUE(waitFor([&] { return ::GetForegroundWindow() == other.get(); }, 5s));
    openWindow();
    ASSERT_TRUE(waitFor([] { return offerBoxes().size() == 1; }, 15s)) << "no offer box";
    HWND box = offerBoxes()[0];
    EXPECT_EQ(narrow(test::boxText(box)), offerWebView2Text(hostname()));
    EXPECT_FALSE(mainWindowExists());
    EXPECT_EQ(mainHwnd.load(), 0u);
    EXPECT_TRUE(waitFor([&] { return ::GetForegroundWindow() == other.get(); }, 3s)) << "the box kept the keyboard";
    // Enter answers with the default push button.
    auto isDefault = [box](int id) { return (::GetWindowLongW(::GetDlgItem(box, id), GWL_STYLE) & 0x0F) == BS_DEFPUSHBUTTON; };
    EXPECT_TRUE(isDefault(IDNO));
    EXPECT_FALSE(isDefault(IDYES));
    EXPECT_TRUE(::IsWindowVisible(box));

    // A second request (a phone's "help") shows the same box on top, still without the keyboard.
    openWindow();
    openWindow();
    waitFor([] { return false; }, 500ms); // a second box would have had time to appear
    EXPECT_EQ(offerBoxes().size(), 1u);
    EXPECT_EQ(::GetForegroundWindow(), other.get()) << "the box took the keyboard";
    EXPECT_TRUE(::GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_TOPMOST);
    pushState(); // nothing open: nothing to push, nothing opened

    // A request while the box closes, its task not yet ended, is not lost: it offers again. The
    // request is made on the box's own thread as the box is destroyed.
    static HWND closing = nullptr;
    closing = box;
    HHOOK cbt = ::SetWindowsHookExW(
        WH_CBT,
        [](int code, WPARAM w, LPARAM l) -> LRESULT {
            if (code == HCBT_DESTROYWND && reinterpret_cast<HWND>(w) == closing) openWindow();
            return ::CallNextHookEx(nullptr, code, w, l);
        },
        nullptr, ::GetWindowThreadProcessId(box, nullptr));
    ASSERT_NE(cbt, nullptr);
    ::PostMessageW(box, WM_COMMAND, IDNO, 0);
    EXPECT_TRUE(waitFor([box] { return !::IsWindow(box); }, 10s));
    ::UnhookWindowsHookEx(cbt);
    ASSERT_TRUE(waitFor([] { return offerBoxes().size() == 1; }, 15s)) << "the request as the box closed was lost";

    // No: the program goes on, and a later request offers again.
    for (HWND w : offerBoxes()) ::PostMessageW(w, WM_COMMAND, IDNO, 0);
    ASSERT_TRUE(waitFor([] { return offerBoxes().empty(); }, 10s));
    waitFor([] { return false; }, 200ms); // the box's task has ended
    openWindow();
    ASSERT_TRUE(waitFor([] { return offerBoxes().size() == 1; }, 15s)) << "no second offer";
    for (HWND w : offerBoxes()) ::PostMessageW(w, WM_COMMAND, IDNO, 0);
    EXPECT_TRUE(waitFor([] { return offerBoxes().empty(); }, 10s));
}

TEST(MainWindowWithoutRuntime, ScaledFollowsTheSystemDpi) {
    HDC dc = ::GetDC(nullptr);
    int dpi = ::GetDeviceCaps(dc, LOGPIXELSX);
    ::ReleaseDC(nullptr, dc);
    EXPECT_EQ(scaled(96), std::max(dpi, 96));
}

// The stand-in runtime, found where Windows' own installer registers the runtime, for this user.
class MainWindowOnAFakeRuntime : public ::testing::Test {
protected:
    static constexpr wchar_t key[] = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

    void SetUp() override {
        std::wstring dir = test::envVar(L"ORV_BIN_DIR");
        ASSERT_FALSE(dir.empty()) << "ORV_BIN_DIR is not set";
        for (auto& c : dir)
            if (c == L'/') c = L'\\';
        if (dir[0] == L'\\') dir = L"Z:" + dir;
        std::wstring location = dir + L"\\fakewv2";
        dll_ = ::LoadLibraryW((location + L"\\1.0.0.0\\EBWebView\\x64\\EmbeddedBrowserWebView.dll").c_str());
        ASSERT_NE(dll_, nullptr) << "the stand-in runtime is not built";
        hang = proc<void (*)(int)>("fakeWebView2Hang");
        onClose = proc<void (*)(void (*)())>("fakeWebView2OnClose");
        eventsFn_ = proc<int (*)(char*, int)>("fakeWebView2Events");
        proc<void (*)()>("fakeWebView2Clear")();
        hang(0);
        onClose(nullptr);
        HKEY k = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        auto set = [&](const wchar_t* name, const std::wstring& v) {
            ::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                             static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
        };
        set(L"pv", L"1.0.0.0");
        set(L"location", location);
        ::RegCloseKey(k);
    }
    void TearDown() override {
        if (hang) hang(0);
        if (onClose) onClose(nullptr);
        closeWindow();
        ::RegDeleteTreeW(HKEY_CURRENT_USER, key);
        ::RegDeleteKeyW(HKEY_CURRENT_USER, key);
    }

    template <class F> F proc(const char* name) {
        auto f = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(dll_, name)));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    std::string events() {
        std::string buf(static_cast<std::size_t>(eventsFn_(nullptr, 0)) + 1, '\0');
        buf.resize(static_cast<std::size_t>(eventsFn_(buf.data(), static_cast<int>(buf.size()))));
        return buf;
    }
    int count(const std::string& event) {
        std::string all = events();
        int n = 0;
        for (std::size_t at = all.find(event); at != std::string::npos; at = all.find(event, at + 1)) ++n;
        return n;
    }
    // Closes the open window as its user does, and waits until it is gone.
    void closeWindow() {
        if (HWND h = reinterpret_cast<HWND>(mainHwnd.load())) ::PostMessageW(h, WM_CLOSE, 0, 0);
        EXPECT_TRUE(waitFor([] { return !mainWindowExists() && mainHwnd.load() == 0; }, 10s));
    }

    HMODULE dll_ = nullptr;
    void (*hang)(int) = nullptr;
    void (*onClose)(void (*)()) = nullptr;
    int (*eventsFn_)(char*, int) = nullptr;
};

// The bridge is in place before the page's document is created, and the page gets it; the
// navigation the host did not start is refused, and the page's own first call is answered.
// A request to open the window while it is closing opens a fresh one.
TEST_F(MainWindowOnAFakeRuntime, LoadsThePageWithItsBridgeAndOpensAgainWhenAskedWhileClosing) {
    openWindow(false);
    ASSERT_TRUE(waitFor([&] { return count("reply ") == 1; }, 15s)) << events();
    std::string e = events();
    EXPECT_NE(e.find("navigation about:blank cancelled\n"), std::string::npos) << e;
    EXPECT_NE(e.find("navigation data:text/html;charset=utf-8,page allowed\n"
                     "document data:text/html;charset=utf-8,page with the bridge\n"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find("reply {\"id\":1,\"result\":\"{"), std::string::npos) << e;
    EXPECT_EQ(count("document "), 1) << e;
    EXPECT_TRUE(mainWindowExists());
    EXPECT_NE(mainHwnd.load(), 0u);
    pushState();
    EXPECT_TRUE(waitFor([&] { return count("script render(") == 1; }, 5s)) << events();

    // Someone asks for the window just as its user closes it: a new one comes.
    onClose([] { openWindow(false); });
    ::PostMessageW(reinterpret_cast<HWND>(mainHwnd.load()), WM_CLOSE, 0, 0);
    ASSERT_TRUE(waitFor([&] { return count("close") == 1; }, 10s)) << events();
    onClose(nullptr);
    EXPECT_TRUE(waitFor([&] { return count("reply ") == 2 && mainWindowExists(); }, 15s))
        << "the request made while the window closed was lost\n" << events();
    EXPECT_EQ(count("environment asked for"), 2);
}

// An environment or a controller that never comes: past the limit the attempt is given up with a
// log line, and the next request opens the window.
TEST_F(MainWindowOnAFakeRuntime, ARuntimeThatNeverAnswersIsGivenUpAndTheNextOpenTriesAgain) {
    struct Case {
        int hang;
        const char* asked;
    };
    for (Case c : {Case{1, "environment asked for"}, Case{2, "controller asked for"}}) {
        SCOPED_TRACE(c.asked);
        proc<void (*)()>("fakeWebView2Clear")();
        VirtualClock clock;
        setUiClock(&clock);
        struct Restore {
            ~Restore() { setUiClock(nullptr); }
        } restore;
        test::LogCapture log;
        hang(c.hang);
        openWindow(false);
        ASSERT_TRUE(waitFor([&] { return count(c.asked) == 1; }, 10s)) << events();
        openWindow(false); // still being made: nothing
        clock.advance(windowStartLimit - 1ms);
        waitFor([] { return false; }, 300ms);
        EXPECT_FALSE(log.has("did not start")) << "given up before the limit";
        EXPECT_EQ(count("environment asked for"), 1);
        clock.advance(1ms);
        EXPECT_TRUE(waitFor([&] { return log.has("main window: WebView2 did not start within 30 s"); }, 5s))
            << log.text();
        hang(0);
        EXPECT_TRUE(waitFor(
            [&] {
                openWindow(false);
                return mainWindowExists();
            },
            10s))
            << "the next request did not open the window\n" << events();
        EXPECT_TRUE(waitFor([&] { return count("reply ") == 1; }, 10s)) << events();
        closeWindow();
    }
}

} // namespace
} // namespace orv
