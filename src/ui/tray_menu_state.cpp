/*
 * Keeps the tray menu's entries and the queue of clicks behind one mutex, free of any platform
 * calls. Setters change single entries, rows turns the entries into the lines of the popup, and a
 * chosen command id maps back to an item for click. Accepted clicks wait in order until nextClick
 * or takeClick removes them. quit is final: it empties the queue, and from then on clicks are
 * refused and none are handed out.
 */
#include "ui/tray_menu_state.h"

#include <algorithm>

namespace orv {

namespace {

// Without a shown modeMenu entry the submenu's items count as invisible, even if they are not
// hidden themselves.
bool submenuShown(const std::vector<MenuEntry>& entries) {
    return std::ranges::any_of(entries, [](const MenuEntry& e) { return e.item == TrayItem::modeMenu && !e.hidden; });
}

// An entry the user can see in the menu: a hidden submenu hides its items too.
bool visible(const MenuEntry& e, bool subShown) {
    return !e.hidden && (!e.inSubmenu || subShown);
}

} // namespace

// For example update (1) becomes 1001 and pause (5) becomes 1005.
unsigned trayCommandId(TrayItem item) {
    return trayCommandBase + static_cast<unsigned>(item);
}

std::optional<TrayItem> trayItemOfCommand(unsigned id) {
    // Relies on update being the first enumerator and quit the last, with no gaps between them; an
    // item added outside that range would be rejected.
    if (id < trayCommandId(TrayItem::update) || id > trayCommandId(TrayItem::quit)) return std::nullopt;
    return static_cast<TrayItem>(id - trayCommandBase);
}

std::vector<MenuRow> menuRows(const std::vector<MenuEntry>& entries) {
    std::vector<MenuRow> rows;
    bool subShown = submenuShown(entries);
    bool any = false;
    for (const MenuEntry& e : entries) {
        if (!visible(e, subShown)) continue;
        // A separator belongs to the entry below it and goes when that entry is hidden. any stays
        // false until a top-level line exists, so the menu never starts with a separator.
        if (e.separatorBefore && any && !e.inSubmenu) rows.push_back({.kind = MenuRow::Kind::separator});
        if (!e.inSubmenu) any = true;
        if (e.item == TrayItem::modeMenu) {
            rows.push_back({.kind = MenuRow::Kind::submenu, .item = e.item, .title = e.title});
            continue;
        }
        rows.push_back({.kind = MenuRow::Kind::item,
                        .item = e.item,
                        .id = trayCommandId(e.item),
                        .title = e.title,
                        .tooltip = e.tooltip,
                        .checked = e.checked,
                        .disabled = e.disabled,
                        .inSubmenu = e.inSubmenu});
    }
    return rows;
}

// Replaces check marks and hidden flags along with the entries; the look, the tooltip and waiting
// clicks stay.
void TrayMenuState::setMenu(std::vector<MenuEntry> entries) {
    std::lock_guard lock(mu_);
    state_.entries = std::move(entries);
}

void TrayMenuState::setLook(TrayLook look) {
    std::lock_guard lock(mu_);
    state_.look = look;
}

void TrayMenuState::setTooltip(std::string text) {
    std::lock_guard lock(mu_);
    state_.tooltip = std::move(text);
}

bool TrayMenuState::setTitle(TrayItem item, std::string title) {
    std::lock_guard lock(mu_);
    // The pointer leads into state_.entries, so it is valid only while the lock is held.
    MenuEntry* e = state_.find(item);
    if (e != nullptr) e->title = std::move(title);
    return e != nullptr;
}

bool TrayMenuState::setChecked(TrayItem item, bool on) {
    std::lock_guard lock(mu_);
    MenuEntry* e = state_.find(item);
    if (e != nullptr) e->checked = on;
    return e != nullptr;
}

bool TrayMenuState::setHidden(TrayItem item, bool hidden) {
    std::lock_guard lock(mu_);
    MenuEntry* e = state_.find(item);
    if (e != nullptr) e->hidden = hidden;
    return e != nullptr;
}

TrayState TrayMenuState::snapshot() const {
    std::lock_guard lock(mu_);
    return state_;
}

TrayLook TrayMenuState::look() const {
    std::lock_guard lock(mu_);
    return state_.look;
}

std::string TrayMenuState::tooltip() const {
    std::lock_guard lock(mu_);
    return state_.tooltip;
}

std::vector<MenuRow> TrayMenuState::rows() const {
    std::lock_guard lock(mu_);
    return menuRows(state_.entries);
}

bool TrayMenuState::click(TrayItem item) {
    {
        std::lock_guard lock(mu_);
        const MenuEntry* e = state_.find(item);
        // Checked again at the time of the click, because the entry may have been hidden or
        // disabled since the popup was built.
        if (quitting_ || e == nullptr || e->disabled || e->item == TrayItem::modeMenu ||
            !visible(*e, submenuShown(state_.entries)))
            return false;
        clicks_.push_back(item);
    }
    // Notified after the lock is released, so the woken task does not at once block on the mutex.
    cv_.notify_one();
    return true;
}

std::optional<TrayItem> TrayMenuState::nextClick() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quitting_ || !clicks_.empty(); });
    // Quitting is tested before the queue, since a wake-up may mean either.
    if (quitting_) return std::nullopt;
    TrayItem item = clicks_.front();
    clicks_.pop_front();
    return item;
}

std::optional<TrayItem> TrayMenuState::takeClick() {
    std::lock_guard lock(mu_);
    if (quitting_ || clicks_.empty()) return std::nullopt;
    TrayItem item = clicks_.front();
    clicks_.pop_front();
    return item;
}

bool TrayMenuState::quit() {
    {
        std::lock_guard lock(mu_);
        if (quitting_) return false;
        quitting_ = true;
        clicks_.clear();
    }
    // Every task blocked in nextClick must wake to see the end, whereas a new click needs only
    // one.
    cv_.notify_all();
    return true;
}

bool TrayMenuState::quitting() const {
    std::lock_guard lock(mu_);
    return quitting_;
}

} // namespace orv
