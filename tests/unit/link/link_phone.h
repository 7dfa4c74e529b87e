#pragma once
// A scripted phone for the link tests: an mbedTLS client over loopback, with reads bounded in
// real time whatever clock the server runs on; and a fixture that runs a server on a virtual clock.
#include "base/clock.h"
#include "base/log.h"
#include "link/cert.h"
#include "link/client.h"
#include "link/server.h"
#include "link/tls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace orv::testing {

using namespace std::chrono_literals;

struct Phone {
    std::shared_ptr<TlsConn> conn;
    std::string pending;
    bool ended = false;

    static Phone dial(int port) {
        auto c = TlsConn::dial("127.0.0.1", port, certFinger, 5s);
        EXPECT_TRUE(c) << (c ? "" : c.error().message());
        Phone p;
        if (c) p.conn = *c;
        return p;
    }

    bool send(const std::string& line) { return conn && conn->write(line).has_value(); }
    bool send(const Msg& m) { return send(encodeLine(m)); }

    // The next whole line without its line feed; nothing on timeout or when the link ended.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 2s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto lf = pending.find('\n'); lf != std::string::npos) {
                std::string l = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                return l;
            }
            if (ended || !conn) return std::nullopt;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            char buf[65536];
            auto n = conn->readFor(buf, sizeof buf, left);
            if (!n) {
                if (!n.error().is(errDeadline)) ended = true;
                continue;
            }
            if (*n == 0) ended = true;
            pending.append(buf, *n);
        }
    }

    // The next line of kind t, skipping others.
    std::optional<Msg> next(const std::string& t, std::chrono::milliseconds timeout = 2s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto l = line(left);
            if (!l) return std::nullopt;
            if (auto m = decodeMsg(*l); m && m->T == t) return m;
        }
    }

    // True when the server ends the link within timeout.
    bool closedWithin(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!ended && std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            (void)line(left);
        }
        return ended;
    }
};

// Waits in real time for a condition another thread makes true.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 3s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// What a sign-in does to the registry; the real one belongs to pairing.
inline void signIn(const ClientPtr& c, const Msg& hello) {
    c->device = hello.Device;
    c->token = hello.Token;
    std::lock_guard lk(clientsMu);
    c->authed = true;
    clients.push_back(c);
    lastActive = c;
}

class LinkFixture : public ::testing::Test {
protected:
    VirtualClock clock;
    std::filesystem::path dir;
    std::unique_ptr<LinkServer> server;
    PhoneGoneSteps savedSteps;
    std::mutex mu;
    std::condition_variable cv;
    std::size_t handled = 0;
    std::vector<Msg> seen;
    std::vector<std::string> logs;

    void SetUp() override { startWith(ServerOptions{}); }

    void startWith(ServerOptions o) {
        setLinkClock(&clock);
        setLogToStderr(false);
        setLogFileSink([this](std::string_view l) {
            std::lock_guard lk(mu);
            logs.emplace_back(l);
        });
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& ch : name)
            if (ch == '/') ch = '_';
        dir = std::filesystem::temp_directory_path() / ("orv-link-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(dir);
        setLinkHandlers(LinkHandlers{
            .unauthed =
                [this](const ClientPtr& c, Msg& m) {
                    record(m);
                    if (m.T == "hello") signIn(c, m);
                },
            .authed =
                [this](const ClientPtr& c, Msg& m) {
                    record(m);
                    if (m.T == "ping") c->send(Msg{.T = "pong"});
                    if (m.T == "idle") c->idle = m.On;
                },
            .afterLine =
                [this](const ClientPtr&, const Msg&) {
                    std::lock_guard lk(mu);
                    ++handled;
                    cv.notify_all();
                },
        });
        // The program's clean-ups run as detached tasks that could outlive this test's clock.
        savedSteps = phoneGoneSteps();
        setPhoneGoneSteps(PhoneGoneSteps{});
        o.certDir = dir;
        o.host = "127.0.0.1";
        o.tcpPort = 0;
        if (o.udpPort == discoveryPort) o.udpPort = -1;
        o.bluetooth = false;
        auto s = LinkServer::start(o);
        ASSERT_TRUE(s) << s.error().message();
        server = std::move(*s);
    }

    void TearDown() override {
        if (server) server->stop();
        server.reset();
        {
            std::lock_guard lk(clientsMu);
            clients.clear();
            lastActive = nullptr;
        }
        phoneLeftAt = 0;
        setPhoneGoneSteps(savedSteps);
        setLinkHandlers({});
        setLinkClock(nullptr);
        setLogFileSink(nullptr);
        std::filesystem::remove_all(dir);
    }

    // Virtual time in steps of a second, each once the keep-alive writes it set off are done: a
    // write still running when time jumps past its 5 s deadline would rightly close the link.
    void advance(Duration d) {
        while (d > Duration::zero()) {
            Duration step = std::min<Duration>(d, 1s);
            clock.advance(step);
            d -= step;
            ASSERT_TRUE(eventually([] { return keepAliveSending() == 0; }));
        }
    }

    void record(const Msg& m) {
        std::lock_guard lk(mu);
        seen.push_back(m);
    }

    std::size_t handledCount() {
        std::lock_guard lk(mu);
        return handled;
    }

    // Sends a line and waits until the server has handled it (its deadline is then set).
    void sendHandled(Phone& p, const std::string& line) {
        std::size_t before = handledCount();
        ASSERT_TRUE(p.send(line));
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 3s, [&] { return handled > before; })) << "not handled: " << line;
    }
    void sendHandled(Phone& p, const Msg& m) { sendHandled(p, encodeLine(m)); }

    Phone signedInPhone(const std::string& device, const std::string& token) {
        Phone p = Phone::dial(server->tcpPort());
        sendHandled(p, Msg{.T = "hello", .Device = device, .Token = token});
        return p;
    }

    bool logged(const std::string& part) {
        std::lock_guard lk(mu);
        for (auto& l : logs)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

} // namespace orv::testing
