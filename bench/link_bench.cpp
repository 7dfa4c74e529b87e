// The link's hot paths: lines through one TLS connection into the reader (decode, dispatch to a
// handler that does nothing), and TLS handshakes.
#include "base/log.h"
#include "link/cert.h"
#include "link/server.h"
#include "link/tls.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;

// Lines the server has finished with, over the whole program, so waits are set relative to its
// current value. Relaxed order is enough because it is only a count and publishes no other data.
std::atomic<std::size_t> handledLines{0};

// One server for the whole program; it never stops, as in the product.
LinkServer& benchServer() {
    // The static initialiser runs once, on first use, and release() gives up ownership so that no
    // destructor stops the server at exit. Handlers are installed before the start, ahead of any
    // connection.
    static LinkServer* s = [] {
        setLogToStderr(false);
        setLinkHandlers(LinkHandlers{
            // The first line signs the connection in: lines of other kinds are read only after that.
            .unauthed = [](const ClientPtr& c, Msg&) { c->authed = true; },
            .afterLine = [](const ClientPtr&, const Msg&) { handledLines.fetch_add(1, std::memory_order_relaxed); },
        });
        auto dir = std::filesystem::temp_directory_path() / "orv-link-bench";
        // TCP port 0 lets the system pick a free one; the benchmarks ask tcpPort() for it.
        auto r = LinkServer::start(ServerOptions{.certDir = dir, .host = "127.0.0.1", .tcpPort = 0, .udpPort = -1,
                                                 .bluetooth = false, .maxUnsigned = 64});
        if (!r) {
            fprintf(stderr, "link bench: %s\n", r.error().message().c_str());
            std::abort();
        }
        return r->release();
    }();
    return *s;
}

void BM_LinesThroughOneConnection(benchmark::State& state) {
    LinkServer& srv = benchServer();
    auto c = TlsConn::dial("127.0.0.1", srv.tcpPort(), certFinger, 5s);
    if (!c) {
        state.SkipWithError(c.error().message().c_str());
        return;
    }
    const std::string line = encodeLine(Msg{.T = "type", .Text = "the quick brown fox jumps over the lazy dog", .N = 7});
    const int batch = 256;
    std::string chunk;
    for (int i = 0; i < batch; ++i) chunk += line;
    // Read before the ping is written: a quick reader could otherwise count the ping first, and
    // the wait would be for a line that never comes.
    std::size_t target = handledLines.load() + 1;
    if (!(*c)->write(encodeLine(Msg{.T = "ping"}))) {
        state.SkipWithError("write failed");
        return;
    }
    while (handledLines.load(std::memory_order_relaxed) < target) std::this_thread::yield();
    for (auto _ : state) {
        // The target is cumulative: from a count of 0 it is 1 after the ping, then 257, then 513.
        // Each iteration ends only when its whole batch is handled.
        target += batch;
        if (!(*c)->write(chunk)) {
            state.SkipWithError("write failed");
            break;
        }
        while (handledLines.load(std::memory_order_relaxed) < target) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(line.size()));
    (*c)->close();
}
// Wall time, because decoding happens on the server's side while this thread merely writes and
// yields.
BENCHMARK(BM_LinesThroughOneConnection)->UseRealTime();

// Each iteration opens and closes a fresh connection, so dialling and closing are timed with the
// handshake.
void BM_TlsHandshake(benchmark::State& state) {
    LinkServer& srv = benchServer();
    for (auto _ : state) {
        auto c = TlsConn::dial("127.0.0.1", srv.tcpPort(), certFinger, 5s);
        if (!c) {
            state.SkipWithError(c.error().message().c_str());
            break;
        }
        (*c)->close();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsHandshake)->UseRealTime();

} // namespace
} // namespace orv
