#pragma once
// Calls into modules that later work fills in. Until then each does nothing and logs nothing;
// the module that implements one removes it from seams.cpp.
#include "link/client.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

struct MouseEvent; // ui/hooks.h

// The link server: certificate, TCP listener, discovery.
Status startServer();

// Page.
void pushState();

// The preview line on the bubble or the island; an empty text hides it.
void previewSet(const std::string& text, bool sticky, int ms);

// Heard log: the outcome of a command reply.
void heardResult(bool ok, const std::string& text);

// Interface translations: the language of the page and the tray ("en", "he", ...).
std::string uiLanguage();

// Presence.
bool pcLocked();

// Status texts: tells the phone how many leading spaces the typing dropped ("trimmed" {n}).
void trimmedSpace(std::int64_t n);

// Numbered targets and their badges.
void stopNumbers(const ClientPtr& owner);
void hideTargets();

// Features of a phone that left.
void speakerGone(const ClientPtr& c);
void remoteGone(const ClientPtr& c);
void fxFromPhone(const ClientPtr& c, const Msg& m);
void streamMsg(const ClientPtr& c, const Msg& m);

// Listening state and the phone's language.
void toggleListening();
void askMic(bool on);
void switchLanguage();
bool phoneListening();

// Hold-to-talk. Until it lands, the microphone hotkey's press only toggles.
void micHotkeyDown();
void micHotkeyUp();
void trayMouse(bool down, std::int32_t x, std::int32_t y);
bool trayTapSkipped();
void watchTrayIcon();

// Phone speaker.
void speakerHotkeyDown();
void speakerHotkeyUp();
bool speakerOn();
void speakerSet(bool on, const std::string& src);
std::string speakerText();

// Phone control from the PC.
bool remoteActive();
bool remoteKeyHook(std::uint16_t vk, std::uint16_t vkUS, std::uint32_t scanCode, bool down);
bool remoteMouseHook(const MouseEvent& e);
void remoteSet(bool on, const std::string& src);
std::string remoteText();

// Activity marks, work window, one-time codes.
void otpPasted();
void noteTouched();
void noteEdited(std::uintptr_t top);
void noteWorkKey(std::uintptr_t top);
void noteWorkWindow(std::uintptr_t top);
void backToWork(const std::string& from);

// Numbered targets.
bool numbersOn();
void escNumbers();
void showTargetsFromPC();
void updateBadges();

// PC sound, voice-message files, files to the phone.
void pcListenToggle(const std::string& src);
void pickVoiceFiles();
void pickFilesToSend();

// Guide: the user's own Enter.
void noteEnterKey();

// Overlays owned by the UI thread.
void createPreviewWindow();
void createHaloWindows();
void createIslandWindow();
void updatePreviewWindow();
void countdownChanged();
void haloChanged();
void islandRefresh();
void lookChanged();
std::uintptr_t previewHwnd();
std::uintptr_t islandHwnd();
bool islandWheelAt(std::int32_t x, std::int32_t y, int delta);
bool islandOn();
void haloShowToMove();

// Main window.
void openWindow();
void showPage(const std::string& page);
void openLogFolder();

// Update check.
void startUpdate();
std::string siteHost();

// Start-up, install, sign-in, system.
bool autostartEnabled();
void setAutostart(bool on);
bool logonInstalled();
bool setLogonEnabled(bool on);
bool unlockEnabled();
bool setUnlockEnabled(bool on);
void ensureFirewallRule(const std::string& exe, bool force);
void uninstall();
bool packagedMode();
bool isWindows11();
void messageBox(const std::string& title, const std::string& text);
std::string hostname();
std::vector<std::string> localIPs();

// Interface translations: the English text until the table lands.
std::string tr(std::string_view english);

} // namespace orv
