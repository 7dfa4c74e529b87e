#pragma once
// What the whole DLL shares: its count of live objects, the sign-in data folder and its files as
// the process sees them, and the provider's log.
#ifndef _WIN32
#error "credprov/module_windows.h is for the Windows build only"
#endif
#include <windows.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace orv::credprov {

// Live providers and tiles plus server locks: DllCanUnloadNow answers S_OK only at 0.
extern std::atomic<long> liveObjects;
// This DLL, as its entry point was given it.
extern HMODULE thisModule;

// "<ProgramData>\Orvalesca Sign-in\<name>", with ProgramData as the system gives it to this process
// (its environment, else the known folder); nothing when neither can be read.
std::optional<std::wstring> dataFile(std::wstring_view name);
bool dataFileExists(std::wstring_view name);
// At most max bytes of a file of the data folder; nothing when it cannot be read.
std::optional<std::string> readDataFile(std::wstring_view name, std::size_t max);

// Appends one line to "credprov.log" in the data folder (never created here), while the log is
// within its size. Never given a password or a credential line.
void logLine(std::string_view message) noexcept;
// The same with printf-style arguments.
void logf(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

} // namespace orv::credprov
