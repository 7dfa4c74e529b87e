// Focus anchors on real windows: two top-level windows with an EDIT each, a sentence that starts in
// the first, the focus moved to the second, and the rest of the sentence typed into the first by
// the real worker, focus control and UI Automation thread. Also the declared UI Automation
// interfaces: their ids and virtual-table entries, and what Wine's UI Automation answers.
#include "typing/anchor.h"

#include "typing/typing.h"
#include "typing/uia.h"
#include "unit/fakes/log_capture.h"
#include "windows/typetarget.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <wrl/client.h>

namespace orv {
namespace {

using namespace wintest;
using namespace std::chrono_literals;
using Microsoft::WRL::ComPtr;

// The entry of a virtual member function in its table: g++ (Itanium ABI, mingw included) keeps
// one plus the byte offset in the pointer-to-member's first word.
template <class M> std::size_t slotOf(M m) {
    // Rep mirrors the two words of a pointer-to-member. adj is never read; it is there so that the
    // sizes match and memcpy fills ptr from the first word.
    struct Rep {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    } r;
    // Where the compiler lays out member pointers in another size, the build stops here instead of
    // memcpy copying the wrong bytes.
    static_assert(sizeof(M) == sizeof(Rep));
    std::memcpy(&r, &m, sizeof r);
    // With 8-byte pointers, the entry at index 3 lies at byte offset 24, so the first word is 25
    // and (25 - 1) / 8 gives 3 again.
    return (r.ptr - 1) / sizeof(void*);
}

// The braces, dashes and 32 hex digits make 38 characters, 39 with the terminator, so 40 is
// enough. StringFromGUID2 writes upper-case digits, which is why the expected texts below are
// upper case.
std::string guidText(const GUID& g) {
    wchar_t buf[40];
    ::StringFromGUID2(g, buf, 40);
    return narrow(buf);
}

// A wrong digit in one of these ids would still compile and only show at run time, as a class that
// cannot be created or an interface that is refused. Comparing the printed form catches it without
// needing UI Automation on the machine.
TEST(UiaDeclarations, IdsAreThePlatformsPublishedValues) {
    EXPECT_EQ(guidText(uia::clsidCUIAutomation), "{FF48DBA4-60EF-4201-AA87-54103EEF594E}");
    EXPECT_EQ(guidText(uia::clsidCUIAutomation8), "{E22AD333-B25F-460C-83D0-0581107395C9}");
    EXPECT_EQ(guidText(uia::iidIUIAutomation), "{30CBE57D-D9D0-452A-AB13-7AC5AC4825EE}");
    EXPECT_EQ(guidText(uia::iidIUIAutomation2), "{34723AFF-0C9D-49D0-9896-7AB52DF8CD8A}");
    EXPECT_EQ(guidText(uia::iidIUIAutomationElement), "{D22108AA-8AC5-49A5-837B-37BBB3D7591E}");
    EXPECT_EQ(guidText(uia::iidTextPattern), "{32EBA289-3583-42C9-9C59-3B6D9A1E9B6A}");
    EXPECT_EQ(guidText(uia::iidTextRange), "{A543CC6A-F4AE-494B-8239-C814481187A8}");
    EXPECT_EQ(guidText(uia::iidTextRangeArray), "{CE4AE76A-E717-4C98-81EA-47371D028EB6}");
}

// Indexes count from the start of the table, where IUnknown's three methods take 0 to 2, so an
// interface's own first method is 3. IUIAutomation2 derives from IUIAutomation and goes on where
// that ends: 57 is the last base entry checked, 58 the first of the derived one. A method left out
// or swapped in a declaration shifts the ones after it, and a call would then land in another
// function with other arguments, so entries are sampled from the beginning, middle and end.
TEST(UiaDeclarations, EveryEntryWeCallSitsAtItsDocumentedPlace) {
    using namespace uia;
    struct Entry {
        const char* name;
        std::size_t slot, want;
    } entries[] = {
        {"IUIAutomation::CompareElements", slotOf(&IUIAutomation::CompareElements), 3},
        {"IUIAutomation::ElementFromHandle", slotOf(&IUIAutomation::ElementFromHandle), 6},
        {"IUIAutomation::GetFocusedElement", slotOf(&IUIAutomation::GetFocusedElement), 8},
        {"IUIAutomation::CreateCacheRequest", slotOf(&IUIAutomation::CreateCacheRequest), 20},
        {"IUIAutomation::CreatePropertyCondition", slotOf(&IUIAutomation::CreatePropertyCondition), 23},
        {"IUIAutomation::AddFocusChangedEventHandler", slotOf(&IUIAutomation::AddFocusChangedEventHandler), 39},
        {"IUIAutomation::GetPatternProgrammaticName", slotOf(&IUIAutomation::GetPatternProgrammaticName), 50},
        {"IUIAutomation::ElementFromIAccessibleBuildCache", slotOf(&IUIAutomation::ElementFromIAccessibleBuildCache),
         57},
        {"IUIAutomation2::get_AutoSetFocus", slotOf(&IUIAutomation2::get_AutoSetFocus), 58},
        {"IUIAutomation2::put_ConnectionTimeout", slotOf(&IUIAutomation2::put_ConnectionTimeout), 61},
        {"IUIAutomation2::put_TransactionTimeout", slotOf(&IUIAutomation2::put_TransactionTimeout), 63},
        {"IUIAutomationElement::SetFocus", slotOf(&IUIAutomationElement::SetFocus), 3},
        {"IUIAutomationElement::GetCurrentPropertyValue", slotOf(&IUIAutomationElement::GetCurrentPropertyValue), 10},
        {"IUIAutomationElement::GetCurrentPatternAs", slotOf(&IUIAutomationElement::GetCurrentPatternAs), 14},
        {"IUIAutomationTextPattern::GetSelection", slotOf(&IUIAutomationTextPattern::GetSelection), 5},
        {"IUIAutomationTextRangeArray::get_Length", slotOf(&IUIAutomationTextRangeArray::get_Length), 3},
        {"IUIAutomationTextRangeArray::GetElement", slotOf(&IUIAutomationTextRangeArray::GetElement), 4},
        {"IUIAutomationTextRange::GetText", slotOf(&IUIAutomationTextRange::GetText), 12},
        {"IUIAutomationTextRange::MoveEndpointByUnit", slotOf(&IUIAutomationTextRange::MoveEndpointByUnit), 14},
        {"IUIAutomationTextRange::MoveEndpointByRange", slotOf(&IUIAutomationTextRange::MoveEndpointByRange), 15},
    };
    // EXPECT rather than ASSERT, so one run names every shifted entry; the first one that is off
    // shows where a declaration went wrong.
    for (const auto& e : entries)
        EXPECT_EQ(e.slot, e.want) << e.name;
}

// Two top-level windows with an EDIT each, on a thread of their own, as another application.
class TwoWindows {
public:
    // Returns only once both windows exist. top and edit are plain arrays written by the other
    // thread; the store to ready_ after they are filled, and the load here, make them readable
    // without a lock.
    TwoWindows() {
        // Started in the body and not in the initialiser list, because run() uses tid_ and ready_,
        // which are declared after thread_ and would not be constructed yet.
        thread_ = std::thread([this] { run(); });
        while (!ready_.load())
            std::this_thread::sleep_for(5ms);
    }
    // WM_QUIT makes GetMessageW return 0, so run() leaves its loop and destroys the windows
    // itself; DestroyWindow works only on the thread that created them. The join keeps the members
    // alive until that is done.
    ~TwoWindows() {
        ::PostThreadMessageW(tid_.load(), WM_QUIT, 0, 0);
        thread_.join();
    }
    // As the user does it: the window comes to the front and its EDIT takes the focus.
    void user(int which) {
        ::SendMessageW(top[which], wmFront, 0, 0);
        // SendMessageW has already waited for proc to handle the message, but the change of
        // foreground window can show later. This polls for up to 100 x 20 ms = 2 s and returns
        // either way, so a test that depends on it asserts GetForegroundWindow itself.
        for (int i = 0; i < 100 && ::GetForegroundWindow() != top[which]; ++i)
            std::this_thread::sleep_for(20ms);
    }
    HWND top[2]{}, edit[2]{};

private:
    static constexpr UINT wmFront = WM_APP + 7;
    static LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
        // The steps run inside the window procedure because SetActiveWindow and SetFocus act on
        // the calling thread's own message queue. Called straight from the test thread they would
        // not reach these windows.
        if (m == wmFront) {
            ::ShowWindow(h, SW_RESTORE);
            ::SetForegroundWindow(h);
            ::SetActiveWindow(h);
            ::SetFocus(::GetDlgItem(h, 1));
            return 0;
        }
        // The default handling of WM_CLOSE destroys the window, which is how the closed-window
        // test gets rid of the first one.
        return ::DefWindowProcW(h, m, w, l);
    }
    void run() {
        // Peeking makes the system create this thread's message queue. It has to come before tid_
        // and ready_ are set, since PostThreadMessageW fails for a thread that has no queue yet.
        MSG msg;
        ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        tid_ = ::GetCurrentThreadId();
        // Each fixture registers the class again, but it stays registered for the life of the
        // process. From the second test on the call fails and the first registration, with the
        // same static proc, serves, so the result is not looked at.
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"OrvAnchorWindow";
        ::RegisterClassW(&wc);
        const wchar_t* titles[2] = {L"Anchor A", L"Anchor B"};
        for (int i = 0; i < 2; ++i) {
            // The windows stand side by side: the first covers x from 60 to 340, the second starts
            // at 60 + 300 = 360, so neither hides the other.
            top[i] = ::CreateWindowExW(0, L"OrvAnchorWindow", titles[i], WS_OVERLAPPEDWINDOW | WS_VISIBLE, 60 + 300 * i,
                                       60, 280, 120, nullptr, nullptr, wc.hInstance, nullptr);
            // For a child window the menu argument is its control id. The 1 must match the
            // GetDlgItem call in proc, or the EDIT would never get the focus.
            edit[i] = ::CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 10, 10, 250,
                                        24, top[i], reinterpret_cast<HMENU>(1), wc.hInstance, nullptr);
        }
        // Must stay after the loop that fills top and edit, because the constructor lets the test
        // read them as soon as this is set.
        ready_ = true;
        // The test is for > 0 because GetMessageW returns 0 for WM_QUIT and -1 for an error; both
        // end the loop.
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        // A window that a test has already closed is still in top; DestroyWindow then just fails
        // for it.
        for (HWND h : top)
            ::DestroyWindow(h);
    }
    std::thread thread_;
    std::atomic<DWORD> tid_{0};
    std::atomic<bool> ready_{false};
};

