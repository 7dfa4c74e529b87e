#include "ui/badges.h"

namespace orv {

// The host has no screen to draw on.
void drawBadges(const std::vector<Target>&, bool) {}

} // namespace orv
