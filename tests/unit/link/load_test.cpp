// Many silent connections at once must neither starve a signed-in phone nor leave memory behind.
#include "link/net.h"
#include "unit/link/link_phone.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORV_SANITIZED 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace orv::testing {
namespace {

std::size_t rssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    return 0;
}

// Bytes the program holds on the heap. Under a sanitizer freed blocks sit in a quarantine and
// shadow memory keeps the resident size up, so there the allocator's own count of live bytes is used.
std::size_t liveHeapKiB() {
#ifdef ORV_SANITIZED
    return __sanitizer_get_current_allocated_bytes() / 1024;
#else
    return rssKiB();
#endif
}

// A connection from a loopback address of our choice (127.0.0.x), as from another peer.
Result<net::UniqueSock> connectFrom(const std::string& source, int port) {
    net::UniqueSock s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return fail("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    if (::bind(static_cast<int>(s.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("bind " + source);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(static_cast<int>(s.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("connect");
    return s;
}

using Load = LinkFixture;

TEST_F(Load, FiveHundredSilentConnectionsWhileAPhoneKeepsGettingPong) {
    Phone phone = signedInPhone("Pixel", "t1");

    std::atomic<bool> stop{false};
    std::atomic<long long> worstMs{0};
    std::atomic<int> pongs{0}, missed{0};
    std::thread pinger([&] {
        while (!stop) {
            auto t0 = std::chrono::steady_clock::now();
            if (!phone.send(Msg{.T = "ping"}) || !phone.next("pong", 1s)) {
                ++missed;
                continue;
            }
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            worstMs = std::max(worstMs.load(), static_cast<long long>(ms));
            ++pongs;
            std::this_thread::sleep_for(10ms);
        }
    });

    auto round = [&] {
        std::size_t acceptedBefore = server->accepted();
        std::vector<net::UniqueSock> silent;
        for (int i = 0; i < 500; ++i) {
            auto s = connectFrom("127.0.0." + std::to_string(2 + i % 20), server->tcpPort());
            ASSERT_TRUE(s) << i << ": " << s.error().message();
            silent.push_back(std::move(*s));
        }
        // The waiting room stays at its cap however many are queued, from 20 addresses.
        ASSERT_TRUE(eventually([] { return waitingConnections() == maxUnsignedDefault; }, 30s));
        // Readers stay bounded: evicted ones still ending count until they have, up to the cap again.
        EXPECT_LE(liveConnections(), 2 * maxUnsignedDefault + 1);
        silent.clear();
        ASSERT_TRUE(eventually([&] { return server->accepted() == acceptedBefore + 500 && liveConnections() == 1; }, 30s))
            << liveConnections() << " live, " << server->accepted() - acceptedBefore << " accepted";
        // The fixture keeps every log line and message it saw; they are not the server's memory.
        std::lock_guard lk(mu);
        logs = {};
        seen = {};
    };

    {
        std::lock_guard lk(mu);
        logs = {};
        seen = {};
    }
    std::size_t before = liveHeapKiB(), rssBefore = rssKiB();
    round(); // the first round also grows the allocator's pools once
    std::size_t first = liveHeapKiB();
    round();
    round();
    std::size_t last = liveHeapKiB(), rssLast = rssKiB();
    stop = true;
    pinger.join();

    EXPECT_EQ(missed.load(), 0);
    EXPECT_GT(pongs.load(), 10);
#ifdef ORV_SANITIZED
    // A sanitizer makes each thread start and end several times dearer; the 100 ms bound holds
    // for the plain build.
    const long long bound = 250;
#else
    const long long bound = 100;
#endif
    EXPECT_LT(worstMs.load(), bound) << "a pong took " << worstMs.load() << " ms";
    EXPECT_EQ(waitingConnections(), 0u);
    EXPECT_EQ(liveConnections(), 1u);
    // Gone means gone: two more rounds leave memory where the first one left it.
    EXPECT_LT(last, first + 2 * 1024) << "KiB: before " << before << ", after one round " << first << ", after three "
                                       << last;
    EXPECT_LT(first, before + 2 * 1024) << "KiB: before " << before << ", after one round " << first;
    std::cout << "[ load     ] worst pong " << worstMs.load() << " ms over " << pongs.load() << " pings; heap KiB "
              << before << " -> " << first << " -> " << last << "; RSS KiB " << rssBefore << " -> " << rssLast << "; timers " << clock.pendingTimers() << "\n";
}

} // namespace
} // namespace orv::testing
