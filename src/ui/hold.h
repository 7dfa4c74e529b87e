#pragma once
// Hold-to-talk: the microphone hotkey and a press on the tray icon toggle the phone's microphone;
// a press held 500 ms or more that turned it on turns it off at the release. A tray press pins
// the window the user was writing in, so that dictation goes there, and hands the focus back to
// it after the release. The decisions run here over HoldEnv; the adapters only answer it.
#include "base/clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace orv {

inline constexpr auto holdAfter = std::chrono::milliseconds(500);
inline constexpr auto trayTapSkipFor = std::chrono::seconds(2);
inline constexpr auto trayHoldPinFor = std::chrono::seconds(5);
inline constexpr auto trayPinMax = std::chrono::seconds(120);
inline constexpr auto trayToldWait = std::chrono::milliseconds(400);
inline constexpr auto trayToldPoll = std::chrono::milliseconds(15);
inline constexpr auto trayBackAfter = std::chrono::milliseconds(150);
inline constexpr std::uint32_t trayCallbackMsg = 1025;
inline constexpr unsigned trayIconID = 100;

class HoldEnv {
public:
    virtual ~HoldEnv() = default;
    virtual bool listeningNow() = 0;
    virtual void toggleListening() = 0;
    virtual void askMic(bool on) = 0;
    virtual bool phoneSignedIn() = 0;
    // The point lies on the icon's screen rectangle.
    virtual bool trayHit(std::int32_t x, std::int32_t y) = 0;
    // Gives the focus back to the user's last work window: (top, focused child).
    virtual std::pair<std::uintptr_t, std::uintptr_t> toWork(const std::string& from) = 0;
    virtual bool isWindow(std::uintptr_t w) = 0;
    virtual std::uintptr_t foreground() = 0;
    virtual bool activate(std::uintptr_t w) = 0;
    virtual bool restoreFocus(std::uintptr_t top, std::uintptr_t focus) = 0;
    virtual std::string windowTitle(std::uintptr_t w) = 0;
    virtual void startTask(std::string label, std::function<void()> fn) = 0;
    virtual void sleep(Duration d) = 0;
    virtual void log(std::string line) = 0;
};

// What the tray icon's own window reported; written on the tray window's thread.
class TrayTold {
public:
    // The icon's callback message: its low word is the mouse message, the point the cursor's.
    void note(std::uint32_t mouseMsg, std::int32_t x, std::int32_t y, WallTime now);
    void setHooked(bool on);
    struct View {
        WallTime moveAt{}, downAt{};
        std::int32_t moveX = 0, moveY = 0;
        bool hooked = false;
    };
    View view();

private:
    std::mutex mu_;
    View v_;
};

struct TrayPinView {
    std::uintptr_t top = 0, focus = 0;
    bool ok = false;
};

class HoldToTalk {
public:
    HoldToTalk(HoldEnv& env, Clock& clock, TrayTold& told) : env_(env), clock_(clock), told_(told) {}

    // UI thread: the keyboard hook's microphone hotkey and the mouse hook's left button.
    void micHotkeyDown();
    void micHotkeyUp();
    void trayMouse(bool down, std::int32_t x, std::int32_t y);
    // Tasks and readers.
    void holdStop(const std::string& src);
    TrayPinView trayPinned();
    bool trayTapSkipped();
    void trayBack();
    bool trayIconTold(std::int32_t x, std::int32_t y, WallTime at);
    void trayPressed(int n, std::int32_t x, std::int32_t y, WallTime at);

private:
    struct Press {
        int n;
        std::int32_t x, y;
        WallTime at;
    };
    void pressWorker();
    void trayPinUntil(WallTime t); // under holdLock_
    void releaseLocked(WallTime now, bool& back, bool& stop);

    HoldEnv& env_;
    Clock& clock_;
    TrayTold& told_;

    std::atomic<std::int64_t> micPressAt_{0};
    std::atomic<bool> micPressStarts_{false};
    std::mutex holdMu_; // the microphone requests of hold-to-talk

    // trayHold: taken before pinMu_.
    std::mutex holdLock_;
    int seq_ = 0, started_ = 0, stopped_ = 0;
    bool down_ = false;
    WallTime downAt_{}, skipTill_{};
    // A release that came after the press was confirmed and before its pin was set: the press
    // applies it when it sets the pin.
    int pinnedSeq_ = 0;
    std::optional<WallTime> earlyUntil_;
    int earlySeq_ = 0;

    std::mutex pinMu_;
    std::uintptr_t pinTop_ = 0, pinFocus_ = 0, releasedTop_ = 0, releasedF_ = 0;
    WallTime pinUntil_{}, pinAt_{};

    // The one "tray press" worker; the latest press wins.
    std::mutex workMu_;
    std::optional<Press> pending_;
    bool working_ = false;
};

// The program's own, over the real ports.
HoldEnv& systemHoldEnv();
HoldToTalk& holdToTalk();
TrayTold& trayTold();
void micHotkeyDown();
void micHotkeyUp();
void trayMouse(bool down, std::int32_t x, std::int32_t y);
bool trayTapSkipped();
TrayPinView trayPinned();
void watchTrayIcon();

// The platform's side (none on the host).
bool trayHit(std::int32_t x, std::int32_t y);
std::uintptr_t trayIconWindow();

} // namespace orv
