#pragma once
#include "core/keymods.h"
// What the typing half needs from the operating system, in portable types. The Windows adapters
// live in input_windows.cpp and clipboard_windows.cpp; the host tests use the fakes in
// tests/unit/fakes/.
#include "base/clock.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

using WindowId = std::uintptr_t; // an HWND; 0 is none
using LayoutId = std::uintptr_t; // an HKL; 0 is none

// KEYBDINPUT flags.
constexpr std::uint32_t keyeventfExtended = 1;
constexpr std::uint32_t keyeventfKeyUp = 2;
constexpr std::uint32_t keyeventfUnicode = 4;

// One synthesised event: the keyboard form of INPUT, or its mouse form (dx, dy, mouseData and
// the mouse flags in dwFlags).
struct Input {
    enum Kind : std::uint32_t { mouse = 0, keyboard = 1 };
    Kind typ = keyboard;
    std::uint16_t wVk = 0;
    std::uint16_t wScan = 0;
    std::uint32_t dwFlags = 0;
    std::int32_t dx = 0, dy = 0;
    std::uint32_t mouseData = 0;
    std::uintptr_t dwExtraInfo = 0;
    bool operator==(const Input&) const = default;
};


// Virtual keys the engine names.
constexpr std::uint16_t vkBack = 8, vkTab = 9, vkReturn = 13, vkShift = 16, vkControl = 17, vkMenu = 18, vkCapital = 20,
                        vkLWin = 91, vkRWin = 92, vkNoMenu = 232;

// SendInput and the pauses between its calls.
class Injector {
public:
    virtual ~Injector() = default;
    // Inserts the events in order in one call; returns how many were inserted and, when short,
    // why in err.
    virtual std::size_t sendInput(std::span<const Input> events, std::string& err) = 0;
    virtual void sleep(Duration d) = 0;
};

// Keyboard layouts and the state of the keys.
class Keyboard {
public:
    virtual ~Keyboard() = default;
    // The layout of the window that has the keyboard focus; 0 without a foreground window.
    virtual LayoutId inputLayout() = 0;
    // GetKeyboardLayout of the thread that owns the window; 0 when it has none.
    virtual LayoutId windowLayout(WindowId h) = 0;
    // VkKeyScanExW: low byte the virtual key, high byte the shift state; -1 when no key types it.
    virtual std::int16_t vkKeyScan(char16_t ch, LayoutId hkl) = 0;
    // MapVirtualKeyExW.
    virtual std::uint32_t mapVirtualKey(std::uint32_t code, std::uint32_t mapType, LayoutId hkl) = 0;
    // Caps Lock toggled on.
    virtual bool capsLock() = 0;
    // The physically held modifiers (modAlt | modCtrl | modShift | modWin).
    virtual unsigned currentMods() = 0;
    // One key physically down (GetAsyncKeyState, top bit).
    virtual bool keyDown(std::uint16_t vk) = 0;
};

constexpr std::uint32_t mapVkToScan = 0, mapVkToChar = 2;
constexpr std::uint32_t deadKeyBit = 0x80000000u;

// Windows, focus, processes and the text of EDIT-like controls.
class Desktop {
public:
    virtual ~Desktop() = default;
    virtual WindowId foreground() = 0;
    // The window with the keyboard focus in the foreground window's thread; 0 when none.
    virtual WindowId focusedChild() = 0;
    // A child window of the class (FindWindowExW); 0 when none.
    virtual WindowId childOfClass(WindowId parent, std::string_view cls) = 0;
    virtual std::string windowClass(WindowId h) = 0;
    virtual std::string windowTitle(WindowId h) = 0;
    // The full image path of the window's process; empty when it cannot be read.
    virtual std::string windowExe(WindowId h) = 0;
    virtual bool windowElevated(WindowId h) = 0;
    // The input desktop cannot be opened (lock screen or another secure desktop in front).
    virtual bool desktopLocked() = 0;
    // This program runs elevated.
    virtual bool selfElevated() = 0;

    // WM_GETTEXTLENGTH.
    virtual std::size_t textLength(WindowId h) = 0;
    // WM_GETTEXT into room for n units (the terminating 0 included); the units copied.
    virtual std::u16string text(WindowId h, std::size_t n) = 0;
    // EM_GETSEL (start, end); nothing when the control does not answer it.
    virtual std::optional<std::pair<std::size_t, std::size_t>> selection(WindowId h) = 0;
    // EM_SETSEL.
    virtual void select(WindowId h, std::size_t start, std::size_t end) = 0;
};

// The clipboard, one call per platform call. open() is one try; the service retries. Every
// other call is made between open() and close() on the thread that opened.
class ClipboardPort {
public:
    virtual ~ClipboardPort() = default;
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual bool empty() = 0;
    // EnumClipboardFormats, in the clipboard's order.
    virtual std::vector<std::uint32_t> formats() = 0;
    // The size of a format's data (GlobalSize; GetEnhMetaFileBits for format 14); nothing when
    // the format has no data.
    virtual std::optional<std::size_t> dataSize(std::uint32_t format) = 0;
    virtual std::optional<std::vector<std::uint8_t>> data(std::uint32_t format) = 0;
    // A movable block (an enhanced metafile for format 14) handed to SetClipboardData; a block
    // the clipboard refuses is freed here.
    virtual bool setData(std::uint32_t format, std::span<const std::uint8_t> bytes) = 0;
    // RegisterClipboardFormatW; 0 on failure.
    virtual std::uint32_t registerFormat(std::string_view name) = 0;
    virtual std::uint32_t sequence() = 0;
    virtual void sleep(Duration d) = 0;
};

} // namespace orv

namespace orv {

// The real adapters, one of each for the process (Windows build only).
Injector& systemInjector();
Keyboard& systemKeyboard();
Desktop& systemDesktop();
ClipboardPort& systemClipboard();

// For other modules (Windows build only).
bool desktopLocked();
bool windowElevated(WindowId h);

} // namespace orv
