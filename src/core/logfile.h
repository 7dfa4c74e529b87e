#pragma once
// The process log file in the configuration folder, with the previous run's log kept beside it.
#include <filesystem>
#include <functional>
#include <string_view>

namespace orv {

inline constexpr std::string_view logFileName = "orvalesca.log";
inline constexpr std::string_view previousLogFileName = "orvalesca.previous.log";

// Renames the last run's log to the previous name (replacing an older one), then creates the log
// afresh; from then on every line goes to the file first and then to the standard error stream.
// False when the file could not be opened: logging stays on the standard error stream.
bool openLog(const std::filesystem::path& dir);
// Closes the log file (so its folder can be removed); logging goes on to the standard error stream.
void closeLog();

// Platform part: the file created or truncated (owner-only where the system has modes), and a
// writer that puts each line down in one write. Empty when the open failed.
using LineWriter = std::function<void(std::string_view line)>;
LineWriter openLogFile(const std::filesystem::path& file);

} // namespace orv
