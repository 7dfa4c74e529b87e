#pragma once
// Which network adapter is a VPN's: its addresses go after the real ones in what the phone is
// offered, and the pairing link tells the phone that a VPN is up.
#include "base/clock.h"
#include "base/error.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

struct VpnInfo {
    std::string name; // the VPN adapter's description; empty when none is up
    std::set<std::string> addrs;
};

// One IPv4 adapter as the adapter list gives it.
struct VpnCandidate {
    std::string description;
    bool up = false;
    std::vector<std::string> addrs; // textual IPv4, or IPv4 written in IPv6 form
};

// A look at the adapters is reused this long.
constexpr auto vpnCacheFor = std::chrono::seconds(5);

// Dotted IPv4 text of an address written as IPv4 or as IPv4-mapped IPv6; nothing otherwise.
std::optional<std::string> dottedIPv4(std::string_view address);

// The description names a VPN driver (case does not matter).
bool vpnDriver(std::string_view description);

// The first VPN adapter that is up names the result; every such adapter's IPv4 addresses are in it.
VpnInfo vpnFromAdapters(const std::vector<VpnCandidate>& adapters);

// The system's IPv4 adapters in its order (GetAdaptersAddresses); an error when the list cannot be had.
Result<std::vector<VpnCandidate>> listVpnCandidates();

// The cache behind vpnInfo: one look at the adapters per vpnCacheFor, a failed look included.
class VpnCache {
public:
    VpnCache(Clock& clock, std::function<Result<std::vector<VpnCandidate>>()> list);
    VpnInfo get();

private:
    Clock& clock_;
    std::function<Result<std::vector<VpnCandidate>>()> list_;
    std::mutex vpnMu_; // a leaf, held for a whole look at the adapters
    bool looked_ = false;
    WallTime vpnAt_{};
    VpnInfo last_;
};

// The VPN adapter's description (empty when none) and the VPN addresses, looked at once per 5 s.
VpnInfo vpnInfo();

} // namespace orv
