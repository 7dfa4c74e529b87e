// The host has no desktop: no key is down, no layout installed, no cursor to move.
#include "media/remote.h"

namespace orv::desk {

bool keyDown(std::uint16_t) { return false; }
bool capsLock() { return false; }
std::uintptr_t inputLayout() { return 0; }
std::vector<std::uintptr_t> layoutList() { return {}; }
int toUnicode(std::uint16_t, std::uint32_t, const RemoteKeyState&, char16_t*, int, std::uintptr_t) { return 0; }
RemotePoint cursorPos() { return {}; }
RemotePoint screenCentre() { return {}; }
void setCursor(RemotePoint) {}

} // namespace orv::desk
