#include "base/clock.h"

#include "base/log.h"
#include "base/task.h"

#include <condition_variable>
#include <thread>

namespace orv {

// ---- virtual clock ----

struct VirtualClock::Entry {
    std::function<void()> fn;
    bool pending = true;
    std::pair<WallTime, std::uint64_t> key;
};

class VirtualClock::VTimer final : public Timer {
public:
    VTimer(VirtualClock* c, std::shared_ptr<Entry> e) : clock_(c), entry_(std::move(e)) {}
    bool stop() override {
        std::lock_guard lk(clock_->mu_);
        bool was = entry_->pending;
        if (was) clock_->queue_.erase(entry_->key);
        entry_->pending = false;
        return was;
    }
    bool reset(Duration d) override {
        std::lock_guard lk(clock_->mu_);
        bool was = entry_->pending;
        if (was) clock_->queue_.erase(entry_->key);
        entry_->pending = true;
        entry_->key = {clock_->now_ + d, ++clock_->seq_};
        clock_->queue_[entry_->key] = entry_;
        return was;
    }

private:
    VirtualClock* clock_;
    std::shared_ptr<Entry> entry_;
};

VirtualClock::VirtualClock(WallTime start) : now_(start) {}

WallTime VirtualClock::now() {
    std::lock_guard lk(mu_);
    return now_;
}

std::shared_ptr<Timer> VirtualClock::afterFunc(Duration d, std::function<void()> fn) {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(fn);
    std::lock_guard lk(mu_);
    e->key = {now_ + d, ++seq_};
    queue_[e->key] = e;
    return std::make_shared<VTimer>(this, e);
}

void VirtualClock::advance(Duration d) {
    WallTime end;
    {
        std::lock_guard lk(mu_);
        end = now_ + d;
    }
    for (;;) {
        std::shared_ptr<Entry> due;
        {
            std::lock_guard lk(mu_);
            if (queue_.empty() || queue_.begin()->first.first > end) {
                now_ = end;
                return;
            }
            auto it = queue_.begin();
            due = it->second;
            now_ = it->first.first;
            queue_.erase(it);
            due->pending = false;
        }
        due->fn();
    }
}

std::size_t VirtualClock::pendingTimers() {
    std::lock_guard lk(mu_);
    return queue_.size();
}

// ---- real clock: one timer thread for the whole process ----

namespace {

using Steady = std::chrono::steady_clock;

class TimerThread {
public:
    struct Entry {
        std::function<void()> fn;
        bool pending = true;
        std::pair<Steady::time_point, std::uint64_t> key;
    };

    static TimerThread& get() {
        // Never destroyed: timers may be armed by threads that outlive static destruction.
        static TimerThread* t = new TimerThread;
        return *t;
    }

    bool schedule(const std::shared_ptr<Entry>& e, Duration d) {
        std::lock_guard lk(mu_);
        bool was = e->pending;
        if (was) queue_.erase(e->key);
        e->pending = true;
        e->key = {Steady::now() + d, ++seq_};
        queue_[e->key] = e;
        ensureThread();
        cv_.notify_one();
        return was;
    }

    bool cancel(const std::shared_ptr<Entry>& e) {
        std::lock_guard lk(mu_);
        bool was = e->pending;
        if (was) queue_.erase(e->key);
        e->pending = false;
        return was;
    }

private:
    void ensureThread() {
        if (started_) return;
        started_ = true;
        std::thread([this] {
            setThreadName("timer");
            run();
        }).detach();
    }

    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (queue_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto it = queue_.begin();
            if (auto due = it->first.first; due > Steady::now()) {
                // A copy: the entry may be cancelled, and its key freed, while this waits.
                cv_.wait_until(lk, due);
                continue;
            }
            auto e = it->second;
            queue_.erase(it);
            e->pending = false;
            lk.unlock();
            // One bad callback must not take down every other timer of the process.
            guard("timer", e->fn);
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::pair<Steady::time_point, std::uint64_t>, std::shared_ptr<Entry>> queue_;
    std::uint64_t seq_ = 0;
    bool started_ = false;
};

class RealTimer final : public Timer {
public:
    explicit RealTimer(std::shared_ptr<TimerThread::Entry> e) : e_(std::move(e)) {}
    bool stop() override { return TimerThread::get().cancel(e_); }
    bool reset(Duration d) override { return TimerThread::get().schedule(e_, d); }

private:
    std::shared_ptr<TimerThread::Entry> e_;
};

class SystemClock final : public Clock {
public:
    WallTime now() override { return std::chrono::system_clock::now(); }
    std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override {
        auto e = std::make_shared<TimerThread::Entry>();
        e->fn = std::move(fn);
        e->pending = false;
        TimerThread::get().schedule(e, d);
        return std::make_shared<RealTimer>(e);
    }
};

} // namespace

Clock& systemClock() {
    static SystemClock c;
    return c;
}

} // namespace orv
