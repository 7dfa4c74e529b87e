#pragma once
// The numbered badges over the targets: a pool of small windows owned by the UI thread that only
// grows; each redraw shows the first ones at the current targets and hides the rest.
#include "link/msg.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orv {

struct BadgePos {
    std::int64_t x = 0, y = 0;
    bool operator==(const BadgePos&) const = default;
};
// A third of the badge up and left of the target's corner, but not past the virtual screen's
// left and top edges.
BadgePos badgePos(const Target::Rect& r, int badgeW, int badgeH, std::int64_t screenLeft, std::int64_t screenTop);

// The badge windows, by index in the pool.
class BadgeWindows {
public:
    virtual ~BadgeWindows() = default;
    virtual std::size_t count() = 0;
    // Adds one window to the pool; false when it could not be made.
    virtual bool create() = 0;
    virtual void show(std::size_t i, BadgePos at, const std::string& label) = 0;
    virtual void hide(std::size_t i) = 0;
};

struct BadgeLook {
    int width = 30, height = 22; // scaled
    std::int64_t screenLeft = 0, screenTop = 0;
};
void placeBadges(BadgeWindows& pool, const std::vector<Target>& list, bool shown, const BadgeLook& look);

// Windows: the badges drawn by the UI thread from a copy of the targets (on the host: nothing).
void drawBadges(const std::vector<Target>& list, bool shown);

} // namespace orv
