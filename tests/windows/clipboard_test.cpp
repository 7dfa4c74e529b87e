// The clipboard service on the real clipboard: formats saved and put back, private markers, and
// real pastes into another process's EDIT control.
#include "typing/clipboard.h"

#include "commands/otp.h"

#include "base/clock.h"
#include "base/task.h"
#include "typing/input.h"
#include "windows/typetarget.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace orv {
namespace {

using namespace wintest;
using namespace std::chrono_literals;

// A 2x2 24-bit device-independent bitmap.
std::vector<std::uint8_t> smallDib() {
    // A row holds 2 pixels x 3 bytes = 6 bytes, padded to a multiple of 4, so 8; two rows make the
    // 16 bytes of biSizeImage. Pixels are stored blue, green, red, and a positive height means
    // bottom row first: red and green below, blue and white above.
    BITMAPINFOHEADER bi{};
    bi.biSize = sizeof bi;
    bi.biWidth = 2;
    bi.biHeight = 2;
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    bi.biCompression = BI_RGB;
    bi.biSizeImage = 16;
    std::vector<std::uint8_t> out(sizeof bi + 16);
    std::memcpy(out.data(), &bi, sizeof bi);
    const std::uint8_t pixels[16] = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0};
    std::memcpy(out.data() + sizeof bi, pixels, 16);
    return out;
}

// Needs the clipboard open, and emptied by the caller if the old content is to go. The block must
// be GMEM_MOVEABLE, as SetClipboardData requires.
bool put(UINT format, const void* data, std::size_t n) {
    HGLOBAL g = ::GlobalAlloc(GMEM_MOVEABLE, n);
    std::memcpy(::GlobalLock(g), data, n);
    ::GlobalUnlock(g);
    // On success the system owns the block and it must not be freed here; only after a failure is
    // it still ours.
    if (::SetClipboardData(format, g)) return true;
    ::GlobalFree(g);
    return false;
}

// Copies the bytes out before closing, because the handle belongs to the clipboard and may go away
// afterwards. An empty result stands for a clipboard that would not open as well as for a missing
// format.
std::vector<std::uint8_t> get(UINT format) {
    std::vector<std::uint8_t> out;
    if (!::OpenClipboard(nullptr)) return out;
    if (HANDLE h = ::GetClipboardData(format)) {
        // GlobalSize may be larger than the size asked for, so the tests compare the leading bytes
        // and check only that the result is at least as long.
        std::size_t n = ::GlobalSize(h);
        if (auto* p = static_cast<const std::uint8_t*>(::GlobalLock(h))) {
            out.assign(p, p + n);
            ::GlobalUnlock(h);
        }
    }
    ::CloseClipboard();
    return out;
}

std::wstring clipText() {
    auto b = get(CF_UNICODETEXT);
    std::wstring s;
    // Joins two bytes into one UTF-16 unit, low byte first: 0x41 0x00 gives 0x0041, "A". It stops
    // at the terminator, so spare bytes at the end of the block do not count.
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        wchar_t c = static_cast<wchar_t>(b[i] | (b[i + 1] << 8));
        if (!c) break;
        s.push_back(c);
    }
    return s;
}

std::vector<UINT> clipFormats() {
    std::vector<UINT> out;
    if (!::OpenClipboard(nullptr)) return out;
    // Zero starts the walk and zero ends it. Formats the system can derive are listed too, such as
    // CF_BITMAP when only a CF_DIB was put.
    for (UINT f = ::EnumClipboardFormats(0); f; f = ::EnumClipboardFormats(f))
        out.push_back(f);
    ::CloseClipboard();
    return out;
}

bool hasFormat(UINT f) {
    auto all = clipFormats();
    return std::find(all.begin(), all.end(), f) != all.end();
}

