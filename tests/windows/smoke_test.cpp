#include "base/utf.h"
#include "base/win.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace orv
