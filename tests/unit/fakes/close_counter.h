#pragma once
// Counts closes of the sockets the server accepts. A second close of one is not passed on: by
// then the number may belong to another socket.
#include "link/net.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orv::test {

struct CloseCounter : net::Shim {
    std::mutex mu;
    std::map<net::Sock, int> closes; // accepted sockets only
    Result<net::UniqueSock> acceptTcp(net::Sock listener, std::string* remote) override {
        auto s = net::Shim::acceptTcp(listener, remote);
        std::lock_guard lk(mu);
        if (s) closes[s->get()] = 0;
        return s;
    }
    void closeSock(net::Sock s) override {
        {
            std::lock_guard lk(mu);
            auto it = closes.find(s);
            if (it != closes.end() && it->second++ > 0) return;
        }
        net::Shim::closeSock(s);
    }
    std::vector<int> counts() {
        std::lock_guard lk(mu);
        std::vector<int> out;
        for (auto& [s, n] : closes) out.push_back(n);
        return out;
    }
};

} // namespace orv::test
