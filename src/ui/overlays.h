#pragma once
// The overlay windows of the UI thread: the preview bubble and the island. On the host there
// are no windows: these do nothing and the handles read 0.
#include <cstdint>

namespace orv {

// UI thread only.
void createPreviewWindow();
void updatePreviewWindow();
void countdownChanged();
void applyBubbleOpacity();
void createIslandWindow();
void islandRefresh();
void lookChanged();
// The mouse hook (UI thread): true swallows the wheel event.
bool islandWheelAt(std::int32_t x, std::int32_t y, int delta);

// Any thread; 0 while the window does not exist.
std::uintptr_t previewHwnd();
std::uintptr_t islandHwnd();

// Any task: the Windows speech-on (on) or speech-off sound, unless sounds are off.
void playCue(bool on);

} // namespace orv
