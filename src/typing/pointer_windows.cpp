/*
 * Supplies the real screen and mouse; the shared Pointer holds the virtualDesk function, not a
 * rectangle, so metrics are read afresh.
 */
#include "base/win.h"
#include "typing/pointer.h"

namespace orv {

DeskRect virtualDesk() {
    return {.left = ::GetSystemMetrics(SM_XVIRTUALSCREEN),
            .top = ::GetSystemMetrics(SM_YVIRTUALSCREEN),
            .width = ::GetSystemMetrics(SM_CXVIRTUALSCREEN),
            .height = ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

Pointer& systemPointer() {
    static Pointer p(systemInjector(), virtualDesk);
    return p;
}

} // namespace orv
