/*
 * Puts the PC's IPv4 addresses in the order to try them. localIPs hands the system's adapters and
 * the current VPN addresses to orderIPs, which filters them and uses virtualAdapter to move the
 * less likely ones to the end.
 */
#include "link/addrs.h"

#include "core/vpn.h"
#include "link/ports.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>

namespace orv {

namespace {

// Matched as substrings of a lowercased name, so entries must be lower case: "vEthernet (WSL)" is
// found through "vethernet".
constexpr std::array<std::string_view, 17> virtualWords = {
    "vethernet", "virtualbox", "vmware",  "hyper-v",   "wsl",     "docker",  "vpn",      "tap",  "tun",
    "zerotier",  "tailscale",  "hamachi", "radmin",    "npcap",   "loopback", "bluetooth", "vbox",
};

} // namespace

bool virtualAdapter(const std::string& name) {
    std::string lower;
    // The cast matters: std::tolower is undefined for negative values, which a plain char gives
    // for non-ASCII bytes.
    for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return std::any_of(virtualWords.begin(), virtualWords.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::vector<std::string> orderIPs(const std::vector<Adapter>& adapters, const std::set<std::string>& vpn) {
    std::vector<std::string> real, virt;
    for (const auto& a : adapters) {
        if (!a.up || a.loopback) continue;
        bool virtualName = virtualAdapter(a.name);
        for (const auto& text : a.addrs) {
            auto v4 = dottedIPv4(text);
            if (!v4 || v4->starts_with("169.254.")) continue;
            (virtualName || vpn.contains(*v4) ? virt : real).push_back(*v4);
        }
    }
    real.insert(real.end(), virt.begin(), virt.end());
    return real;
}

std::vector<std::string> localIPs() { return orderIPs(listAdapters(), linkPorts().vpnInfo().addrs); }

} // namespace orv
