// No Bluetooth outside Windows: the listener fails at its first step and pairing is never asked.
#include "link/bluetooth.h"

namespace orv {

namespace {

// Calls that can report a failure do so with an ordinary error, so the shared listener code needs
// no platform check of its own. Since open never hands out a socket, shutdown and close have
// nothing to release.
class NoBtSockets final : public BtSocketPort {
public:
    Result<BtSock> open() override { return fail("not supported on this system"); }
    Status bind(BtSock, std::uint32_t) override { return fail("not supported"); }
    Status setOption(BtSock, int, std::uint32_t, std::uint32_t) override { return fail("not supported"); }
    Status listen(BtSock, int) override { return fail("not supported"); }
    Result<BtAddr> localAddr(BtSock) override { return fail("not supported"); }
    Status setService(const BtServiceRecord&, bool) override { return fail("not supported"); }
    Result<BtSock> accept(BtSock) override { return fail("not supported"); }
    Result<std::size_t> recv(BtSock, char*, std::size_t) override { return fail("not supported"); }
    Result<std::size_t> send(BtSock, const char*, std::size_t) override { return fail("not supported"); }
    void shutdown(BtSock) override {}
    void close(BtSock) override {}
};

// The non-zero result sends expectPairing down its failure branch. The out handle is left
// untouched, which is fine because expectPairing stores it only when the result is 0.
class NoBtAuth final : public BtAuthPort {
public:
    long registerAuth(BtAuthHandle*) override { return 50; } // ERROR_NOT_SUPPORTED
    long sendResponse(const BtAuthResponse&) override { return 50; }
    void unregisterAuth(BtAuthHandle) override {}
};

} // namespace

// A real object rather than a null pointer, so callers can call through it without testing.
std::shared_ptr<BtSocketPort> platformBtSockets() {
    return std::make_shared<NoBtSockets>();
}
std::shared_ptr<BtAuthPort> platformBtAuth() {
    return std::make_shared<NoBtAuth>();
}

} // namespace orv
