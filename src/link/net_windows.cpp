/*
 * Wraps Winsock for IPv4 TCP and UDP, turning its error codes into Status and Result values. init
 * must succeed before any socket is opened, because Winsock calls fail until WSAStartup has run. A
 * listening socket goes through open, claimPort, bind and listen in that order, then accept hands
 * out connections already in non-blocking mode. On such a socket sendSome and recvSome report
 * errWouldBlock, and the caller waits with waitReady before trying again.
 */
#include "link/net.h"

#include "base/log.h"
#include "base/win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace orv::net {

namespace {

// Reads the thread's last Winsock error, so it has to run right after the failed call, before
// another socket call can overwrite the code.
Error wsaError(const char* what) { return winError(what, static_cast<DWORD>(::WSAGetLastError())); }
Error osError() { return Error(winErrorText(static_cast<DWORD>(::WSAGetLastError()))); }

// An interrupted or still running call counts as "try again", just like a full or empty socket
// buffer.
bool wouldBlock() {
    int e = ::WSAGetLastError();
    return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS || e == WSAEINTR;
}

Result<sockaddr_in> ipv4(const std::string& host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return fail("bad IPv4 address " + host);
    return a;
}

SOCKET sock(Sock s) { return static_cast<SOCKET>(s); }

} // namespace

Status init() {
    // The static runs WSAStartup once, even with several threads calling; later calls return that
    // first result, so a failure is not retried.
    static int rc = [] {
        WSADATA d;
        return ::WSAStartup(MAKEWORD(2, 2), &d);
    }();
    // WSAStartup returns its error code directly; WSAGetLastError can't be relied on before it has
    // succeeded.
    if (rc != 0) return fail(winError("WSAStartup", static_cast<DWORD>(rc)));
    return {};
}

namespace sys {

Result<UniqueSock> open(Kind k) {
    // Without the no-inherit flag a child process could hold a copy of the handle and keep the
    // port in use after this process closes it.
    SOCKET s = k == Kind::tcp ? ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)
                              : ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail(wsaError("socket"));
    return UniqueSock(static_cast<Sock>(s));
}

// Must come before bind: it stops another socket from binding the same port, even one that sets
// SO_REUSEADDR.
void claimPort(Sock s) {
    BOOL one = TRUE;
    ::setsockopt(sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
}

void claimUdpPort(Sock s) {
    BOOL one = TRUE;
    if (::setsockopt(sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0)
        logf("discovery: SO_EXCLUSIVEADDRUSE: {}", winErrorText(static_cast<DWORD>(::WSAGetLastError())));
}

Status allowBroadcast(Sock s) {
    BOOL one = TRUE;
    if (::setsockopt(sock(s), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&one), sizeof one) != 0)
        return fail(osError());
    return {};
}

// Windows otherwise reports an ICMP "port unreachable" for an earlier sendTo as WSAECONNRESET from
// a later recvfrom, so one absent peer would disturb receiving from the others.
void ignoreUdpReset(Sock s) {
    BOOL off = FALSE;
    DWORD got = 0;
    ::WSAIoctl(sock(s), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
}

Status bind(Sock s, const std::string& host, int port) {
    auto a = ipv4(host, port);
    if (!a) return fail(a.error());
    if (::bind(sock(s), reinterpret_cast<sockaddr*>(&*a), sizeof *a) != 0) return fail(osError());
    return {};
}

Status listen(Sock s) {
    if (::listen(sock(s), 512) != 0) return fail(osError());
    return {};
}

Status connect(Sock s, const std::string& host, int port) {
    auto a = ipv4(host, port);
    if (!a) return fail(a.error());
    if (::connect(sock(s), reinterpret_cast<sockaddr*>(&*a), sizeof *a) != 0) return fail(osError());
    return {};
}

void setNonBlocking(Sock s) {
    u_long on = 1;
    ::ioctlsocket(sock(s), FIONBIO, &on);
}

Result<UniqueSock> accept(Sock listener, std::string* remote) {
    sockaddr_in a{};
    int len = sizeof a;
    SOCKET s = ::accept(sock(listener), reinterpret_cast<sockaddr*>(&a), &len);
    if (s == INVALID_SOCKET) {
        if (wouldBlock()) return fail(errWouldBlock);
        int e = ::WSAGetLastError();
        // These codes carry errPeerGone, so a caller can tell them from other accept failures.
        if (e == WSAECONNRESET || e == WSAECONNABORTED || e == WSAENETDOWN)
            return fail(wrap(wsaError("accept").message(), errPeerGone));
        return fail(wsaError("accept"));
    }
    UniqueSock owned(static_cast<Sock>(s));
    // Set here so that callers get a non-blocking connection whatever mode the listener is in.
    setNonBlocking(owned.get());
    if (remote) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        *remote = std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
    }
    return owned;
}

void close(Sock s) { ::closesocket(sock(s)); }

} // namespace sys

