#pragma once
// What later work will build, with the real signatures. Each stand-in logs "not built yet: <name>"
// once per run when reached and does the least harm it can; the composition root wires them into
// the ports until the real module replaces each one. When this file is empty, everything is wired.
#include "base/error.h"
#include "commands/command.h"
#include "commands/ports.h"
#include "core/ui.h"
#include "link/client.h"
#include "link/dispatch.h"
#include "link/ports.h"
#include "media/ports.h"
#include "typing/worker.h"
#include "ui/hooks.h"
#include "ui/state.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

namespace orv::standin {

// Stand-ins reached before the log file is open are logged once it is.
void logOpened();


} // namespace orv::standin