WindowId id(HWND h) {
    return reinterpret_cast<WindowId>(h);
}

// Members are built from top to bottom and torn down in reverse: worker goes before the caret and
// anchors it was given, and the two windows and the log capture outlive all three.
struct RealAnchors : ::testing::Test {
    // One hook serves the whole suite. The fixture's hookInstalled callback reads this pointer
    // when it is called, so it must stay set until the last test has ended.
    static inline CountingHook* hook = nullptr;
    static void SetUpTestSuite() { hook = new CountingHook; }
    static void TearDownTestSuite() {
        delete hook;
        hook = nullptr;
    }

    test::LogCapture log;
    TwoWindows w;
    ActivityMarks marks;
    // The callbacks are cut down to what the tests need: every non-zero handle counts as a work
    // window, and lastWork and trayPinned answer 0, so neither of them can offer a window in place
    // of the one in front.
    Anchors anchors{{.focus = focusControl(),
                     .uia = systemUia(),
                     .marks = marks,
                     .clock = systemClock(),
                     .hookInstalled = [] { return hook->installed(); },
                     .workWindow = [](WindowId h) { return h != 0; },
                     .lastWork = [] { return std::pair<WindowId, WindowId>{0, 0}; },
                     .trayPinned = [] { return WindowId{0}; },
                     .sleep = [](Duration d) { std::this_thread::sleep_for(d); }}};
    Caret caret{{.uia = systemUia(),
                 .marks = marks,
                 .clock = systemClock(),
                 .foreground = [] { return systemWindows().foreground(); }}};
    std::vector<std::string> previews;
    // The typing mode is fixed to "unicode", and the previews are collected so that a test can
    // count them.
    TypeWorker worker{{.engine = typingEngine(),
                       .clip = clipboardService(),
                       .desk = systemDesktop(),
                       .clock = systemClock(),
                       .anchors = anchors,
                       .caret = caret,
                       .mode = [] { return std::string("unicode"); },
                       .addDictated = [](std::int64_t) {},
                       .trimmedSpace = [](std::int64_t) {},
                       .previewSet = [this](const std::string& t, bool, int) { previews.push_back(t); },
                       .warnPhone = [](const std::string&) {},
                       .sleep = [](Duration d) { std::this_thread::sleep_for(d); }}};

    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // hook.
    void SetUp() override { ASSERT_TRUE(hook->installed()); }
    // Takes one phone message through both steps. anchorFor must come first, while m still holds
    // its content; handle takes it over by move.
    void phone(Msg m) {
        anchors.anchorFor(m);
        worker.handle(std::move(m));
    }
};

