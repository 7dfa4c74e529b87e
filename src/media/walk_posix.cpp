/*
 * Reads the file system for the folder walk without throwing: entryKind classes a path without
 * following links, folderEntries lists bare names, and longPath changes nothing.
 */
#include "media/walk.h"

#include <system_error>

namespace orv {

EntryKind entryKind(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(p, ec);
    // A missing path also sets ec; these two codes go on to the switch and become missing.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return EntryKind::unreadable;
    switch (st.type()) {
    case std::filesystem::file_type::directory: return EntryKind::folder;
    case std::filesystem::file_type::regular: return EntryKind::file;
    case std::filesystem::file_type::not_found:
    case std::filesystem::file_type::none: return EntryKind::missing;
    default: return EntryKind::other;
    }
}

std::filesystem::path longPath(const std::filesystem::path& p) { return p; }

Result<std::vector<std::filesystem::path>> folderEntries(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename());
    // An error midway drops the names read so far: no partial list is returned.
    if (ec) return fail(ec.message());
    return out;
}

} // namespace orv
