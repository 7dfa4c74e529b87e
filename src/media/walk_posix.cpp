#include "media/walk.h"

#include <system_error>

namespace orv {

EntryKind entryKind(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(p, ec);
    if (ec) return EntryKind::missing;
    switch (st.type()) {
    case std::filesystem::file_type::directory: return EntryKind::folder;
    case std::filesystem::file_type::regular: return EntryKind::file;
    case std::filesystem::file_type::not_found: return EntryKind::missing;
    default: return EntryKind::other;
    }
}

} // namespace orv
