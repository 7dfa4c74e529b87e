/*
 * Answers phones' UDP search for the PC with a reply built in advance. startDiscoveryAnswer builds
 * the first reply, lists the answer for refreshDiscovery and starts its timer; answerOneDatagram
 * then just copies the ready bytes back to the sender. Rebuilding happens outside both locks here,
 * so neither is held while the PC id is read or the addresses are listed.
 */
#include "link/discovery.h"

#include "base/task.h"
#include "link/addrs.h"
#include "link/cert.h"
#include "link/client.h"

#include <algorithm>
#include <vector>

namespace orv {

namespace {

std::mutex answersMu; // a leaf, like each answer's own lock
std::vector<std::weak_ptr<DiscoveryAnswer>>& answers() {
    static auto* v = new std::vector<std::weak_ptr<DiscoveryAnswer>>; // never destroyed: timers outlive exit
    return *v;
}

void keepFresh(std::weak_ptr<DiscoveryAnswer> w) {
    // Each run arms the next one after refreshing. The timer holds a weak pointer, since a strong
    // one would keep the answer alive for good.
    linkClock().afterFunc(discoveryRefreshEvery, [w] {
        auto a = w.lock();
        if (!a) return; // its server is gone: the timer ends with it
        a->refresh();
        keepFresh(w);
    });
}

} // namespace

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

DiscoveryAnswer::DiscoveryAnswer(std::function<std::string()> pcId, int port)
    : pcId_(std::move(pcId)), port_(port) {}

void DiscoveryAnswer::refresh() {
    // Built before the lock is taken, so a datagram waits for a swap at most.
    std::string bytes = encodeMsg(discoveryReply(pcId_ ? pcId_() : std::string(), port_));
    std::lock_guard lk(mu_);
    bytes_ = std::move(bytes);
}

std::optional<std::string> DiscoveryAnswer::answer(std::string_view datagram) const {
    if (datagram != discoveryRequest) return std::nullopt;
    std::lock_guard lk(mu_);
    if (bytes_.empty()) return std::nullopt;
    return bytes_;
}

std::shared_ptr<DiscoveryAnswer> startDiscoveryAnswer(std::function<std::string()> pcId, int port) {
    // One watcher for the process: a new address is in the reply at once, not at the next refresh.
    static std::once_flag watching;
    std::call_once(watching, [] {
        watchAddressChanges(refreshDiscovery);
    });
    auto a = std::make_shared<DiscoveryAnswer>(std::move(pcId), port);
    a->refresh();
    {
        std::lock_guard lk(answersMu);
        auto& v = answers();
        // Clears out ended answers at each start, so the list doesn't grow with restarts.
        std::erase_if(v, [](auto& w) { return w.expired(); });
        v.push_back(a);
    }
    keepFresh(a);
    return a;
}

void refreshDiscovery() {
    // Strong copies keep each answer alive through its refresh, which runs after answersMu is
    // released because it calls the caller's pcId function.
    std::vector<std::shared_ptr<DiscoveryAnswer>> live;
    {
        std::lock_guard lk(answersMu);
        for (auto& w : answers())
            if (auto a = w.lock()) live.push_back(std::move(a));
    }
    for (auto& a : live) a->refresh();
}

void answerOneDatagram(const DiscoveryOptions& o) {
    char buf[512];
    std::string host;
    int port = 0;
    auto n = net::recvFrom(o.sock, buf, sizeof buf, &host, &port);
    if (!n || !o.reply) return;
    auto reply = o.reply->answer(std::string_view(buf, *n));
    // Goes to the address and port the request came from; a failed send is dropped.
    if (reply) (void)net::sendTo(o.sock, reply->data(), reply->size(), host, port);
}

} // namespace orv
