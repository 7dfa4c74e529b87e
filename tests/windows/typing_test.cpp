// The typing engine on the real adapters, typing into EDIT controls of another process.
#include "typing/input.h"

#include "unit/fakes/log_capture.h"
#include "windows/typetarget.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace orv {
namespace {

using namespace wintest;

// A new object for each test, so the engine and the captured log start fresh, while the hook and
// the target program live on for the whole suite. That is why tests begin with focus, which also
// empties the control.
struct RealTyping : HookAndTarget {
    TypingEngine eng{systemInjector(), systemKeyboard(), systemDesktop()};
    test::LogCapture log;
};

// The Hebrew letters lie outside Latin layouts, and the emoji takes two UTF-16 units, so a
// surrogate pair has to arrive whole and in order.
TEST_F(RealTyping, UnicodeLatinHebrewAndEmoji) {
    HWND e = target->focus(singleLine);
    ASSERT_NE(e, nullptr);
    // The counter runs on through the whole process, so only its change during this test means
    // anything.
    std::int64_t untagged = untaggedInjected.load();
    const std::string text = "Hi \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xf0\x9f\x98\x80";
    eng.typeUnicode(text, "");
    EXPECT_EQ(waitText(e, widen(text)), widen(text));
    EXPECT_TRUE(waitAllSeen()) << "the hook saw every event as the program's own";
    EXPECT_EQ(untaggedInjected.load(), untagged);
}

TEST_F(RealTyping, LayoutKeysWithShiftRuns) {
    HWND e = target->focus(singleLine);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(systemKeyboard().inputLayout(), 0u);
    const std::string text = "Hello World, ABC def!";
    eng.typeKeys(text, "");
    EXPECT_EQ(waitText(e, widen(text)), widen(text));
    // The text has 21 characters. The zero proves that none fell back to Unicode input, which the
    // control's text alone could not show.
    EXPECT_TRUE(log.has("typing: 21 chars by keys, 0 by unicode")) << (log.lines().empty() ? "" : log.lines().back());
    EXPECT_TRUE(waitAllSeen());
}

TEST_F(RealTyping, EnterStyleGivesCrLfPerLine) {
    HWND e = target->focus(multiLine);
    ASSERT_NE(e, nullptr);
    // One bare line feed and one CR LF: each must give a single line break, not two for the pair.
    eng.typeUnicode("one\ntwo\r\nthree", "enter");
    EXPECT_EQ(waitText(e, L"one\r\ntwo\r\nthree"), L"one\r\ntwo\r\nthree");
    ::SetWindowTextW(e, L"");
    eng.typeKeys("Up\nDown", "enter");
    EXPECT_EQ(waitText(e, L"Up\r\nDown"), L"Up\r\nDown");
}

TEST_F(RealTyping, SelectPreviousWordOnARealEdit) {
    HWND e = target->focus(multiLine);
    ASSERT_NE(e, nullptr);
    Desktop& desk = systemDesktop();
    auto id = reinterpret_cast<WindowId>(e);
    ::SendMessageW(e, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"one two  "));
    ::SendMessageW(e, EM_SETSEL, 9, 9);
    // The text is 9 long with the caret at its end. Going back passes the two spaces and then
    // "two", which starts at 4, so the spaces are selected with the word.
    ASSERT_TRUE(eng.selectPreviousWord(id));
    EXPECT_EQ(desk.selection(id), (std::pair<std::size_t, std::size_t>{4, 9}));

    // Past 65,535 characters only the pointer form of EM_GETSEL tells where the caret is. A
    // single-line control: Wine wraps a long multi-line text slowly.
    e = target->focus(singleLine);
    id = reinterpret_cast<WindowId>(e);
    std::wstring longText(70000, L'a');
    longText += L" tail";
    ::SendMessageW(e, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(longText.c_str()));
    ::SendMessageW(e, EM_SETSEL, longText.size(), longText.size());
    // 70,000 letters and the 5 characters of " tail" put the caret at 70005; the word itself
    // starts after the space, at 70001.
    ASSERT_EQ(desk.selection(id), (std::pair<std::size_t, std::size_t>{70005, 70005}));
    ASSERT_TRUE(eng.selectPreviousWord(id));
    EXPECT_EQ(desk.selection(id), (std::pair<std::size_t, std::size_t>{70001, 70005}));

    ::SendMessageW(e, EM_SETSEL, 0, 3);
    EXPECT_FALSE(eng.selectPreviousWord(id)) << "a selection is left alone";
}

TEST_F(RealTyping, DeleteWordAndDeleteLineInARealEdit) {
    HWND e = target->focus(multiLine);
    ASSERT_NE(e, nullptr);
    ::SendMessageW(e, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"abc\r\none two  "));
    ::SendMessageW(e, EM_SETSEL, 14, 14);
    // 3 letters, 2 for the line break and 9 more put the caret at 14. "two" goes with the spaces
    // after it, and the space before it stays.
    eng.deleteWord();
    EXPECT_EQ(waitText(e, L"abc\r\none "), L"abc\r\none ");

    ::SendMessageW(e, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"abc\r\n"));
    ::SendMessageW(e, EM_SETSEL, 5, 5);
    eng.pressKey("deleteline", 1);
    EXPECT_EQ(waitText(e, L"abc"), L"abc") << "an empty line goes without the line above";

    ::SendMessageW(e, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"abc\r\ndef"));
    ::SendMessageW(e, EM_SETSEL, 8, 8);
    // The caret is at the end of "def", and the line break before it goes too, so no empty line is
    // left.
    eng.pressKey("deleteline", 1);
    EXPECT_EQ(waitText(e, L"abc"), L"abc");
}

// Wine delivers injected events slowly (milliseconds each), so speed is judged as a ratio to a
// bare SendInput of the same events into the same control.
TEST_F(RealTyping, UnicodeTypingKeepsPaceWithABareSendInput) {
    const std::string text = "The quick brown fox jumps over the lazy dog, twice over.";
    // The clock starts once the control is focused and stops when the whole text is read back, so
    // it covers delivery and not just the sending call. waitText polls every 20 ms, which limits
    // how fine the result is.
    auto timeIt = [&](const std::function<void()>& type) {
        HWND e = target->focus(singleLine);
        auto t0 = std::chrono::steady_clock::now();
        type();
        std::wstring got = waitText(e, widen(text));
        EXPECT_EQ(got, widen(text));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    double bare = timeIt([&] {
        std::vector<INPUT> in;
        // A key-down and a key-up for each UTF-16 unit: 56 characters make 112 events, sent below
        // in one call.
        for (wchar_t c : widen(text))
            for (DWORD up : {0ul, static_cast<unsigned long>(KEYEVENTF_KEYUP)}) {
                INPUT x{};
                x.type = INPUT_KEYBOARD;
                x.ki.wScan = c;
                x.ki.dwFlags = KEYEVENTF_UNICODE | up;
                // Tagged, so that the counting hook does the same work here as for the program's
                // own events.
                x.ki.dwExtraInfo = injectedTag;
                in.push_back(x);
            }
        ::SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
    });
    double ours = timeIt([&] { eng.typeUnicode(text, ""); });
    std::printf("typing under Wine: %zu chars, bare SendInput %.3f s, typeUnicode %.3f s, ratio %.2f\n", text.size(),
                bare, ours, ours / bare);
    EXPECT_LT(ours / bare, 2.0);
}

} // namespace
} // namespace orv