TEST_F(RealAnchors, TheRestOfTheSentenceLandsInTheFirstWindow) {
    w.user(0);
    ASSERT_EQ(::GetForegroundWindow(), w.top[0]);
    // As after an earlier phrase typed here: the sentence does not start with a switch, so its
    // leading space stays even where UI Automation cannot read the caret.
    caret.noteTyped();
    // The sentence is heard while the first window is in front, and that moment fixes the anchor.
    // After the focus has moved it would be taken from the second window.
    anchors.sentenceHeard("hello");
    AnchorPtr a = anchors.openAnchor();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->hwnd, id(w.top[0]));
    EXPECT_EQ(a->focus, id(w.edit[0])) << "GetGUIThreadInfo gave the focused EDIT";
    // Printed and not asserted, since the test has to pass with the window handles alone.
    std::printf("anchor: element %s\n", a->el ? "captured" : "none (UI Automation gave no focused element)");

    w.user(1);
    ASSERT_EQ(::GetForegroundWindow(), w.top[1]);
    phone({.T = "replace", .Text = "hello"});
    EXPECT_EQ(waitText(w.edit[0], L"hello"), L"hello");
    EXPECT_EQ(windowText(w.edit[1]), L"");
    // The worker stays in the first window between pieces of a sentence; it goes back only when
    // returnUser is called below.
    EXPECT_TRUE(worker.away());
    EXPECT_TRUE(log.has("typing where the sentence started: \"Anchor A\" (the focus had moved to \"Anchor B\"); focus "
                        "on Edit, started on Edit (restored: true)"))
        << log.text();

    // The second piece carries its own leading space. The noteTyped call above is what keeps it,
    // giving "hello world" and not "helloworld".
    phone({.T = "type", .Text = " world"});
    EXPECT_EQ(waitText(w.edit[0], L"hello world"), L"hello world");
    worker.returnUser();
    EXPECT_EQ(::GetForegroundWindow(), w.top[1]) << "the user is back where they were";
    EXPECT_EQ(guiFocus(id(w.top[1])).second, id(w.edit[1]));
    EXPECT_EQ(windowText(w.edit[1]), L"");
    EXPECT_TRUE(waitAllSeen());
}

