#include "media/walk.h"

#include "base/win.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

namespace orv {

namespace {
// A folder's path may not reach 248 characters without the long form (a file's, 260).
constexpr std::size_t longFrom = 248;
} // namespace

std::filesystem::path longPath(const std::filesystem::path& p) {
    std::wstring s = p.wstring();
    // Shorter paths stay as they are: every call already takes them.
    if (s.size() < longFrom || s.starts_with(L"\\\\?\\")) return p;
    std::replace(s.begin(), s.end(), L'/', L'\\');
    if (s.starts_with(L"\\\\")) // a share's path is absolute already
        return std::filesystem::path(L"\\\\?\\UNC\\" + std::filesystem::path(s.substr(2)).lexically_normal().wstring());
    std::error_code ec;
    std::filesystem::path a = std::filesystem::absolute(p, ec);
    if (ec) return p;
    // The "\\?\" form is taken literally: backslashes only, no "." or ".." left in it.
    s = a.lexically_normal().wstring();
    std::replace(s.begin(), s.end(), L'/', L'\\');
    return std::filesystem::path(L"\\\\?\\" + s);
}

Result<std::vector<std::filesystem::path>> folderEntries(const std::filesystem::path& dir) {
    // FindFirstFileExW takes the long form, where the library's own listing stops short.
    std::wstring pattern = longPath(dir / L"*").wstring();
    WIN32_FIND_DATAW fd{};
    HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    std::vector<std::filesystem::path> out;
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND) return out;
        return fail(winErrorText(e));
    }
    do {
        std::wstring n = fd.cFileName;
        if (n != L"." && n != L"..") out.emplace_back(n);
    } while (::FindNextFileW(h, &fd));
    DWORD e = ::GetLastError();
    ::FindClose(h);
    if (e != ERROR_NO_MORE_FILES) return fail(winErrorText(e));
    return out;
}

EntryKind entryKind(const std::filesystem::path& p) {
    // The standard library does not see junctions as links: the attributes do.
    DWORD a = ::GetFileAttributesW(longPath(p).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        DWORD e = ::GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? EntryKind::missing : EntryKind::unreadable;
    }
    if (a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return EntryKind::other;
    if (a & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
    return EntryKind::file;
}

} // namespace orv
