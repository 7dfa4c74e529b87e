#pragma once
// Small helpers the overlay windows share (Windows build only).
#include "base/win.h"
#include "ui/window.h" // scaled, for every overlay

#include <string>

namespace orv {

// The UI thread never writes to disk: its lines go to a task.
void overlayLog(std::string line);
// A "Segoe UI" font of a character height in device pixels.
HFONT overlayFont(int height, int weight);
RECT primaryWorkArea();

} // namespace orv
