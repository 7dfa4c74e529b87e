#include "link/bluetooth.h"

#include "base/log.h"
#include "base/task.h"
#include "link/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace orv {

std::string btAddrText(std::uint64_t a) {
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", (a >> 40) & 0xFF, (a >> 32) & 0xFF,
                       (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

BtServiceRecord btServiceRecord(const BtAddr& bound) {
    return BtServiceRecord{.instance = "Orvalesca",
                           .comment = "Orvalesca dictation link",
                           .classId = orvalescaServiceUUID,
                           .nameSpace = nsBth,
                           .local = bound,
                           .remote = bound,
                           .sockType = sockStream,
                           .protocol = btProtoRfcomm};
}

// ---- one accepted socket ----

BtConn::BtConn(std::shared_ptr<BtSocketPort> port, BtSock fd, Clock& clock)
    : port_(std::move(port)), fd_(fd), clock_(clock) {}

BtConn::~BtConn() {
    // Nobody holds the connection any more, so nobody is inside a call on the handle.
    port_->close(fd_);
}

std::uint32_t BtConn::timeoutMs(WallTime deadline, WallTime now) {
    if (deadline == WallTime{}) return 0;
    auto left = deadline - now;
    if (left <= Duration::zero()) return 1;
    auto ms = (left + std::chrono::milliseconds(1) - Duration(1)) / std::chrono::milliseconds(1); // rounded up
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 1, 0x7FFFFFFF));
}

Status BtConn::arm(std::uint32_t name, WallTime deadline, std::atomic<std::uint32_t>& last) {
    std::uint32_t ms = timeoutMs(deadline, clock_.now());
    if (last.exchange(ms) == ms) return {};
    if (auto st = port_->setOption(fd_, solSocket, name, ms); !st) {
        last = ~0u;
        return st;
    }
    return {};
}

namespace {
WallTime fromNanos(std::int64_t ns) {
    return ns ? WallTime(Duration(ns)) : WallTime{};
}
} // namespace

void BtConn::setReadDeadline(WallTime t) {
    readBy_ = t == WallTime{} ? 0 : unixNanos(t);
    (void)arm(soRcvTimeo, t, readSet_);
}

void BtConn::setWriteDeadline(WallTime t) {
    writeBy_ = t == WallTime{} ? 0 : unixNanos(t);
    (void)arm(soSndTimeo, t, writeSet_);
}

Result<std::size_t> BtConn::read(char* buf, std::size_t n) {
    if (n == 0) return 0;
    if (closed_) return fail("bluetooth read: connection closed");
    WallTime by = fromNanos(readBy_);
    // A peer that trickles bytes must not stretch the deadline: each receive gets what is left.
    if (by != WallTime{} && clock_.now() >= by) return fail("bluetooth read: deadline passed");
    if (auto st = arm(soRcvTimeo, by, readSet_); !st) return fail(wrap("bluetooth read", st.error()));
    auto got = port_->recv(fd_, buf, n);
    if (closed_) return fail("bluetooth read: connection closed");
    if (!got) return fail(wrap("bluetooth read", got.error()));
    return *got;
}

Status BtConn::write(std::string_view bytes) {
    std::lock_guard lk(writeMu_);
    auto broken = [&](const Error& e) -> Status {
        // Part of a line may be out: the next message would continue it.
        close();
        return fail(e);
    };
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (closed_) return fail(Error(fmt::format("bluetooth write: connection closed ({} bytes sent)", sent)));
        WallTime by = fromNanos(writeBy_);
        if (by != WallTime{} && clock_.now() >= by)
            return broken(Error(fmt::format("bluetooth write: deadline passed ({} bytes sent)", sent)));
        if (auto st = arm(soSndTimeo, by, writeSet_); !st)
            return broken(wrap(fmt::format("bluetooth write ({} bytes sent)", sent), st.error()));
        auto n = port_->send(fd_, bytes.data() + sent, bytes.size() - sent);
        if (!n) return broken(wrap(fmt::format("bluetooth write ({} bytes sent)", sent), n.error()));
        if (*n == 0) return broken(Error(fmt::format("bluetooth write: nothing sent ({} bytes sent)", sent)));
        sent += *n;
    }
    return {};
}

void BtConn::close() {
    if (closed_.exchange(true)) return;
    // Only shut down: another task may be inside recv or send on this handle, and a closed handle's
    // number may go to the next accepted socket. The handle is closed when the last holder goes.
    port_->shutdown(fd_);
}

bool isBluetoothConn(const Conn& c) {
    return dynamic_cast<const BtConn*>(&c) != nullptr;
}

// ---- the listener ----

std::shared_ptr<Bluetooth> Bluetooth::make(BluetoothDeps d) {
    return std::shared_ptr<Bluetooth>(new Bluetooth(std::move(d)));
}

Bluetooth::Bluetooth(BluetoothDeps d) : d_(std::move(d)) {
    if (!d_.startTask) d_.startTask = [](std::string l, std::function<void()> f) { orv::startTask(std::move(l), std::move(f)); };
    if (!d_.startConn) d_.startConn = [](std::shared_ptr<Conn> c) { orv::startConn(std::move(c)); };
}

Clock& Bluetooth::clock() const {
    return d_.clock ? *d_.clock : linkClock();
}

