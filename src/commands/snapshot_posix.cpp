#include "commands/snapshot.h"

namespace orv {

// The host has no screen.
Result<std::string> captureArea(std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
    return fail(screenErr);
}

Result<ScreenImage> captureScreen(std::int64_t) {
    return fail(screenErr);
}

} // namespace orv
