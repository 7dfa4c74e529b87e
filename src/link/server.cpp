#include "link/server.h"

#include "base/log.h"
#include "base/task.h"
#include "link/addrs.h"
#include "link/cert.h"
#include "link/discovery.h"
#include "link/listen.h"
#include "link/net.h"
#include "link/ports.h"
#include "link/tls.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <utility>

namespace orv {

const Error errLineTooLong("line too long");
const Error errEndOfStream("EOF");

namespace {

constexpr auto firstLineWait = std::chrono::seconds(10);
constexpr auto lineWait = std::chrono::seconds(45);
constexpr auto keepAliveEvery = std::chrono::seconds(20);

// ---- handlers and clean-up steps ----

std::mutex hooksMu;
std::shared_ptr<const LinkHandlers> handlers = std::make_shared<LinkHandlers>();
// Never destroyed: a connection may still end while the process exits.
PhoneGoneSteps& goneSteps = *new PhoneGoneSteps;

std::shared_ptr<const LinkHandlers> currentHandlers() {
    std::lock_guard lk(hooksMu);
    return handlers;
}
std::shared_ptr<const PhoneGoneSteps> currentSteps() {
    std::lock_guard lk(hooksMu);
    return std::make_shared<const PhoneGoneSteps>(goneSteps);
}

// ---- lines a peer can set off at will ----

// Lines a peer sets off by connecting: a few per window, then one line with the count of those
// left out, so a flood cannot fill the log.
class LogBudget {
public:
    explicit LogBudget(std::string_view about) : about_(about) {}
    void line(std::string text) {
        WallTime now = linkClock().now();
        std::size_t dropped = 0;
        bool show;
        {
            std::lock_guard lk(mu_);
            if (now - since_ >= window) {
                dropped = std::exchange(dropped_, 0);
                since_ = now;
                used_ = 0;
            }
            show = used_ < perWindow;
            if (show)
                ++used_;
            else
                ++dropped_;
        }
        if (dropped) logf("{} more lines about {} were left out", dropped, about_);
        if (show) logLine(text);
    }

