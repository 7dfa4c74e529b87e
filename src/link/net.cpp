// The socket set-up both platforms share; the platform files give the single calls.
#include "link/net.h"

#include <atomic>

namespace orv::net {

const Error errWouldBlock("would block");
const Error errPeerGone("dropped before it was taken");

namespace {

// Not owned: whoever sets a shim keeps it alive until it is replaced and no call is still inside
// it.
std::atomic<Shim*> shim{nullptr};

// Made, bound and, for TCP, listening; non-blocking once ready. An error closes it (RAII).
Result<UniqueSock> bound(sys::Kind kind, const std::string& host, int port, const char* what) {
    auto s = sys::open(kind);
    if (!s) return fail(s.error());
    // The claims go before bind because they decide whether that bind may succeed or share the
    // port.
    if (kind == sys::Kind::tcp) sys::claimPort(s->get());
    else {
        sys::ignoreUdpReset(s->get());
        sys::claimUdpPort(s->get());
    }
    if (auto st = sys::bind(s->get(), host, port); !st) return fail(wrap(what, st.error()));
    if (kind == sys::Kind::tcp)
        if (auto st = sys::listen(s->get()); !st) return fail(wrap(what, st.error()));
    sys::setNonBlocking(s->get());
    return s;
}

} // namespace


Result<UniqueSock> listenTcp(const std::string& host, int port) { return bound(sys::Kind::tcp, host, port, "listen"); }

Result<Sock> bindUdp(const std::string& host, int port) {
    auto s = bound(sys::Kind::udp, host, port, "bind");
    if (!s) return fail(s.error());
    return s->release();
}

Result<UniqueSock> openBroadcastUdp() {
    auto s = sys::open(sys::Kind::udp);
    if (!s) return fail(s.error());
    if (auto st = sys::allowBroadcast(s->get()); !st) return fail(wrap("broadcast", st.error()));
    return s;
}

Result<UniqueSock> connectTcp(const std::string& host, int port) {
    auto s = sys::open(sys::Kind::tcp);
    if (!s) return fail(s.error());
    // Still blocking here, so the outcome is known on return; a non-blocking connect would come
    // back at once with EINPROGRESS, which sys::connect reports as a failure.
    if (auto st = sys::connect(s->get(), host, port); !st) return fail(wrap("connect", st.error()));
    sys::setNonBlocking(s->get());
    return s;
}

Result<UniqueSock> acceptTcp(Sock listener, std::string* remote) {
    // Loaded once into a local, so a setShim(nullptr) on another thread cannot slip in between the
    // test and the call.
    if (Shim* sh = shim.load()) return sh->acceptTcp(listener, remote);
    return sys::accept(listener, remote);
}

void closeSock(Sock s) {
    if (s == badSock) return;
    // UniqueSock's destructor and reset end up here too, so a shim sees those closes. An override
    // has to reach sys::close itself or the descriptor leaks.
    if (Shim* sh = shim.load()) return sh->closeSock(s);
    sys::close(s);
}

// The defaults call sys directly; going through net::acceptTcp or net::closeSock would find the
// shim again and recurse without end.
Result<UniqueSock> Shim::acceptTcp(Sock listener, std::string* remote) { return sys::accept(listener, remote); }
void Shim::closeSock(Sock s) { sys::close(s); }

void setShim(Shim* s) { shim.store(s); }

} // namespace orv::net
