#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/utf.h"
#include "base/win.h"
#include "core/config.h"
#include "core/update.h"
#include "windows/product.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <set>

namespace orv {
namespace {

namespace fs = std::filesystem;

// The program as built carries no signature: the check must say so from the file itself. A
// handle closed before the check made every file, signed or not, fail as an invalid handle.
TEST(WindowsUpdate, AnUnsignedInstallerIsRefusedForItsMissingSignature) {
    auto r = verifyAuthenticode(fs::path(test::productExe()), "Orvalesca Test Publisher");
    ASSERT_FALSE(r);
    std::string why = r.error().message();
    std::printf("unsigned: %s\n", why.c_str());
    const std::string noSignature = "(code " + std::to_string(static_cast<DWORD>(TRUST_E_NOSIGNATURE)) + ")";
    EXPECT_NE(why.find(noSignature), std::string::npos) << why;
}

TEST(WindowsRandom, SystemSourceGivesDistinctHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto h = randomHex(8);
        ASSERT_EQ(h.size(), 16u);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
        EXPECT_TRUE(seen.insert(h).second) << h;
    }
    auto code = randomCode();
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
}

// A user name outside the ANSI code page: the folder must come through as UTF-16.
TEST(WindowsConfig, AppDataOutsideTheCodePageIsKeptAndUsed) {
    wchar_t tmp[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, tmp), 0u);
    fs::path appData = fs::path(tmp) / (L"orv-\u05e9\u05dc\u05d5\u05dd-" + std::to_wstring(::GetCurrentProcessId()));
    fs::remove_all(appData);
    std::wstring saved;
    if (const wchar_t* v = ::_wgetenv(L"APPDATA")) saved = v;
    ASSERT_EQ(::_wputenv_s(L"APPDATA", appData.c_str()), 0);
    fs::path dir = configDir();
    EXPECT_EQ(dir, appData / L"Orvalesca");

    setLogToStderr(false);
    resetConfigForTests();
    loadConfig(dir);
    EXPECT_FALSE(fs::exists(dir / L"config.json"));
    allowConfigSaves();
    withConfig([](Config& c) { c.Look = "halo"; });
    withConfig([](Config& c) { c.Look = "island"; }); // replacing an existing file
    auto bytes = readFile(dir / L"config.json");
    ASSERT_TRUE(bytes) << bytes.error().message();
    bool valid = false;
    Config onDisk = decodeConfig(*bytes, &valid);
    EXPECT_TRUE(valid);
    EXPECT_EQ(onDisk.Look, "island");
    EXPECT_EQ(onDisk.ID.size(), 16u);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1u); // no temporary file left

    resetConfigForTests();
    ::_wputenv_s(L"APPDATA", saved.c_str());
    fs::remove_all(appData);
}

// localtime_s gives up before 1970 and after the year 3000; the date must still be one.
TEST(WindowsConfig, StatsDateOutsideTheRangeOfLocaltime) {
    struct Case {
        std::int64_t at;
        std::set<std::string> en, other;
    } cases[] = {
        {95623070400, {"Mar 5"}, {"5.3.5000"}}, // noon UTC
        {-86400 * 400, {"Jan 1", "Dec 31"}, {"1.1.1970", "31.12.1969"}},
        {std::numeric_limits<std::int64_t>::max(), {"Dec 30", "Dec 31"}, {"30.12.9999", "31.12.9999"}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.en.contains(statsDate(c.at, "en"))) << c.at << ": " << statsDate(c.at, "en");
        EXPECT_TRUE(c.other.contains(statsDate(c.at, "he"))) << c.at << ": " << statsDate(c.at, "he");
    }
}

} // namespace
} // namespace orv
