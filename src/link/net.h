#pragma once
// The few socket calls the link needs, the same on Windows and POSIX, so the server runs
// natively in tests. Sockets handed out are non-blocking unless said otherwise.
#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace orv::net {

using Sock = std::intptr_t;
constexpr Sock badSock = -1;

void closeSock(Sock s);

// Owns one socket and closes it once, when it goes. Moved, never copied: a copy would close a
// handle twice, and the second close may hit a handle another thread was just given.
class UniqueSock {
public:
    UniqueSock() = default;
    explicit UniqueSock(Sock s) : s_(s) {}
    UniqueSock(UniqueSock&& o) noexcept : s_(o.release()) {}
    UniqueSock& operator=(UniqueSock&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueSock(const UniqueSock&) = delete;
    UniqueSock& operator=(const UniqueSock&) = delete;
    ~UniqueSock() { reset(); }

    Sock get() const { return s_; }
    explicit operator bool() const { return s_ != badSock; }
    // Hands the socket to an owner that closes it itself.
    [[nodiscard]] Sock release() { return std::exchange(s_, badSock); }
    void reset(Sock s = badSock) {
        if (Sock old = std::exchange(s_, s); old != badSock) closeSock(old);
    }

private:
    Sock s_ = badSock;
};

// Once per process before any other call (WSAStartup on Windows).
Status init();

// TCP, IPv4. host "0.0.0.0" for all addresses, "127.0.0.1" for loopback; port 0 picks one.
Result<UniqueSock> listenTcp(const std::string& host, int port);
// A new non-blocking connection, or errWouldBlock when none is waiting.
Result<UniqueSock> acceptTcp(Sock listener, std::string* remote);
// Blocking connect, then switched to non-blocking.
Result<UniqueSock> connectTcp(const std::string& host, int port);
// No-delay on, keep-alive on with a 15 s period.
void tuneTcp(Sock s);

// UDP, IPv4, bound to host:port. The caller owns the socket (the discovery loop closes it).
Result<Sock> bindUdp(const std::string& host, int port);
Result<std::size_t> recvFrom(Sock s, char* buf, std::size_t n, std::string* fromHost, int* fromPort);
Status sendTo(Sock s, const char* buf, std::size_t n, const std::string& host, int port);
// UDP, IPv4, blocking, broadcast allowed, on whatever local port the first send picks.
Result<UniqueSock> openBroadcastUdp();

int localPort(Sock s);

// Bytes moved, or errWouldBlock, or another error; 0 from recvSome is the end of the stream.
Result<std::size_t> sendSome(Sock s, const char* buf, std::size_t n);
Result<std::size_t> recvSome(Sock s, char* buf, std::size_t n);

enum class Want { read, write };
// True when the socket is ready (or has an error or hang-up to report), false after timeoutMs
// (-1: no time-out).
bool waitReady(Sock s, Want w, int timeoutMs);
// Waits until one of two sockets (b may be badSock) can be read: bit 0 for a, bit 1 for b; 0
// after timeoutMs (-1: no time-out).
unsigned waitEitherRead(Sock a, Sock b, int timeoutMs);

// Ends both directions; wakes a thread waiting on the socket. The descriptor stays valid.
void shutdownBoth(Sock s);

extern const Error errWouldBlock;
// An accept that failed for that one connection (the peer reset or aborted it first): the
// listener is fine and the next accept may go ahead at once.
extern const Error errPeerGone;

// Tests: stands between the link and the OS where sockets are taken and ended, to count or fail
// those calls. The defaults go straight to the OS.
class Shim {
public:
    virtual ~Shim() = default;
    virtual Result<UniqueSock> acceptTcp(Sock listener, std::string* remote);
    virtual void closeSock(Sock s);
};
void setShim(Shim* s); // nullptr: none

// What each platform provides; net.cpp builds the calls above from them.
namespace sys {
enum class Kind { tcp, udp };
// A socket that child processes do not inherit.
Result<UniqueSock> open(Kind k);
// Before bind: on POSIX a restarted program may take its port back at once; on Windows no other
// program may bind the same port and see our phones.
void claimPort(Sock s);
// Before bind, UDP: one peer's ICMP port-unreachable must not fail the next receive (Windows).
void ignoreUdpReset(Sock s);
// Before bind, UDP: no other program may bind the port while we hold it and answer discovery in
// our place (Windows, where another socket's SO_REUSEADDR would otherwise share it). POSIX refuses
// a second bind unless both sockets ask to share, which ours never does.
void claimUdpPort(Sock s);
// UDP: sends to a broadcast address are allowed.
Status allowBroadcast(Sock s);
Status bind(Sock s, const std::string& host, int port);
Status listen(Sock s);
Status connect(Sock s, const std::string& host, int port);
void setNonBlocking(Sock s);
Result<UniqueSock> accept(Sock listener, std::string* remote);
void close(Sock s);
} // namespace sys

} // namespace orv::net
