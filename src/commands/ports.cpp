#include "commands/ports.h"

namespace orv {

namespace {
// Built before main and never destroyed: detached tasks may still call a port at exit.
CommandPorts& ports = *new CommandPorts;
} // namespace

CommandPorts& commandPorts() {
    return ports;
}

} // namespace orv
