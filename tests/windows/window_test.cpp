// The main window where no WebView2 runtime is installed (Wine has none): the offer to download it
// instead of a window, one box however often the window is asked for, and the program going on.
#include "base/utf.h"
#include "link/addrs.h"
#include "ui/window.h"
#include "windows/boxtext.h"
#include "windows/uihook.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace orv
