// The media hot paths: a 256 MiB file to a phone over loopback TLS through the real link server
// and file sender (the phone answers every chunk), the speaker's encoder per 20 ms frame, a 25 MiB voice
// message cut into its pieces against a bare Base64 of the same bytes, and the PC-sound resampler.
#include "base/file.h"
#include "base/log.h"
#include "link/cert.h"
#include "link/client.h"
#include "link/server.h"
#include "link/tls.h"
#include "media/base64.h"
#include "media/filesend.h"
#include "media/pclisten.h"
#include "media/voice.h"
#include "media/spkencoder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;

LinkServer& mediaServer() {
    static LinkServer* s = [] {
        setLogToStderr(false);
        setLinkHandlers(LinkHandlers{
            .unauthed =
                [](const ClientPtr& c, Msg&) {
                    c->authed = true;
                    c->proto = 7;
                    std::lock_guard lk(clientsMu);
                    clients.push_back(c);
                    lastActive = c;
                },
            .authed =
                [](const ClientPtr& c, Msg& m) {
                    if (m.T == "fx") fxFromPhone(c, m);
                },
        });
        auto dir = std::filesystem::temp_directory_path() / "orv-media-bench";
        auto r = LinkServer::start(ServerOptions{.certDir = dir, .host = "127.0.0.1", .tcpPort = 0, .udpPort = -1,
                                                 .bluetooth = false});
        if (!r) {
            fprintf(stderr, "media bench: %s\n", r.error().message().c_str());
            std::abort();
        }
        return r->release();
    }();
    return *s;
}

// The phone: answers "start", acknowledges each chunk, saves at "end".
void phoneLoop(std::shared_ptr<TlsConn> conn) {
    LineReader r(*conn);
    for (;;) {
        auto line = r.readLine();
        if (!line) return;
        // Only the small fields are wanted: a chunk's Base64 is skipped, as a phone writes it out.
        auto m = decodeMsg(*line);
        if (!m || m->T != "fx") continue;
        Msg a{.T = "fx", .ID = m->ID};
        if (m->Key == "start") a.Key = "ready";
        else if (m->Key == "data") {
            a.Key = "ack";
            a.N = m->N;
        } else if (m->Key == "end") a.Key = "saved";
        else continue;
        if (!conn->write(encodeLine(a))) return;
    }
}

void BM_SendFileOverTls(benchmark::State& state) {
    LinkServer& srv = mediaServer();
    auto c = TlsConn::dial("127.0.0.1", srv.tcpPort(), certFinger, 5s);
    if (!c) {
        state.SkipWithError(c.error().message().c_str());
        return;
    }
    (void)(*c)->write(encodeLine(Msg{.T = "hello"}));
    std::thread phone(phoneLoop, *c);
    for (int i = 0; i < 500 && !vnPhone(); ++i)
        std::this_thread::sleep_for(10ms);
    auto path = std::filesystem::temp_directory_path() / "orv-media-bench.bin";
    const std::int64_t size = 256 << 20;
    {
        std::ofstream f(path, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 131 + 7);
        for (int i = 0; i < 256; ++i)
            f << block;
    }
    for (auto _ : state) {
        sendFilesToPhone({pathText(path)});
        while (fxBusyNow())
            std::this_thread::sleep_for(1ms);
    }
    state.SetBytesProcessed(state.iterations() * size);
    (*c)->close();
    phone.join();
    std::filesystem::remove(path);
}
BENCHMARK(BM_SendFileOverTls)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_EncodeStereoFrame(benchmark::State& state) {
    SpkEncoder e(2, 48000, false);
    std::vector<float> in(960 * 2);
    for (std::size_t i = 0; i < 960; ++i)
        in[2 * i] = in[2 * i + 1] = static_cast<float>(0.5 * std::sin(static_cast<double>(i) * 0.07));
    std::size_t frames = 0;
    for (auto _ : state)
        e.add(in.data(), in.size(), [&](Msg&& m) { benchmark::DoNotOptimize(m.Au.data()), ++frames; });
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_EncodeStereoFrame)->Unit(benchmark::kMicrosecond);

std::string voiceBytes() {
    std::string b(vnMaxSize, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 + (i >> 9));
    return b;
}

// The pieces of the largest voice message; compare with BM_Base64VoiceMax of the same run.
void BM_VnMessagesMax(benchmark::State& state) {
    std::string b = voiceBytes();
    for (auto _ : state) {
        auto ms = vnMessages("pc1-1", "a.ogg", b);
        benchmark::DoNotOptimize(ms.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.size()));
}
BENCHMARK(BM_VnMessagesMax)->Unit(benchmark::kMillisecond);

void BM_Base64VoiceMax(benchmark::State& state) {
    std::string b = voiceBytes();
    // One buffer kept over the runs: a fresh 35 MB one would be mapped and faulted in each time,
    // which the pieces (smaller than the allocator's mapping threshold) are not.
    std::string out;
    out.reserve((b.size() + 2) / 3 * 4);
    for (auto _ : state) {
        out.clear();
        appendBase64(out, b);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.size()));
}
BENCHMARK(BM_Base64VoiceMax)->Unit(benchmark::kMillisecond);

// One 10 ms packet of 48 kHz stereo (480 frames) into the recording: at most 100 us of its 10 ms.
void BM_ResamplePacket(benchmark::State& state) {
    std::vector<float> in(480 * 2);
    for (std::size_t i = 0; i < 480; ++i)
        in[2 * i] = in[2 * i + 1] = static_cast<float>(0.5 * std::sin(static_cast<double>(i) * 0.07));
    PlResampler r;
    for (auto _ : state) {
        r.add(in, 2, 48000);
        if (r.out.size() > 1'000'000) r.out.clear();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ResamplePacket)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace orv
