#pragma once
// The small shell services of the tray application: message boxes, the pairing-code box, the
// single-instance test, the show-window event and the start-with-Windows entry.
#include <atomic>
#include <string>
#include <string_view>

namespace orv {

// Both block only the calling task until the user closes the box.
void messageBox(std::string_view title, std::string_view text);
void warnBox(std::string_view title, std::string_view text);

// A phone asks to pair: the code goes on the page, and in a box when the window was not open.
void showPairCode(const std::string& device, const std::string& code);
void closePairCode();

// Set when singleInstance signalled the running instance.
extern std::atomic<bool> signalled;
// True when this process is the session's only tray application; the mutex stays held.
bool singleInstance();
// Task: opens the main window each time a second start signals.
void showEventLoop();

bool autostartEnabled();
void setAutostart(bool on);
// Removes the former name's start entry and Start-menu shortcut.
void cleanupOldBrand();

} // namespace orv
