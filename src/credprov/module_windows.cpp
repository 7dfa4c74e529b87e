#include "credprov/module_windows.h"

#include "credprov/tile.h"

#include "base/win.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace orv::credprov {

std::atomic<long> liveObjects{0};
HMODULE thisModule = nullptr;

namespace {

constexpr std::wstring_view dataDirName = L"Orvalesca Sign-in";

// A file the log may be appended to: a plain file with one name. LogonUI writes as LocalSystem,
// so a link planted in the folder must never lead that write to another file.
bool plainFile(HANDLE f) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(f, &info)) return false;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return false;
    return info.nNumberOfLinks == 1;
}

// The data folder as LogonUI may use it: a plain folder owned by SYSTEM or Administrators. A user
// may create a folder of that name, or a junction, before the set-up does.
std::optional<std::wstring> usableDataFile(std::wstring_view name) {
    auto dir = dataFile(L"");
    if (!dir) return std::nullopt;
    dir->pop_back(); // the separator
    auto facts = folderFactsAt(*dir);
    if (!facts || folderRefusal(*facts)) return std::nullopt;
    return dataFile(name);
}

void writeLogLine(std::string_view message) {
    auto path = usableDataFile(L"credprov.log");
    if (!path) return;
    // Never created here: the set-up makes it.
    FileHandle f(::CreateFileW(path->c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f) return;
    LARGE_INTEGER size{};
    std::optional<std::uint64_t> known;
    if (::GetFileSizeEx(f.get(), &size)) known = static_cast<std::uint64_t>(size.QuadPart);
    if (plainFile(f.get()) && logWritable(known)) {
        SYSTEMTIME t{};
        ::GetLocalTime(&t);
        std::string line = formatLogLine(t.wHour, t.wMinute, t.wSecond, ::GetCurrentProcessId(), message);
        DWORD n = 0;
        ::WriteFile(f.get(), line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
    }
}

} // namespace

std::optional<std::wstring> dataFile(std::wstring_view name) {
    auto base = programDataFolder();
    if (!base) return std::nullopt;
    std::wstring path = *base;
    if (!path.ends_with(L'\\')) path += L'\\';
    path += dataDirName;
    path += L'\\';
    path += name;
    return path;
}

bool dataFileExists(std::wstring_view name) {
    auto path = usableDataFile(name);
    return path && ::GetFileAttributesW(path->c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> readDataFile(std::wstring_view name, std::size_t max) {
    auto path = usableDataFile(name);
    if (!path) return std::nullopt;
    FileHandle f(::CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return std::nullopt;
    std::string out(max, '\0');
    std::size_t got = 0;
    while (got < max) {
        DWORD n = 0;
        if (!::ReadFile(f.get(), out.data() + got, static_cast<DWORD>(max - got), &n, nullptr) || n == 0) break;
        got += n;
    }
    f.reset();
    out.resize(got);
    return out;
}

void logLine(std::string_view message) noexcept {
    // A line that cannot be written is dropped: the log has nowhere to report its own failures.
    try {
        writeLogLine(message);
    } catch (...) {
    }
}

void logf(const char* format, ...) noexcept {
    char buf[logLineMax];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0) return;
    logLine(std::string_view(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1)));
}

} // namespace orv::credprov
