#pragma once
// The notification-area icon and its menu: what the menu holds, what the icon and the status
// line show, and what each click does. The tray facility (tray_windows.cpp) owns the icon,
// the hidden window and the main thread's loop, and reaches this module through TrayPort.
#include "ui/hotkey.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

enum class TrayItem : int {
    update = 1,
    open,
    status,
    address,
    pause,
    mic,
    lang,
    targets,
    pcSound,
    voiceFile,
    sendFile,
    speaker,
    remote,
    halo,
    modeMenu,
    modeAuto,
    modeKeys,
    modeUnicode,
    modeClipboard,
    autostart,
    signin,
    unlock,
    forget,
    logFolder,
    firewall,
    uninstall,
    quit,
};

struct MenuEntry {
    TrayItem item{};
    std::string title;
    std::string tooltip;
    bool checkable = false;
    bool checked = false;
    bool hidden = false;
    bool disabled = false;
    bool separatorBefore = false;
    bool inSubmenu = false; // one of the typing methods
};

struct MenuInputs {
    HotkeyTexts hotkeys;
    std::string host;
    std::vector<std::string> ips;
    bool packaged = false;
    std::string speakerText;
    std::string remoteText;
    std::string mode;
    bool autostart = false;
    std::string siteHost;
};

// The menu, top to bottom, with titles already translated.
std::vector<MenuEntry> trayMenuEntries(const MenuInputs& in);

// The typing method of a method item; empty for other items.
std::string_view itemMethod(TrayItem item);

enum class TrayLook { idle, connected, paused };

struct StatusInputs {
    std::vector<std::string> devices;
    bool paused = false;
    bool listening = false;
    bool islandOn = false;
    bool remote = false;
    bool speaker = false;
};

struct StatusView {
    TrayLook look = TrayLook::idle;
    bool pauseChecked = false;
    std::string line;
    std::string tooltip;
    bool haloHidden = false;
    bool remoteChecked = false;
    bool speakerChecked = false;
};

StatusView statusView(const StatusInputs& in);

// The whole visible state of the tray: the facility keeps one, tests read one.
struct TrayState {
    std::vector<MenuEntry> entries;
    TrayLook look = TrayLook::idle;
    std::string tooltip;
    MenuEntry* find(TrayItem item);
    const MenuEntry* find(TrayItem item) const;
};

// The tray facility as this module sees it. Every call may come from any thread; the facility
// applies menu changes on the thread that owns the menu.
class TrayPort {
public:
    virtual ~TrayPort() = default;
    virtual void setMenu(std::vector<MenuEntry> entries) = 0;
    virtual void setLook(TrayLook look) = 0;
    virtual void setTooltip(const std::string& text) = 0;
    virtual void setTitle(TrayItem item, const std::string& title) = 0;
    virtual void setChecked(TrayItem item, bool on) = 0;
    virtual void setHidden(TrayItem item, bool hidden) = 0;
    // Runs on a task of the facility for each left click on the icon.
    virtual void setLeftClick(std::function<void()> fn) = 0;
    // The next menu click waiting, without waiting; nothing once the facility has quit.
    virtual std::optional<TrayItem> takeClick() = 0;
    // Ends the tray loop (once).
    virtual void quit() = 0;
    virtual void notify(const std::string& title, const std::string& text) = 0;
};

// Set by the facility before it calls onReady; tests set their own.
void setTrayPort(TrayPort* port);
TrayPort* trayPort();

// Typing paused: nothing from the phone is typed.
extern std::atomic<bool> paused; // defined with the phone-message dispatch

void onReady();
// The menu exists: clicks from now on are served (tests wait for it).
bool trayMenuReady();
void refreshStatus();
void setMode(const std::string& method);
void setTrayUpdate(const std::string& version);
void trayNotify(const std::string& title, const std::string& text);
bool trayTipDue();
void trayTipAction(const std::string& arg);

// One menu click; false when it ended the tray loop (Quit, Uninstall).
bool serveTrayClick(TrayItem item);
// Serves the clicks waiting, one at a time, until none is left or Quit or Uninstall ends the loop.
void serveTrayClicks();
// The facility queued a click: it is served on the menu task, which lives only while clicks wait.
void trayClicked();
// Returns once every serving of clicks posted so far has ended.
void waitTrayClicksServed();
void trayLeftClick();

// The first n UTF-16 units of a text, never half a surrogate pair.
std::string utf16Prefix(std::string_view s, std::size_t n);

// The tray loop on the calling (main) thread: adds the icon, runs ready on a task of its own,
// and returns when Quit or Uninstall ends it. Windows only.
int runTrayLoop(const std::function<void()>& ready);

// The running executable's full path; empty when it cannot be had.
std::string runningExe();
// Opens a document or URI with the shell.
void shellOpen(const std::string& target);

} // namespace orv
