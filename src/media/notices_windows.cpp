/*
 * Copies the Windows power status field by field into the program's own struct, which spares its
 * users windows.h. A failed call gives nothing, and powerNow turns that into no reading.
 */
#include "media/notices.h"

#include <windows.h>

namespace orv {

std::optional<SystemPowerStatus> systemPowerStatus() {
    SYSTEM_POWER_STATUS s{};
    if (!::GetSystemPowerStatus(&s)) return std::nullopt;
    return SystemPowerStatus{.acLineStatus = s.ACLineStatus,
                             .batteryFlag = s.BatteryFlag,
                             .batteryLifePercent = s.BatteryLifePercent,
                             .systemStatusFlag = s.Reserved1, // SystemStatusFlag in the newer SDKs
                             .batteryLifeTime = s.BatteryLifeTime,
                             .batteryFullLifeTime = s.BatteryFullLifeTime};
}

} // namespace orv
