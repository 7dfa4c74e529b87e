#include "ui/ports.h"

namespace orv {

namespace {
UiPorts ports;
} // namespace

UiPorts& uiPorts() { return ports; }

} // namespace orv
