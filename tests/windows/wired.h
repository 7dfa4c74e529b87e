#pragma once
// The program's own wiring on the real Windows adapters, for test programs that run real modules.
#include "app/wiring.h"
#include "typing/typing.h"

namespace orv::test {

inline void wireForTest() {
    wireProgram({.engine = typingEngine(), .clip = clipboardService()});
}

} // namespace orv::test
