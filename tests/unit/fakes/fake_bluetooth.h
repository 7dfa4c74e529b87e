/*
 * Implements the socket port and the pairing port in one object. A test queues phones with
 * connectPhone or connectScripted, accept() hands them out in order, and recv and send then use
 * the real socketpair or the hooks, depending on whether the number is in real_. Port calls are
 * logged as text in calls_, and cv_ wakes the threads blocked in accept, the default recv or
 * waitFor. The mutex is not recursive, so failing(), isReal() and note() must be called without
 * holding it.
 */
#pragma once
// Windows' Bluetooth for tests: a scripted listener, accepted sockets that are either scripted or
// one end of a socketpair (the test holds the other, as the phone), and the pairing calls recorded.
#include "link/bluetooth.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace orv::test {

class FakeBluetooth final : public BtSocketPort, public BtAuthPort {
public:
    ~FakeBluetooth() override {
        std::lock_guard lk(mu_);
        // close() removes a descriptor from real_, so only those still open are closed here.
        for (int fd : real_) ::close(fd);
    }

    // ---- the script ----
    // Steps that fail with this text: "open", "bind", "authenticate", "encrypt", "listen",
    // "getsockname", "advertise".
    void failAt(const std::string& step, const std::string& text) {
        std::lock_guard lk(mu_);
        // The failure stays until clearFails(), so repeated attempts at the step fail too; a
        // second call for the same step replaces the text.
        fails_[step] = text;
    }
    void clearFails() {
        std::lock_guard lk(mu_);
        fails_.clear();
    }
    BtAddr bound{0x001A7DDA7113ull, 4};

    // A phone connects: a socketpair whose other end the test gets back.
    int connectPhone() {
        int sv[2];
        // On failure nothing is queued and the caller gets -1. Otherwise the returned end belongs
        // to the test, which must close it; this object closes only its own end.
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
        std::lock_guard lk(mu_);
        real_.insert(sv[0]);
        pending_.push_back(sv[0]);
        cv_.notify_all();
        return sv[1];
    }
    // A scripted accepted socket: its receives and sends go to the hooks below.
    BtSock connectScripted() {
        std::lock_guard lk(mu_);
        // Numbers come from the same counter as the listeners and are never put in real_, which is
        // what sends recv and send to the hooks.
        BtSock fd = next_++;
        pending_.push_back(fd);
        cv_.notify_all();
        return fd;
    }
    // The next accept fails.
    void breakAccept() {
        std::lock_guard lk(mu_);
        // Phones already queued are still accepted first; the failure comes once the queue is
        // empty.
        acceptBroken_ = true;
        cv_.notify_all();
    }
    // Scripted sockets: recv and send (the default recv blocks until shut down; send takes all).
    std::function<Result<std::size_t>(BtSock, char*, std::size_t)> onRecv;
    // The hooks run without mu_ held, so they may call this object's other methods.
    std::function<Result<std::size_t>(BtSock, const char*, std::size_t)> onSend;

    // ---- what happened ----
    std::vector<std::string> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    int count(const std::string& call) const {
        std::lock_guard lk(mu_);
        int n = 0;
        for (auto& c : calls_)
            if (c == call) ++n;
        return n;
    }
    bool has(const std::string& call) const { return count(call) > 0; }
    std::size_t index(const std::string& call) const {
        std::lock_guard lk(mu_);
        for (std::size_t i = 0; i < calls_.size(); ++i)
            if (calls_[i] == call) return i;
        // npos is the largest value, so a call that was never made compares as later than one that
        // was.
        return std::string::npos;
    }
    std::vector<BtServiceRecord> records() const {
        std::lock_guard lk(mu_);
        return records_;
    }
    std::size_t acceptsWaiting() const {
        std::lock_guard lk(mu_);
        return inAccept_;
    }
    // Blocks a scripted recv until the socket is shut down.
    bool shutDown(BtSock fd) const {
        std::lock_guard lk(mu_);
        return down_.count(fd) > 0;
    }

