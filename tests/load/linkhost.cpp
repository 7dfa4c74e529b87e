// The real link server on loopback, wired as the program is on fake adapters, for the link load
// test (tests/load/link_load.py). It answers on stdin/stdout, one JSON object a line:
//   started:   {"port":N,"fp":"..."}
//   a code:    {"code":"123456","device":"..."} each time a pairing box would be shown
//   "stats":   {"live":B,"peak":B,"boxes":N,"maxBoxes":N,"typed":N,"conns":N,"waiting":N}
//   "peak":    starts the peak of live heap bytes over from now
//   "quit":    stops the server and ends
#include "app/wiring.h"
#include "core/config.h"
#include "link/cert.h"
#include "link/dispatch.h"
#include "link/pair.h"
#include "link/server.h"
#include "unit/fakes/program.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <malloc.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Bytes the program holds on the heap, as its allocator counts them.
std::size_t liveBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

std::mutex outMu;
void say(const std::string& line) {
    std::lock_guard lk(outMu);
    std::cout << line << std::endl;
}

// What a pairing box would do on Windows: each shown code stands until closePairCode or 120 s.
struct Boxes {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> open;
    std::size_t most = 0;
    std::size_t standing() {
        std::lock_guard lk(mu);
        auto now = std::chrono::steady_clock::now();
        std::erase_if(open, [&](auto t) { return now - t > std::chrono::seconds(120); });
        return open.size();
    }
};

} // namespace

int main() {
    using namespace orv;
    auto home = std::filesystem::temp_directory_path() / fmt::format("orv-linkhost-{}", ::getpid());
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    ::setenv("APPDATA", home.c_str(), 1);

    static test::FakeProgram program;
    wireProgram(program.adapters());
    loadConfig(configDir());
    allowConfigSaves();

    static Boxes boxes;
    static std::atomic<std::size_t> typed{0};
    auto& pp = pairPorts();
    pp.showPairCode = [](const std::string& device, const std::string& code) {
        {
            std::lock_guard lk(boxes.mu);
            boxes.open.push_back(std::chrono::steady_clock::now());
            boxes.most = std::max(boxes.most, boxes.open.size());
        }
        say(fmt::format(R"({{"code":"{}","device":{}}})", code, nlohmann::json(device).dump()));
    };
    pp.closePairCode = [] {
        std::lock_guard lk(boxes.mu);
        boxes.open.clear();
    };
    // The typing queue is past the link: a "type" that reaches it has landed.
    dispatchPorts().typeQueuePush = [](Msg) { ++typed; };

    ServerOptions o;
    o.certDir = configDir();
    o.host = "127.0.0.1";
    o.tcpPort = 0;
    o.udpPort = -1;
    o.bluetooth = false;
    auto srv = LinkServer::start(std::move(o));
    if (!srv) {
        std::cerr << "linkhost: " << srv.error().message() << "\n";
        return 1;
    }

    std::atomic<std::size_t> peak{liveBytes()};
    std::atomic<bool> stop{false};
    std::thread sampler([&] {
        while (!stop) {
            std::size_t now = liveBytes();
            std::size_t was = peak.load();
            while (now > was && !peak.compare_exchange_weak(was, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    say(fmt::format(R"({{"port":{},"fp":"{}"}})", (*srv)->tcpPort(), certFinger));
    std::string cmd;
    while (std::getline(std::cin, cmd)) {
        if (cmd == "stats") {
            std::size_t most;
            {
                std::lock_guard lk(boxes.mu);
                most = boxes.most;
            }
            say(fmt::format(R"({{"live":{},"peak":{},"boxes":{},"maxBoxes":{},"typed":{},"conns":{},"waiting":{}}})",
                            liveBytes(), peak.load(), boxes.standing(), most, typed.load(), liveConnections(),
                            waitingConnections()));
        } else if (cmd == "peak") {
            peak = liveBytes();
            std::lock_guard lk(boxes.mu);
            boxes.most = boxes.open.size();
        } else if (cmd == "quit") {
            break;
        }
    }
    stop = true;
    sampler.join();
    (*srv)->stop();
    srv->reset();
    std::filesystem::remove_all(home);
    return 0;
}
