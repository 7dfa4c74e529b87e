/*
 * Implements the note file operations on Win32 handles and finds the folders the notes path is
 * built from. A note's file is opened for append only, so size and write use that handle while
 * truncate opens a second one by path. Both handles share read, write and delete access; without
 * that the second open would fail while the first is held.
 */
#include "commands/notes.h"

#include "base/file.h"
#include "base/utf.h"
#include "base/win.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <utility>

namespace orv {

namespace {

class WinNoteFile final : public NoteFile {
public:
    WinNoteFile(FileHandle f, std::filesystem::path p) : f_(std::move(f)), path_(std::move(p)) {}

    Result<std::uint64_t> size() override {
        LARGE_INTEGER n{};
        if (!::GetFileSizeEx(f_.get(), &n)) return fail(lastError("size"));
        return static_cast<std::uint64_t>(n.QuadPart);
    }
    Result<std::size_t> write(std::string_view bytes) override {
        DWORD n = 0;
        if (!::WriteFile(f_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr))
            return fail(lastError("write"));
        return static_cast<std::size_t>(n);
    }
    Status truncate(std::uint64_t size) override {
        // The append handle may only add at the end: cutting needs write access of its own.
        FileHandle w(::CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!w) return fail(lastError("open for truncating"));
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(size);
        // SetEndOfFile cuts at the file pointer, so the pointer must move first: a file of 1030
        // bytes that held 1000 before the note is cut at 1000.
        if (!::SetFilePointerEx(w.get(), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(w.get()))
            return fail(lastError("truncate"));
        return {};
    }
    Status close() override {
        // Closed by hand because the result matters: appendNoteTo takes a failed close as a note
        // that may not be whole.
        HANDLE h = f_.release();
        if (h != INVALID_HANDLE_VALUE && !::CloseHandle(h)) return fail(lastError("close"));
        return {};
    }

private:
    FileHandle f_;
    std::filesystem::path path_;
};

class WinNoteFiles final : public NoteFiles {
public:
    Status makeDirs(const std::filesystem::path& dir) override { return orv::makeDirs(dir); }
    Result<std::unique_ptr<NoteFile>> openAppend(const std::filesystem::path& p) override {
        // With FILE_APPEND_DATA and no FILE_WRITE_DATA, writes land at the end of the file
        // wherever the pointer is.
        FileHandle f(::CreateFileW(p.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f) return fail(lastError("open " + pathText(p)));
        return std::make_unique<WinNoteFile>(std::move(f), p);
    }
};

} // namespace

NoteFiles& systemNoteFiles() {
    // Never destroyed: a command task may still take a note while the process exits.
    static NoteFiles& files = *new WinNoteFiles;
    return files;
}

std::string knownDocumentsDir() {
    // The shell allocates this string. It is freed on success and failure alike, and CoTaskMemFree
    // accepts null.
    PWSTR path = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &path);
    std::string out;
    if (SUCCEEDED(hr) && path) out = narrow(path);
    ::CoTaskMemFree(path);
    return out;
}

std::string homeDir() {
    wchar_t buf[MAX_PATH * 2];
    DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", buf, static_cast<DWORD>(std::size(buf)));
    // Zero means unset or empty. If the buffer is too small, n is the size needed and buf holds no
    // usable text.
    if (n == 0 || n >= std::size(buf)) return {};
    return narrow(std::wstring_view(buf, n));
}

} // namespace orv