    // A new server starts with a fresh budget (tests start many).
    void reset() {
        std::lock_guard lk(mu_);
        since_ = linkClock().now();
        used_ = dropped_ = 0;
    }

private:
    static constexpr std::size_t perWindow = 5;
    const std::string_view about_;
    static constexpr auto window = std::chrono::seconds(10);
    std::mutex mu_; // a leaf: nothing is called under it
    WallTime since_{};
    std::size_t used_ = 0, dropped_ = 0;
};

// Failed accepts and connections turned away.
LogBudget& peerLog() {
    // Never destroyed: tasks may outlive static destruction.
    static LogBudget* b = new LogBudget("connections that failed or were turned away");
    return *b;
}

// Every accepted connection, each a line until a flood of them.
LogBudget& acceptLog() {
    static LogBudget* b = new LogBudget("new connections");
    return *b;
}

// ---- the table of connections: readers running, and the ones waiting for sign-in ----

struct Waiting {
    std::shared_ptr<Conn> conn;
    Conn* id = nullptr; // the connection, still known after the reader let go of it
    std::string source;
    WallTime since{};
    bool evicted = false;
};

struct Table {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Waiting>> waiting; // arrival order
    std::size_t readers = 0;
    std::size_t helpers = 0; // keep-alive sends in flight
    std::size_t cap = maxUnsignedDefault;
    std::size_t perSource = maxUnsignedPerSourceDefault;
};

Table& table() {
    static Table* t = new Table; // never destroyed: tasks may outlive static destruction
    return *t;
}

// Makes room for one more connection waiting for sign-in. The newest is kept rather than refused
// because an attacker would need only `cap` silent connections every 10 s to lock every phone
// out, while closing the oldest asks of him a steady flood faster than a phone signs in. Room is
// made where the crowd is: a peer address past its share loses its own oldest, and past the
// whole cap the address holding most loses its oldest, so a phone on an address of its own is
// never pushed out by one noisy peer. A peer at its share whose oldest is younger than the pace
// connects faster than any phone: its new connection is turned away before a handshake. A closed
// one stays counted until its reader has ended, so the threads stay bounded without the accept
// task waiting: past twice the cap (readers still ending) the new connection is the one turned
// away, and admit returns null.
struct Admitted {
    std::shared_ptr<Waiting> slot;
    std::shared_ptr<Conn> evict;
    const char* refused = nullptr; // why the new one was turned away
};

Admitted admitLocked(Table& t, const std::shared_ptr<Conn>& conn, WallTime now) {
    Admitted a;
    std::string src = sourceOf(conn->remoteAddr());
    if (t.waiting.size() >= 2 * t.cap) {
        // Readers still ending fill the room: a noisy peer's, most likely. An address with nothing
        // waiting still gets in, up to a reserve, so that peer cannot keep a phone out this way.
        bool quiet = std::none_of(t.waiting.begin(), t.waiting.end(), [&](auto& w) { return w->source == src; });
        if (!quiet || t.waiting.size() >= 2 * t.cap + t.cap / 2) {
            a.refused = "too many connections waiting for sign-in";
            return a;
        }
    }
    std::map<std::string_view, std::size_t> open; // the waiting room holds at most 2 * cap
    std::size_t all = 0;
    std::shared_ptr<Waiting> ownOldest;
    for (auto& w : t.waiting) {
        if (w->evicted) continue;
        ++all;
        ++open[w->source];
        if (!ownOldest && w->source == src) ownOldest = w;
    }
    std::size_t own = ownOldest ? open[src] : 0;
    std::shared_ptr<Waiting> victim;
    if (own >= t.perSource) {
        if (now - ownOldest->since < sourcePace) {
            a.refused = "too many connections from its address";
            return a;
        }
        victim = ownOldest;
    } else if (all >= t.cap) {
        // The new one counts for its own address, so among equals that address goes first.
        auto count = [&](const Waiting& w) { return open[w.source] + (w.source == src ? 1 : 0); };
        std::size_t most = own + 1;
        for (auto& w : t.waiting)
            if (!w->evicted) most = std::max(most, count(*w));
        for (auto& w : t.waiting)
            if (!w->evicted && count(*w) == most) {
                victim = w;
                break;
            }
    }
    if (victim) {
        victim->evicted = true;
        a.evict = victim->conn;
    }
    a.slot = std::make_shared<Waiting>(Waiting{.conn = conn, .id = conn.get(), .source = std::move(src), .since = now});
    t.waiting.push_back(a.slot);
    ++t.readers;
    return a;
}

std::shared_ptr<Waiting> admit(const std::shared_ptr<Conn>& conn) {
    Table& t = table();
    WallTime now = linkClock().now();
    Admitted a;
    {
        std::lock_guard lk(t.mu);
        a = admitLocked(t, conn, now);
    }
    // Closing and logging call out of this module: never under t.mu.
    if (a.evict) {
        peerLog().line(
            fmt::format("connection from {} closed: too many connections waiting for sign-in", a.evict->remoteAddr()));
        a.evict->close();
    }
    if (!a.slot) {
        peerLog().line(fmt::format("connection from {} closed: {}", conn->remoteAddr(), a.refused));
        conn->close();
    }
    return a.slot;
}

void leaveWaiting(const std::shared_ptr<Waiting>& w) {
    Table& t = table();
    std::lock_guard lk(t.mu);
    auto it = std::find(t.waiting.begin(), t.waiting.end(), w);
    if (it != t.waiting.end()) t.waiting.erase(it);
    t.cv.notify_all();
}

// Both in one step, so no new connection is admitted between them and the count stays bounded.
void readerEnded(const std::shared_ptr<Waiting>& w) {
    Table& t = table();
    std::shared_ptr<Conn> last;
    {
        std::lock_guard lk(t.mu);
        auto it = std::find(t.waiting.begin(), t.waiting.end(), w);
        if (it != t.waiting.end()) t.waiting.erase(it);
        last = std::move(w->conn);
    }
    // The connection goes before its reader counts as ended: whoever waits for the readers may
    // then take the connection's clock away.
    last.reset();
    std::lock_guard lk(t.mu);
    --t.readers;
    t.cv.notify_all();
}

// ---- keep-alive: a ticker on the link clock; a send runs on a short thread of its own ----

struct KeepAlive : std::enable_shared_from_this<KeepAlive> {
    explicit KeepAlive(ClientPtr c) : client(std::move(c)) {}
    ClientPtr client;
    std::mutex mu;
    bool over = false;
    std::uint64_t tick = 0;
    std::shared_ptr<Timer> timer;

    void start() {
        std::weak_ptr<KeepAlive> self = weak_from_this();
        std::lock_guard lk(mu);
        timer = linkClock().afterFunc(keepAliveEvery, [self] {
            guard("keep-alive timer", [&] {
                if (auto k = self.lock()) k->fire();
            });
        });
    }

