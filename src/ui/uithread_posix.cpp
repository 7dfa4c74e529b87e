// The host has no UI thread: posts go nowhere, so portable callers of postUI run in tests.
#include "ui/uithread.h"

namespace orv {

std::atomic<std::uint32_t> uiThreadID{0};
std::atomic<std::uintptr_t> kbdHook{0};
std::atomic<std::uintptr_t> mouseHook{0};
std::atomic<std::uintptr_t> hklUS{0};

void postUI(unsigned) {}
// No keyboard layout to follow on the host.
std::string layoutLanguage() { return {}; }

} // namespace orv
