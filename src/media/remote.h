#pragma once
// Phone control: while it is on, the PC's mouse and keyboard drive the phone. The UI thread's
// hooks turn every event into a small message for the phone; a sender task, alive only while
// control is on or messages wait, carries them over the link.
#include "base/port.h"
#include "link/client.h"
#include "link/msg.h"
#include "ui/hooks.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

inline constexpr std::int64_t remoteProto = 4;
inline constexpr std::size_t remoteQCap = 2048;
inline constexpr std::size_t remoteBatch = 512;

// Set only after the hooks were armed, cleared first when control ends; read lock-free.
extern std::atomic<bool> remoteActive;
bool remoteOn();

struct RemotePoint {
    std::int32_t x = 0, y = 0;
    bool operator==(const RemotePoint&) const = default;
};

// A keyboard state as ToUnicodeEx reads it: 0x80 marks a key down, bit 1 a lock key toggled.
using RemoteKeyState = std::array<std::uint8_t, 256>;

// The desktop as phone control reads and moves it, and the clipboard.
struct RemotePorts {
    // GetAsyncKeyState bit 0x8000.
    Port<bool(std::uint16_t)> keyDown{"remote.keyDown"};
    // The Caps Lock toggle.
    Port<bool()> capsLock{"remote.capsLock"};
    Port<std::uintptr_t()> inputLayout{"remote.inputLayout"};
    // The installed layouts, at most 32.
    Port<std::vector<std::uintptr_t>()> layoutList{"remote.layoutList"};
    // ToUnicodeEx leaving the keyboard's dead-key state alone: UTF-16 units written, negative for a
    // dead key.
    Port<int(std::uint16_t, std::uint32_t, const RemoteKeyState&, char16_t*, int, std::uintptr_t)> toUnicode{
        "remote.toUnicode"};
    Port<RemotePoint()> cursorPos{"remote.cursorPos"};
    // The centre of the primary screen.
    Port<RemotePoint()> screenCentre{"remote.screenCentre"};
    Port<void(RemotePoint)> setCursor{"remote.setCursor"};
    // The clipboard's text; nothing when it holds none (an image, empty).
    Port<std::optional<std::string>()> readClipboard{"remote.readClipboard"};
    Port<bool(const std::string&)> writeClipboard{"remote.writeClipboard"};
};
RemotePorts& remotePorts();

// The desktop's own answers, for the ports (nothing on the host).
namespace desk {
bool keyDown(std::uint16_t vk);
bool capsLock();
std::uintptr_t inputLayout();
std::vector<std::uintptr_t> layoutList();
int toUnicode(std::uint16_t vk, std::uint32_t scan, const RemoteKeyState& state, char16_t* buf, int cap,
              std::uintptr_t layout);
RemotePoint cursorPos();
RemotePoint screenCentre();
void setCursor(RemotePoint p);
} // namespace desk

// Turns control on or off; runs on a task of the caller's. Switches run one after another.
void remoteSet(bool on, const std::string& why);
// The hooks, on the UI thread: true swallows the event. They never wait.
bool remoteKeyHook(std::uint16_t vk, std::uint16_t vkUS, std::uint32_t scan, bool down);
bool remoteMouseHook(const MouseEvent& e);
// The phone's "rc" and "rclip", on its reader task.
void remoteReply(const ClientPtr& c, const Msg& m);
void remoteClip(const Msg& m);
// The disconnect clean-up.
void remoteGone(const ClientPtr& c);
// The tray item's text and the banner shown while control is on.
std::string remoteText();
std::string remoteBanner();

// The name sent for a key with these modifiers; empty when the key has none.
std::string_view remoteKeyName(std::uint16_t vk, std::uint16_t vkUS, bool ctrl, bool alt, bool shift, bool win);
// The banner of a keyboard layout, by its primary language.
std::string_view layoutBanner(std::uintptr_t layout);

// The sender's merge: neighbouring moves summed, moves of nothing dropped, the rest in order.
std::vector<Msg> remoteMerge(std::vector<Msg> batch);
// An "rk" of text whose whole line stays within maxLine, the text cut at a character boundary
// when it must be; cut tells whether it was.
Msg remotePaste(std::string text, bool* cut = nullptr);

// Whether the sender task exists (it ends once control is off and the queue drained).
bool remoteSenderRunning();
// Waits until every queued message was sent or dropped; false when most ran out.
bool remoteSettle(std::chrono::milliseconds most);
// Back to off with nothing remembered, for tests; control must be off.
void resetRemote();

} // namespace orv
