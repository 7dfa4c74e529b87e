#include "ui/ports.h"

namespace orv {

namespace {
// Built before main and never destroyed: detached tasks may still call a port at exit.
UiPorts& uiSlots = *new UiPorts;
} // namespace

UiPorts& uiPorts() { return uiSlots; }

} // namespace orv
