#pragma once
// What running a command calls outside this module, or in parts not built yet: the Windows
// actions, the undo record and the main window. The composition root fills every member;
// tests replace them.
#include "base/clock.h"
#include "base/error.h"
#include "base/port.h"
#include "commands/command.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv {

// The last undoable voice command: what undo needs to reverse it.
struct DoneAction {
    std::string kind;
    WallTime at{};
    int vol = -1; // master volume in percent before the command; -1 when not read
    bool muted = false;
    std::uintptr_t prev = 0; // foreground window before the command
    std::uintptr_t win = 0;  // the window "open" opened, once found
    std::string path;        // the notes file ("note")
    std::int64_t size = -1;  // its size before the command; -1 when it did not exist
    std::vector<std::uintptr_t> before; // the top-level windows before "open"
};

struct CommandPorts {
    // A reply (empty: the row's default one) or an error.
    Port<Result<std::string>(const Action&)> performAction{"commands.performAction"};
    // The selected text, at most limit characters.
    Port<Result<std::string>(std::size_t)> copySelection{"commands.copySelection"};
    // Base64 of a JPEG of the primary screen.
    // The clipboard's text; nothing when it cannot be read.
    Port<std::optional<std::string>()> readClipboard{"commands.readClipboard"};
    Port<Result<std::string>()> screenshotPNG{"commands.screenshotPNG"};
    Port<Result<std::string>()> undoLast{"commands.undoLast"};
    Port<DoneAction(const Action&)> beforeAction{"commands.beforeAction"};
    Port<void(const DoneAction&)> remember{"commands.remember"};
    // Opens the main window on a page.
    Port<void(const std::string&)> showPage{"commands.showPage"};
    Port<bool()> pcLocked{"commands.pcLocked"};
    // What the log may hold: true also when the PC cannot tell whether it is locked.
    Port<bool()> pcLockedForLog{"commands.pcLockedForLog"};
};
CommandPorts& commandPorts();

} // namespace orv
