#pragma once
// Whether this process runs from a Store package, answered once for the whole program.
#include <filesystem>
#include <optional>

namespace orv {

// The answer of GetCurrentPackageFullName asked for its length (nothing when the system lacks the
// procedure): only "the buffer is too small" means there is a package name to give. Any failure,
// no package (15700) included, counts as not packaged.
bool packagedFromAnswer(std::optional<long> rc);

// Computed on the first call, then constant; false outside Windows.
bool isPackaged();
// Where a packaged copy's configuration folder really lies; configDir() in every other case.
std::filesystem::path packageDataDir();

} // namespace orv
