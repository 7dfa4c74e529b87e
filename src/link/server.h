#pragma once
// The link server: TLS over TCP for phones, one reader task per connection, keep-alive, the
// ordered clean-up when a phone leaves, and the cap on connections that have not signed in.
#include "base/port.h"
#include "base/error.h"
#include "link/client.h"
#include "link/msg.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace orv {

class TlsServerConfig;

// The program's start: certificate from the configuration folder, TCP 47321, discovery on
// UDP 47322, Bluetooth. Runs for the life of the process.
Status startServer();

// Where each decoded message goes: before sign-in, and after it. Start-up wires the pairing and
// dispatch modules; afterLine (optional) sees every handled line once its read deadline is set.
struct LinkHandlers {
    std::function<void(const ClientPtr&, Msg&)> unauthed;
    std::function<void(const ClientPtr&, Msg&)> authed;
    std::function<void(const ClientPtr&, const Msg&)> afterLine;
};
void setLinkHandlers(LinkHandlers h);

// What a signed-in phone's departure sets off, in order; the composition root wires each to the
// module that owns the feature. Tests replace them to watch the order. They run after the phone
// has left the registry, with no lock of the link held.
struct PhoneGoneSteps {
    Port<void(const ClientPtr&)> stopNumbers{"phoneGone.stopNumbers"};
    Port<void(const ClientPtr&)> featuresGone{"phoneGone.featuresGone"}; // starts the feature clean-ups
    Port<void()> hideTargets{"phoneGone.hideTargets"};
    Port<void()> hidePreview{"phoneGone.hidePreview"}; // the last phone left while listening
    Port<void()> endQuieting{"phoneGone.endQuieting"}; // and so did the media quieting's reason
    Port<void()> refreshStatus{"phoneGone.refreshStatus"};
};
void setPhoneGoneSteps(const PhoneGoneSteps& s);
PhoneGoneSteps phoneGoneSteps(); // a copy of the wired steps

// Connections waiting for sign-in at one time, over all peers and from one peer address. A peer
// past its share loses its own oldest; past the whole cap the peer holding most loses its oldest,
// so one noisy peer never pushes out a phone on another address. Each waiting connection holds a
// reader thread and its buffers, and evicted ones still count until their reader ends (twice the
// cap at most, and half the cap more for addresses with nothing waiting): 24 keeps a flood to a
// few dozen threads.
constexpr std::size_t maxUnsignedDefault = 24;
constexpr std::size_t maxUnsignedPerSourceDefault = 4;
// A peer at its share may replace its oldest waiting connection only once that one has waited
// this long (its share per first-line deadline); a faster peer's new connections are closed
// before any handshake.
constexpr auto sourcePace = std::chrono::milliseconds(2500);

// Read buffer of a connection and the longest line gathered (see readLine).
constexpr std::size_t readBufferSize = 65536;

// Reads lines through a fixed buffer: a line is gathered only when it outgrows the buffer, and the
// read fails once the gathered part exceeds maxLine. A line is returned with its line feed.
class LineReader {
public:
    explicit LineReader(Conn& c, std::size_t bufSize = readBufferSize) : conn_(c), buf_(bufSize) {}
    Result<std::string> readLine();
    // Also fails as soon as more than n bytes wait without a line feed (0: only maxLine holds).
    void setShortLimit(std::size_t n) { short_ = n; }

private:
    Conn& conn_;
    std::vector<char> buf_;
    std::size_t r_ = 0, w_ = 0, scanned_ = 0, short_ = 0;
};

extern const Error errLineTooLong;
extern const Error errEndOfStream;

struct ServerOptions {
    std::filesystem::path certDir;
    std::string host = "0.0.0.0";
    int tcpPort = orv::tcpPort;           // 0 picks a free port (tests)
    int udpPort = orv::discoveryPort;     // 0 picks one; -1 no discovery
    std::function<std::string()> pcId;    // the PC id for discovery replies
    bool bluetooth = true;
    std::size_t maxUnsigned = maxUnsignedDefault;
    std::size_t maxUnsignedPerSource = maxUnsignedPerSourceDefault;
    std::shared_ptr<TlsServerConfig> tls; // tests: instead of the settings made from the certificate
};

class LinkServer {
public:
    static Result<std::unique_ptr<LinkServer>> start(ServerOptions o);
    ~LinkServer();
    int tcpPort() const { return tcpPort_; }
    int udpPort() const { return udpPort_; }
    std::size_t accepted() const; // TCP connections accepted so far, each let in or turned away
    // Tests only (the program never stops its server): closes the listeners and every
    // connection, and waits until their tasks have ended.
    void stop();

    struct State;

private:
    LinkServer() = default;
    std::shared_ptr<State> st_;
    std::string host_;
    int tcpPort_ = 0, udpPort_ = 0;
};

// Counts across every server of the process (tests and the load check).
std::size_t liveConnections();    // reader tasks running
std::size_t waitingConnections(); // of those, not signed in
std::size_t keepAliveSending();   // "ka" writes in flight

// Takes a new connection (TLS or Bluetooth): makes room under the caps, then starts its reader;
// closes it at once when even that leaves no room or its peer connects too fast.
void startConn(std::shared_ptr<Conn> conn);

// Signs the client in and takes its connection out of the waiting room in one step, so that a
// connection accepted meanwhile cannot evict a phone that is being registered. False, with
// nothing changed, when it was evicted already: its connection is closing.
bool enterSignedIn(Client& c);

// The peer part of a remote address: "192.168.1.7:50123" gives "192.168.1.7".
std::string sourceOf(const std::string& remoteAddr);

} // namespace orv
