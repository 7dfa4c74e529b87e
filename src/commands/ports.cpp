#include "commands/ports.h"

namespace orv {

namespace {
// Built before main and never destroyed: detached tasks may still call a port at exit.
CommandPorts& commandSlots = *new CommandPorts;
} // namespace

CommandPorts& commandPorts() {
    return commandSlots;
}

} // namespace orv
