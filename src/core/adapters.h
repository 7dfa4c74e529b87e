#pragma once
// The system's network adapters as GetAdaptersAddresses lists them (Windows build only): the one
// walk of that list behind the PC's addresses and the VPN check.
#include "base/error.h"

#include <string>
#include <vector>

namespace orv {

struct SystemAdapter {
    std::string friendlyName;
    std::string description;
    bool up = false;
    bool loopback = false;
    std::vector<std::string> addrs; // textual IPv4 or IPv6, in the system's order
};

// family: AF_INET, AF_INET6 or AF_UNSPEC.
Result<std::vector<SystemAdapter>> systemAdapters(int family);

} // namespace orv
