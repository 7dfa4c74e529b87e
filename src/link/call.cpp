/*
 * Calls the paired phones to this PC over UDP and keeps the last IPv4 address known for them.
 * callPhones copies the phones and the PC's id out of the settings, then sends each phone that has
 * a token a packet signed with it, once to its last address and once as a broadcast. notePhoneAddr
 * supplies that address from the remote text of a connection. cfgMu guards the settings and is
 * released before packets are sent or the file is written. A second mutex guards the hooks that
 * replace the socket or redirect its packets.
 */
#include "link/call.h"

#include "base/clock.h"
#include "base/log.h"
#include "core/config.h"
#include "core/vpn.h"
#include "link/client.h"
#include "link/net.h"

#include <mbedtls/md.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <stdexcept>
#include <mutex>
#include <utility>
#include <vector>

namespace orv {

namespace {

std::mutex seamMu; // a leaf: test seams only
CallSocketMaker madeBy;
std::string redirectHost;
int redirectPort = 0;

class UdpCallSocket final : public CallSocket {
public:
    UdpCallSocket(net::UniqueSock s, std::string host, int port)
        : s_(std::move(s)), host_(std::move(host)), port_(port) {}
    Status sendTo(std::string_view bytes, const std::string& host, int port) override {
        // An empty host or a zero port means no override, and each is decided by itself. With both
        // set, the direct packet and the broadcast go to the same redirected place.
        const std::string& h = host_.empty() ? host : host_;
        return net::sendTo(s_.get(), bytes.data(), bytes.size(), h, port_ ? port_ : port);
    }

private:
    net::UniqueSock s_;
    std::string host_;
    int port_;
};

Result<std::unique_ptr<CallSocket>> openCallSocket() {
    std::string host;
    int port = 0;
    {
        std::lock_guard lk(seamMu);
        // A maker wins over a redirect, which is then not looked at. Without one, the redirect is
        // copied under the lock, so a later change does not affect a socket already opened.
        if (madeBy) {
            CallSocketMaker make = madeBy;
            return make();
        }
        host = redirectHost;
        port = redirectPort;
    }
    auto s = net::openBroadcastUdp();
    if (!s) return fail(s.error());
    return std::make_unique<UdpCallSocket>(std::move(*s), host, port);
}

} // namespace

void setCallSocketMaker(CallSocketMaker make) {
    std::lock_guard lk(seamMu);
    madeBy = std::move(make);
}

void setCallRedirect(const std::string& host, int port) {
    std::lock_guard lk(seamMu);
    // Port 0 switches the redirect off and clears the host too, so no host override is left
    // behind.
    redirectHost = port ? host : std::string();
    redirectPort = port;
}

std::string callMac(const std::string& token, const std::string& pcId, std::int64_t ts) {
    // The phone must build exactly this text to get the same code, so the label, the order, the
    // separators and the decimal timestamp are part of the protocol.
    std::string input = std::string(callLabel) + "|" + pcId + "|" + std::to_string(ts);
    unsigned char sum[32];
    int rc = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                             reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size(), sum);
    if (rc != 0) throw std::runtime_error("HMAC-SHA256 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    // High half first, in lower case: 0xA7 gives 10 and 7, written "a7". The 32 bytes make 64
    // characters.
    for (unsigned char b : sum) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string callPacket(const std::string& token, const std::string& pcId, std::int64_t ts) {
    // ordered_json keeps the keys in the order the phone expects.
    nlohmann::ordered_json j;
    j["id"] = pcId;
    j["ts"] = ts;
    j["mac"] = callMac(token, pcId, ts);
    // With the replace handler, dump does not throw on text that is not valid UTF-8.
    return std::string(callPrefix) + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void callPhones() {
    std::vector<PairedPhone> phones;
    std::string id;
    {
        std::lock_guard lk(cfgMu);
        phones = cfg.Phones;
        id = cfg.ID;
    }
    auto sock = openCallSocket();
    if (!sock) {
        logf("call phones: {}", sock.error().message());
        return;
    }
    // One timestamp serves the whole round; the packets still differ, because each code is keyed
    // with that phone's token.
    const std::int64_t ts = unixMillis(linkClock().now());
    int atAddr = 0;
    for (const auto& ph : phones) {
        if (ph.Token.empty()) continue;
        std::string packet = callPacket(ph.Token, id, ts);
        // Counts packets the system accepted for sending, which for UDP does not show that the
        // phone received them.
        if (!ph.Addr.empty() && (*sock)->sendTo(packet, ph.Addr, callPort)) ++atAddr;
        // The phone may have a new address: the broadcast reaches it on the same network anyway.
        (void)(*sock)->sendTo(packet, std::string(callBroadcast), callPort);
    }
    logf("called the paired phones to this PC ({} of {} at their last address)", atAddr, phones.size());
}

// Splits "host:port" or "[IPv6]:port" and returns the host without brackets: "pc:80" gives "pc".
// Text without a port, such as a Bluetooth connection's "bluetooth", gives nothing.
std::optional<std::string> remoteHost(std::string_view remote) {
    std::string_view host, port;
    if (remote.starts_with('[')) {
        std::size_t close = remote.find(']');
        // If the bracket is the last character, substr starts at the end and yields an empty view,
        // so the text is refused rather than throwing.
        if (close == std::string_view::npos || remote.substr(close + 1, 1) != ":") return std::nullopt;
        host = remote.substr(1, close - 1);
        port = remote.substr(close + 2);
    } else {
        std::size_t colon = remote.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = remote.substr(0, colon);
        port = remote.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt; // IPv6 without brackets
    }
    unsigned n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The number must use up the whole port text: "80x" stops early and is refused, as is 65536.
    // Port 0 passes.
    if (host.empty() || port.empty() || ec != std::errc{} || p != port.data() + port.size() || n > 65535)
        return std::nullopt;
    return std::string(host);
}

void notePhoneAddr(const std::string& token, const std::string& remote) {
    if (token.empty() || remote.empty()) return;
    auto host = remoteHost(remote);
    if (!host) return;
    auto v4 = dottedIPv4(*host);
    // A host with no IPv4 form leaves the stored address as it was.
    if (!v4) return;
    bool changed = false;
    {
        std::lock_guard lk(cfgMu);
        for (auto& ph : cfg.Phones) {
            // An unchanged address is skipped, so a phone that reconnects from the same place
            // causes no save.
            if (ph.Token != token || ph.Addr == *v4) continue;
            ph.Addr = *v4;
            changed = true;
        }
        if (changed) saveConfigLocked();
    }
    // The disk is written with the settings lock released: the typing worker and every other
    // reader of the settings never wait for it.
    if (changed) writePendingConfig();
}

} // namespace orv