void tuneTcp(Sock s) {
    BOOL one = TRUE;
    ::setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // Keepalive on, times in milliseconds: the first probe goes out after 15 s of silence, and
    // unanswered ones repeat every 15 s.
    tcp_keepalive ka{1, 15000, 15000};
    DWORD got = 0;
    ::WSAIoctl(sock(s), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr);
}

// Returns one datagram per call. With a 1500-byte buffer, a 2000-byte datagram yields 1500 and its
// remainder is lost. fromHost and fromPort may be null.
Result<std::size_t> recvFrom(Sock s, char* buf, std::size_t n, std::string* fromHost, int* fromPort) {
    sockaddr_in a{};
    int len = sizeof a;
    int got = ::recvfrom(sock(s), buf, static_cast<int>(n), 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (got == SOCKET_ERROR) {
        // A datagram larger than the buffer is cut and reported: it is still one datagram.
        if (::WSAGetLastError() == WSAEMSGSIZE) got = static_cast<int>(n);
        else return fail(wouldBlock() ? errWouldBlock : wsaError("recvfrom"));
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    if (fromHost) *fromHost = text;
    if (fromPort) *fromPort = ntohs(a.sin_port);
    return static_cast<std::size_t>(got);
}

Status sendTo(Sock s, const char* buf, std::size_t n, const std::string& host, int port) {
    auto a = ipv4(host, port);
    if (!a) return fail(a.error());
    if (::sendto(sock(s), buf, static_cast<int>(n), 0, reinterpret_cast<sockaddr*>(&*a), sizeof *a) == SOCKET_ERROR)
        return fail(wsaError("sendto"));
    return {};
}

// Gives the port the system chose after a bind to port 0; returns 0 if the socket has no address
// yet.
int localPort(Sock s) {
    sockaddr_in a{};
    int len = sizeof a;
    if (::getsockname(sock(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// May send less than n, so the caller must go on from the returned count. Winsock takes an int
// length, hence the cap: a 3 GiB buffer is offered as 1 GiB.
Result<std::size_t> sendSome(Sock s, const char* buf, std::size_t n) {
    int got = ::send(sock(s), buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
    if (got == SOCKET_ERROR) return fail(wouldBlock() ? errWouldBlock : wsaError("send"));
    return static_cast<std::size_t>(got);
}

// For a non-zero n, a successful result of 0 means the peer has closed its sending side; no data
// yet is errWouldBlock instead.
Result<std::size_t> recvSome(Sock s, char* buf, std::size_t n) {
    int got = ::recv(sock(s), buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
    if (got == SOCKET_ERROR) return fail(wouldBlock() ? errWouldBlock : wsaError("recv"));
    return static_cast<std::size_t>(got);
}

bool waitReady(Sock s, Want w, int timeoutMs) {
    WSAPOLLFD p{sock(s), static_cast<SHORT>(w == Want::read ? POLLRDNORM : POLLWRNORM), 0};
    // Only a timeout gives false. A failed poll returns -1 and so counts as ready, as does an
    // error or hang-up on the socket.
    return ::WSAPoll(&p, 1, timeoutMs) != 0;
}

// The result is a bit mask: 1 for a, 2 for b, 3 for both, and 0 on timeout or a failed poll. b may
// be badSock, and then only a is polled.
unsigned waitEitherRead(Sock a, Sock b, int timeoutMs) {
    WSAPOLLFD p[2] = {{sock(a), POLLRDNORM, 0}, {sock(b), POLLRDNORM, 0}};
    ULONG n = b == badSock ? 1 : 2;
    if (::WSAPoll(p, n, timeoutMs) <= 0) return 0;
    // Any event counts, not just data, so a hang-up also wakes the caller, whose next read then
    // reports it.
    return (p[0].revents ? 1u : 0u) | (n == 2 && p[1].revents ? 2u : 0u);
}

// Ends both directions but keeps the handle valid; close must still be called to release it.
void shutdownBoth(Sock s) { ::shutdown(sock(s), SD_BOTH); }

} // namespace orv::net
