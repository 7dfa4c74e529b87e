/*
 * Does the file work on raw POSIX descriptors, turning errno into error values. Both writers share
 * writeAll; the atomic one fills a temporary file, flushes it and renames it over the target, in
 * that order. A failed step skips the later ones and the temporary file is unlinked.
 */
#include "base/file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orv {

namespace {

// Reads errno as it stands, so it must run before any further call that could change it.
Error sysError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// write may take fewer bytes than asked, so the loop goes on with the rest. Empty input succeeds
// without a call.
Status writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("write"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace

Result<std::string> readFile(const std::filesystem::path& p, std::size_t limit) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means a parent in the path is no folder, so the file cannot exist either.
        if (errno == ENOENT || errno == ENOTDIR) return fail(wrap(pathText(p), errNotFound));
        return fail(sysError("open " + pathText(p)));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Built before close, which may overwrite errno.
            auto e = sysError("read " + pathText(p));
            ::close(fd);
            return fail(e);
        }
        if (n == 0) break;
        // Checked before appending, so out never grows past limit. With limit 100000, chunks of
        // 65536 and 34464 pass and one more byte fails.
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return fail("read " + pathText(p) + ": file too large");
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Status writeFileAtomic(const std::filesystem::path& target, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    std::string suffix = ".";
    suffix += std::to_string(::getpid());
    suffix += '-';
    // The process id separates processes and the counter separates calls within one, giving for
    // example ".412-0.tmp" and then ".412-1.tmp".
    suffix += std::to_string(counter++);
    suffix += ".tmp";
    auto tmp = target;
    tmp += suffix;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sysError("create " + pathText(tmp)));
    auto st = writeAll(fd, bytes);
    // Flushed before the rename, so the target's name does not come to stand for data that has yet
    // to reach the disk.
    if (st && ::fsync(fd) != 0) st = fail(sysError("flush"));
    ::close(fd);
    if (st && ::rename(tmp.c_str(), target.c_str()) != 0) st = fail(sysError("rename"));
    if (!st) ::unlink(tmp.c_str());
    return st;
}

Status writeFileInPlace(const std::filesystem::path& target, std::string_view bytes) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sysError("create " + pathText(target)));
    auto st = writeAll(fd, bytes);
    ::close(fd);
    return st;
}

Status makeDirs(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    // Recursion ends at a folder that exists, at a path without a parent, or at the root, which is
    // its own parent.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        auto st = makeDirs(dir.parent_path());
        if (!st) return st;
    }
    // EEXIST is accepted because another process may make the folder after the look above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir " + pathText(dir)));
    return {};
}

Status moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(sysError("rename"));
    return {};
}

Status removeFile(const std::filesystem::path& p) {
    // A file already gone counts as removed.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove"));
    return {};
}

} // namespace orv
