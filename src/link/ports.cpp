#include "link/ports.h"

namespace orv {

namespace {
LinkPorts ports;
} // namespace

LinkPorts& linkPorts() { return ports; }

} // namespace orv
