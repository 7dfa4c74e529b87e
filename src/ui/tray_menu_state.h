#pragma once
// What every tray facility keeps: the menu entries with their check marks and hidden flags, the
// icon's look and tooltip, the command ids of the items, and the clicks waiting for the menu
// task. The facility only turns this into icons and menus of its platform.
#include "ui/tray.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orv {

// Menu command ids: the item's number above a base, so 0 ("no choice") never names an item.
inline constexpr unsigned trayCommandBase = 1000;
unsigned trayCommandId(TrayItem item);
// The item of a command id; nothing for ids that name no item.
std::optional<TrayItem> trayItemOfCommand(unsigned id);

// One line of the popup menu as it is to be built, top to bottom.
struct MenuRow {
    enum class Kind { item, separator, submenu };
    Kind kind = Kind::item;
    TrayItem item{};
    unsigned id = 0; // command id; 0 for separators and the submenu's own line
    std::string title;
    std::string tooltip;
    bool checked = false;
    bool disabled = false;
    bool inSubmenu = false;
};

// The visible entries as menu lines: hidden entries leave no line, and a separator only stands
// between two lines of the top menu.
std::vector<MenuRow> menuRows(const std::vector<MenuEntry>& entries);

// Thread-safe: any task may change it, the facility's thread reads it.
class TrayMenuState {
public:
    void setMenu(std::vector<MenuEntry> entries);
    void setLook(TrayLook look);
    void setTooltip(std::string text);
    // False when the menu has no such item.
    bool setTitle(TrayItem item, std::string title);
    bool setChecked(TrayItem item, bool on);
    bool setHidden(TrayItem item, bool hidden);

    TrayState snapshot() const;
    TrayLook look() const;
    std::string tooltip() const;
    // The popup menu as it must be built now.
    std::vector<MenuRow> rows() const;

    // Queues a click for the menu task; refused (false) for an item the menu does not show or
    // allow, for the submenu's own line, and once the facility quits.
    bool click(TrayItem item);
    // Waits for the next click; nothing once the facility quits.
    std::optional<TrayItem> nextClick();
    // The next click waiting, without waiting; nothing once the facility quits.
    std::optional<TrayItem> takeClick();
    // True only for the first call.
    bool quit();
    bool quitting() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    TrayState state_;             // under mu_
    std::deque<TrayItem> clicks_; // under mu_
    bool quitting_ = false;       // under mu_
};

// A call that is made again and again (each menu build, each icon change) logs its first
// failure, then stays quiet until it has succeeded in between.
class FailOnce {
public:
    // True when this failure is the one to log.
    bool failed() { return !failing_.exchange(true); }
    void succeeded() { failing_.store(false); }

private:
    std::atomic<bool> failing_{false};
};

} // namespace orv
