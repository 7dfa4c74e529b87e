#pragma once
// What the low-level keyboard and mouse hooks decide, apart from the Windows hook procedures:
// the procedures fill an event record and hand it here with an environment that reads the
// desktop and performs the effects. Nothing here blocks; effects that may block are tasks.
#include "base/clock.h"
#include "ui/hotkey.h"

#include <cstdint>
#include <string>

namespace orv {

inline constexpr std::uint32_t wmKeyDown = 256;
inline constexpr std::uint32_t wmKeyUp = 257;
inline constexpr std::uint32_t wmSysKeyDown = 260;
inline constexpr std::uint32_t wmSysKeyUp = 261;
inline constexpr std::uint32_t wmMouseMove = 512;
inline constexpr std::uint32_t wmLButtonDown = 513;
inline constexpr std::uint32_t wmLButtonUp = 514;
inline constexpr std::uint32_t wmRButtonDown = 516;
inline constexpr std::uint32_t wmMouseWheel = 522;

// The platform's low-level keyboard record, with the hook's code and message.
struct KeyEvent {
    int code = 0;
    bool hasRecord = true;
    std::uint32_t msg = wmKeyDown;
    std::uint32_t vkCode = 0;
    std::uint32_t scanCode = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uintptr_t extraInfo = 0;
};

// The platform's low-level mouse record (msllHookStruct), with the hook's code and message.
struct MouseEvent {
    int code = 0;
    bool hasRecord = true;
    std::uint32_t msg = wmMouseMove;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t mouseData = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uintptr_t extraInfo = 0;
};

enum class HookVerdict { pass, swallow };

// Tasks the keyboard hook starts; the environment starts each on a thread of its own.
enum class KeyTask { noteEnterKey, escNumbers, switchLanguage, showTargets, remoteOn, pcListen };

class KeyHookEnv {
public:
    virtual ~KeyHookEnv() = default;
    // Reads.
    virtual std::uint32_t mods() = 0;                        // currentMods
    virtual std::uint16_t usKey(std::uint32_t scanCode) = 0; // key at this position on the US layout; 0 unknown
    virtual bool remoteOn() = 0;
    virtual bool numbersOn() = 0;
    virtual HotkeyTable hotkeys() = 0;
    // The right Alt key is down: AltGr on the layouts that have one.
    virtual bool rightAltDown() = 0;
    // Whether the focused window's layout turns this key with these modifiers into a character.
    virtual bool makesChar(std::uint16_t vk, std::uint32_t scanCode, std::uint32_t mods) = 0;
    virtual std::uintptr_t foreground() = 0;
    // Effects on the hook's thread; each only sets state.
    virtual bool remoteKey(std::uint16_t vk, std::uint16_t vkUS, std::uint32_t scanCode, bool down) = 0;
    virtual void otpPasted() = 0;
    virtual void noteTouched() = 0;
    virtual void noteEdited(std::uintptr_t fg) = 0;
    virtual void noteWorkKey(std::uintptr_t fg) = 0;
    virtual void micHotkeyDown() = 0;
    virtual void micHotkeyUp() = 0;
    virtual void speakerHotkeyDown() = 0;
    virtual void speakerHotkeyUp() = 0;
    virtual void start(KeyTask t) = 0;
    // A log line written off the hook's thread (the hook must never wait on the disk).
    virtual void logFault(std::string line) = 0;
};

// hotkeyHeld and hotkeyHeldID: touched only on the hook's thread.
struct KeyHold {
    std::uint16_t vk = 0;
    std::uintptr_t id = 0;
};

// Modifier and lock keys, and the browser, volume, media and launch keys.
bool modifierKey(std::uint16_t vk);
// AltGr rather than Ctrl+Alt: Ctrl and Alt in the modifiers, no Windows key, and the right Alt key
// down (Windows adds a left Ctrl to it).
bool altGrMods(std::uint32_t mods, bool rightAltDown);
// Whether a key moves the caret or edits text with these modifiers down.
bool caretKey(std::uint16_t vk, std::uint32_t mods);

// Counts the program's own tagged events into injectedSeen.
HookVerdict keyboardDecide(const KeyEvent& e, KeyHookEnv& env, KeyHold& held);

class MouseHookEnv {
public:
    virtual ~MouseHookEnv() = default;
    virtual bool remoteMouse(const MouseEvent& e) = 0;
    virtual void trayMouse(bool down, std::int32_t x, std::int32_t y) = 0;
    virtual bool islandWheelAt(std::int32_t x, std::int32_t y, int delta) = 0;
    virtual std::uintptr_t windowAt(std::int32_t x, std::int32_t y) = 0;
    virtual std::uintptr_t rootOf(std::uintptr_t w) = 0;
    virtual std::uintptr_t previewWindow() = 0;
    virtual std::uintptr_t islandWindow() = 0;
    virtual bool clickInText(std::uintptr_t root, std::int32_t x, std::int32_t y) = 0;
    virtual void noteTouched() = 0;
    virtual void noteEdited(std::uintptr_t root) = 0;
    virtual void noteWorkWindow(std::uintptr_t root) = 0;
    virtual void logFault(std::string line) = 0;
};

HookVerdict mouseDecide(const MouseEvent& e, MouseHookEnv& env);

// The decisions behind the hook procedures' exception wall: a fault passes the event on and is
// logged through the environment.
HookVerdict keyboardGuarded(const KeyEvent& e, KeyHookEnv& env, KeyHold& held) noexcept;
HookVerdict mouseGuarded(const MouseEvent& e, MouseHookEnv& env) noexcept;

// clickInText once the desktop is read: the point lies in the foreground root's client rectangle
// (already in screen coordinates); an unreadable rectangle counts as inside.
struct ScreenRect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};
bool clickInTextDecide(std::uintptr_t root, std::uintptr_t fg, const ScreenRect* client, std::int32_t x,
                       std::int32_t y);

// The speech language tag for a keyboard layout handle (its primary language); empty when none.
std::string layoutTag(std::uintptr_t hkl);

// Notices a keyboard hook that stopped seeing the program's own keys: Windows removes a low-level
// hook silently when it once answers too slowly. Sampled with the two counters now and then.
class HookWatch {
public:
    explicit HookWatch(Duration stallAfter = std::chrono::seconds(3)) : stallAfter_(stallAfter) {}
    // True when events are outstanding and none was seen for stallAfter. The caller then installs
    // the hook again and counts what is still outstanding at that moment as seen (creditUnseen).
    bool stalled(std::int64_t sent, std::int64_t seen, WallTime now);

private:
    Duration stallAfter_;
    std::int64_t lastSeen_ = 0;
    WallTime since_{};
    bool waiting_ = false;
};

} // namespace orv
