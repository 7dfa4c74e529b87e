#pragma once
// One connected phone, and the registry of the signed-in ones.
#include "base/clock.h"
#include "base/error.h"
#include "link/msg.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

constexpr int tcpPort = 47321;
constexpr int discoveryPort = 47322;
constexpr int protocolVersion = 7;
constexpr auto restSilence = std::chrono::seconds(150);
constexpr auto offlineFor = std::chrono::seconds(600);

// The transport of one phone: TLS over TCP, Bluetooth, or a test's fake.
class Conn {
public:
    virtual ~Conn() = default;
    // Up to n bytes; 0 at the end of the stream; an error when the read deadline passes,
    // the connection is closed or broken.
    virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
    // All bytes or an error; a write that fails or misses its deadline closes the connection,
    // so a half-written line never reaches the peer.
    virtual Status write(std::string_view bytes) = 0;
    // Ends the connection; wakes a blocked reader. Safe from any thread, more than once.
    virtual void close() = 0;
    virtual std::string remoteAddr() const = 0;
    // WallTime{} takes a deadline away.
    virtual void setReadDeadline(WallTime t) = 0;
    virtual void setWriteDeadline(WallTime t) = 0;
};

struct Client {
    explicit Client(std::shared_ptr<Conn> c) : conn(std::move(c)) {}

    std::shared_ptr<Conn> conn;
    std::mutex mu; // the write lock: one whole message at a time

    // Written by the reader task before the client is registered.
    std::string device;
    std::string token;
    std::string pid;
    std::atomic<std::int64_t> proto{1};
    std::atomic<bool> authed{false};

    // Under clientsMu.
    bool live = false;
    std::string wake;

    std::atomic<bool> idle{false};

    // Reader task only.
    std::string pairCode;
    WallTime pairExpires{};
    int pairAttempts = 0;

    // Writes one message whole with a 5 s deadline; errors are not reported (the reader
    // notices a dead link).
    void send(const Msg& m);
    // The same for a message that carries a key: its encoded line is wiped once written.
    void sendSecret(const Msg& m);

private:
    void writeLine(const std::string& line);
};

using ClientPtr = std::shared_ptr<Client>;

// The registry: signed-in clients only.
extern std::mutex clientsMu;
extern std::vector<ClientPtr> clients;
extern ClientPtr lastActive;
extern std::atomic<std::int64_t> phoneLeftAt; // Unix ns; 0 until the last phone first leaves

// The clock the link runs on (the system clock; tests swap in a virtual one).
Clock& linkClock();
void setLinkClock(Clock* c);

void broadcast(const Msg& m);
void kickToken(const std::string& token);
bool phoneConnected();
std::vector<std::string> connectedDevices();
std::set<std::string> connectedTokens();
bool phoneLive();
std::string phoneWake();
std::string phoneOffline(WallTime now);

// A copy of the registry, for sending outside clientsMu.
std::vector<ClientPtr> signedInClients();

} // namespace orv
