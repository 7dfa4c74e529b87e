#include "core/vpn.h"

namespace orv {

// No VPN drivers to recognise outside Windows: the host build's addresses keep their order.
Result<std::vector<VpnCandidate>> listVpnCandidates() { return std::vector<VpnCandidate>{}; }

} // namespace orv
