#pragma once
// The UDP responder a phone finds the PC with.
#include "link/msg.h"
#include "link/net.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

inline constexpr std::string_view discoveryRequest = "ORVALESCA_DISCOVER";

// The reply, built afresh: host name, PC id, TCP port, certificate fingerprint, addresses.
Msg discoveryReply(const std::string& pcId, int port);

// The reply's bytes (compact JSON, no line feed) for a datagram that is exactly the request.
std::optional<std::string> answerDiscovery(std::string_view datagram, const std::string& pcId, int port);

struct DiscoveryOptions {
    net::Sock sock = net::badSock;     // bound UDP socket
    int tcpPort = 0;                   // the port the reply announces
    std::function<std::string()> pcId; // read under the settings lock by the caller's function
};

// Answers one datagram waiting on the socket; a read error or another datagram is skipped.
void answerOneDatagram(const DiscoveryOptions& o);

} // namespace orv