    void fire() {
        if (!due()) return;
        Table& t = table();
        {
            std::lock_guard tl(t.mu);
            ++t.helpers;
        }
        struct Done {
            ~Done() {
                Table& t = table();
                std::lock_guard tl(t.mu);
                --t.helpers;
                t.cv.notify_all();
            }
        };
        // Never on the timer thread: a stalled connection may hold a write for 5 s.
        try {
            startTask("keep-alive", [c = client]() mutable {
                Done done;
                // Let go of the connection before it counts as done (see handleConn).
                std::exchange(c, nullptr)->send(Msg{.T = "ka"});
            });
        } catch (...) {
            Done done; // no thread to count down
            throw;
        }
    }

    // Counts the tick and rearms the ticker; true when this tick sends.
    bool due() {
        std::lock_guard lk(mu);
        if (over) return false;
        std::uint64_t k = tick++;
        timer->reset(keepAliveEvery);
        return client->authed && (!client->idle || k % 3 == 0);
    }

    void stop() {
        std::lock_guard lk(mu);
        over = true;
        if (timer) timer->stop();
    }
};

// ---- the disconnect clean-up ----

void phoneGone(const ClientPtr& c) {
    c->conn->close();
    // A connection that never signed in owns nothing: it must not hide another phone's badges,
    // move lastActive or mark the PC offline.
    if (!c->authed) return;
    auto steps = currentSteps();
    bool noneLeft;
    {
        std::lock_guard lk(clientsMu);
        std::erase(clients, c);
        if (lastActive == c) lastActive = clients.empty() ? nullptr : clients.front();
        noneLeft = clients.empty();
        if (noneLeft) phoneLeftAt = unixNanos(linkClock().now());
    }
    // The features' clean-ups call into other modules, which may ask the registry themselves.
    if (steps->stopNumbers) steps->stopNumbers(c);
    if (steps->featuresGone) steps->featuresGone(c);
    if (steps->hideTargets) steps->hideTargets();
    if (noneLeft && listening.exchange(false)) {
        // No "state" off comes from a phone that dropped: the sound it muted is given back here.
        if (steps->endQuieting) steps->endQuieting();
        if (steps->hidePreview) steps->hidePreview();
    }
    if (steps->refreshStatus) steps->refreshStatus();
}

std::string errText(const Error& e) {
    return e ? e.message() : "EOF";
}

void handleConn(std::shared_ptr<Conn> taken, const std::shared_ptr<Waiting>& slot) {
    struct Ended {
        std::shared_ptr<Waiting> slot;
        ~Ended() { readerEnded(slot); }
    } ended{slot};
    // Declared after ended, so the reader lets go of the connection before it counts as ended:
    // whoever waits for the readers may then take the connection's clock away.
    std::shared_ptr<Conn> conn = std::move(taken);

    auto c = std::make_shared<Client>(conn);
    conn->setReadDeadline(linkClock().now() + firstLineWait);
    LineReader reader(*conn);
    auto ka = std::make_shared<KeepAlive>(c);
    ka->start();
    auto h = currentHandlers();
    bool waiting = true;
    Error why;
    try {
        for (;;) {
            reader.setShortLimit(c->authed ? 0 : maxPreAuthLine);
            auto line = reader.readLine();
            if (!line) {
                why = line.error();
                break;
            }
            conn->setReadDeadline(linkClock().now() + lineWait);
            std::optional<Msg> m;
            if (c->authed) {
                m = decodeMsg(*line);
            } else if (auto pre = preAuthLine(*line); pre.close) {
                why = errLineTooLong;
                break;
            } else {
                m = std::move(pre.msg);
            }
            if (!m) continue;
            if (c->authed) {
                if (h->authed) h->authed(c, *m);
                if (c->idle) conn->setReadDeadline(linkClock().now() + restSilence);
            } else {
                if (h->unauthed) h->unauthed(c, *m);
            }
            // Signing in leaves the waiting room (enterSignedIn); this is for a handler that
            // marked the client by hand.
            if (waiting && c->authed) {
                waiting = false;
                leaveWaiting(slot);
            }
            if (h->afterLine) h->afterLine(c, *m);
        }
    } catch (...) {
        ka->stop();
        phoneGone(c);
        throw;
    }
    if (c->authed)
        logf("phone disconnected: {} ({})", phoneText(c->device), errText(why));
    else
        peerLog().line(
            fmt::format("connection from {} ended before pairing or sign-in ({})", conn->remoteAddr(), errText(why)));
    ka->stop();
    phoneGone(c);
}

} // namespace

// ---- public pieces ----

void setLinkHandlers(LinkHandlers h) {
    std::lock_guard lk(hooksMu);
    handlers = std::make_shared<const LinkHandlers>(std::move(h));
}

PhoneGoneSteps phoneGoneSteps() {
    return *currentSteps();
}

void setPhoneGoneSteps(const PhoneGoneSteps& s) {
    std::lock_guard lk(hooksMu);
    goneSteps = s;
}

Result<std::string> LineReader::readLine() {
    std::string gathered;
    const std::size_t cap = buf_.size();
    for (;;) {
        if (const void* lf = std::memchr(buf_.data() + scanned_, '\n', w_ - scanned_)) {
            std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.data()) + 1;
            gathered.append(buf_.data() + r_, end - r_);
            r_ = scanned_ = end;
            return gathered;
        }
        scanned_ = w_;
        if (short_ && gathered.size() + (w_ - r_) > short_) return fail(errLineTooLong);
        if (w_ - r_ == cap) {
            gathered.append(buf_.data() + r_, cap);
            r_ = w_ = scanned_ = 0;
            if (gathered.size() > maxLine) return fail(errLineTooLong);
            continue;
        }
        if (r_ > 0) {
            std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
            w_ -= r_;
            scanned_ = w_;
            r_ = 0;
        }
        auto n = conn_.read(buf_.data() + w_, cap - w_);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(errEndOfStream);
        w_ += *n;
    }
}

