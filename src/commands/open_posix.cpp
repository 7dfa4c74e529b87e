// The host launches nothing; its folders are read for the tests of the shortcut walk.
#include "commands/open.h"

#include <filesystem>
#include <system_error>

namespace orv {

namespace {

// Stands in for the Windows desk: with no roots the shortcut walk ends at once, and every launch
// reports an error.
class HostOpenDesk final : public OpenDesk {
public:
    std::vector<std::string> shortcutRoots() override { return {}; }
    std::vector<FolderEntry> listFolder(const std::string& path) override { return listFolderPosix(path); }
    std::optional<std::string> powershell(const std::string&) override { return std::nullopt; }
    bool onSearchPath(const std::string&) override { return false; }
    bool appPathKnown(const std::string&) override { return false; }
    Status startShell(const std::string&) override { return fail("nothing can be launched here"); }
};

} // namespace

// Lists one folder without descending; a folder that cannot be opened gives an empty list.
std::vector<FolderEntry> listFolderPosix(const std::string& path) {
    namespace fs = std::filesystem;
    std::vector<FolderEntry> out;
    std::error_code ec;
    fs::directory_iterator it(fs::path(path), fs::directory_options::skip_permission_denied, ec);
    // A failed increment sets ec and ends the loop, so the entries read so far are still returned.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& e = *it;
        std::error_code kindEc;
        // Looks at the link itself. Following it would report a link to a folder as a plain
        // folder, and the walk could run in circles.
        auto st = e.symlink_status(kindEc);
        if (kindEc) continue;
        out.push_back({.name = e.path().filename().string(),
                       .path = e.path().string(),
                       .folder = fs::is_directory(st),
                       .link = fs::is_symlink(st)});
    }
    return out;
}

OpenDesk& systemOpenDesk() {
    static HostOpenDesk desk;
    return desk;
}

} // namespace orv
