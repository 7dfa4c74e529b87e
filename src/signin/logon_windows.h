#pragma once
// What the sign-in's Windows files share among themselves: where its files are, the data folder,
// the roles' logs, the set-up and the service's entry. Never included by portable code.
#ifndef _WIN32
#error "signin/logon_windows.h is for the Windows build only"
#endif
#include "base/error.h"
#include "base/utf.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::logonwin {

inline constexpr std::wstring_view pipeName = L"\\\\.\\pipe\\OrvalescaLogon";

inline std::wstring wide(std::string_view s) {
    return widen(s);
}

// The program folder, its files, and the machine-wide data folder of the sign-in.
std::wstring programFiles();
std::wstring logonDir();
std::wstring logonExe();
std::wstring credProvPath();
std::wstring dataDir();
std::wstring storeMarkerPath();
// This process's session.
std::uint32_t ownSession();

// Makes the data folder at dir ours, or refuses what stands there (takeOver: moves it aside).
Status prepareDataFolder(const std::wstring& dir, bool takeOver);
Status ensureDataDir(bool takeOver = false);
// Whether files of the data folder may be read or deleted by name.
bool dataDirUsable();

// The role's log goes to its bounded file from here on.
void logonToFile(std::string_view role);

// The elevated set-up's two runs.
Status installLogonService(const std::vector<std::string>& args);
Status removeLogonService();

// The helper's body in the console session; the service's entry for the service manager.
void runLogonHelper(const std::vector<std::string>& args);
void WINAPI serviceMain(DWORD, LPWSTR*) noexcept;

} // namespace orv::logonwin
