#pragma once
// The wake-up call: with no phone connected, asking for the microphone sends each paired phone a
// UDP datagram at its last address and to the broadcast address, signed with its token, so the
// phone app can tell that its own PC calls and connect. Each sign-in remembers the phone's address.
#include "base/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

constexpr int callPort = 47323;
inline constexpr std::string_view callPrefix = "ORVALESCA_CALL ";
// The label the phone app puts before the PC id when it checks a call's mac; fixed with the app.
inline constexpr std::string_view callLabel = "orvc";
inline constexpr std::string_view callBroadcast = "255.255.255.255";

// HMAC-SHA256 keyed with the token's text over "<label>|<pc id>|<ts>", as 64 lower-case hex digits.
std::string callMac(const std::string& token, const std::string& pcId, std::int64_t ts);
// The prefix, then {"id":..,"ts":..,"mac":..} in that order, with no line feed.
std::string callPacket(const std::string& token, const std::string& pcId, std::int64_t ts);

// A task "call phones": one datagram per paired phone with a token at its last address (when known)
// and one to the broadcast address; logs how many reached a last address.
void callPhones();

// A sign-in from remote ("host:port"): the phones with this token remember the host when it is
// IPv4 (also written as IPv6). The settings file is written only when an address changed, and never
// while the settings lock is held.
void notePhoneAddr(const std::string& token, const std::string& remote);

// The host part of "host:port" or "[host]:port"; nothing without a port ("bluetooth").
std::optional<std::string> remoteHost(std::string_view remote);

// One call's socket.
class CallSocket {
public:
    virtual ~CallSocket() = default;
    virtual Status sendTo(std::string_view bytes, const std::string& host, int port) = 0;
};
using CallSocketMaker = std::function<Result<std::unique_ptr<CallSocket>>()>;

// Tests: where calls' datagrams go. A maker stands in for the UDP socket; a redirect keeps the real
// UDP socket but sends every datagram (broadcast included) to host:port instead, a loopback
// listener of the test. Empty or 0 restores the real destinations.
void setCallSocketMaker(CallSocketMaker make);
void setCallRedirect(const std::string& host, int port);

} // namespace orv