std::size_t liveConnections() {
    Table& t = table();
    std::lock_guard lk(t.mu);
    return t.readers;
}

std::size_t waitingConnections() {
    Table& t = table();
    std::lock_guard lk(t.mu);
    return t.waiting.size();
}

std::size_t keepAliveSending() {
    Table& t = table();
    std::lock_guard lk(t.mu);
    return t.helpers;
}

bool enterSignedIn(Client& c) {
    Table& t = table();
    std::lock_guard lk(t.mu);
    auto it = std::find_if(t.waiting.begin(), t.waiting.end(), [&](auto& w) { return w->id == c.conn.get(); });
    if (it != t.waiting.end()) {
        if ((*it)->evicted) return false;
        t.waiting.erase(it);
        t.cv.notify_all();
    }
    c.authed = true;
    return true;
}

std::string sourceOf(const std::string& remoteAddr) {
    auto colon = remoteAddr.rfind(':');
    if (colon == std::string::npos || colon + 1 == remoteAddr.size()) return remoteAddr;
    // Only a port after the last colon, and no other colon (a Bluetooth address has five).
    if (remoteAddr.find(':') != colon) return remoteAddr;
    if (!std::all_of(remoteAddr.begin() + static_cast<std::ptrdiff_t>(colon) + 1, remoteAddr.end(),
                     [](char ch) { return ch >= '0' && ch <= '9'; }))
        return remoteAddr;
    return remoteAddr.substr(0, colon);
}

void startConn(std::shared_ptr<Conn> conn) {
    auto slot = admit(conn);
    if (!slot) return;
    startTask("connection", [conn = std::move(conn), slot]() mutable { handleConn(std::move(conn), slot); });
}

// ---- the server ----

struct LinkServer::State {
    net::UniqueSock listener;
    std::shared_ptr<TlsServerConfig> tls;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> accepted{0};
    std::thread acceptThread;
    DiscoveryOptions discovery; // its socket is badSock when discovery is off
    std::mutex connsMu;
    std::vector<std::weak_ptr<Conn>> conns; // for stop()
};

