/*
 * Turns the system's IPv4 adapter list into VPN candidates, moving the strings over, keeping the
 * order, and passing on a failed listing with a "vpn: " prefix.
 */
#include "core/vpn.h"

#include "core/adapters.h"

#include <winsock2.h>

namespace orv {

Result<std::vector<VpnCandidate>> listVpnCandidates() {
    auto list = systemAdapters(AF_INET);
    if (!list) return fail("vpn: " + list.error().message());
    std::vector<VpnCandidate> out;
    for (auto& a : *list) {
        VpnCandidate c;
        c.description = std::move(a.description);
        c.up = a.up;
        c.addrs = std::move(a.addrs);
        out.push_back(std::move(c));
    }
    return out;
}

} // namespace orv
