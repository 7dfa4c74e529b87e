#pragma once
// The UI thread: one thread for the life of the tray application that owns every overlay window
// and both low-level input hooks. Other tasks change state under its lock and then post one of
// the seven messages; each handler reads the whole current state, so two posts act like one.
#include <atomic>
#include <cstdint>
#include <string>

namespace orv {

inline constexpr unsigned wmApp = 32768;
inline constexpr unsigned wmReregister = wmApp + 1;
inline constexpr unsigned wmPreview = wmApp + 2;
inline constexpr unsigned wmTargets = wmApp + 3;
inline constexpr unsigned wmCountdown = wmApp + 4;
inline constexpr unsigned wmHalo = wmApp + 5;
inline constexpr unsigned wmIsland = wmApp + 6;
inline constexpr unsigned wmLook = wmApp + 7;

// 0 until the UI thread has made its message window.
extern std::atomic<std::uint32_t> uiThreadID;
// Hook and layout handles; 0 while not installed or not found.
extern std::atomic<std::uintptr_t> kbdHook;
extern std::atomic<std::uintptr_t> mouseHook;
extern std::atomic<std::uintptr_t> hklUS;

// Posts msg to the UI thread's message window; does nothing before it exists. Never waits.
void postUI(unsigned msg);
inline void islandPoke() {
    postUI(wmIsland);
}

// The body of the UI thread; start it with startUIThread (guard label "ui thread").
void uiThread();
void startUIThread();
bool onUIThread();

// UI thread only: rebuilds the hotkey table and installs the hooks while they are missing.
void registerHotkeys();
void startMouseHook();

std::uint32_t currentMods();
std::uintptr_t inputLayout();
std::string layoutLanguage();
std::uintptr_t usLayout();
bool clickInText(std::uintptr_t root, std::int32_t x, std::int32_t y);

} // namespace orv
