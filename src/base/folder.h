#pragma once
// A machine-wide folder that LocalSystem uses under ProgramData, where any user may create folders
// first: what stands at its place, and whether it may be used or must be taken over.
#include <optional>
#include <string>
#include <string_view>

namespace orv {

inline constexpr std::string_view systemSid = "S-1-5-18";
inline constexpr std::string_view administratorsSid = "S-1-5-32-544";

struct FolderFacts {
    bool directory = false;
    bool reparse = false;               // a junction or a link: it leads elsewhere
    std::optional<std::string> owner;   // nothing where the file system keeps no owners (Wine)
    bool othersMayChange = false;       // its DACL lets someone other than SYSTEM or Administrators change it
};

// Why the folder may not be used; nothing when it is a plain folder owned by SYSTEM or
// Administrators.
std::optional<std::string> folderRefusal(const FolderFacts& f);

// What the elevated set-up does with what stands at the folder's place (nothing: nothing does).
// A folder kept has its DACL reset; one taken over is moved aside and made anew, so no handle
// opened on it before and no file planted in it survives.
enum class FolderStep { create, keep, takeOver };
FolderStep folderStep(const std::optional<FolderFacts>& f);

} // namespace orv