// The user's clipboard: a text, a bitmap and a format of their program's own.
void userCopy(UINT custom) {
    ASSERT_TRUE(::OpenClipboard(nullptr));
    ::EmptyClipboard();
    const std::wstring text = L"the user's words";
    // The size includes the terminator: 16 characters and one zero make 17 x 2 = 34 bytes.
    ASSERT_TRUE(put(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t)));
    auto dib = smallDib();
    ASSERT_TRUE(put(CF_DIB, dib.data(), dib.size()));
    ASSERT_TRUE(put(custom, "custom!", 8));
    ::CloseClipboard();
}

// The engine and the service use each other: pastes go from eng to svc, and svc presses the keys
// through eng. The paster is therefore set in SetUp, when both exist.
struct RealClipboard : HookAndTarget {
    void SetUp() override {
        HookAndTarget::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so it has to be
        // checked here before going on.
        if (HasFatalFailure()) return;
        eng.setPaster([this](const std::string& s) { svc.pasteText(s); });
    }
    // Waits until the pending restore has run.
    bool restored(int ms = 6000) {
        // Polls every 20 ms, 300 times for the default 6 s, which is well over the two seconds a
        // restore waits.
        for (int i = 0; i < ms / 20 && svc.restorePending(); ++i)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(200ms); // the restore task finishes after it cleared the timer
        return !svc.restorePending();
    }

    UINT custom = ::RegisterClipboardFormatW(L"Orvalesca Test Format");
    TypingEngine eng{systemInjector(), systemKeyboard(), systemDesktop()};
    ClipboardService svc{systemClipboard(),
                         systemClock(),
                         {.pressPaste = [this] { eng.pressPaste(); },
                          .typeUnicode = [this](const std::string& s) { eng.typeUnicode(s, "enter"); },
                          .spawn = [](std::function<void()> fn) { startTask("clipboard", std::move(fn)); },
                          .awaitKeys =
                              [](std::int64_t mark) {
                                  waitInjectedSeen(mark, 2s);
                                  std::this_thread::sleep_for(50ms);
                              }}};
};

TEST_F(RealClipboard, SaveAndRestoreKeepEveryFormat) {
    userCopy(custom);
    auto saved = svc.saveClipboard();
    ASSERT_TRUE(saved) << saved.error().message();
    bool sawDib = false, sawCustom = false;
    for (const auto& it : *saved) {
        // The saved list must hold none of the formats the service says it skips.
        EXPECT_FALSE(clipboardSkips(it.format)) << it.format;
        sawDib |= it.format == CF_DIB;
        sawCustom |= it.format == custom;
    }
    EXPECT_TRUE(sawDib);
    EXPECT_TRUE(sawCustom);
    // Overwriting the clipboard first proves that what is read later came from the restore and was
    // not simply left there.
    ASSERT_TRUE(svc.writeClipboard("scratch"));
    EXPECT_EQ(clipText(), L"scratch");
    ASSERT_TRUE(svc.restoreClipboard(*saved));
    EXPECT_EQ(clipText(), L"the user's words");
    auto dib = smallDib();
    auto back = get(CF_DIB);
    ASSERT_GE(back.size(), dib.size());
    EXPECT_TRUE(std::equal(dib.begin(), dib.end(), back.begin()));
    EXPECT_TRUE(hasFormat(CF_BITMAP)) << "the platform rebuilds the bitmap handle from the DIB";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(get(custom).data())), "custom!");
}

TEST_F(RealClipboard, PrivateWriteCarriesTheThreeMarkers) {
    ASSERT_TRUE(svc.writeClipboardPrivate("private words"));
    EXPECT_EQ(clipText(), L"private words");
    // Registering a name again returns the id it already has, so this finds the very formats the
    // service wrote.
    for (const wchar_t* name : {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory",
                                L"CanUploadToCloudClipboard"}) {
        UINT f = ::RegisterClipboardFormatW(name);
        EXPECT_TRUE(hasFormat(f));
        auto v = get(f);
        ASSERT_GE(v.size(), 4u);
        // Or-ing the four bytes gives zero only if each is zero, so the whole 32-bit value is 0.
        EXPECT_EQ(v[0] | v[1] | v[2] | v[3], 0);
    }
}

