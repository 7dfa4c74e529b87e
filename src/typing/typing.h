#pragma once
// The process's typing engine, clipboard service and typing worker, on the real adapters
// (Windows build).
#include "typing/clipboard.h"
#include "typing/input.h"

#include <string>

namespace orv {

TypingEngine& typingEngine();
ClipboardService& clipboardService();

} // namespace orv
