#include "typing/ports.h"

namespace orv {

// The host has no secure desktop to be locked.
bool desktopLocked() {
    return false;
}

} // namespace orv
