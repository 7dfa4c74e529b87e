#include "ui/window.h"

#include "base/log.h"
#include "core/config.h"
#include "core/ui.h"
#include "link/addrs.h"

// The host has no main window: opening it is logged, pushes go nowhere.
namespace orv {

void openWindow(bool) {
    logLine("main window: none on this system");
}
void pushState() {}
void bringToFront() {}
bool mainWindowExists() {
    return false;
}
int scaled(int px) {
    return px;
}
void openLogFolder() {
    logf("log folder: {}", configDir().string());
}
void offerWebView2() {
    messageBox("Orvalesca", offerWebView2Text(hostname()));
}

} // namespace orv
