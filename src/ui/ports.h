#pragma once
// What the tray, the hooks and the UI thread call outside the UI module: features above it and
// parts of it not built yet. The composition root fills every member.
#include "base/port.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

struct MouseEvent; // ui/hooks.h

struct UiPorts {
    // Translations, packaged mode, update, install and sign-in.
    Port<std::string(std::string_view)> tr{"ui.tr"};
    Port<bool()> packagedMode{"ui.packagedMode"};
    Port<bool()> isWindows11{"ui.isWindows11"};
    Port<std::string()> siteHost{"ui.siteHost"};
    Port<void()> startUpdate{"ui.startUpdate"};
    Port<void(const std::string&, bool)> ensureFirewallRule{"ui.ensureFirewallRule"};
    Port<void()> uninstall{"ui.uninstall"};
    Port<bool()> logonInstalled{"ui.logonInstalled"};
    Port<bool(bool)> setLogonEnabled{"ui.setLogonEnabled"};
    Port<bool()> unlockEnabled{"ui.unlockEnabled"};
    Port<bool(bool)> setUnlockEnabled{"ui.setUnlockEnabled"};

    // The main window and its page.
    Port<void()> pushState{"ui.pushState"};
    Port<void(const std::string&)> showPage{"ui.showPage"};
    Port<void()> openWindow{"ui.openWindow"};
    Port<void()> openLogFolder{"ui.openLogFolder"};

    // Features the tray menu and the hotkeys switch.
    Port<std::string()> speakerText{"ui.speakerText"};
    Port<bool()> speakerOn{"ui.speakerOn"};
    Port<void(bool, const std::string&)> speakerSet{"ui.speakerSet"};
    Port<void()> speakerHotkeyDown{"ui.speakerHotkeyDown"};
    Port<void()> speakerHotkeyUp{"ui.speakerHotkeyUp"};
    Port<std::string()> remoteText{"ui.remoteText"};
    Port<bool()> remoteActive{"ui.remoteActive"};
    Port<void(bool, const std::string&)> remoteSet{"ui.remoteSet"};
    Port<bool(std::uint16_t, std::uint16_t, std::uint32_t, bool)> remoteKeyHook{"ui.remoteKeyHook"};
    Port<bool(const MouseEvent&)> remoteMouseHook{"ui.remoteMouseHook"};
    Port<void()> showTargetsFromPC{"ui.showTargetsFromPC"};
    Port<bool()> numbersOn{"ui.numbersOn"};
    Port<void()> escNumbers{"ui.escNumbers"};
    Port<void()> updateBadges{"ui.updateBadges"};
    Port<void(const std::string&)> pcListenToggle{"ui.pcListenToggle"};
    Port<void()> pickVoiceFiles{"ui.pickVoiceFiles"};
    Port<void()> pickFilesToSend{"ui.pickFilesToSend"};

    // Hold-to-talk and the tray icon's own clicks.
    Port<void()> micHotkeyDown{"ui.micHotkeyDown"};
    Port<void()> micHotkeyUp{"ui.micHotkeyUp"};
    Port<void(bool, std::int32_t, std::int32_t)> trayMouse{"ui.trayMouse"};
    Port<bool()> trayTapSkipped{"ui.trayTapSkipped"};
    Port<void()> watchTrayIcon{"ui.watchTrayIcon"};
    // The user's last work window, given the focus back: (top, focused child).
    Port<std::pair<std::uintptr_t, std::uintptr_t>(const std::string&)> toWork{"ui.toWork"};

    // Activity marks, work window, one-time codes, the guide.
    Port<void(const std::string&, bool)> backToWork{"ui.backToWork"};
    Port<void()> otpPasted{"ui.otpPasted"};
    Port<void()> noteTouched{"ui.noteTouched"};
    Port<void(std::uintptr_t)> noteEdited{"ui.noteEdited"};
    Port<void(std::uintptr_t)> noteWorkKey{"ui.noteWorkKey"};
    Port<void(std::uintptr_t)> noteWorkWindow{"ui.noteWorkWindow"};
    Port<void()> noteEnterKey{"ui.noteEnterKey"};

    // Overlays on the UI thread.
    Port<bool()> islandOn{"ui.islandOn"};
    Port<bool(std::int32_t, std::int32_t, int)> islandWheelAt{"ui.islandWheelAt"};
    Port<std::uintptr_t()> islandHwnd{"ui.islandHwnd"};
    Port<void()> islandRefresh{"ui.islandRefresh"};
    Port<std::uintptr_t()> previewHwnd{"ui.previewHwnd"};
    Port<void()> createPreviewWindow{"ui.createPreviewWindow"};
    Port<void()> updatePreviewWindow{"ui.updatePreviewWindow"};
    Port<void()> createHaloWindows{"ui.createHaloWindows"};
    Port<void()> haloChanged{"ui.haloChanged"};
    Port<void()> haloShowToMove{"ui.haloShowToMove"};
    Port<void()> countdownChanged{"ui.countdownChanged"};
    Port<void()> lookChanged{"ui.lookChanged"};
    Port<void()> createIslandWindow{"ui.createIslandWindow"};
    Port<void()> haloStop{"ui.haloStop"};

    // What the island reads and starts above the UI module.
    Port<bool()> pcAway{"ui.pcAway"};
    Port<std::string()> speakerPill{"ui.speakerPill"};
    Port<double()> speakerLevel{"ui.speakerLevel"};
    Port<void(int)> islandWheel{"ui.islandWheel"}; // wheel notches: the volume
    Port<bool(const std::string&)> isVoiceFile{"ui.isVoiceFile"};
    Port<void(const std::vector<std::string>&)> transcribeFiles{"ui.transcribeFiles"};
    Port<void(const std::vector<std::string>&)> sendFilesToPhone{"ui.sendFilesToPhone"};
    Port<std::string(const std::string&)> vnText{"ui.vnText"};
    Port<bool()> vnBusy{"ui.vnBusy"};
};
UiPorts& uiPorts();

} // namespace orv
