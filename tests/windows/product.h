#pragma once
// Where the tests find Orvalesca.exe: the build folder the Linux side passes as ORV_BIN_DIR.
#include <windows.h>

#include <optional>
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

// Runs Orvalesca.exe with the arguments: its exit code, or nothing when it did not end within the
// wait (it is then ended).
inline std::optional<DWORD> runProduct(const std::wstring& args, DWORD waitMs = 60000) {
    std::wstring exe = productExe();
    std::wstring cmd = L"\"" + exe + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return std::nullopt;
    ::CloseHandle(pi.hThread);
    std::optional<DWORD> code;
    if (::WaitForSingleObject(pi.hProcess, waitMs) == WAIT_OBJECT_0) {
        DWORD c = 0;
        ::GetExitCodeProcess(pi.hProcess, &c);
        code = c;
    } else {
        ::TerminateProcess(pi.hProcess, 99);
    }
    ::CloseHandle(pi.hProcess);
    return code;
}

} // namespace orv::test
