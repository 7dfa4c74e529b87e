// The window calls of undo on the real desktop.
#include "base/win.h"
#include "commands/apps.h"
#include "commands/undo.h"
#include "typing/focus.h"

namespace orv {

namespace {

// WindowId carries the handle's value as a number, so the casts here and in foreground must mirror
// each other.
HWND undoHwnd(WindowId h) { return reinterpret_cast<HWND>(h); }

class WinUndoDesk final : public UndoDesk {
public:
    WindowId foreground() override { return reinterpret_cast<WindowId>(::GetForegroundWindow()); }
    bool isWindow(WindowId h) override { return ::IsWindow(undoHwnd(h)) != FALSE; }
    // Posted, not sent: a hung program must not hold up the phone's next commands.
    bool postClose(WindowId h) override { return ::PostMessageW(undoHwnd(h), WM_CLOSE, 0, 0) != FALSE; }
    // SW_RESTORE is sent only to a minimised window, because it would also shrink a maximised one
    // to its normal size.
    bool restoreAndActivate(WindowId h) override {
        if (::IsIconic(undoHwnd(h))) ::ShowWindow(undoHwnd(h), SW_RESTORE);
        return activate(h);
    }
    std::string windowClass(WindowId h) override { return systemDesktop().windowClass(h); }
    std::string windowExe(WindowId h) override { return systemDesktop().windowExe(h); }
    std::string windowTitle(WindowId h) override { return systemDesktop().windowTitle(h); }
    // The orv:: prefix reaches the free function; without it the member would call itself.
    bool ownWindow(WindowId h) override { return orv::ownWindow(h); }
    // WM_APPCOMMAND carries the command in the high word of lParam, hence the 0 in the low word.
    // True means the message was queued, not that playback changed.
    bool postPlayPause(WindowId h) override {
        return ::PostMessageW(undoHwnd(h), WM_APPCOMMAND, reinterpret_cast<WPARAM>(undoHwnd(h)),
                              MAKELPARAM(0, APPCOMMAND_MEDIA_PLAY_PAUSE)) != FALSE;
    }
};

} // namespace

UndoDesk& systemUndoDesk() {
    static WinUndoDesk desk;
    return desk;
}

} // namespace orv
