// The real link server on loopback, wired as the program is on fake adapters, for the link load
// test (tests/load/link_load.py). It answers on stdin/stdout, one JSON object a line:
//   started:   {"port":N,"fp":"..."}
//   a code:    {"code":"123456","device":"..."} each time a pairing box would be shown
//   "stats":   {"live":B,"peak":B,"boxes":N,"maxBoxes":N,"opened":N,"focused":N,"focusPerCode":N,
//               "focusOnUpdate":N,"typed":N,"conns":N,"waiting":N}
//              (boxes: windows the Windows adapter would have made from the pairing box model's steps,
//              standing now and at most since "peak"; opened: windows made; focused: times a box took
//              the focus; focusPerCode: the most times one code took it; focusOnUpdate: times a box
//              already standing took it with a new code)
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
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// The pairing boxes the Windows adapter would have on screen, made from the model's steps as the
// adapter takes them: every step that opens makes a window, which goes when it is closed (the
// newest one, as closePairCode closes the box it knows) or 120 s after its last code. The model
// is meant to allow one at a time and one focus per code; these counts see it if it does not.
struct Boxes {
    std::mutex mu;
    orv::PairBox box;
    std::vector<std::chrono::steady_clock::time_point> windows; // each window's last code, oldest first
    std::size_t most = 0, opened = 0, focused = 0, focusOnUpdate = 0;
    std::map<std::string, std::size_t> focusByCode;

    // Under mu.
    void expire() {
        auto now = std::chrono::steady_clock::now();
        bool newestGone = !windows.empty() && now - windows.back() > std::chrono::seconds(120);
        std::erase_if(windows, [&](auto t) { return now - t > std::chrono::seconds(120); });
        if (newestGone) box.closed();
    }
    std::size_t standing() {
        std::lock_guard lk(mu);
        expire();
        return windows.size();
    }
    std::size_t focusPerCode() {
        std::lock_guard lk(mu);
        std::size_t n = 0;
        for (auto& [code, times] : focusByCode)
            n = std::max(n, times);
        return n;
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
            boxes.expire();
            auto step = boxes.box.show(device, code);
            if (step.open) {
                boxes.windows.push_back(std::chrono::steady_clock::now());
                ++boxes.opened;
            } else if (!boxes.windows.empty()) {
                boxes.windows.back() = std::chrono::steady_clock::now(); // the new code lives its own 120 s
            }
            if (step.focus) {
                ++boxes.focused;
                ++boxes.focusByCode[code];
                if (!step.open) ++boxes.focusOnUpdate; // the focus jumps to a box already standing
            }
            boxes.most = std::max(boxes.most, boxes.windows.size());
        }
        say(fmt::format(R"({{"code":"{}","device":{}}})", code, nlohmann::json(device).dump()));
    };
    pp.closePairCode = [] {
        std::lock_guard lk(boxes.mu);
        if (!boxes.windows.empty()) boxes.windows.pop_back();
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
            std::size_t standing = boxes.standing(), perCode = boxes.focusPerCode(), most, opened, focused, onUpdate;
            {
                std::lock_guard lk(boxes.mu);
                most = boxes.most;
                opened = boxes.opened;
                focused = boxes.focused;
                onUpdate = boxes.focusOnUpdate;
            }
            say(fmt::format(R"({{"live":{},"peak":{},"boxes":{},"maxBoxes":{},"opened":{},"focused":{},)"
                            R"("focusPerCode":{},"focusOnUpdate":{},"typed":{},"conns":{},"waiting":{}}})",
                            liveBytes(), peak.load(), standing, most, opened, focused, perCode, onUpdate, typed.load(),
                            liveConnections(), waitingConnections()));
        } else if (cmd == "peak") {
            peak = liveBytes();
            std::lock_guard lk(boxes.mu);
            boxes.expire();
            boxes.most = boxes.windows.size();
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