std::string Bluetooth::address() const {
    std::lock_guard lk(stateMu_);
    return address_;
}

std::string Bluetooth::status() const {
    std::lock_guard lk(stateMu_);
    return status_;
}

void Bluetooth::publish(const std::string& addr, const std::string& status) {
    std::lock_guard lk(stateMu_);
    address_ = addr;
    status_ = status;
}

void Bluetooth::start() {
    runTask();
}

void Bluetooth::runTask() {
    {
        std::lock_guard lk(stateMu_);
        if (stopped_) return;
    }
    // The task lives only while a run is under way: an idle program without an adapter holds no
    // thread for Bluetooth, and the 20 s between runs wait on the timer thread.
    d_.startTask("bluetooth", [self = shared_from_this()] { self->run(); });
}

void Bluetooth::run() {
    Error e;
    if (!guard("bluetooth", [&] { e = serve(); })) e = Error("listener failed");
    failed(e);
}

void Bluetooth::failed(const Error& e) {
    publish("", "Bluetooth: " + e.message());
    logf("bluetooth: {}", e.message());
    std::weak_ptr<Bluetooth> weak = weak_from_this();
    std::lock_guard lk(stateMu_);
    if (stopped_) return;
    // Only the timer thread waits; the run itself goes to a task of its own.
    retry_ = clock().afterFunc(btRetryAfter, [weak] {
        if (auto self = weak.lock()) self->runTask();
    });
}

namespace {

// Closes the listening socket on every way out of a run.
struct Listener {
    BtSocketPort& port;
    BtSock fd;
    ~Listener() { port.close(fd); }
};

Error because(std::string_view what, const Error& cause) {
    return Error(fmt::format("{} ({})", what, cause.message()));
}

} // namespace

Error Bluetooth::serve() {
    BtSocketPort& p = *d_.sockets;
    auto s = p.open();
    if (!s) return because("no Bluetooth adapter", s.error());
    struct Forget {
        Bluetooth& b;
        ~Forget() {
            std::lock_guard lk(b.stateMu_);
            b.listener_ = badBtSock;
        }
    };
    Listener owned{p, *s};
    Forget forget{*this};
    {
        std::lock_guard lk(stateMu_);
        if (stopped_) return Error("stopped");
        listener_ = *s;
    }
    if (auto st = p.bind(*s, btPortAny); !st) return because("radio off or unavailable", st.error());
    // The phone's token travels this link without TLS: only a bonded, encrypted link may connect.
    if (auto st = p.setOption(*s, solRfcomm, soBthAuthenticate, 1); !st)
        return wrap("listen: require authentication", st.error());
    if (auto st = p.setOption(*s, solRfcomm, soBthEncrypt, 1); !st)
        return wrap("listen: require encryption", st.error());
    if (auto st = p.listen(*s, btBacklog); !st) return wrap("listen", st.error());
    auto bound = p.localAddr(*s);
    if (!bound) return wrap("getsockname", bound.error());
    BtServiceRecord record = btServiceRecord(*bound);
    if (auto st = p.setService(record, true); !st) return wrap("advertise", st.error());
    // A record left behind would name a closed channel after the next start.
    struct Unadvertise {
        BtSocketPort& p;
        const BtServiceRecord& r;
        ~Unadvertise() {
            if (auto st = p.setService(r, false); !st) logf("bluetooth: delete the service record: {}", st.error().message());
        }
    } unadvertise{p, record};

    std::string addr = btAddrText(bound->addr);
    publish(addr, fmt::format("Bluetooth: ready on {} (channel {}). Pair the phone with this PC in Windows settings once.",
                              addr, bound->port));
    logf("bluetooth: listening on {} channel {}", addr, bound->port);
    for (;;) {
        auto c = p.accept(*s);
        if (!c) break;
        logLine("bluetooth: phone connected");
        d_.startConn(std::make_shared<BtConn>(d_.sockets, *c, clock()));
    }
    return Error("accept failed; restarting");
}

void Bluetooth::stop() {
    BtSock l;
    std::shared_ptr<Timer> retry, check;
    {
        std::lock_guard lk(stateMu_);
        stopped_ = true;
        l = listener_;
        retry = std::exchange(retry_, nullptr);
    }
    {
        std::lock_guard lk(pairMu_);
        check = std::exchange(pairCheck_, nullptr);
    }
    if (retry) retry->stop();
    if (check) check->stop();
    if (l != badBtSock) d_.sockets->shutdown(l);
}

// ---- the process's one ----

Bluetooth& processBluetooth() {
    // Never destroyed: its tasks and Windows' callback may run while the process exits.
    static auto* keep = new std::shared_ptr<Bluetooth>(
        Bluetooth::make(BluetoothDeps{.sockets = platformBtSockets(), .auth = platformBtAuth()}));
    return **keep;
}

void startBluetooth() {
    processBluetooth().start();
}
std::string btAddress() {
    return processBluetooth().address();
}
std::string btStatus() {
    return processBluetooth().status();
}
void expectBluetoothPairing(const std::string& device) {
    processBluetooth().expectPairing(device);
}
void btAuthProc(const BtAuthRequest& r) noexcept {
    processBluetooth().authProc(r);
}

} // namespace orv
