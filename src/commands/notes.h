#pragma once
// The notes file, Documents\Orvalesca\Notes.md: one Markdown line per note, appended whole.
#include "base/error.h"
#include "base/log.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace orv {

Status appendNote(std::string_view text);
// Appends to "Notes.md" in dir (made with its parents when missing). A note that could not be
// written whole is cut off again, so the file keeps its size from before.
Status appendNoteTo(const std::filesystem::path& dir, std::string_view text);
std::filesystem::path notesPath();

// The Documents known folder; else "Documents" in the home folder; else "Documents" relative to
// the working folder.
std::filesystem::path documentsDir();
// The Documents known folder as Windows gives it; empty when it cannot (always on the host).
std::string knownDocumentsDir();
// The user's home folder; empty when unknown.
std::string homeDir();

// Pure pieces, for tests.
std::filesystem::path documentsDirFrom(std::string_view known, std::string_view home);
// The text's runs of white space as single spaces, none at either end.
std::string collapseSpace(std::string_view s);
// "- 2025-03-03 09:05  buy milk\n".
std::string noteLine(const LocalTime& t, std::string_view text);

// The file operations a note needs, one implementation per platform; tests put in a layer that
// fails where they want.
class NoteFile {
public:
    virtual ~NoteFile() = default;
    virtual Result<std::uint64_t> size() = 0;
    // One write at the end of the file; it may write fewer bytes than given.
    virtual Result<std::size_t> write(std::string_view bytes) = 0;
    virtual Status truncate(std::uint64_t size) = 0;
    virtual Status close() = 0;
};

class NoteFiles {
public:
    virtual ~NoteFiles() = default;
    // Mode 0755 for the folders it makes.
    virtual Status makeDirs(const std::filesystem::path& dir) = 0;
    // For appending, created with mode 0644 when absent.
    virtual Result<std::unique_ptr<NoteFile>> openAppend(const std::filesystem::path& p) = 0;
};
NoteFiles& systemNoteFiles();
// Tests: the layer appendNoteTo uses; null puts the system's back.
void setNoteFiles(NoteFiles* files);
// The layer in use now.
NoteFiles& activeNoteFiles();

} // namespace orv
