/*
 * Passes note file calls on to the system's own, except that a write stores only the first half of
 * its bytes and then reports an error. Since size, truncate and close still work, a test can check
 * how the caller deals with the partial text left behind.
 */
#pragma once
// Note files that let half of every write through and then fail it, as a full disk does.
#include "commands/notes.h"

#include <filesystem>
#include <memory>
#include <string_view>

namespace orv::test {

class HalfWrites final : public NoteFiles {
public:
    class File final : public NoteFile {
    public:
        explicit File(std::unique_ptr<NoteFile> f) : f_(std::move(f)) {}
        Result<std::uint64_t> size() override { return f_->size(); }
        Result<std::size_t> write(std::string_view b) override {
            // The half is rounded down: 5 bytes store 2, and a single byte stores none.
            auto n = f_->write(b.substr(0, b.size() / 2));
            // A real write error is handed on in place of the simulated one.
            if (!n) return n;
            return fail("write: the disk is full");
        }
        Status truncate(std::uint64_t n) override { return f_->truncate(n); }
        Status close() override { return f_->close(); }

    private:
        std::unique_ptr<NoteFile> f_;
    };
    Status makeDirs(const std::filesystem::path& d) override { return systemNoteFiles().makeDirs(d); }
    Result<std::unique_ptr<NoteFile>> openAppend(const std::filesystem::path& p) override {
        auto f = systemNoteFiles().openAppend(p);
        if (!f) return fail(f.error());
        return std::make_unique<File>(std::move(*f));
    }
};

} // namespace orv::test
