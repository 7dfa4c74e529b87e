// The host has no power status to read.
#include "media/notices.h"

namespace orv {

std::optional<SystemPowerStatus> systemPowerStatus() { return std::nullopt; }

} // namespace orv
