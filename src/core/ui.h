#pragma once
// The small shell services of the tray application: message boxes, the pairing-code box, the
// single-instance test, the show-window event and the start-with-Windows entry.
#include "base/port.h"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

inline constexpr std::string_view pairTitle = "Orvalesca - pair phone";
// The pairing-code box: the code split after its third digit.
std::string pairCodeText(std::string_view device, std::string_view code);
// The device shown for a pairing request: "A phone" when the phone sent no name.
std::string pairDeviceName(std::string_view device);

// The one pairing box of the PC: what each request does to it. A request while the box stands
// replaces its device and code (no second box) and leaves the focus where it is; only a box that
// appears takes the focus, so it does at most once per code and a flood of requests cannot pull
// the focus away from the user's typing.
class PairBox {
public:
    struct Step {
        bool open = false;  // make the box: none stands
        bool focus = false; // bring it to the front and give it the focus
    };
    Step show(std::string_view device, std::string_view code);
    // The box went: closed by the user, timed out or closed by the program.
    void closed();
    bool standing() const { return standing_; }
    const std::string& text() const { return text_; }

private:
    bool standing_ = false;
    std::string text_;
    std::string focusedCode_;
};

// The page's pairing card; nullopt clears it.
struct PairingCard {
    std::string device;
    std::string code;
};

// What the shell services call above them: the main window and its page, packaged mode.
struct ShellPorts {
    Port<void(const std::optional<PairingCard>&)> setPairing{"shell.setPairing"};
    Port<void(bool offerRuntime)> openWindow{"shell.openWindow"};
    Port<bool()> mainWindowExists{"shell.mainWindowExists"}; // under the window lock
    Port<bool()> isPackaged{"shell.isPackaged"};
    Port<bool()> startupTaskEnabled{"shell.startupTaskEnabled"};
    Port<void(bool)> setStartupTask{"shell.setStartupTask"};
};
ShellPorts& shellPorts();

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
// Opens the main window each time a second start signals; returns at once (no thread waits).
void showEventLoop();

bool autostartEnabled();
void setAutostart(bool on);
// Removes the former name's start entry and Start-menu shortcut.
void cleanupOldBrand();

} // namespace orv
