#pragma once
// The credential provider's decisions that need no Windows: whose tile it is, what the tile says,
// what its log looks like, and which unlock pipe server it trusts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orv::credprov {

inline constexpr std::string_view localSystemSid = "S-1-5-18";

// ---- The tile's user ----

// How much of "unlock.sid" is read.
inline constexpr std::size_t sidFileMax = 199;
// The owner SID the file names: its text up to the first space, control or non-ASCII byte.
std::string wantedOwner(std::string_view fileBytes);

enum class OwnerMatch { found, notListed, unknown };
struct OwnerPick {
    std::string sid; // empty when no user has one
    OwnerMatch match = OwnerMatch::unknown;
};
// The tile's user among the SIDs of the sign-in screen's users, in their order ("" for a user
// without one): the wanted one in any letter case, else the first user that has a SID.
OwnerPick pickOwner(std::string_view wanted, std::span<const std::string> users);
// "found", "not listed" (a wanted SID that no user has) or "unknown" (no wanted SID).
std::string_view matchText(OwnerMatch m);

// ---- Texts ----

struct TileTexts {
    std::u16string_view label;   // field 1
    std::u16string_view initial; // field 2 until the button is used
    std::u16string_view sent;    // field 2 after it
    std::u16string_view refused; // a logon Windows refused
};
// Hebrew when the primary language of the user interface language is Hebrew, else English.
const TileTexts& tileTexts(std::uint16_t uiLanguage);

// ---- The log ----

inline constexpr std::size_t logLineMax = 512;
inline constexpr std::uint64_t logStopSize = 0x80000;
// "hh:mm:ss pid N: " and the message, ended by CR LF, at most logLineMax bytes in all (the message
// is cut, never in the middle of a UTF-8 sequence).
std::string formatLogLine(int hour, int minute, int second, std::uint32_t pid, std::string_view message);
// The log is written while it is at most logStopSize bytes, or when its size cannot be read.
bool logWritable(std::optional<std::uint64_t> size);
// The start of a pipe reply that is not a credential, fit for the log: its first 8 bytes before
// the line end, control and non-ASCII bytes shown as '.'.
std::string replyPreview(std::string_view reply);

// ---- The unlock pipe's server ----

struct PipeServer {
    std::string owner;                    // the pipe's owner SID
    std::string user;                     // the serving process's user SID; empty when unknown
    std::optional<std::uint32_t> session; // its session
};
// Why the server is not trusted; empty when it is. The pipe must be owned by LocalSystem and be
// served by LocalSystem in session 0 (the sign-in service). A host process that is not LocalSystem
// itself (never the sign-in screen) also trusts a server of its own account in its own session,
// which can reach nothing that host could not.
std::string refuseServer(const PipeServer& s, std::string_view hostUser, std::uint32_t hostSession);

} // namespace orv::credprov
