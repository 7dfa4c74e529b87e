#include "link/discovery.h"

#include "link/addrs.h"
#include "link/cert.h"

namespace orv {

Msg discoveryReply(const std::string& pcId, int port) {
    return Msg{.T = "orvalesca",
               .Name = hostname(),
               .ID = pcId,
               .Port = port,
               .Fp = certFinger,
               .IPs = localIPs()};
}

std::optional<std::string> answerDiscovery(std::string_view datagram, const std::string& pcId, int port) {
    if (datagram != discoveryRequest) return std::nullopt;
    return encodeMsg(discoveryReply(pcId, port));
}

void answerOneDatagram(const DiscoveryOptions& o) {
    char buf[512];
    std::string host;
    int port = 0;
    auto n = net::recvFrom(o.sock, buf, sizeof buf, &host, &port);
    if (!n) return;
    auto reply = answerDiscovery(std::string_view(buf, *n), o.pcId ? o.pcId() : std::string(), o.tcpPort);
    if (reply) (void)net::sendTo(o.sock, reply->data(), reply->size(), host, port);
}

} // namespace orv
