// The server's own cost of one full TLS handshake, apart from the client's: the client runs in
// another thread, and the server thread's CPU time is what is counted. The phone is the client,
// so only the server's share lands on the PC.
#include "base/log.h"
#include "link/cert.h"
#include "link/net.h"
#include "link/tls.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <time.h>

namespace orv {
namespace {

using namespace std::chrono_literals;

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Rig {
    net::UniqueSock listener;
    int port = 0;
    std::shared_ptr<TlsServerConfig> cfg;
};

Rig& rig() {
    static Rig* r = [] {
        setLogToStderr(false);
        auto die = [](const std::string& what) {
            std::fprintf(stderr, "tls bench: %s\n", what.c_str());
            std::abort();
        };
        auto* rg = new Rig;
        if (auto st = net::init(); !st) die(st.error().message());
        auto dir = std::filesystem::temp_directory_path() / "orv-tls-bench";
        if (auto st = loadOrCreateCert(dir); !st) die(st.error().message());
        auto cfg = TlsServerConfig::make(serverCert);
        if (!cfg) die(cfg.error().message());
        rg->cfg = *cfg;
        auto l = net::listenTcp("127.0.0.1", 0);
        if (!l) die(l.error().message());
        rg->port = net::localPort(l->get());
        rg->listener = std::move(*l);
        return rg;
    }();
    return *r;
}

// One handshake: the client (this benchmark's helper thread) dials and sends a byte; the server
// (the timed thread) accepts, handshakes and reads that byte.
void serverHandshakes(benchmark::State& state, TlsVersion version) {
    Rig& r = rig();
    double cpu = 0;
    for (auto _ : state) {
        std::string clientError;
        std::thread client([&] {
            auto c = TlsConn::dial("127.0.0.1", r.port, certFinger, 5s, nullptr, version);
            if (!c) {
                clientError = c.error().message();
                return;
            }
            (void)(*c)->write("x");
            char b;
            (void)(*c)->readFor(&b, 1, 5s); // until the server closes
            (*c)->close();
        });
        net::waitReady(r.listener.get(), net::Want::read, 5000);
        std::string remote;
        auto s = net::acceptTcp(r.listener.get(), &remote);
        if (!s) {
            client.join();
            state.SkipWithError(s.error().message().c_str());
            break;
        }
        net::tuneTcp(s->get());
        double t0 = threadCpuSeconds();
        auto conn = TlsConn::server(r.cfg, std::move(*s), remote);
        char b = 0;
        bool ok = false;
        if (conn) {
            auto n = (*conn)->readFor(&b, 1, 5s);
            ok = n && *n == 1;
        }
        cpu += threadCpuSeconds() - t0;
        if (conn) (*conn)->close();
        client.join();
        if (!ok) {
            state.SkipWithError(("handshake failed: " + clientError).c_str());
            break;
        }
    }
    if (state.iterations() > 0)
        state.counters["server_ms"] = benchmark::Counter(cpu * 1e3 / static_cast<double>(state.iterations()));
}

void BM_ServerHandshakeTls13(benchmark::State& state) { serverHandshakes(state, TlsVersion::tls13); }
BENCHMARK(BM_ServerHandshakeTls13)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ServerHandshakeTls12(benchmark::State& state) { serverHandshakes(state, TlsVersion::tls12); }
BENCHMARK(BM_ServerHandshakeTls12)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace orv
