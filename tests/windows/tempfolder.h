#pragma once
// A fresh folder of a test's own under the user's temporary folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace orv::test {

inline std::filesystem::path tempFolder(const wchar_t* name) {
    wchar_t tmp[MAX_PATH];
    EXPECT_GT(::GetTempPathW(MAX_PATH, tmp), 0u);
    std::filesystem::path p = std::filesystem::path(tmp) / name;
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}

} // namespace orv::test
