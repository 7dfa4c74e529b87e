#include "link/discovery.h"

#include "link/addrs.h"
#include "link/cert.h"
#include "unit/link/link_phone.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace orv::testing {
namespace {

TEST(Discovery, OnlyTheExactRequestIsAnswered) {
    struct Case {
        std::string datagram;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"ORVALESCA_DISCOVER", true},      {"ORVALESCA_DISCOVE", false},  {"ORVALESCA_DISCOVERX", false},
        {"ORVALESCA_DISCOVER\n", false},   {"orvalesca_discover", false}, {"", false},
        {std::string(18, 'x'), false},     {std::string("ORVALESCA_DISCOVER\0", 19), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answerDiscovery(c.datagram, "pc-1", 47321).has_value(), c.answered) << c.datagram.size();
}

TEST(Discovery, ReplyIsOneJsonObjectWithoutLineFeed) {
    certFinger = std::string(64, 'a');
    auto reply = answerDiscovery(discoveryRequest, "pc-1", 47321);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->find('\n'), std::string::npos);
    auto j = nlohmann::json::parse(*reply);
    EXPECT_EQ(j["t"], "orvalesca");
    EXPECT_EQ(j["name"], hostname());
    EXPECT_EQ(j["id"], "pc-1");
    EXPECT_EQ(j["port"], 47321);
    EXPECT_EQ(j["fp"], certFinger);
    auto ips = localIPs();
    if (ips.empty()) EXPECT_FALSE(j.contains("ips"));
    else EXPECT_EQ(j["ips"].get<std::vector<std::string>>(), ips);

    // An empty id is left out rather than sent empty.
    auto noId = nlohmann::json::parse(*answerDiscovery(discoveryRequest, "", 47321));
    EXPECT_FALSE(noId.contains("id"));
}

// Sends one datagram to the PC's discovery port and waits up to a second for its answer.
template <class Sock>
std::optional<std::string> askPC(Sock& s, std::string_view d, int port) {
    EXPECT_TRUE(net::sendTo(s, d.data(), d.size(), "127.0.0.1", port));
    if (!net::waitReady(s, net::Want::read, 1000)) return std::nullopt;
    char buf[2048];
    auto n = net::recvFrom(s, buf, sizeof buf, nullptr, nullptr);
    if (!n) return std::nullopt;
    return std::string(buf, *n);
}

class DiscoveryOverUdp : public LinkFixture {
protected:
    void SetUp() override { startWith(ServerOptions{.udpPort = 0, .pcId = [] { return std::string("pc-77"); }}); }
};

TEST_F(DiscoveryOverUdp, AnswersTheRequestAndIgnoresTheRest) {
    auto s = net::bindUdp("127.0.0.1", 0);
    ASSERT_TRUE(s);
    auto ask = [&](std::string_view d) { return askPC(*s, d, server->udpPort()); };
    EXPECT_FALSE(ask("ORVALESCA_DISCOVE"));
    EXPECT_FALSE(ask("ORVALESCA_DISCOVERY"));
    auto reply = ask(discoveryRequest);
    ASSERT_TRUE(reply);
    auto j = nlohmann::json::parse(*reply);
    EXPECT_EQ(j["id"], "pc-77");
    EXPECT_EQ(j["port"], server->tcpPort());
    EXPECT_EQ(j["fp"], certFinger);
    net::closeSock(*s);
}

// The PC id behind a lock the test can hold, as the settings lock is held by another task.
class DiscoveryFromTheSnapshot : public LinkFixture {
protected:
    std::mutex settingsMu;
    std::string id = "pc-1";
    int idReads = 0;

    void SetUp() override {
        startWith(ServerOptions{.udpPort = 0, .pcId = [this] {
                                    std::lock_guard lk(settingsMu);
                                    ++idReads;
                                    return id;
                                }});
    }
    int reads() {
        std::lock_guard lk(settingsMu);
        return idReads;
    }
};

