#pragma once
// The composition root's one wiring: every port of every module filled, with the real module
// where it is built and with its stand-in where it is not.
#include "typing/clipboard.h"
#include "typing/input.h"

#include <string>
#include <vector>

namespace orv {

// The platform's typing engine and clipboard service (the real adapters, or a test's fakes).
struct Adapters {
    TypingEngine& engine;
    ClipboardService& clip;
};

void wireProgram(const Adapters& a);

// The ports still empty, as "owner.member" (none once wireProgram has run).
std::vector<std::string> unwiredPorts();

} // namespace orv
