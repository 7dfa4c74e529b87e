#pragma once
// The phone's pointer: relative moves, buttons, clicks and wheels from the touchpad, absolute
// moves and clicks at a point of the virtual desktop. Mouse events go straight to SendInput,
// tagged as the program's own; they are not counted with the typed keys.
#include "link/msg.h"
#include "typing/ports.h"

#include <cstdint>
#include <functional>
#include <string>

namespace orv {

// MOUSEINPUT flags.
constexpr std::uint32_t mouseMove = 0x1, mouseLeftDown = 0x2, mouseLeftUp = 0x4, mouseRightDown = 0x8,
                        mouseRightUp = 0x10, mouseMiddleDown = 0x20, mouseMiddleUp = 0x40, mouseWheel = 0x800,
                        mouseHWheel = 0x1000, mouseVirtualDesk = 0x4000, mouseAbsolute = 0x8000;
constexpr std::int32_t wheelNotch = 120;

// The virtual desktop (SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN, SM_CXVIRTUALSCREEN, SM_CYVIRTUALSCREEN).
struct DeskRect {
    std::int64_t left = 0, top = 0, width = 0, height = 0;
    bool operator==(const DeskRect&) const = default;
};

class Pointer {
public:
    Pointer(Injector& inj, std::function<DeskRect()> screen) : inj_(inj), screen_(std::move(screen)) {}

    // One event, tagged.
    void mouseEvent(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags);
    // "mouse", "mdown", "mup", "click" and "scroll"; other kinds are ignored.
    void mouseInput(const Msg& m);
    // Absolute move to a point of the virtual desktop (points outside it go to its edge).
    void moveTo(std::int64_t x, std::int64_t y);
    // count clicks (1 to 3) of the button at a point of the virtual desktop; false when the
    // desktop has no size.
    bool clickAt(std::int64_t x, std::int64_t y, const std::string& btn, std::int64_t count);

private:
    Injector& inj_;
    std::function<DeskRect()> screen_;
};

// The point of the virtual desktop as absolute coordinates 0..65535, scaled by span (the width or
// height, or one less); the point is first kept inside the desktop.
std::int32_t absoluteCoord(std::int64_t v, std::int64_t origin, std::int64_t size, std::int64_t span);

// The real virtual desktop and pointer (on the host: no desktop, events go nowhere).
DeskRect virtualDesk();
Pointer& systemPointer();

} // namespace orv
