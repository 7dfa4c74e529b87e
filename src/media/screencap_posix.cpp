/*
 * Stands in for screen capture on a host that has none: a grab fails with a fixed text, and the
 * monitor list, desktop rectangle and pointer come back as defaults.
 */
#include "media/screencap.h"

namespace orv {

namespace {

class NoScreen final : public ScreenGrab {
public:
    Result<std::vector<std::uint8_t>> grab(const SourceRect&, int, int) override {
        return fail("no screen to capture");
    }
    void giveBack(std::vector<std::uint8_t>) override {}
};

} // namespace

std::unique_ptr<ScreenGrab> makeScreenGrab() { return std::make_unique<NoScreen>(); }
std::vector<ScreenMon> listMonitors() { return {}; }
SourceRect virtualScreen() { return {}; }
CursorPos cursorAt() { return {}; }

} // namespace orv
