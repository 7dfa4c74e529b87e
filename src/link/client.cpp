/*
 * Keeps the registry of signed-in phones, answers questions about it and writes messages to them.
 * Two locks share the work: clientsMu guards the registry, and each client's mu keeps its messages
 * whole. Code that sends to several phones copies the pointers under clientsMu and writes after
 * releasing it, because one slow phone can hold a write for 5 s.
 */
#include "link/client.h"

#include "base/log.h"
#include "base/secret.h"
#include "link/ports.h"
#include "link/status.h"

#include <algorithm>
#include <chrono>

namespace orv {

std::mutex clientsMu;
std::vector<ClientPtr> clients;
ClientPtr lastActive;
std::atomic<std::int64_t> phoneLeftAt{0};

namespace {
std::atomic<Clock*> linkClockPtr{nullptr};
}

Clock& linkClock() {
    Clock* c = linkClockPtr.load();
    return c ? *c : systemClock();
}

void setLinkClock(Clock* c) { linkClockPtr.store(c); }

void Client::send(const Msg& m) {
    // A result without Ok counts as a success.
    if (m.T == "cmd_result") linkPorts().heardResult(m.Ok.value_or(true), m.Text);
    writeLine(encodeLine(m));
}

void Client::sendSecret(const Msg& m) {
    std::string line = encodeLine(m);
    WipeOnExit wipeLine(line);
    writeLine(line);
}

void Client::writeLine(const std::string& line) {
    // Held across all three steps, so another sender can't change the deadline while this line is
    // being written.
    std::lock_guard lk(mu);
    conn->setWriteDeadline(linkClock().now() + std::chrono::seconds(5));
    (void)conn->write(line);
    conn->setWriteDeadline({}); // no timer left waiting, and none to race the next send's
}

std::vector<ClientPtr> signedInClients() {
    std::lock_guard lk(clientsMu);
    return clients;
}

void broadcast(const Msg& m) {
    for (auto& c : signedInClients()) c->send(m);
}

void kickToken(const std::string& token) {
    std::vector<ClientPtr> kicked;
    {
        std::lock_guard lk(clientsMu);
        for (auto& c : clients)
            if (sameSecret(c->token, token)) kicked.push_back(c);
    }
    for (auto& c : kicked) {
        logf("forgot phone {}: disconnecting it", phoneText(c->device));
        // Sent before the close, or the phone would never learn why it was dropped.
        c->send(Msg{.T = "unauthorized"});
        c->conn->close();
    }
}

bool phoneConnected() {
    std::lock_guard lk(clientsMu);
    return !clients.empty();
}

std::vector<std::string> connectedDevices() {
    std::lock_guard lk(clientsMu);
    std::vector<std::string> out;
    for (auto& c : clients) out.push_back(c->device);
    return out;
}

std::set<std::string> connectedTokens() {
    std::lock_guard lk(clientsMu);
    std::set<std::string> out;
    for (auto& c : clients)
        if (!c->token.empty()) out.insert(c->token);
    return out;
}

bool phoneLive() {
    std::lock_guard lk(clientsMu);
    // The phone that last acted decides; without one, the first in the registry does.
    if (lastActive) return lastActive->live;
    return clients.empty() ? false : clients.front()->live;
}

std::string phoneWake() {
    std::lock_guard lk(clientsMu);
    if (lastActive && !lastActive->wake.empty()) return lastActive->wake;
    for (auto& c : clients)
        if (!c->wake.empty()) return c->wake;
    return "computer, \xd7\x9e\xd7\x97\xd7\xa9\xd7\x91";
}

std::string phoneOffline(WallTime now) {
    // A phone that left 599 s ago still gives the text, one that left 601 s ago gives nothing.
    // phoneConnected takes clientsMu, so the caller must not hold it.
    std::int64_t left = phoneLeftAt.load();
    if (left == 0 || phoneConnected()) return {};
    if (unixNanos(now) - left > std::chrono::duration_cast<std::chrono::nanoseconds>(offlineFor).count()) return {};
    return uiText("offline");
}

} // namespace orv
