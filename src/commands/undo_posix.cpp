// The host has no windows for undo to close or bring back.
#include "commands/undo.h"

namespace orv {

namespace {

class NoUndoDesk final : public UndoDesk {
public:
    WindowId foreground() override { return 0; }
    bool isWindow(WindowId) override { return false; }
    bool postClose(WindowId) override { return false; }
    bool restoreAndActivate(WindowId) override { return false; }
    std::string windowClass(WindowId) override { return ""; }
    std::string windowExe(WindowId) override { return ""; }
    std::string windowTitle(WindowId) override { return ""; }
    bool ownWindow(WindowId) override { return false; }
    bool postPlayPause(WindowId) override { return false; }
};

} // namespace

UndoDesk& systemUndoDesk() {
    static NoUndoDesk none;
    return none;
}

} // namespace orv
