#pragma once
// The screen as the streamer sees it: GDI capture into a DIB section that lives from frame to
// frame, the monitor list, the virtual desktop and the pointer. The host build has no screen.
#include "media/stream.h"

#include <memory>
#include <vector>

namespace orv {

// A capture of its own for one streamer (gdiCapture).
std::unique_ptr<ScreenGrab> makeScreenGrab();
// Every monitor's rectangle (not its work area) and whether it is the primary one, in the
// order the system lists them.
std::vector<ScreenMon> listMonitors();
SourceRect virtualScreen();
// (0, 0) and hidden when the system cannot tell.
CursorPos cursorAt();

} // namespace orv
