#pragma once
// The few socket calls the link needs, the same on Windows and POSIX, so the server runs
// natively in tests. Sockets handed out are non-blocking unless said otherwise.
#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace orv::net {

using Sock = std::intptr_t;
constexpr Sock badSock = -1;

// Once per process before any other call (WSAStartup on Windows).
Status init();

// TCP, IPv4. host "0.0.0.0" for all addresses, "127.0.0.1" for loopback; port 0 picks one.
Result<Sock> listenTcp(const std::string& host, int port);
// A new non-blocking connection, or errWouldBlock when none is waiting.
Result<Sock> acceptTcp(Sock listener, std::string* remote);
// Blocking connect, then switched to non-blocking.
Result<Sock> connectTcp(const std::string& host, int port);
// No-delay on, keep-alive on with a 15 s period.
void tuneTcp(Sock s);

// UDP, IPv4, bound to host:port.
Result<Sock> bindUdp(const std::string& host, int port);
Result<std::size_t> recvFrom(Sock s, char* buf, std::size_t n, std::string* fromHost, int* fromPort);
Status sendTo(Sock s, const char* buf, std::size_t n, const std::string& host, int port);

int localPort(Sock s);

// Bytes moved, or errWouldBlock, or another error; 0 from recvSome is the end of the stream.
Result<std::size_t> sendSome(Sock s, const char* buf, std::size_t n);
Result<std::size_t> recvSome(Sock s, char* buf, std::size_t n);

enum class Want { read, write };
// True when the socket is ready (or has an error or hang-up to report), false after timeoutMs.
bool waitReady(Sock s, Want w, int timeoutMs);

// Ends both directions; wakes a thread waiting on the socket. The descriptor stays valid.
void shutdownBoth(Sock s);
void closeSock(Sock s);

extern const Error errWouldBlock;

} // namespace orv::net
