// No overlay windows and no sounds on the host.
#include "ui/overlays.h"

namespace orv {

void createPreviewWindow() {}
void updatePreviewWindow() {}
void countdownChanged() {}
void applyBubbleOpacity() {}
void createIslandWindow() {}
void islandRefresh() {}
void lookChanged() {}
bool islandWheelAt(std::int32_t, std::int32_t, int) {
    return false;
}
std::uintptr_t previewHwnd() {
    return 0;
}
std::uintptr_t islandHwnd() {
    return 0;
}
void playCue(bool) {}

} // namespace orv