TEST_F(RealClipboard, AMultiLinePasteKeepsTheUsersTextAndBitmap) {
    userCopy(custom);
    HWND e = target->focus(multiLine);
    ASSERT_NE(e, nullptr);
    eng.typeByPaste("first line\nsecond line", "enter");
    // The line feed given to the engine arrives as carriage return and line feed, which is what a
    // multi-line EDIT breaks lines on.
    EXPECT_EQ(waitText(e, L"first line\r\nsecond line"), L"first line\r\nsecond line");
    ASSERT_TRUE(restored());
    EXPECT_EQ(clipText(), L"the user's words");
    auto dib = smallDib();
    auto back = get(CF_DIB);
    ASSERT_GE(back.size(), dib.size());
    EXPECT_TRUE(std::equal(dib.begin(), dib.end(), back.begin()));
    EXPECT_TRUE(hasFormat(custom));
}

TEST_F(RealClipboard, BackToBackPastesEachLandWhole) {
    userCopy(custom);
    HWND e = target->focus(singleLine);
    ASSERT_NE(e, nullptr);
    svc.pasteText("alpha ");
    // Follows at once, with no wait for the first paste's restore. What comes back at the end must
    // be the user's words, not the "alpha " that the first paste put there.
    svc.pasteText("beta");
    EXPECT_EQ(waitText(e, L"alpha beta"), L"alpha beta") << "both pastes land whole";
    ASSERT_TRUE(restored());
    EXPECT_EQ(clipText(), L"the user's words");
}

TEST_F(RealClipboard, ACopyDuringTheTwoSecondsStays) {
    userCopy(custom);
    HWND e = target->focus(singleLine);
    ASSERT_NE(e, nullptr);
    svc.pasteText("dictated");
    EXPECT_EQ(waitText(e, L"dictated"), L"dictated");
    // Stands for the user copying something while the restore is still to come. The check waits
    // until nothing is pending, so the restore has had its chance to overwrite this text.
    ASSERT_TRUE(svc.writeClipboard("copied meanwhile"));
    ASSERT_TRUE(restored());
    EXPECT_EQ(clipText(), L"copied meanwhile");
}

// A one-time code waits on the real clipboard; one second after the user pasted it into another
// program it is gone and the user's text is back. (Here the test, not the keyboard hook, says that
// Ctrl+V went down.)
TEST_F(RealClipboard, ACodeLeavesOneSecondAfterItsPaste) {
    HWND e = target->focus(singleLine);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(::OpenClipboard(nullptr));
    ::EmptyClipboard();
    const std::wstring mine = L"the user's text";
    ASSERT_TRUE(put(CF_UNICODETEXT, mine.c_str(), (mine.size() + 1) * sizeof(wchar_t)));
    ::CloseClipboard();

    OneTimeCodes codes(svc, systemClock(),
                       {.previewSet = [](const std::string&, bool, int) {},
                        .phoneLang = [] { return std::string("en-US"); },
                        .spawn = [](std::function<void()> fn) { startTask("otp clear", std::move(fn)); }});
    codes.handleOtp("493 817");
    // The space that was in the code is dropped before it reaches the clipboard.
    ASSERT_EQ(clipText(), L"493817");
    eng.pressKey("ctrl+v", 1);
    ASSERT_EQ(waitText(e, L"493817"), L"493817");
    // Taken before otpPasted, so the measured time cannot come out shorter than the real wait.
    auto pasted = std::chrono::steady_clock::now();
    codes.otpPasted();
    EXPECT_EQ(clipText(), L"493817") << "gone before the second was up";
    // Polls for at least 250 x 20 ms = 5 s, longer than the 4 s limit below, so a late restore
    // fails on its time and not on a wrong text.
    for (int i = 0; i < 250 && clipText() != mine; ++i)
        std::this_thread::sleep_for(20ms);
    auto took = std::chrono::steady_clock::now() - pasted;
    EXPECT_EQ(clipText(), mine);
    // 900 ms and not 1 s leaves a little slack for timer rounding.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
    EXPECT_FALSE(codes.held());
}

} // namespace
} // namespace orv