namespace {

// The one task of the listeners: phones connecting and phones looking for the PC. It waits
// without a time-out, so an idle PC costs nothing; stop() wakes it with a connection of its own.
void acceptOne(const std::shared_ptr<LinkServer::State>& st) {
    unsigned ready = net::waitEitherRead(st->listener.get(), st->discovery.sock, -1);
    if (st->stop) return;
    if (ready & 2) answerOneDatagram(st->discovery);
    if (!(ready & 1)) return;
    std::string remote;
    auto s = net::acceptTcp(st->listener.get(), &remote);
    if (!s) {
        if (s.error().is(net::errWouldBlock)) return;
        // One peer's reset or abort: the next connection is taken at once.
        if (s.error().is(net::errPeerGone)) {
            peerLog().line(fmt::format("accept: {}", s.error().message()));
            return;
        }
        // The listener itself failed (out of handles, say): give the system a moment.
        logf("accept: {}", s.error().message());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return;
    }
    // Counted once the connection was let in or turned away: whoever waits for the count sees
    // the outcome, not a connection still on its way in.
    struct Count {
        std::atomic<std::size_t>& n;
        ~Count() { ++n; }
    } count{st->accepted};
    acceptLog().line(fmt::format("connection from {}", remote));
    net::tuneTcp(s->get());
    auto conn = TlsConn::server(st->tls, std::move(*s), remote);
    if (!conn) {
        peerLog().line(fmt::format("connection from {}: {}", remote, conn.error().message()));
        return;
    }
    {
        std::lock_guard lk(st->connsMu);
        std::erase_if(st->conns, [](auto& w) { return w.expired(); });
        st->conns.push_back(*conn);
    }
    startConn(std::move(*conn));
}

// One connection that goes wrong in a way nobody foresaw must not end the link for every phone.
void acceptLoop(const std::shared_ptr<LinkServer::State>& st) {
    while (!st->stop)
        if (!guard("accept", [&] { acceptOne(st); })) std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace

Result<std::unique_ptr<LinkServer>> LinkServer::start(ServerOptions o) {
    if (auto st = net::init(); !st) return fail(st.error());
    if (auto st = loadOrCreateCert(o.certDir); !st) return fail(st.error());
    auto tls = o.tls ? Result<std::shared_ptr<TlsServerConfig>>(o.tls) : TlsServerConfig::make(serverCert);
    if (!tls) return fail(tls.error());
    auto listener = net::listenTcp(o.host, o.tcpPort);
    if (!listener) return fail(wrap(fmt::format("listen on tcp {}", o.tcpPort), listener.error()));

    std::unique_ptr<LinkServer> srv(new LinkServer);
    srv->st_ = std::make_shared<State>();
    srv->tcpPort_ = net::localPort(listener->get());
    srv->host_ = o.host;
    srv->st_->listener = std::move(*listener);
    srv->st_->tls = std::move(*tls);
    {
        Table& t = table();
        std::lock_guard lk(t.mu);
        t.cap = std::max<std::size_t>(1, o.maxUnsigned);
        t.perSource = std::max<std::size_t>(1, o.maxUnsignedPerSource);
    }
    peerLog().reset();
    acceptLog().reset();

    // The discovery socket is opened here so the log line can name its port; a failure only
    // turns discovery off.
    net::Sock udp = net::badSock;
    if (o.udpPort >= 0) {
        auto u = net::bindUdp(o.host, o.udpPort);
        if (u) {
            udp = *u;
            srv->udpPort_ = net::localPort(udp);
        } else {
            logf("discovery listen: {}", u.error().message());
        }
    }

    std::string ips;
    for (const auto& ip : localIPs())
        ips += (ips.empty() ? "" : ", ") + ip;
    logf("Orvalesca {} listening on tcp {} and udp {}, this PC: {}", ORV_VERSION, srv->tcpPort_,
         srv->udpPort_ ? srv->udpPort_ : o.udpPort, ips);

    auto st = srv->st_;
    st->discovery = DiscoveryOptions{.sock = udp, .tcpPort = srv->tcpPort_, .pcId = o.pcId};
    if (udp != net::badSock) st->discovery.reply = startDiscoveryAnswer(o.pcId, srv->tcpPort_);
    st->acceptThread = std::thread([st] {
        setThreadName("accept");
        guard("accept loop", [&] { acceptLoop(st); });
    });
    if (o.bluetooth) linkPorts().startBluetooth();
    return srv;
}

void LinkServer::stop() {
    if (!st_ || st_->stop.exchange(true)) return;
    // The listeners' task waits without a time-out: a connection of our own wakes it to see the stop.
    std::string self = host_ == "0.0.0.0" ? "127.0.0.1" : host_;
    auto poke = net::connectTcp(self, tcpPort_);
    if (st_->acceptThread.joinable()) st_->acceptThread.join();
    if (st_->discovery.sock != net::badSock) net::closeSock(std::exchange(st_->discovery.sock, net::badSock));
    st_->listener.reset();
    std::vector<std::shared_ptr<Conn>> open;
    {
        std::lock_guard lk(st_->connsMu);
        for (auto& w : st_->conns)
            if (auto c = w.lock()) open.push_back(c);
        st_->conns.clear();
    }
    for (auto& c : open)
        c->close();
    open.clear();
    Table& t = table();
    std::unique_lock lk(t.mu);
    t.cv.wait(lk, [&] { return t.readers == 0 && t.helpers == 0; });
}

LinkServer::~LinkServer() {
    stop();
}

std::size_t LinkServer::accepted() const {
    return st_ ? st_->accepted.load() : 0;
}

} // namespace orv