TEST_F(DiscoveryFromTheSnapshot, DatagramsNeedNoSettingsLockAndARefreshBringsTheChange) {
    auto s = net::bindUdp("127.0.0.1", 0);
    ASSERT_TRUE(s);
    auto ask = [&](std::string_view d) { return askPC(*s, d, server->udpPort()); };
    int atStart = reads();
    EXPECT_EQ(atStart, 1) << "the reply is built once when the server starts";
    {
        // Another task holds the settings and changes the id meanwhile: junk and requests are
        // answered from what was built, without waiting for it.
        std::lock_guard busy(settingsMu);
        id = "pc-2";
        for (const char* junk : {"x", "ORVALESCA_DISCOVE", "ORVALESCA_DISCOVERY", ""}) EXPECT_FALSE(ask(junk));
        auto reply = ask(discoveryRequest);
        ASSERT_TRUE(reply) << "no answer while the settings lock was held";
        EXPECT_EQ(nlohmann::json::parse(*reply)["id"], "pc-1");
    }
    EXPECT_EQ(reads(), atStart);

    refreshDiscovery();
    auto reply = ask(discoveryRequest);
    ASSERT_TRUE(reply);
    EXPECT_EQ(nlohmann::json::parse(*reply)["id"], "pc-2");
    EXPECT_EQ(reads(), atStart + 1);

    // The addresses are looked at again on the link clock, without anyone asking.
    advance(discoveryRefreshEvery);
    EXPECT_TRUE(eventually([&] { return reads() == atStart + 2; }));
    net::closeSock(*s);
}

TEST(Addresses, VirtualAdapterNames) {
    for (const char* name : {"vEthernet (WSL)", "VirtualBox Host-Only Network", "VMware Network Adapter VMnet8",
                             "Hyper-V Virtual Switch", "docker0", "OpenVPN TAP", "tun0", "ZeroTier One",
                             "Tailscale", "Hamachi", "Radmin VPN", "Npcap Loopback Adapter", "Bluetooth Network Connection",
                             "vboxnet0", "TAP-Windows Adapter"})
        EXPECT_TRUE(virtualAdapter(name)) << name;
    for (const char* name : {"Wi-Fi", "Ethernet", "Ethernet 2", "wlan0", "enp3s0", "Local Area Connection"})
        EXPECT_FALSE(virtualAdapter(name)) << name;
}

TEST(Addresses, RealAdaptersFirstThenVirtualAndVpn) {
    std::vector<Adapter> adapters = {
        {.name = "vEthernet (Default Switch)", .up = true, .addrs = {"172.20.0.1", "fe80::1"}},
        {.name = "Wi-Fi", .up = true, .addrs = {"fe80::2", "192.168.1.5", "169.254.10.1"}},
        {.name = "Ethernet 3", .up = true, .addrs = {"10.8.0.6"}}, // a VPN whose name says nothing
        {.name = "Ethernet", .up = false, .addrs = {"192.168.1.9"}},
        {.name = "Loopback Pseudo-Interface 1", .up = true, .loopback = true, .addrs = {"127.0.0.1"}},
        {.name = "lo", .up = true, .loopback = true, .addrs = {"127.0.0.1"}},
        {.name = "Ethernet 4", .up = true, .addrs = {"::ffff:192.168.2.7", "2001:db8::5", "169.254.3.3"}},
    };
    EXPECT_EQ(orderIPs(adapters, {"10.8.0.6"}),
              (std::vector<std::string>{"192.168.1.5", "192.168.2.7", "172.20.0.1", "10.8.0.6"}));
    EXPECT_EQ(orderIPs(adapters, {}),
              (std::vector<std::string>{"192.168.1.5", "10.8.0.6", "192.168.2.7", "172.20.0.1"}));
    EXPECT_TRUE(orderIPs({}, {}).empty());
}

TEST(Addresses, LocalIPsOfThisMachineAreUsableIPv4) {
    auto adapters = listAdapters();
    EXPECT_FALSE(adapters.empty());
    bool sawLoopback = false;
    for (auto& a : adapters) sawLoopback |= a.loopback;
    EXPECT_TRUE(sawLoopback) << "the host lists its loopback interface";
    for (const auto& ip : localIPs()) {
        EXPECT_FALSE(ip.starts_with("127.")) << ip;
        EXPECT_FALSE(ip.starts_with("169.254.")) << ip;
        EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3) << ip;
    }
}

TEST(Hostname, NeverEmpty) { EXPECT_FALSE(hostname().empty()); }

} // namespace
} // namespace orv::testing
