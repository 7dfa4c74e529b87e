#pragma once
// Numbered targets: the clickable controls of the foreground window, its dialogs and the taskbar,
// found through UI Automation, numbered in reading order, shown as badges and clicked by number.
#include "base/clock.h"
#include "link/dispatch.h"
#include "link/msg.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

constexpr std::size_t maxTargets = 60, maxTargetsAll = 150, maxControlsPerWindow = 400;
constexpr auto targetsTTL = std::chrono::seconds(60);
constexpr auto targetsExpiry = std::chrono::seconds(61);

using TargetRect = Target::Rect;

// The UI Automation control types that count as targets.
constexpr int uiaButton = 50000, uiaHyperlink = 50005, uiaTabItem = 50019, uiaMenuItem = 50011, uiaCheckBox = 50002,
              uiaRadioButton = 50013, uiaComboBox = 50003, uiaEdit = 50004, uiaSplitButton = 50031,
              uiaListItem = 50007, uiaTreeItem = 50024;
inline constexpr int controlTypes[] = {uiaButton,      uiaHyperlink, uiaTabItem, uiaMenuItem,    uiaCheckBox, uiaRadioButton,
                                       uiaComboBox,    uiaEdit,      uiaSplitButton, uiaListItem, uiaTreeItem};
// The kind of a control type; "button" for any other.
std::string_view kindOf(int controlType);

// Fills the set of action words once; isHot reads it without a lock afterwards.
void initHotButtons();
bool isHot(std::string_view label);
std::string cleanName(std::string_view label, std::string_view kind);
std::vector<Target> dedupeTargets(std::vector<Target> targets, bool all);
// Sorts into reading order (lines of tops less than 13 pixels below the line's first, each
// left to right; equals keep their order) and numbers from 1.
void readingOrder(std::vector<Target>& targets);

// One element of a search as it was read; a read that failed is empty.
struct ControlRead {
    std::optional<bool> offscreen, enabled;
    std::optional<TargetRect> rect;
    std::optional<int> controlType;
    std::optional<std::string> name;
};

// The UI Automation client of one scan, made and used on one thread.
class TargetUia {
public:
    virtual ~TargetUia() = default;
    struct Search {
        std::size_t length = 0;
        bool cached = false; // the values came from a cache the search built
    };
    // The window's descendants of the target types that are on screen and enabled. With
    // useCache one call builds the cache (a live search when that fails). each is called for
    // the elements in order until it returns false. Nothing without an element or a result.
    virtual std::optional<Search> findAll(std::uintptr_t window, bool useCache,
                                          const std::function<bool(const ControlRead&)>& each) = 0;
};

// The targets (unnumbered) of one window within the limit rectangle.
std::vector<Target> scanElementsWith(TargetUia& uia, std::uintptr_t window, const TargetRect& limit, bool useCache);

struct TopWin {
    std::uintptr_t id = 0, owner = 0;
};
struct Dialogs {
    std::vector<std::uintptr_t> owned; // in z-order
    std::uintptr_t owner = 0;
};
Dialogs dialogsOf(const std::vector<TopWin>& windows, std::uintptr_t w);

struct TargetEnv {
    // The client of one scan; on failure nothing, with the result code.
    std::function<std::unique_ptr<TargetUia>(long& hr)> makeUia;
    std::function<std::uintptr_t()> foreground;
    std::function<std::string(std::uintptr_t)> title;
    std::function<std::optional<TargetRect>(std::uintptr_t)> windowRect;
    std::function<TargetRect()> virtualScreen;
    std::function<std::uintptr_t()> taskbar;
    std::function<std::vector<TopWin>()> topLevelWindows;
    std::function<void()> postBadges; // wmTargets to the UI thread
    std::function<bool(std::int64_t, std::int64_t, const std::string&, std::int64_t)> clickAt;
    std::function<void(Duration)> sleep;
    std::function<bool()> numbersOn;
    std::function<void()> numbersAfterClick;
    Clock* clock = nullptr;
};

class Targets {
public:
    explicit Targets(TargetEnv env) : env_(std::move(env)) {}
    ~Targets();
    Targets(const Targets&) = delete;
    Targets& operator=(const Targets&) = delete;

    TargetScan scanTargets(bool all);
    bool clickTarget(std::int64_t n, const std::string& btn);
    void hideTargets();

    struct Current {
        std::vector<Target> list;
        bool shown = false;
    };
    Current current();

private:
    std::vector<Target> scanWindow(TargetUia& uia, std::uintptr_t w, std::optional<TargetRect> limit);
    void armExpiry(Duration d);
    void expire();

    TargetEnv env_;
    std::mutex targetsMu;
    std::vector<Target> targetsList;
    bool targetsShown = false;
    WallTime targetsExpire{};
    std::shared_ptr<Timer> expiry_; // the latest scan's
};

// The desktop's part of the environment: UI Automation, windows and the screen (the host has
// no UI Automation and no windows). The composition root adds the rest.
TargetEnv systemTargetEnv();

} // namespace orv
