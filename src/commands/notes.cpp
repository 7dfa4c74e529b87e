#include "commands/notes.h"

#include "base/file.h"
#include "base/utf.h"
#include "link/client.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

namespace orv {

namespace {

std::atomic<NoteFiles*> noteFilesOverride{nullptr};

// Two phones taking notes at once: each append and its cut-back must see the file alone, or a
// cut-back would take the other phone's note with it.
std::mutex notesMu;

// Puts the file back to its size before the note; used when the note is not known to be whole.
void cutBack(NoteFile& f, std::uint64_t size, const std::filesystem::path& p) {
    if (auto st = f.truncate(size); !st) logf("note: couldn't cut {} back: {}", pathText(p), st.error().message());
}

} // namespace

std::string collapseSpace(std::string_view s) {
    std::string out;
    bool gap = false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        char32_t r = decodeRune(s, i);
        if (isUnicodeSpace(r)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out.append(s.substr(at, i - at));
    }
    return out;
}

std::string noteLine(const LocalTime& t, std::string_view text) {
    return fmt::format("- {:04}-{:02}-{:02} {:02}:{:02}  {}\n", t.year, t.month, t.day, t.hour, t.minute, text);
}

std::filesystem::path documentsDirFrom(std::string_view known, std::string_view home) {
    if (!known.empty()) return u8path(known);
    if (!home.empty()) return u8path(home) / "Documents";
    return "Documents";
}

std::filesystem::path documentsDir() {
    return documentsDirFrom(knownDocumentsDir(), homeDir());
}

std::filesystem::path notesPath() {
    return documentsDir() / "Orvalesca" / "Notes.md";
}

Status appendNote(std::string_view text) {
    return appendNoteTo(documentsDir() / "Orvalesca", text);
}

Status appendNoteTo(const std::filesystem::path& dir, std::string_view text) {
    std::string note = collapseSpace(text);
    if (note.empty()) return fail("empty note");
    NoteFiles& files = activeNoteFiles();
    if (auto st = files.makeDirs(dir); !st) return st;
    auto path = dir / "Notes.md";
    std::string line = noteLine(localTime(linkClock().now()), note);

    std::lock_guard lk(notesMu);
    auto f = files.openAppend(path);
    if (!f) return fail(f.error());
    NoteFile& file = **f;
    auto before = file.size();
    if (!before) {
        (void)file.close();
        return fail(before.error());
    }
    // One write, so a reader never sees the line in pieces; a short one is undone.
    auto n = file.write(line);
    if (!n || *n != line.size()) {
        Error err = n ? Error(fmt::format("short write: {} of {} bytes", *n, line.size())) : n.error();
        cutBack(file, *before, path);
        (void)file.close();
        return fail(wrap("write " + pathText(path), err));
    }
    if (auto st = file.close(); !st) {
        // The written bytes may not have reached the file whole.
        if (auto again = files.openAppend(path)) {
            cutBack(**again, *before, path);
            (void)(*again)->close();
        }
        return fail(wrap("close " + pathText(path), st.error()));
    }
    return {};
}

NoteFiles& activeNoteFiles() {
    NoteFiles* f = noteFilesOverride.load();
    return f ? *f : systemNoteFiles();
}

void setNoteFiles(NoteFiles* files) {
    noteFilesOverride.store(files);
}

} // namespace orv
