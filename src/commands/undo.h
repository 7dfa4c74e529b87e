#pragma once
// Undoing the last voice command within 130 s, and the media and window operations undo shares
// with the commands: play/pause that checks that sound really started, closing the window "open"
// opened, the volume now, and cancelling a scheduled shutdown.
#include "base/clock.h"
#include "base/error.h"
#include "commands/command.h"
#include "commands/ports.h"
#include "typing/ports.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orv {

class AudioPort;
class SystemActions;
class WindowSwitch;

constexpr auto undoFor = std::chrono::seconds(130);
constexpr auto watchOpenedFor = std::chrono::seconds(10);
constexpr auto watchOpenedEvery = std::chrono::milliseconds(200);
constexpr auto soundEvery = std::chrono::milliseconds(100);

// Music players told to play when the media key brings no sound.
inline constexpr std::array<std::string_view, 12> players = {
    "spotify.exe", "vlc.exe",   "foobar2000.exe", "itunes.exe", "music.ui.exe", "wmplayer.exe",
    "aimp.exe",    "musicbee.exe", "winamp.exe",  "deezer.exe", "tidal.exe",    "applemusic.exe"};

// The window calls undo makes.
class UndoDesk {
public:
    virtual ~UndoDesk() = default;
    virtual WindowId foreground() = 0;
    virtual bool isWindow(WindowId h) = 0;
    // Asks the window to close (WM_CLOSE); true when the request was posted.
    virtual bool postClose(WindowId h) = 0;
    // Restores it when minimised, then makes it the foreground window; true when it is.
    virtual bool restoreAndActivate(WindowId h) = 0;
    virtual std::string windowClass(WindowId h) = 0;
    virtual std::string windowExe(WindowId h) = 0;
    virtual std::string windowTitle(WindowId h) = 0;
    virtual bool ownWindow(WindowId h) = 0;
    // Posts the play/pause application command to the window.
    virtual bool postPlayPause(WindowId h) = 0;
};

// The platform's: the real windows, or on the host none.
UndoDesk& systemUndoDesk();

class Undo {
public:
    struct Deps {
        UndoDesk& desk;
        WindowSwitch& windows;
        AudioPort& audio;
        SystemActions& sys;
        Clock& clock;
        std::function<Result<std::string>(const Action&)> perform; // the command actions
        std::function<void(const std::string&, std::int64_t)> pressKey;
        std::function<void(std::uint16_t)> tapVk;
        std::function<bool()> pcLocked;
        std::function<std::filesystem::path()> notesPath;
        std::function<void(Duration)> sleep;
    };
    explicit Undo(Deps d) : d_(std::move(d)) {}
    ~Undo();
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;

    DoneAction beforeAction(const Action& a);
    void remember(DoneAction d);
    Result<std::string> undoLast();
    Result<std::string> undoAction(const DoneAction& d);
    Result<std::string> undoNote(const DoneAction& d);
    Result<std::string> closeOpened(const std::string& arg);
    Result<std::string> playToggle();
    bool soundWithin(Duration d, bool want);
    // (percent, muted); (-1, false) when the device cannot be read.
    std::pair<int, bool> volumeNow();
    WindowId openedWindow();
    WindowId playerWindow();
    bool closeWindow(WindowId h);
    bool restoreWindow(WindowId h);
    Status abortShutdown();

private:
    void watchTick(std::uint64_t gen);

    Deps d_;
    std::mutex doneMu;
    std::optional<DoneAction> lastDone; // under doneMu
    std::uint64_t doneGen_ = 0;         // under doneMu: which record the watch is for
    std::shared_ptr<Timer> watch_;      // under doneMu
    int watchTicks_ = 0;                // under doneMu
};

} // namespace orv
