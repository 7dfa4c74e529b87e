// The real link server on loopback, wired as the program is on fake adapters, for the link load
// test (tests/load/link_load.py). It answers on stdin/stdout, one JSON object a line:
//   started:   {"port":N,"fp":"..."}
//   a code:    {"code":"123456","device":"..."} each time a pairing box would be shown
//   "stats":   {"live":B,"peak":B,"boxes":N,"maxBoxes":N,"focused":N,"typed":N,"conns":N,"waiting":N}
//              (boxes by the Windows adapter's one-box rule; focused: boxes that took the focus)
//   "peak":    starts the peak of live heap bytes over from now
//   "quit":    stops the server and ends
#include "app/wiring.h"
#include "core/config.h"
#include "core/ui.h"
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

// The pairing box as the Windows adapter keeps it (one box; a request while it stands replaces
// its code); a box also goes after 120 s.
struct Boxes {
    std::mutex mu;
    orv::PairBox box;
    std::chrono::steady_clock::time_point openedAt{};
    std::size_t most = 0, focused = 0;
    std::size_t standing() {
        std::lock_guard lk(mu);
        if (box.standing() && std::chrono::steady_clock::now() - openedAt > std::chrono::seconds(120)) box.closed();
        return box.standing() ? 1 : 0;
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
        boxes.standing(); // one past its time has gone
        {
            std::lock_guard lk(boxes.mu);
            auto step = boxes.box.show(device, code);
            if (step.open) boxes.openedAt = std::chrono::steady_clock::now();
            boxes.focused += step.focus;
            boxes.most = std::max<std::size_t>(boxes.most, boxes.box.standing() ? 1 : 0);
        }
        say(fmt::format(R"({{"code":"{}","device":{}}})", code, nlohmann::json(device).dump()));
    };
    pp.closePairCode = [] {
        std::lock_guard lk(boxes.mu);
        boxes.box.closed();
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
            std::size_t standing = boxes.standing(), most, focused;
            {
                std::lock_guard lk(boxes.mu);
                most = boxes.most;
                focused = boxes.focused;
            }
            say(fmt::format(
                R"({{"live":{},"peak":{},"boxes":{},"maxBoxes":{},"focused":{},"typed":{},"conns":{},"waiting":{}}})",
                liveBytes(), peak.load(), standing, most, focused, typed.load(), liveConnections(),
                waitingConnections()));
        } else if (cmd == "peak") {
            peak = liveBytes();
            std::lock_guard lk(boxes.mu);
            boxes.most = boxes.box.standing() ? 1 : 0;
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
