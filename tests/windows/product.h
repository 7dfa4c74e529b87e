#pragma once
// Where the tests find Orvalesca.exe: the build folder the Linux side passes as ORV_BIN_DIR.
#include <windows.h>

#include <string>

namespace orv::test {

inline std::wstring envVar(const wchar_t* name) {
    DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring v(n, L'\0');
    v.resize(::GetEnvironmentVariableW(name, v.data(), n));
    return v;
}

// Wine shows the Unix root as drive Z:.
inline std::wstring productExe() {
    std::wstring dir = envVar(L"ORV_BIN_DIR");
    if (!dir.empty() && dir[0] == L'/') {
        for (auto& c : dir)
            if (c == L'/') c = L'\\';
        dir = L"Z:" + dir;
    }
    return dir + L"\\Orvalesca.exe";
}

} // namespace orv::test
