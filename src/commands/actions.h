#pragma once
// The voice commands' actions on the PC: keys, media keys and the volume, lock, sleep, shutdown
// and restart, windows and applications, the phone speaker, and the selection read through the
// clipboard.
#include "base/clock.h"
#include "base/error.h"
#include "base/port.h"
#include "commands/apps.h"
#include "commands/command.h"
#include "commands/media.h"
#include "typing/clipboard.h"
#include "typing/input.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orv {

constexpr std::uint16_t vkMediaPlay = 179, vkMediaNext = 176, vkMediaPrev = 177, vkMediaStop = 178, vkVolumeMute = 173,
                        vkVolumeDown = 174, vkVolumeUp = 175;
constexpr int volumeTaps = 5;
constexpr auto powerDelay = std::chrono::seconds(10);
constexpr auto copyPoll = std::chrono::milliseconds(25);
constexpr auto copyWait = std::chrono::milliseconds(1200);
constexpr auto copySettle = std::chrono::milliseconds(50);

// The scan code sent with a media or volume key; 0 for another key.
std::uint16_t mediaScan(std::uint16_t vk);
// n taps of the key in one batch: a key-down and a key-up each, extended.
std::vector<Input> mediaTaps(std::uint16_t vk, int n);

// What the actions need of Windows beyond keys and the clipboard.
class SystemActions {
public:
    virtual ~SystemActions() = default;
    virtual bool lockWorkStation() = 0;
    // Starts the sleep (not hibernation) and returns, so the reply still leaves.
    virtual Status suspend() = 0;
    // Asks Windows to shut down or restart after delay, without forcing applications closed:
    // the user can still save, or cancel it.
    virtual Status shutdown(bool restart, std::chrono::seconds delay, const std::string& comment) = 0;
    // Cancels a shutdown or restart asked for earlier; an error when none can be cancelled.
    virtual Status abortShutdown() = 0;
    // Minimises the window itself; true when it is minimised.
    virtual bool minimize(WindowId h) = 0;
    virtual void sleep(Duration d) = 0;
};

// Parts of other features the actions call.
struct ActionPorts {
    Port<Result<std::string>()> playToggle{"actions.playToggle"};
    // "close it": the window a recent "open" opened.
    Port<Result<std::string>(const std::string&)> closeOpened{"actions.closeOpened"};
    Port<void(bool, const std::string&)> speakerSet{"actions.speakerSet"};
    Port<void(std::string, std::function<void()>)> startTask{"actions.startTask"};
};
ActionPorts& actionPorts();

class Actions {
public:
    struct Deps {
        TypingEngine& engine;
        ClipboardService& clip;
        SystemActions& sys;
        WindowSwitch& windows;
        MediaQuiet& media;
        AudioPort& audio;
    };
    explicit Actions(Deps d) : d_(d) {}

    // A reply (empty: the row's default one) or an error.
    Result<std::string> performAction(const Action& a);
    // The selected text, at most limit characters, with the user's clipboard put back.
    Result<std::string> copySelection(std::size_t limit);
    void tapVk(std::uint16_t vk, int n);

private:
    // Windows drops keys sent to an elevated window while reporting them sent.
    Status keysReachForeground();
    Result<std::string> keys(std::string_view combo);
    Result<std::string> setVolumeTo(const std::string& arg);
    Result<std::string> power(bool restart);
    // Unmutes the device and takes the mute over from the quieting; false when the call failed.
    bool unmute();
    Result<std::string> copyLocked(std::size_t limit, const std::vector<ClipItem>& saved);

    Deps d_;
};

// The platform's: Windows', or on the host a PC where none of them can be carried out.
SystemActions& systemActions();

} // namespace orv
