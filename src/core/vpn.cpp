/*
 * Recognises VPN adapters by words in their descriptions and gathers their IPv4 addresses.
 * vpnInfo() asks one process-wide VpnCache, which either returns its last answer or lists the
 * adapters again and passes them through vpnFromAdapters. That filter uses vpnDriver to choose
 * adapters and dottedIPv4 to bring their addresses to one spelling.
 */
#include "core/vpn.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

namespace orv {

namespace {

// "f5 " keeps its blank: F5 followed by a letter is some other product.
constexpr std::array<std::string_view, 20> driverWords = {
    "openvpn", "tap-windows",   "wintun",  "wireguard",    "anyconnect",  "cisco",      "fortinet",
    "fortissl", "pangp",        "globalprotect", "juniper", "pulse secure", "ivanti",    "sonicwall",
    "check point", "checkpoint", "zscaler", "f5 ",          "nordlynx",    "vpn",
};

std::string lowered(std::string_view s) {
    std::string out(s);
    // The cast matters: tolower on a negative char, such as a UTF-8 byte, is undefined.
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

} // namespace

std::optional<std::string> dottedIPv4(std::string_view a) {
    std::string lower = lowered(a);
    std::string_view v = lower;
    if (v.starts_with("::ffff:")) v.remove_prefix(7);
    else if (v.starts_with("0:0:0:0:0:ffff:")) v.remove_prefix(15);
    int parts = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t dot = v.find('.', pos);
        std::string_view part = v.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        unsigned n = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        // Comparing p with the end rejects trailing characters such as "1a", which from_chars
        // would accept as 1.
        if (part.empty() || part.size() > 3 || ec != std::errc{} || p != part.data() + part.size() || n > 255)
            return std::nullopt;
        // The fourth part must end the text, so "1.2.3.4.5" is refused here and "1.2.3" on the
        // next line.
        if (++parts == 4) return dot == std::string_view::npos ? std::optional(std::string(v)) : std::nullopt;
        if (dot == std::string_view::npos) return std::nullopt;
        pos = dot + 1;
    }
}

bool vpnDriver(std::string_view description) {
    std::string lower = lowered(description);
    return std::any_of(driverWords.begin(), driverWords.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

VpnInfo vpnFromAdapters(const std::vector<VpnCandidate>& adapters) {
    VpnInfo out;
    for (const auto& a : adapters) {
        if (!a.up || !vpnDriver(a.description)) continue;
        if (out.name.empty()) out.name = a.description;
        for (const auto& text : a.addrs)
            if (auto v4 = dottedIPv4(text)) out.addrs.insert(*v4);
    }
    return out;
}

VpnCache::VpnCache(Clock& clock, std::function<Result<std::vector<VpnCandidate>>()> list)
    : clock_(clock), list_(std::move(list)) {}

VpnInfo VpnCache::get() {
    std::lock_guard lk(vpnMu_);
    WallTime now = clock_.now();
    // looked_ is needed because vpnAt_ holds no real time before the first look.
    if (looked_ && now - vpnAt_ < vpnCacheFor) return last_;
    looked_ = true;
    vpnAt_ = now;
    // A failed look stands as "no VPN" until the next one.
    auto list = list_();
    last_ = list ? vpnFromAdapters(*list) : VpnInfo{};
    return last_;
}

VpnInfo vpnInfo() {
    // Never destroyed: detached tasks may ask while the process exits.
    static VpnCache& cache = *new VpnCache(systemClock(), listVpnCandidates);
    return cache.get();
}

} // namespace orv
