#pragma once
// The UDP responder a phone finds the PC with.
#include "link/msg.h"
#include "link/net.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

inline constexpr std::string_view discoveryRequest = "ORVALESCA_DISCOVER";
// How often the reply is built again, so a new address reaches phones without a restart.
constexpr auto discoveryRefreshEvery = std::chrono::seconds(30);

// The reply, built afresh: host name, PC id, TCP port, certificate fingerprint, addresses.
Msg discoveryReply(const std::string& pcId, int port);

// The reply's bytes (compact JSON, no line feed) for a datagram that is exactly the request.
std::optional<std::string> answerDiscovery(std::string_view datagram, const std::string& pcId, int port);

// The reply built ahead of the datagrams: a datagram, junk included, only reads the bytes, and
// never takes the settings lock that the PC id is read under, nor lists the adapters.
class DiscoveryAnswer {
public:
    // pcId is read under the settings lock by the caller's function.
    DiscoveryAnswer(std::function<std::string()> pcId, int port);
    // Builds the bytes again; call with no lock held. The server's start builds them first.
    void refresh();
    // The reply for one datagram, or nothing for any datagram but the exact request.
    std::optional<std::string> answer(std::string_view datagram) const;

private:
    std::function<std::string()> pcId_;
    int port_;
    mutable std::mutex mu_; // a leaf: held only to swap or copy the bytes
    std::string bytes_;
};

// Builds the answer, then keeps it fresh on the link clock every discoveryRefreshEvery for as long
// as it lives; refreshDiscovery() rebuilds every living one at once.
std::shared_ptr<DiscoveryAnswer> startDiscoveryAnswer(std::function<std::string()> pcId, int port);
// The settings or the addresses changed: every running responder builds its reply again now.
void refreshDiscovery();

struct DiscoveryOptions {
    net::Sock sock = net::badSock;     // bound UDP socket
    int tcpPort = 0;                   // the port the reply announces
    std::function<std::string()> pcId; // read under the settings lock by the caller's function
    std::shared_ptr<DiscoveryAnswer> reply; // built by the server's start
};

// Answers one datagram waiting on the socket; a read error or another datagram is skipped.
void answerOneDatagram(const DiscoveryOptions& o);

} // namespace orv
