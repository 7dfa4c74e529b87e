#pragma once
// The PC's name and its IPv4 addresses, in the order a phone should try them.
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace orv {

// The computer's host name, or "Windows PC" when it cannot be read.
std::string hostname();

// One network interface as the system lists it.
struct Adapter {
    std::string name; // the friendly name on Windows
    bool up = false;
    bool loopback = false;
    std::vector<std::string> addrs; // textual IPv4 or IPv6, in the system's order
};

// The system's interfaces in its own order (GetAdaptersAddresses / getifaddrs).
std::vector<Adapter> listAdapters();

// The name of a virtual, VPN or otherwise unlikely-to-be-reachable interface.
bool virtualAdapter(const std::string& name);

// The IPv4 addresses of the interfaces that are up (loopback and link-local left out), those of
// real adapters first, then those of virtual adapters or in vpn, each group in system order.
std::vector<std::string> orderIPs(const std::vector<Adapter>& adapters, const std::set<std::string>& vpn);

// orderIPs over listAdapters and the VPN addresses.
std::vector<std::string> localIPs();

// Calls changed, on a task, after each change of the PC's IP addresses, for the life of the
// process; false when the system will not report them. Returns at once: no thread waits.
bool watchAddressChanges(std::function<void()> changed);

} // namespace orv
