/*
 * Implements the note file operations on plain POSIX calls. A note is taken by making the folder,
 * opening the file for append, asking its size, writing once and closing; the size is what the
 * file is cut back to when the write falls short. A failed call comes back as an Error whose text
 * is built from errno.
 */
#include "commands/notes.h"

#include "base/file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv {

namespace {

Error sysError(std::string_view what) {
    return Error(std::string(what) + ": " + std::strerror(errno));
}

class PosixNoteFile final : public NoteFile {
public:
    explicit PosixNoteFile(int fd) : fd_(fd) {}
    ~PosixNoteFile() override {
        if (fd_ >= 0) ::close(fd_);
    }

    Result<std::uint64_t> size() override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return fail(sysError("stat"));
        return static_cast<std::uint64_t>(st.st_size);
    }
    Result<std::size_t> write(std::string_view bytes) override {
        // EINTR means a signal came before any byte was written, so the whole write can be
        // repeated without doubling text. A short count is returned as it is, for appendNoteTo to
        // undo.
        for (;;) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return fail(sysError("write"));
        }
    }
    Status truncate(std::uint64_t size) override {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(sysError("truncate"));
        return {};
    }
    Status close() override {
        int fd = fd_;
        // Cleared before closing, so the destructor can't close the same number again after it has
        // gone to another file.
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0) return fail(sysError("close"));
        return {};
    }

private:
    int fd_;
};

class PosixNoteFiles final : public NoteFiles {
public:
    Status makeDirs(const std::filesystem::path& dir) override {
        std::error_code ec;
        if (std::filesystem::is_directory(dir, ec)) return {};
        // mkdir makes one level only, so parents come first: with just /a present, /a/b/c makes
        // /a/b and then itself.
        if (dir.has_parent_path() && dir.parent_path() != dir)
            if (auto st = makeDirs(dir.parent_path()); !st) return st;
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(sysError("mkdir " + pathText(dir)));
        return {};
    }
    Result<std::unique_ptr<NoteFile>> openAppend(const std::filesystem::path& p) override {
        int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return fail(sysError("open " + pathText(p)));
        return std::make_unique<PosixNoteFile>(fd);
    }
};

} // namespace

NoteFiles& systemNoteFiles() {
    // Never destroyed: a command task may still take a note while the process exits.
    static NoteFiles& files = *new PosixNoteFiles;
    return files;
}

std::string knownDocumentsDir() {
    return {};
}

std::string homeDir() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

} // namespace orv
