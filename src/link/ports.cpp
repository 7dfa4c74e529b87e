#include "link/ports.h"

namespace orv {

namespace {
// Built before main and never destroyed: detached tasks may still call a port at exit.
LinkPorts& linkSlots = *new LinkPorts;
} // namespace

LinkPorts& linkPorts() { return linkSlots; }

} // namespace orv
