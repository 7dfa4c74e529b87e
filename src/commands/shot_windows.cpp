/*
 * Captures the primary monitor, whose top left corner is the origin in Windows coordinates.
 */
#include "base/win.h"
#include "commands/shot.h"
#include "commands/snapshot.h"

namespace orv {

Result<std::string> screenshotPNG() {
    return captureArea(0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN), shotMaxWidth);
}

} // namespace orv
