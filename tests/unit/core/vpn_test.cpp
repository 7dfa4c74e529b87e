/*
 * Exercises VPN detection from its smallest piece up: matching driver words in an adapter
 * description, folding a list of adapters into one result, reducing an address to dotted IPv4, and
 * caching the outcome. The cache test moves a virtual clock by hand and shares a counter and a
 * failure switch with its lookup, so its steps depend on their order.
 */
#include "core/vpn.h"

#include <gmock/gmock.h>

using namespace std::chrono_literals;

namespace orv::test {
namespace {

TEST(VpnDriver, TheDriverWordsInAnyCase) {
    struct Case {
        const char* description;
        bool vpn;
    } cases[] = {
        {"WireGuard Tunnel", true},
        {"wireguard tunnel", true},
        {"WIREGUARD", true},
        {"TAP-Windows Adapter V9", true},
        {"Wintun Userspace Tunnel", true},
        {"Cisco AnyConnect Secure Mobility Client Virtual Miniport Adapter", true},
        {"Fortinet SSL VPN Virtual Ethernet Adapter", true},
        {"PANGP Virtual Ethernet Adapter", true},
        {"Juniper Networks Virtual Adapter", true},
        {"Pulse Secure", true},
        {"Check Point Virtual Network Adapter", true},
        {"Zscaler Network Adapter", true},
        {"NordLynx Tunnel", true},
        {"F5 Networks VPN Adapter", true},
        {"F5 Access", true},
        {"F5Networks Access", false}, // "f5" then a letter: not the F5 driver
        {"F5Net vpn client", true},   // unless another word matches
        {"Intel(R) Wi-Fi 6 AX201 160MHz", false},
        {"Realtek PCIe GbE Family Controller", false},
        {"Hyper-V Virtual Ethernet Adapter", false},
        {"", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.description);
        EXPECT_EQ(vpnDriver(tc.description), tc.vpn);
    }
}

TEST(VpnFromAdapters, UpVpnAdaptersNameTheResultAndGiveTheirIPv4Addresses) {
    // Order matters here: the Wintun adapter is the first one both up and a VPN, so it gives the
    // name, while the later OpenVPN adapter still adds its address.
    std::vector<VpnCandidate> list = {
        {"Intel(R) Wi-Fi 6 AX201", true, {"192.168.1.5"}},
        {"WireGuard Tunnel", false, {"10.9.0.2"}}, // down: not a VPN that is up
        {"Wintun Userspace Tunnel", true, {"10.8.0.6", "::ffff:10.8.0.7", "fe80::1", "junk"}},
        {"OpenVPN TAP-Windows6", true, {"172.27.0.3"}},
    };
    VpnInfo v = vpnFromAdapters(list);
    EXPECT_EQ(v.name, "Wintun Userspace Tunnel");
    EXPECT_EQ(v.addrs, (std::set<std::string>{"10.8.0.6", "10.8.0.7", "172.27.0.3"}));
    EXPECT_EQ(vpnFromAdapters({list[0], list[1]}).name, "");
    EXPECT_TRUE(vpnFromAdapters({list[0], list[1]}).addrs.empty());
}

TEST(DottedIPv4, IPv4AndItsIPv6FormOnly) {
    EXPECT_EQ(dottedIPv4("10.0.0.7"), "10.0.0.7");
    EXPECT_EQ(dottedIPv4("::FFFF:10.0.0.7"), "10.0.0.7");
    EXPECT_EQ(dottedIPv4("0:0:0:0:0:ffff:10.0.0.7"), "10.0.0.7");
    for (const char* bad : {"", "10.0.0", "10.0.0.7.1", "10.0.0.256", "10..0.7", "2001:db8::1", "::1", "a.b.c.d",
                            "10.0.0.7 "})
        EXPECT_EQ(dottedIPv4(bad), std::nullopt) << bad;
}

TEST(VpnCache, OneLookPerFiveSecondsAFailedOneIncluded) {
    VirtualClock clock;
    int looks = 0;
    bool failing = false;
    // The lambda captures by reference, so flipping failing later changes what the already built
    // cache sees on its next look.
    VpnCache cache(clock, [&]() -> Result<std::vector<VpnCandidate>> {
        ++looks;
        if (failing) return fail("GetAdaptersAddresses: not enough memory");
        return std::vector<VpnCandidate>{{"WireGuard Tunnel", true, {"10.9.0.2"}}};
    });
    EXPECT_EQ(cache.get().name, "WireGuard Tunnel");
    clock.advance(3s);
    EXPECT_EQ(cache.get().name, "WireGuard Tunnel"); // 3 s later: the same look
    EXPECT_EQ(looks, 1);
    // 3 s + 2 s is exactly 5 s, which already counts as expired.
    clock.advance(2s);
    failing = true;
    VpnInfo after = cache.get(); // 5 s after the first: a new look, which fails
    EXPECT_EQ(looks, 2);
    EXPECT_EQ(after.name, "");
    EXPECT_TRUE(after.addrs.empty());
    failing = false;
    // The lookup would succeed again by now, so an empty name at 4 s can only come from the
    // remembered failure.
    clock.advance(4s);
    EXPECT_EQ(cache.get().name, ""); // the failed look stands for its 5 s too
    EXPECT_EQ(looks, 2);
    clock.advance(1s);
    EXPECT_EQ(cache.get().name, "WireGuard Tunnel");
    EXPECT_EQ(looks, 3);
}

} // namespace
} // namespace orv::test
