#pragma once
// The clock of the overlays (the system clock; tests swap in a virtual one).
#include "base/clock.h"

namespace orv {

Clock& uiClock();
void setUiClock(Clock* c);

} // namespace orv