TEST_F(RealAnchors, AClosedFirstWindowPutsTheTextOnTheClipboard) {
    w.user(0);
    anchors.sentenceHeard("gone");
    w.user(1);
    ::SendMessageW(w.top[0], WM_CLOSE, 0, 0);
    // SendMessageW returns after proc has destroyed the window, so this holds at once, with no
    // waiting.
    ASSERT_FALSE(::IsWindow(w.top[0]));
    phone({.T = "type", .Text = " for a window that closed"});
    // The leading space of the message is gone: on the clipboard the text stands alone and does
    // not continue anything.
    EXPECT_EQ(clipboardService().readClipboard(), "for a window that closed");
    EXPECT_EQ(previews.size(), 1u);
    EXPECT_EQ(windowText(w.edit[1]), L"");
}

// What Wine's UI Automation answers; a step it lacks is reported and skipped, not failed.
TEST_F(RealAnchors, WhatUiAutomationAnswersHere) {
    w.user(0);
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComPtr<uia::IUIAutomation> a;
    HRESULT hr = ::CoCreateInstance(uia::clsidCUIAutomation, nullptr, CLSCTX_INPROC_SERVER, uia::iidIUIAutomation,
                                    reinterpret_cast<void**>(a.GetAddressOf()));
    // Nothing below can run without the object, so the test ends as skipped, with the error code
    // in the message.
    if (FAILED(hr) || !a) GTEST_SKIP() << "no CUIAutomation here (0x" << std::hex << hr << ")";
    std::printf("uia: CUIAutomation created\n");

    ComPtr<uia::IUIAutomationElement> e1, e2;
    hr = a->ElementFromHandle(w.edit[0], e1.GetAddressOf());
    std::printf("uia: ElementFromHandle -> 0x%08lx\n", static_cast<unsigned long>(hr));
    // Two separate requests for the same window give two objects to compare; CompareElements
    // judges what they stand for, not their addresses.
    if (SUCCEEDED(hr) && e1 && SUCCEEDED(a->ElementFromHandle(w.edit[0], e2.GetAddressOf())) && e2) {
        BOOL same = FALSE;
        hr = a->CompareElements(e1.Get(), e2.Get(), &same);
        std::printf("uia: CompareElements -> 0x%08lx same=%d\n", static_cast<unsigned long>(hr), same);
        if (SUCCEEDED(hr)) {
            EXPECT_TRUE(same) << "two elements of one window are the same element";
        }
    }
    ComPtr<uia::IUIAutomationElement> f;
    hr = a->GetFocusedElement(f.GetAddressOf());
    std::printf("uia: GetFocusedElement -> 0x%08lx %s\n", static_cast<unsigned long>(hr), f ? "element" : "none");

    ComPtr<uia::IUIAutomation2> a2;
    hr = a->QueryInterface(uia::iidIUIAutomation2, reinterpret_cast<void**>(a2.GetAddressOf()));
    std::printf("uia: IUIAutomation2 -> 0x%08lx\n", static_cast<unsigned long>(hr));
    if (SUCCEEDED(hr) && a2) {
        // Writing 500 and reading it back exercises two neighbouring table entries with a real
        // object, beyond the index check above.
        HRESULT put = a2->put_ConnectionTimeout(500);
        DWORD got = 0;
        HRESULT get = a2->get_ConnectionTimeout(&got);
        std::printf("uia: connection time-out put 0x%08lx get 0x%08lx = %lu\n", static_cast<unsigned long>(put),
                    static_cast<unsigned long>(get), static_cast<unsigned long>(got));
        if (SUCCEEDED(put) && SUCCEEDED(get)) {
            EXPECT_EQ(got, 500u);
        }
    }
    // The program's own requests on its UI Automation thread answer or give up within their time.
    auto t0 = std::chrono::steady_clock::now();
    // The request gets 150 ms, while the check below allows a second, which leaves room for a slow
    // machine. Whether a character was found is only printed.
    CaretInfo c = systemUia().charBeforeCaret(150ms);
    std::printf("uia: charBeforeCaret ok=%d start=%d\n", c.ok, c.start);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// The program's client: the Windows 8 class when there is one, which takes the provider time-outs.
TEST(UiaClientMaking, TheWindows8ClassIsTriedFirstAndItsTimeOutsAreSet) {
    test::LogCapture log;
    bool has8 = false;
    UiaClient* client = nullptr;
    // COM is initialised on a thread of its own, so the test thread's COM state stays as it was.
    std::thread t([&] {
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            // The inner block releases this pointer before CoUninitialize; releasing it afterwards
            // would call into COM when it is already shut down on this thread.
            ComPtr<uia::IUIAutomation> a;
            has8 = SUCCEEDED(::CoCreateInstance(uia::clsidCUIAutomation8, nullptr, CLSCTX_INPROC_SERVER,
                                                uia::iidIUIAutomation, reinterpret_cast<void**>(a.GetAddressOf()))) &&
                   a;
        }
        client = systemUiaBackend().make();
        delete client;
        ::CoUninitialize();
    });
    // has8 and client are plain variables written by the thread; the join is what makes them ready
    // to read.
    t.join();
    std::printf("uia: CUIAutomation8 %s here\n", has8 ? "available" : "not available");
    // The probe above decides which log lines to expect, so the test holds on machines with and
    // without the class. Setting the time-outs may be refused even where the class exists, so
    // either log line will do.
    if (has8) {
        EXPECT_TRUE(log.has("uia: CUIAutomation8 created")) << log.text();
        EXPECT_TRUE(log.has("uia: provider time-outs 90 ms") || log.has("uia: provider time-outs not set"))
            << log.text();
        EXPECT_TRUE(client);
    } else {
        EXPECT_TRUE(log.has("uia: CUIAutomation8 failed (0x")) << log.text();
    }
}

} // namespace
} // namespace orv
