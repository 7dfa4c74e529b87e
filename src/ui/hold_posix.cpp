// No tray icon on the host.
#include "ui/hold.h"

namespace orv {

std::uintptr_t trayIconWindow() {
    return 0;
}
bool trayHit(std::int32_t, std::int32_t) {
    return false;
}

} // namespace orv
