#pragma once
// The command language: a spoken command's text becomes an Action. Parsing has no side effects.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// A spoken command is short; a longer text is no command at all, which also bounds the time a
// pattern may take on a line from a phone.
inline constexpr std::size_t maxCommandBytes = 4096;

// A parsed command: its kind (a short lower-case word of the command table), the captured
// argument (empty when the row has none) and the row's default English reply.
struct Action {
    std::string Kind;
    std::string Arg;
    std::string Say;

    // Shutdown and restart may need the phone's confirmation.
    bool dangerous() const;
    // Acts on what is on the screen, so it is refused while the PC is locked.
    bool needsScreen() const;
    bool operator==(const Action&) const = default;
};

// Compiles the command table; throws std::runtime_error naming the row when one fails, which stops
// the start. Safe to call more than once.
void initCommands();

// The entry point for each "cmd": the Action, or none when nothing matches (or the text is longer
// than maxCommandBytes). Compiles the table first when initCommands has not run yet.
std::optional<Action> parseCommand(std::string_view text);
// The first row of the table that matches text as it is.
std::optional<Action> matchCommand(std::string_view text);
// The loosened text: the shallow pass (deep false) or the deep one.
std::string looser(std::string_view text, bool deep);
// An "open" or "goto" argument without courtesy words at either end.
std::string tidyArg(std::string_view arg);
// Whether the table's row (from 0) has logged that its pattern gave up on a text: once for the
// life of the process.
bool commandGaveUpLogged(std::size_t row);

} // namespace orv
