#pragma once
// What one entry of a folder being packed is, without following links.
#include "base/error.h"

#include <filesystem>
#include <string>
#include <vector>

namespace orv {

// A symbolic link, a junction (any reparse point on Windows), a device, pipe or socket is
// "other": the folder walk never follows or packs it. "unreadable": it is there, but the system
// would not say what it is (no permission, a name too long): the walk fails rather than leave it out.
enum class EntryKind { missing, folder, file, other, unreadable };
EntryKind entryKind(const std::filesystem::path& p);

// The names in a folder ("." and ".." left out), at any depth of path; an error when the folder
// cannot be listed.
Result<std::vector<std::filesystem::path>> folderEntries(const std::filesystem::path& dir);

// The path in a form the system accepts at any length: on Windows a path of 248 characters or
// more in the absolute "\\?\" form, any other path as it is.
std::filesystem::path longPath(const std::filesystem::path& p);

// The name a folder is sent under: its own name, or for a drive root ("D:\") the drive's letter.
std::string folderName(const std::filesystem::path& p);

} // namespace orv
