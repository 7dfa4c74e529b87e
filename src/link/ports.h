#pragma once
// What the link's own modules call above them (or in parts of the link not built yet).
#include "base/port.h"
#include "core/vpn.h"

#include <string>

namespace orv {

struct LinkPorts {
    Port<VpnInfo()> vpnInfo{"link.vpnInfo"};
    // A command reply on its way to a phone: its outcome goes to the heard log.
    Port<void(bool, const std::string&)> heardResult{"link.heardResult"};
    Port<void()> startBluetooth{"link.startBluetooth"};
};
LinkPorts& linkPorts();

} // namespace orv