    // ---- the pairing side ----
    long registerResult = 0;
    long sendResult = 0;
    std::vector<BtAuthResponse> responses() const {
        std::lock_guard lk(mu_);
        return responses_;
    }

    // ---- BtSocketPort ----
    Result<BtSock> open() override {
        // A scripted failure returns before the call is logged, unlike in bind or listen, which
        // log first and so show the failed attempt too.
        if (auto f = failing("open")) return fail(*f);
        std::lock_guard lk(mu_);
        BtSock fd = next_++;
        listeners_.insert(fd);
        calls_.push_back(fmt::format("open {}", fd));
        return fd;
    }
    Status bind(BtSock s, std::uint32_t channel) override {
        note(fmt::format("bind {} {}", s, channel));
        if (auto f = failing("bind")) return fail(*f);
        return {};
    }
    Status setOption(BtSock s, int level, std::uint32_t name, std::uint32_t value) override {
        note(fmt::format("option {} {} {:#x} {}", s, level, name, value));
        if (level == solRfcomm && name == soBthAuthenticate)
            if (auto f = failing("authenticate")) return fail(*f);
        if (level == solRfcomm && name == soBthEncrypt)
            if (auto f = failing("encrypt")) return fail(*f);
        if (level == solSocket && isReal(s)) {
            // The value is in milliseconds: 2500 becomes 2 seconds and 500000 microseconds.
            // Scripted sockets have no descriptor to set it on.
            timeval tv{.tv_sec = value / 1000, .tv_usec = static_cast<suseconds_t>(value % 1000) * 1000};
            ::setsockopt(static_cast<int>(s), SOL_SOCKET, name == soRcvTimeo ? SO_RCVTIMEO : SO_SNDTIMEO, &tv,
                         sizeof tv);
        }
        return {};
    }
    Status listen(BtSock s, int backlog) override {
        note(fmt::format("listen {} {}", s, backlog));
        if (auto f = failing("listen")) return fail(*f);
        return {};
    }
    Result<BtAddr> localAddr(BtSock s) override {
        note(fmt::format("getsockname {}", s));
        if (auto f = failing("getsockname")) return fail(*f);
        return bound;
    }
    Status setService(const BtServiceRecord& r, bool add) override {
        note(add ? "register service" : "delete service");
        // Only adding can be made to fail. Successful adds and deletes both append their record,
        // so records() is a history and not the set of services now advertised.
        if (add)
            if (auto f = failing("advertise")) return fail(*f);
        std::lock_guard lk(mu_);
        records_.push_back(r);
        return {};
    }
    Result<BtSock> accept(BtSock s) override {
        std::unique_lock lk(mu_);
        ++inAccept_;
        // Wakes waitFor(), so a test can wait on acceptsWaiting() until the listener is really
        // blocked.
        cv_.notify_all();
        cv_.wait(lk, [&] { return !pending_.empty() || acceptBroken_ || down_.count(s) || closed_.count(s); });
        --inAccept_;
        // A queued phone wins over the reasons to stop, even if the listener was shut down
        // meanwhile. The broken flag is cleared and so fails one accept, while a shut down or
        // closed listener keeps failing as long as the queue is empty.
        if (pending_.empty()) {
            acceptBroken_ = false;
            calls_.push_back(fmt::format("accept {} failed", s));
            return fail("An operation was attempted on something that is not a socket (code 10038)");
        }
        BtSock c = pending_.front();
        pending_.pop_front();
        calls_.push_back(fmt::format("accept {} -> {}", s, c));
        return c;
    }
    Result<std::size_t> recv(BtSock s, char* buf, std::size_t n) override {
        if (isReal(s)) {
            // The blocking call runs without mu_, so that shutdown() can take the lock and wake
            // it.
            ssize_t got = ::recv(static_cast<int>(s), buf, n, 0);
            if (got < 0) return fail(fmt::format("recv failed (errno {})", errno));
            return static_cast<std::size_t>(got);
        }
        if (onRecv) return onRecv(s, buf, n);
        std::unique_lock lk(mu_);
        calls_.push_back(fmt::format("recv {} in", s));
        cv_.notify_all();
        // Only shutdown() ends this wait; close() alone does not. It then returns 0, as at the end
        // of a stream.
        cv_.wait(lk, [&] { return down_.count(s) > 0; });
        calls_.push_back(fmt::format("recv {} out", s));
        return 0;
    }
    Result<std::size_t> send(BtSock s, const char* buf, std::size_t n) override {
        if (isReal(s)) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would by
            // default end the test process.
            ssize_t put = ::send(static_cast<int>(s), buf, n, MSG_NOSIGNAL);
            if (put < 0) return fail(fmt::format("send failed (errno {})", errno));
            return static_cast<std::size_t>(put);
        }
        if (onSend) return onSend(s, buf, n);
        return n;
    }
    void shutdown(BtSock s) override {
        std::lock_guard lk(mu_);
        calls_.push_back(fmt::format("shutdown {}", s));
        down_.insert(s);
        // Wakes a recv blocked on the real socket and lets the test's end see the end of the
        // stream.
        if (real_.count(static_cast<int>(s))) ::shutdown(static_cast<int>(s), SHUT_RDWR);
        cv_.notify_all();
    }
    void close(BtSock s) override {
        std::lock_guard lk(mu_);
        calls_.push_back(fmt::format("close {}", s));
        closed_.insert(s);
        // Erasing succeeds once, so a second close of the same number is logged but does not reach
        // the system, where the number may by then belong to another descriptor.
        if (real_.erase(static_cast<int>(s))) ::close(static_cast<int>(s));
        cv_.notify_all();
    }

    // Waits (real time) until a call was made.
    bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds t = std::chrono::seconds(3)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, t, [&] {
            // The condition usually calls has() or count(), which lock mu_ themselves, so it has
            // to run unlocked. On a timeout it is evaluated once more, and that result is
            // returned.
            lk.unlock();
            bool ok = cond();
            lk.lock();
            return ok;
        });
    }

    // ---- BtAuthPort ----
    long registerAuth(BtAuthHandle* out) override {
        note("register auth");
        // A handle is written only on success; with another registerResult the caller's variable
        // keeps its value.
        if (registerResult == 0) *out = 0xA17;
        return registerResult;
    }
    long sendResponse(const BtAuthResponse& r) override {
        note(fmt::format("respond {}", r.negative ? "no" : "yes"));
        std::lock_guard lk(mu_);
        // The answer is kept even when sendResult reports a failure, so a test can check what was
        // attempted.
        responses_.push_back(r);
        return sendResult;
    }
    void unregisterAuth(BtAuthHandle h) override { note(fmt::format("unregister auth {:#x}", h)); }

private:
    std::optional<std::string> failing(const std::string& step) {
        std::lock_guard lk(mu_);
        auto it = fails_.find(step);
        if (it == fails_.end()) return std::nullopt;
        return it->second;
    }
    bool isReal(BtSock s) {
        std::lock_guard lk(mu_);
        return real_.count(static_cast<int>(s)) > 0;
    }
    void note(std::string c) {
        std::lock_guard lk(mu_);
        calls_.push_back(std::move(c));
        cv_.notify_all();
    }

    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::map<std::string, std::string> fails_;
    std::vector<std::string> calls_;
    std::vector<BtServiceRecord> records_;
    std::vector<BtAuthResponse> responses_;
    std::deque<BtSock> pending_;
    std::set<BtSock> listeners_, down_, closed_;
    std::set<int> real_;
    BtSock next_ = 1000; // far from the socketpairs' descriptors
    std::size_t inAccept_ = 0;
    bool acceptBroken_ = false;
};

} // namespace orv::test
