/*
 * Hands out one shared clock through an atomic pointer; null means the system clock.
 */
#include "ui/uiclock.h"

#include <atomic>

namespace orv {

namespace {
std::atomic<Clock*> clockNow{nullptr};
}

Clock& uiClock() {
    Clock* c = clockNow.load();
    return c ? *c : systemClock();
}

void setUiClock(Clock* c) {
    clockNow.store(c);
}

} // namespace orv
