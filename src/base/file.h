#pragma once
// Small files of the program: read whole with a size bound, written whole and moved into place.
#include "base/error.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace orv {

// Paths from UTF-8 text and back; never through the ANSI code page.
std::filesystem::path u8path(std::string_view utf8);
std::string pathText(const std::filesystem::path& p);

constexpr std::size_t defaultReadLimit = 64u << 20;

// The whole file. errNotFound (wrapped) only when the file does not exist; any other failure
// (a sharing violation, access denied, a file past the limit) is a different error.
Result<std::string> readFile(const std::filesystem::path& p, std::size_t limit = defaultReadLimit);

// Writes to a temporary name unique to this process beside the target, flushes, then replaces
// the target in one step (write-through on Windows). The target is untouched on failure.
Status writeFileAtomic(const std::filesystem::path& target, std::string_view bytes);

// Truncates and writes the file in place (mode 0600).
Status writeFileInPlace(const std::filesystem::path& target, std::string_view bytes);

// Creates the folder and its missing parents (mode 0700 for the ones it makes).
Status makeDirs(const std::filesystem::path& dir);

bool fileExists(const std::filesystem::path& p);

// Moves a file over another (replacing it).
Status moveFile(const std::filesystem::path& from, const std::filesystem::path& to);
Status removeFile(const std::filesystem::path& p);

} // namespace orv
