#include "base/clock.h"

#include "base/log.h"
#include "base/task.h"
#include "base/wake.h"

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
        // Only a new first entry changes how long the thread must wait: deadlines re-armed on
        // every read and write do not wake it, nor does a callback arming its next run (the
        // thread looks at the queue again when the callback returns).
        if (queue_.begin()->second == e && std::this_thread::get_id() != runner_) wake_.notify();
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
        startDetached([this] {
            setThreadName("timer");
            {
                std::lock_guard lk(mu_);
                runner_ = std::this_thread::get_id();
            }
            run();
        });
    }

    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (queue_.empty()) {
                lk.unlock();
                wake_.waitFor(Duration::max());
                lk.lock();
                continue;
            }
            auto it = queue_.begin();
            auto left = it->first.first - Steady::now();
            // A timed wait can end up to a millisecond before its time: what falls due that soon
            // runs now instead of being waited for again in slices of nothing.
            if (left > std::chrono::milliseconds(1)) {
                lk.unlock();
                wake_.waitFor(left);
                lk.lock();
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
    Wake wake_;
    std::map<std::pair<Steady::time_point, std::uint64_t>, std::shared_ptr<Entry>> queue_;
    std::uint64_t seq_ = 0;
    bool started_ = false;
    std::thread::id runner_; // under mu_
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

namespace {

class Repeating final : public Timer, public std::enable_shared_from_this<Repeating> {
public:
    Repeating(Clock& clock, Duration period, std::function<void()> fn)
        : clock_(clock), period_(period), fn_(std::move(fn)) {}

    void start() {
        std::weak_ptr<Repeating> self = weak_from_this();
        std::lock_guard lk(mu_);
        inner_ = clock_.afterFunc(period_, [self] {
            if (auto s = self.lock()) s->fire();
        });
    }
    bool stop() override {
        std::lock_guard lk(mu_);
        bool was = !stopped_;
        stopped_ = true;
        inner_->stop();
        return was;
    }
    bool reset(Duration d) override {
        std::lock_guard lk(mu_);
        bool was = !stopped_;
        stopped_ = false;
        inner_->reset(d);
        return was;
    }

private:
    void fire() {
        {
            std::lock_guard lk(mu_);
            if (stopped_) return;
        }
        fn_();
        // Armed again only after the run: a slow run never piles up runs behind it.
        std::lock_guard lk(mu_);
        if (!stopped_) inner_->reset(period_);
    }

    Clock& clock_;
    Duration period_;
    std::function<void()> fn_;
    std::mutex mu_;
    std::shared_ptr<Timer> inner_; // under mu_
    bool stopped_ = false;         // under mu_
};

} // namespace

std::shared_ptr<Timer> everyFunc(Clock& clock, Duration period, std::function<void()> fn) {
    auto t = std::make_shared<Repeating>(clock, period, std::move(fn));
    t->start();
    return t;
}

} // namespace orv
