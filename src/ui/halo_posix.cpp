// No halo windows on the host.
#include "ui/halo_frames.h"

namespace orv {

void createHaloWindows() {}
void haloChanged() {}
void haloStop() {}

} // namespace orv
