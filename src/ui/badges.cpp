/*
 * Lays out the numbered badges: the pool grows to one window per target, the first windows take
 * the targets in list order, and the surplus is hidden for reuse.
 */
#include "ui/badges.h"

#include <algorithm>

namespace orv {

BadgePos badgePos(const Target::Rect& r, int badgeW, int badgeH, std::int64_t screenLeft, std::int64_t screenTop) {
    // A 30 by 22 badge on a target at (100, 50) goes to (90, 43).
    return {std::max(r.left - badgeW / 3, screenLeft), std::max(r.top - badgeH / 3, screenTop)};
}

void placeBadges(BadgeWindows& pool, const std::vector<Target>& list, bool shown, const BadgeLook& look) {
    std::size_t want = shown ? list.size() : 0;
    // If a window cannot be made, the targets past the pool's end simply get no badge.
    while (pool.count() < want)
        if (!pool.create()) break;
    for (std::size_t i = 0; i < pool.count(); ++i) {
        if (i < want)
            pool.show(i, badgePos(list[i].rect, look.width, look.height, look.screenLeft, look.screenTop),
                      std::to_string(list[i].N));
        else
            pool.hide(i);
    }
}

} // namespace orv
