#pragma once
// The process's typing engine, clipboard service and typing worker, on the real adapters
// (Windows build).
#include "typing/clipboard.h"
#include "typing/input.h"

#include <string>

namespace orv {

TypingEngine& typingEngine();
ClipboardService& clipboardService();

// The typing worker task: drains typeQueue for the life of the process.
[[noreturn]] void typeWorker();

} // namespace orv
