#pragma once
// "open": a spoken application name, English or Hebrew, turned into something the shell can
// launch: a well-known name, a shortcut of the Start menu or the Desktop, a Start-menu app, a web
// service, or a name the shell itself knows.
#include "base/error.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

constexpr auto launchWait = std::chrono::seconds(3);

// One entry of a folder as the shortcut walk sees it.
struct FolderEntry {
    std::string name; // UTF-8
    std::string path; // the folder's path joined with the name
    bool folder = false;
    bool link = false; // a junction or a symbolic link: never followed, never taken
};

// What "open" reads of the PC and how it launches.
class OpenDesk {
public:
    virtual ~OpenDesk() = default;
    // The folders the shortcut walk starts from, in order; empty ones are skipped.
    virtual std::vector<std::string> shortcutRoots() = 0;
    // A folder's entries in any order; none when it cannot be read.
    virtual std::vector<FolderEntry> listFolder(const std::string& path) = 0;
    // Runs Windows PowerShell hidden with the command; its output, or none when it failed.
    virtual std::optional<std::string> powershell(const std::string& command) = 0;
    // A program of that name on the search path.
    virtual bool onSearchPath(const std::string& name) = 0;
    // The program ("x.exe") has an App Paths key, the user's or the machine's.
    virtual bool appPathKnown(const std::string& exe) = 0;
    // Hands the target to the shell's "open" verb; the error when it failed within launchWait.
    virtual Status startShell(const std::string& target) = 0;
};

// Windows': the real folders, PowerShell, registry and shell; on the host the walk reads the real
// file system under no roots and nothing launches.
OpenDesk& systemOpenDesk();
// The host's folder reader, for tests over a real tree.
std::vector<FolderEntry> listFolderPosix(const std::string& path);

// Candidate names for the sound-alike match, sorted in byte order.
const std::vector<std::string>& aliasNames();
// Whether a lower-case name holds the lower-case search words: the words anywhere in it, and each
// word of one or two letters as a whole word of the name.
bool nameHasWords(std::string_view name, std::string_view words);
// Unicode-aware enough for application names: ASCII, Latin, Greek and Cyrillic capitals.
std::string lowerName(std::string_view s);

std::string findShortcut(OpenDesk& desk, std::string_view words);
// The command that lists every Start-menu app as "Name|AppID" lines, in UTF-8.
extern const std::string_view startAppsCommand;
// The first app in that output whose name holds the words: (display name, application id).
std::pair<std::string, std::string> matchStartApp(std::string_view output, std::string_view words);
std::pair<std::string, std::string> findStartApp(OpenDesk& desk, std::string_view words);
bool shellKnows(OpenDesk& desk, std::string_view name);

Result<std::string> openApp(OpenDesk& desk, const std::string& name);

} // namespace orv
