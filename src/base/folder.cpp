/*
 * Judges a folder from gathered facts alone, without touching the file system; folderStep builds
 * on folderRefusal.
 */
#include "base/folder.h"

namespace orv {

std::optional<std::string> folderRefusal(const FolderFacts& f) {
    // Tested first, since a junction can also carry the directory attribute.
    if (f.reparse) return std::string("is a link, not a folder");
    if (!f.directory) return std::string("not a folder");
    // An unknown owner passes.
    if (f.owner && *f.owner != systemSid && *f.owner != administratorsSid)
        return "owned by " + *f.owner + ", not by SYSTEM or Administrators";
    return std::nullopt;
}

FolderStep folderStep(const std::optional<FolderFacts>& f) {
    if (!f) return FolderStep::create;
    if (folderRefusal(*f) || f->othersMayChange) return FolderStep::takeOver;
    return FolderStep::keep;
}

} // namespace orv
