/*
 * Implements the link's socket calls on BSD sockets, IPv4 only, turning errno into Result and
 * Status values. The sys functions are the single steps that net.cpp strings together into
 * listeners, connections and UDP sockets; the functions outside sys work on the finished sockets,
 * moving bytes and waiting. The usual cycle is to wait with poll, then send or receive until
 * errWouldBlock comes back, then wait again. An interrupted accept, send or receive is reported as
 * errWouldBlock too, so callers need only that one retry path. No state is kept here besides the
 * descriptors and errno.
 */
#include "link/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orv::net {

namespace {

// Reads errno, so it has to run before any other call that could overwrite it.
Error sysError(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }
// Bare text without the call's name, because net.cpp wraps these errors with its own word such as
// "bind" or "connect".
Error osError() { return Error(std::strerror(errno)); }

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS; }

// Takes dotted numbers only: inet_pton looks up no names, so "localhost" fails. The port is cut to
// 16 bits, so it must already lie in 0 to 65535.
Result<sockaddr_in> ipv4(const std::string& host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return fail("bad IPv4 address " + host);
    return a;
}

int fd(Sock s) { return static_cast<int>(s); }

} // namespace

Status init() { return {}; }

namespace sys {

Result<UniqueSock> open(Kind k) {
    // Close-on-exec is set in the same call, leaving no moment in which another thread's fork and
    // exec could inherit the socket.
    int s = ::socket(AF_INET, (k == Kind::tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (s < 0) return fail(sysError("socket"));
    return UniqueSock(s);
}

void claimPort(Sock s) {
    int one = 1;
    ::setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void ignoreUdpReset(Sock) {}

void claimUdpPort(Sock) {}

Status allowBroadcast(Sock s) {
    int one = 1;
    if (::setsockopt(fd(s), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return fail(osError());
    return {};
}

Status bind(Sock s, const std::string& host, int port) {
    auto a = ipv4(host, port);
    if (!a) return fail(a.error());
    // The leading :: is needed: inside sys a plain bind would name this function, not the system
    // call. The same goes for listen, connect and close.
    if (::bind(fd(s), reinterpret_cast<sockaddr*>(&*a), sizeof *a) != 0) return fail(osError());
    return {};
}

Status listen(Sock s) {
    if (::listen(fd(s), 512) != 0) return fail(osError());
    return {};
}

Status connect(Sock s, const std::string& host, int port) {
    auto a = ipv4(host, port);
    if (!a) return fail(a.error());
    if (::connect(fd(s), reinterpret_cast<sockaddr*>(&*a), sizeof *a) != 0) return fail(osError());
    return {};
}

// Reads the flags first and adds to them, since F_SETFL replaces the whole set.
void setNonBlocking(Sock s) { ::fcntl(fd(s), F_SETFL, ::fcntl(fd(s), F_GETFL) | O_NONBLOCK); }

Result<UniqueSock> accept(Sock listener, std::string* remote) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
    // asked for here.
    int s = ::accept4(fd(listener), reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s < 0) {
        if (wouldBlock() || errno == EINTR) return fail(errWouldBlock);
        // Errors of the one pending connection, which Linux reports through accept.
        if (errno == ECONNABORTED || errno == EPROTO || errno == EPERM || errno == ENETDOWN || errno == ENOPROTOOPT ||
            errno == EHOSTDOWN || errno == ENONET || errno == EHOSTUNREACH || errno == EOPNOTSUPP ||
            errno == ENETUNREACH)
            return fail(wrap(sysError("accept").message(), errPeerGone));
        // What is left, such as running out of descriptors (EMFILE), is not tied to one peer and
        // goes out without errPeerGone.
        return fail(sysError("accept"));
    }
    if (remote) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        *remote = std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
    }
    return UniqueSock(s);
}

void close(Sock s) { ::close(fd(s)); }

} // namespace sys

void tuneTcp(Sock s) {
    // With both times at 15, a silent peer is first probed after 15 idle seconds and then every 15
    // more; how many probes may fail is left to the system.
    int fd = static_cast<int>(s), one = 1, period = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

Result<std::size_t> recvFrom(Sock s, char* buf, std::size_t n, std::string* fromHost, int* fromPort) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // One call takes one datagram: what does not fit in n bytes is lost, and 0 means an empty
    // datagram, not an end.
    ssize_t got = ::recvfrom(static_cast<int>(s), buf, n, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (got < 0) return fail(wouldBlock() || errno == EINTR ? errWouldBlock : sysError("recvfrom"));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    if (fromHost) *fromHost = text;
    if (fromPort) *fromPort = ntohs(a.sin_port);
    return static_cast<std::size_t>(got);
}

Status sendTo(Sock s, const char* buf, std::size_t n, const std::string& host, int port) {
    auto a = ipv4(host, port);
    if (!a) return fail(a.error());
    if (::sendto(static_cast<int>(s), buf, n, 0, reinterpret_cast<sockaddr*>(&*a), sizeof *a) < 0)
        return fail(sysError("sendto"));
    return {};
}

int localPort(Sock s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // After a bind to port 0 this yields the port the system picked; 0 here means the query
    // failed.
    if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

Result<std::size_t> sendSome(Sock s, const char* buf, std::size_t n) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process. Fewer than n bytes may be taken, so the caller sends the rest.
    ssize_t got = ::send(static_cast<int>(s), buf, n, MSG_NOSIGNAL);
    if (got < 0) return fail(wouldBlock() || errno == EINTR ? errWouldBlock : sysError("send"));
    return static_cast<std::size_t>(got);
}

Result<std::size_t> recvSome(Sock s, char* buf, std::size_t n) {
    // A call with n of 0 would also return 0 and look like the end of the stream, so n must be
    // positive.
    ssize_t got = ::recv(static_cast<int>(s), buf, n, 0);
    if (got < 0) return fail(wouldBlock() || errno == EINTR ? errWouldBlock : sysError("recv"));
    return static_cast<std::size_t>(got);
}

bool waitReady(Sock s, Want w, int timeoutMs) {
    pollfd p{static_cast<int>(s), static_cast<short>(w == Want::read ? POLLIN : POLLOUT), 0};
    int r = ::poll(&p, 1, timeoutMs);
    // A failed poll (-1, for instance on a signal) counts as ready too, so the caller's next read
    // or write must cope with errWouldBlock.
    return r != 0;
}

unsigned waitEitherRead(Sock a, Sock b, int timeoutMs) {
    pollfd p[2] = {{static_cast<int>(a), POLLIN, 0}, {static_cast<int>(b), POLLIN, 0}};
    nfds_t n = b == badSock ? 1 : 2;
    if (::poll(p, n, timeoutMs) <= 0) return 0;
    // Tests for any event, since poll also reports errors and hang-ups unasked and the next read
    // must surface them. Only b readable gives 2, both give 3.
    return (p[0].revents ? 1u : 0u) | (n == 2 && p[1].revents ? 2u : 0u);
}

void shutdownBoth(Sock s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

} // namespace orv::net
