/*
 * Does the file work through Win32 handles, turning GetLastError codes into error values. The
 * atomic writer fills and flushes a temporary file, closes it, and only then moves it over the
 * target, trying again while another process holds that. On failure the temporary file is deleted.
 */
#include "base/file.h"
#include "base/win.h"

#include <atomic>

namespace orv {

namespace {

// Errors that can pass once another process lets go of the file; the replace loop tries again only
// on these.
bool transient(DWORD e) { return e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION; }

Status writeAll(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile counts in a DWORD, so large data goes in chunks of at most 1 GiB: 2.5 GiB
        // takes at least three calls.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &n, nullptr)) return fail(lastError("write"));
        bytes.remove_prefix(n);
    }
    return {};
}

} // namespace

Result<std::string> readFile(const std::filesystem::path& p, std::size_t limit) {
    // Sharing everything lets others write, rename or delete the file during the read. The open
    // still fails if another holder does not share reading.
    FileHandle f(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) {
        // Taken at once, before building the message can overwrite it.
        DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return fail(wrap(pathText(p), errNotFound));
        return fail(winError("open " + pathText(p), e));
    }
    LARGE_INTEGER size{};
    // Refuses a large file before reading any of it. If the size cannot be had, or the file grows
    // meanwhile, the check in the loop still holds the limit.
    if (::GetFileSizeEx(f.get(), &size) && static_cast<unsigned long long>(size.QuadPart) > limit)
        return fail("read " + pathText(p) + ": file too large");
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return fail(lastError("read " + pathText(p)));
        if (n == 0) break;
        if (out.size() + n > limit) return fail("read " + pathText(p) + ": file too large");
        out.append(buf, n);
    }
    return out;
}

Status writeFileAtomic(const std::filesystem::path& target, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    auto tmp = target;
    tmp += L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++) + L".tmp";
    {
        // CREATE_NEW fails if the name is taken. Share mode 0 also bars renaming while the handle
        // is open, so this block must end before the move.
        FileHandle f(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f) return fail(lastError("create " + pathText(tmp)));
        auto st = writeAll(f.get(), bytes);
        if (st && !::FlushFileBuffers(f.get())) st = fail(lastError("flush"));
        if (!st) {
            // The handle must close first, or the delete would meet a sharing violation.
            f.reset();
            ::DeleteFileW(tmp.c_str());
            return st;
        }
    }
    // A backup tool or a virus scanner may hold the target for a moment.
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return {};
        DWORD e = ::GetLastError();
        // Attempts 0 to 9 make ten tries with nine sleeps of 50 ms, so a held target fails after
        // about 450 ms. Other errors end the loop at once.
        if (!transient(e) || attempt >= 9) {
            ::DeleteFileW(tmp.c_str());
            return fail(winError("replace " + pathText(target), e));
        }
        ::Sleep(50);
    }
}

Status writeFileInPlace(const std::filesystem::path& target, std::string_view bytes) {
    FileHandle f(::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return fail(lastError("create " + pathText(target)));
    auto st = writeAll(f.get(), bytes);
    if (st) ::FlushFileBuffers(f.get());
    return st;
}

Status makeDirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // An error does not count when the folder stands there anyway, for instance because another
    // process made it meanwhile.
    if (ec && !std::filesystem::is_directory(dir)) return fail("mkdir " + pathText(dir) + ": " + ec.message());
    return {};
}

Status moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(lastError("rename"));
    return {};
}

Status removeFile(const std::filesystem::path& p) {
    if (!::DeleteFileW(p.c_str())) {
        DWORD e = ::GetLastError();
        // A file already gone counts as removed.
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return fail(winError("remove", e));
    }
    return {};
}

} // namespace orv
