#pragma once
// A phone's connection for tests: records every line written to it, and hands the reader the
// bytes a test feeds in.
#include "link/client.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orv::test {

class FakeConn final : public Conn {
public:
    explicit FakeConn(std::string addr = "127.0.0.1:50000") : addr_(std::move(addr)) {}

    Result<std::size_t> read(char* buf, std::size_t n) override {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !stuck_ && (closed_ || !input_.empty() || ended_); });
        if (closed_) return fail("use of closed network connection");
        if (input_.empty()) return 0; // end of stream
        std::size_t k = std::min(n, input_.size());
        std::copy_n(input_.begin(), k, buf);
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(k));
        return k;
    }

    Status write(std::string_view bytes) override {
        if (onWrite_) onWrite_(bytes);
        std::lock_guard lk(mu_);
        if (closed_) return fail("use of closed network connection");
        pending_.append(bytes);
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            lines_.push_back(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
        }
        return {};
    }

    void close() override {
        if (onClose_) onClose_();
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_all();
    }

    std::string remoteAddr() const override { return addr_; }
    void setReadDeadline(WallTime t) override {
        std::lock_guard lk(mu_);
        readDeadline_ = t;
    }
    void setWriteDeadline(WallTime t) override {
        std::lock_guard lk(mu_);
        writeDeadline_ = t;
    }

    // The test's side.
    void feed(std::string_view bytes) {
        std::lock_guard lk(mu_);
        input_.insert(input_.end(), bytes.begin(), bytes.end());
        cv_.notify_all();
    }
    void endInput() {
        std::lock_guard lk(mu_);
        ended_ = true;
        cv_.notify_all();
    }
    // Runs before each write (it may throw) and before each close; set them before the connection
    // is in use.
    void onWrite(std::function<void(std::string_view)> f) { onWrite_ = std::move(f); }
    void onClose(std::function<void()> f) { onClose_ = std::move(f); }
    // A stuck reader: read() does not return, not even after a close, until unstuck.
    void setStuck(bool on) {
        std::lock_guard lk(mu_);
        stuck_ = on;
        cv_.notify_all();
    }
    // Every whole line written so far, without line feeds.
    std::vector<std::string> lines() const {
        std::lock_guard lk(mu_);
        return lines_;
    }
    // The lines written since the last take.
    std::vector<std::string> take() {
        std::lock_guard lk(mu_);
        std::vector<std::string> out(lines_.begin() + static_cast<std::ptrdiff_t>(taken_), lines_.end());
        taken_ = lines_.size();
        return out;
    }
    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    WallTime writeDeadline() const {
        std::lock_guard lk(mu_);
        return writeDeadline_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string addr_;
    std::deque<char> input_;
    std::string pending_;
    std::vector<std::string> lines_;
    std::size_t taken_ = 0;
    bool closed_ = false, ended_ = false, stuck_ = false;
    std::function<void(std::string_view)> onWrite_;
    std::function<void()> onClose_;
    WallTime readDeadline_{}, writeDeadline_{};
};

// A client on a fresh fake connection.
inline std::pair<ClientPtr, std::shared_ptr<FakeConn>> fakeClient(std::string addr = "127.0.0.1:50000") {
    auto conn = std::make_shared<FakeConn>(std::move(addr));
    return {std::make_shared<Client>(conn), conn};
}

} // namespace orv::test
