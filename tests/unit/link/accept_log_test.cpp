// The line each accepted connection leaves in the log: a few per window, then one line with the
// count of those left out, so connecting again and again cannot fill the log.
#include "link/net.h"
#include "unit/link/link_phone.h"

#include <gtest/gtest.h>

#include <cctype>

namespace orv::testing {
namespace {

class AcceptLog : public LinkFixture {
protected:
    // Lines "connection from 127.0.0.1:<port>" and nothing after the port.
    int acceptLines() {
        std::lock_guard lk(mu);
        const std::string head = "connection from 127.0.0.1:";
        int n = 0;
        for (auto& l : logs) {
            auto at = l.find(head);
            if (at == std::string::npos) continue;
            std::size_t i = at + head.size();
            while (i < l.size() && std::isdigit(static_cast<unsigned char>(l[i])))
                ++i;
            if (l.substr(i) == "\n") ++n;
        }
        return n;
    }
    bool has(const std::string& part) { return logged(part); }
    std::vector<net::UniqueSock> socks;
    void dial() {
        auto s = net::connectTcp("127.0.0.1", server->tcpPort());
        ASSERT_TRUE(s) << s.error().message();
        socks.push_back(std::move(*s));
    }
};

TEST_F(AcceptLog, AFloodOfConnectionsLeavesAFewLinesAndTheCountOfTheRest) {
    for (int i = 0; i < 8; ++i)
        dial();
    ASSERT_TRUE(eventually([this] { return server->accepted() >= 8; }));
    EXPECT_EQ(acceptLines(), 5);
    for (auto& s : socks)
        s.reset();
    advance(10s);
    dial();
    ASSERT_TRUE(eventually([this] { return acceptLines() == 6; })) << acceptLines();
    EXPECT_TRUE(has("3 more lines about new connections were left out"));
}

TEST_F(AcceptLog, ConnectionsThatEndBeforeSignInShareTheTurnedAwayBudget) {
    auto peerLines = [this] {
        std::lock_guard lk(mu);
        int n = 0;
        for (auto& l : logs)
            if (l.find("ended before pairing or sign-in") != std::string::npos ||
                l.find("closed: too many connections") != std::string::npos)
                ++n;
        return n;
    };
    for (int i = 0; i < 8; ++i)
        dial();
    ASSERT_TRUE(eventually([this] { return server->accepted() >= 8; }));
    for (auto& s : socks)
        s.reset();
    ASSERT_TRUE(eventually([] { return liveConnections() == 0; }));
    EXPECT_EQ(peerLines(), 5);
    advance(10s);
    dial();
    ASSERT_TRUE(eventually([this] { return server->accepted() >= 9; }));
    socks.back().reset();
    // The count of the lines left out comes just before the line itself.
    ASSERT_TRUE(eventually([&] { return peerLines() >= 6; }));
    EXPECT_EQ(peerLines(), 6);
    EXPECT_TRUE(has("3 more lines about connections that failed or were turned away"));
}

} // namespace
} // namespace orv::testing
