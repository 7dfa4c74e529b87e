#include "link/addrs.h"

#include "link/ports.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>

namespace orv {

namespace {

constexpr std::array<std::string_view, 17> virtualWords = {
    "vethernet", "virtualbox", "vmware",  "hyper-v",   "wsl",     "docker",  "vpn",      "tap",  "tun",
    "zerotier",  "tailscale",  "hamachi", "radmin",    "npcap",   "loopback", "bluetooth", "vbox",
};

// Dotted IPv4 text of an address given as IPv4 or IPv4-mapped IPv6; nothing otherwise.
std::optional<std::string> asIPv4(std::string_view a) {
    std::string lower;
    for (char ch : a) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string_view v = lower;
    if (v.starts_with("::ffff:")) v.remove_prefix(7);
    else if (v.starts_with("0:0:0:0:0:ffff:")) v.remove_prefix(15);
    int parts = 0;
    std::size_t pos = 0;
    while (parts < 4) {
        std::size_t dot = v.find('.', pos);
        std::string_view part = v.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        unsigned n = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (ec != std::errc{} || p != part.data() + part.size() || part.empty() || part.size() > 3 || n > 255)
            return std::nullopt;
        ++parts;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    return std::string(v);
}

} // namespace

bool virtualAdapter(const std::string& name) {
    std::string lower;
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
            auto v4 = asIPv4(text);
            if (!v4 || v4->starts_with("169.254.")) continue;
            (virtualName || vpn.contains(*v4) ? virt : real).push_back(*v4);
        }
    }
    real.insert(real.end(), virt.begin(), virt.end());
    return real;
}

std::vector<std::string> localIPs() { return orderIPs(listAdapters(), linkPorts().vpnInfo().addrs); }

} // namespace orv
