#include "media/walk.h"

#include <windows.h>

namespace orv {

EntryKind entryKind(const std::filesystem::path& p) {
    // The standard library does not see junctions as links: the attributes do.
    DWORD a = ::GetFileAttributesW(p.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return EntryKind::missing;
    if (a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return EntryKind::other;
    if (a & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
    return EntryKind::file;
}

} // namespace orv
