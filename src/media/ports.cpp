#include "media/ports.h"

namespace orv {
namespace {

// Never destroyed: detached tasks may reach the ports while the process exits. Made at start-up,
// so the check for empty ports sees them.
MediaPorts& mediaSlots = *new MediaPorts;

} // namespace

MediaPorts& mediaPorts() { return mediaSlots; }

} // namespace orv
