#include "core/presence.h"

namespace orv {

// The host build has no Windows session, screen saver or settings app: nobody ever locks it.
Result<bool> sessionLocked() { return false; }
bool screenSaverRunning() { return false; }
void openBluetoothSettings() {}

} // namespace orv
