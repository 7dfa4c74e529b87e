#include "media/walk.h"

#include "base/file.h"

namespace orv {

std::string folderName(const std::filesystem::path& p) {
    // "Photos\" names the folder before its trailing separator.
    std::filesystem::path rel = p.relative_path();
    std::filesystem::path leaf = rel.has_filename() ? rel.filename() : rel.parent_path().filename();
    if (!leaf.empty()) return pathText(leaf);
    // A drive root has no name of its own: "D:" gives "D", a share's "\\server" gives "server".
    std::string drive = pathText(p.root_name());
    std::erase(drive, ':');
    std::erase(drive, '\\');
    std::erase(drive, '/');
    return drive.empty() ? std::string("folder") : drive;
}

} // namespace orv
