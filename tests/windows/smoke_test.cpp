#include "base/task.h"
#include "base/utf.h"
#include "base/win.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace orv {
namespace {

// The adapters' basics against the real Win32 API.
TEST(WindowsSmoke, SystemProceduresResolveFromTheSystemFolder) {
    SysProc<int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT, WORD, DWORD)> timeoutBox(L"user32.dll", "MessageBoxTimeoutW");
    EXPECT_TRUE(timeoutBox);
    SysProc<void(WINAPI*)()> missing(L"user32.dll", "NoSuchProcedureAnywhere");
    EXPECT_FALSE(missing);
    EXPECT_EQ(systemModule(L"no-such-library.dll"), nullptr);
}

TEST(WindowsSmoke, WidenMatchesTheSystemConversion) {
    std::string text = "Hello \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xf0\x9f\x98\x80";
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring sys(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), sys.data(), n);
    EXPECT_EQ(widen(text), sys);
    EXPECT_EQ(narrow(sys), text);
}

// Short tasks end while the next ones start. A thread record reused by the threads library
// while its last owner was still exiting ran one task twice and lost another, or crashed on a
// freed task; it showed on a machine with two busy cores (the program starts a thread for every
// small job).
TEST(WindowsSmoke, ManyShortTasksRunEachExactlyOnce) {
    constexpr int n = 2000;
    auto runs = std::make_shared<std::array<std::atomic<int>, n>>();
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < n; ++i)
        startTask("short", [runs, done, i] {
            (*runs)[i].fetch_add(1);
            done->fetch_add(1);
        });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done->load() < n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(done->load(), n);
    int wrong = 0;
    for (int i = 0; i < n; ++i)
        wrong += (*runs)[i].load() != 1;
    EXPECT_EQ(wrong, 0);
}

} // namespace
} // namespace orv
