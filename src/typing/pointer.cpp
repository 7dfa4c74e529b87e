/*
 * Turns pointer messages and desktop points into mouse events, which mouseEvent hands to the
 * injector one at a time. Relative input enters through mouseInput, which limits distances and
 * click counts; absolute input is scaled by absoluteCoord. moveTo and clickAt ask for the screen
 * on every call, so a changed monitor layout is picked up. No button state is kept: a press from
 * "mdown" lasts until a matching "mup" arrives.
 */
#include "typing/pointer.h"

#include "base/log.h"
#include "typing/inject.h"

#include <algorithm>
#include <chrono>

namespace orv {

namespace {

constexpr std::int64_t moveMax = 2000, wheelMax = 1200;
// Far beyond any wheel value that survives the clamp: the product with 120 stays in range.
constexpr std::int64_t notchMax = wheelMax;

struct Buttons {
    std::uint32_t down, up;
};

Buttons buttonsOf(const std::string& btn) {
    if (btn == "right") return {mouseRightDown, mouseRightUp};
    if (btn == "middle") return {mouseMiddleDown, mouseMiddleUp};
    // Any other name, the empty one included, means the left button.
    return {mouseLeftDown, mouseLeftUp};
}

std::int32_t wheelValue(std::int64_t v, bool px) {
    // Without px, v counts notches: 3 becomes 360, while 11 becomes 1320 and is cut to 1200 below.
    if (!px) v = std::clamp(v, -notchMax, notchMax) * wheelNotch;
    return static_cast<std::int32_t>(std::clamp(v, -wheelMax, wheelMax));
}

} // namespace

std::int32_t absoluteCoord(std::int64_t v, std::int64_t origin, std::int64_t size, std::int64_t span) {
    // Needs size of at least 1 and a nonzero span. With origin -1920, size 3840 and span 3839, the
    // point 0 gives 1920 * 65535 / 3839 = 32776, and the last pixel, 1919, gives 65535.
    v = std::clamp(v, origin, origin + size - 1);
    return static_cast<std::int32_t>((v - origin) * 65535 / span);
}

void Pointer::mouseEvent(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
    Input e{.typ = Input::mouse, .dwFlags = flags, .dx = dx, .dy = dy, .mouseData = data, .dwExtraInfo = injectedTag};
    std::string err;
    // A failure is only logged, so the true from clickAt does not prove delivery.
    if (inj_.sendInput({&e, 1}, err) != 1 && !err.empty()) logf("mouse: {}", err);
}

void Pointer::mouseInput(const Msg& m) {
    if (m.T == "click") {
        Buttons b = buttonsOf(m.Btn);
        std::int64_t n = std::clamp<std::int64_t>(m.N, 1, 3);
        for (std::int64_t i = 0; i < n; ++i) {
            mouseEvent(0, 0, 0, b.down);
            mouseEvent(0, 0, 0, b.up);
        }
    } else if (m.T == "mdown") {
        mouseEvent(0, 0, 0, buttonsOf(m.Btn).down);
    } else if (m.T == "mup") {
        mouseEvent(0, 0, 0, buttonsOf(m.Btn).up);
    } else if (m.T == "mouse") {
        if (m.Dx == 0 && m.Dy == 0) return;
        mouseEvent(static_cast<std::int32_t>(std::clamp(m.Dx, -moveMax, moveMax)),
                   static_cast<std::int32_t>(std::clamp(m.Dy, -moveMax, moveMax)), 0, mouseMove);
    } else if (m.T == "scroll") {
        bool px = m.Key == "px";
        // The cast keeps the sign bits, which Windows reads back as signed. Each axis needs its
        // own event.
        if (m.Dy != 0) mouseEvent(0, 0, static_cast<std::uint32_t>(wheelValue(m.Dy, px)), mouseWheel);
        if (m.Dx != 0) mouseEvent(0, 0, static_cast<std::uint32_t>(wheelValue(m.Dx, px)), mouseHWheel);
    }
}

void Pointer::moveTo(std::int64_t x, std::int64_t y) {
    DeskRect s = screen_();
    // A side of 1 would make the span 0 and divide by zero.
    if (s.width < 2 || s.height < 2) return;
    mouseEvent(absoluteCoord(x, s.left, s.width, s.width - 1), absoluteCoord(y, s.top, s.height, s.height - 1), 0,
               mouseMove | mouseVirtualDesk | mouseAbsolute);
}

bool Pointer::clickAt(std::int64_t x, std::int64_t y, const std::string& btn, std::int64_t count) {
    using namespace std::chrono_literals;
    DeskRect s = screen_();
    if (s.width <= 0 || s.height <= 0) return false;
    std::int32_t nx = absoluteCoord(x, s.left, s.width, s.width);
    std::int32_t ny = absoluteCoord(y, s.top, s.height, s.height);
    constexpr std::uint32_t at = mouseMove | mouseAbsolute | mouseVirtualDesk;
    mouseEvent(nx, ny, 0, at);
    inj_.sleep(30ms);
    Buttons b = buttonsOf(btn);
    std::int64_t n = std::clamp<std::int64_t>(count, 1, 3);
    for (std::int64_t i = 0; i < n; ++i) {
        if (i > 0) inj_.sleep(60ms);
        // Repeating the position brings the pointer back if it was moved during a pause.
        mouseEvent(nx, ny, 0, b.down | at);
        mouseEvent(nx, ny, 0, b.up | at);
    }
    return true;
}

} // namespace orv
