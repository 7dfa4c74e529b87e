#pragma once
// The program's own wiring on the real Windows adapters, for test programs that run real modules.
#include "app/wiring.h"
#include "ui/state.h"
#include "typing/typing.h"

namespace orv::test {

inline void wireForTest() {
    wireProgram({.engine = typingEngine(), .clip = clipboardService()});
    // The page state's firewall look runs netsh on a task, which would outlive the test process
    // and hold the test runner's output open.
    pagePorts().firewallBlocked = [] { return false; };
}

} // namespace orv::test
