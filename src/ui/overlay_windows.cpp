/*
 * Posts log lines to a task, makes fonts and measures the work area for the overlays; the calls
 * share no state.
 */
#include "ui/overlay_windows.h"

#include "base/log.h"
#include "base/task.h"

#include <algorithm>

namespace orv {

void overlayLog(std::string line) {
    startTask("ui log", [line = std::move(line)] { logLine(line); });
}

HFONT overlayFont(int height, int weight) {
    return CreateFontW(-height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
}

RECT primaryWorkArea() {
    RECT r{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    // If this query fails, the full screen size set above remains the answer.
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0);
    return r;
}

} // namespace orv
