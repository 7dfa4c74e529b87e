#pragma once
// What one entry of a folder being packed is, without following links.
#include <filesystem>

namespace orv {

// A symbolic link, a junction (any reparse point on Windows), a device, pipe or socket is
// "other": the folder walk never follows or packs it.
enum class EntryKind { missing, folder, file, other };
EntryKind entryKind(const std::filesystem::path& p);

} // namespace orv
