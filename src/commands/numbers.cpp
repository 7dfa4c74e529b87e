/*
 * Keeps one phone's list of numbered targets fresh with a repeating timer. Starting records the
 * owner and the window in front; each tick then ends the mode when idle or hands a rescan to a
 * task, which sends the new list to whoever owns the mode by then. The state is shared under mu_,
 * and timers are stopped and messages sent only after the lock is released, so those calls may
 * come back into this class.
 */
#include "commands/numbers.h"

#include "base/log.h"

namespace orv {

Numbers::~Numbers() {
    std::shared_ptr<Timer> t;
    {
        std::lock_guard lk(mu_);
        t = std::move(loop_);
    }
    if (t) t->stop();
}

// Calling this while the mode is on hands it to the new phone and restarts the idle time, but
// keeps the running timer.
void Numbers::startNumbers(const ClientPtr& phone, bool all) {
    std::uintptr_t fg = env_.foreground();
    bool start = false;
    {
        std::lock_guard lk(mu_);
        on_.store(true);
        all_ = all;
        owner_ = phone;
        last_ = env_.clock->now();
        fg_ = fg;
        rescanAt_.reset();
        cand_ = 0;
        start = !loop_;
    }
    if (!start) return;
    auto t = everyFunc(*env_.clock, numbersTick, [this] { tick(); });
    std::shared_ptr<Timer> extra;
    {
        std::lock_guard lk(mu_);
        if (loop_ || !on_.load())
            extra = std::move(t); // raced with another start or a stop
        else
            loop_ = std::move(t);
    }
    if (extra) extra->stop();
}

void Numbers::stopNumbers(const ClientPtr& phone) {
    std::shared_ptr<Timer> t;
    {
        std::lock_guard lk(mu_);
        // A phone that leaves after another took over must not end the other's mode.
        if (phone && phone != owner_) return;
        on_.store(false);
        owner_.reset();
        t = std::move(loop_);
    }
    if (t) t->stop();
}

void Numbers::numbersAfterClick() {
    std::lock_guard lk(mu_);
    if (!on_.load()) return;
    last_ = env_.clock->now();
    // A further click moves the time on: clicks at 0 and 500 ms give a rescan at 1200 ms, not at
    // 700.
    rescanAt_ = last_ + numbersRescan;
}

void Numbers::escNumbers() {
    ClientPtr owner;
    std::shared_ptr<Timer> t;
    {
        std::lock_guard lk(mu_);
        if (!on_.load()) return;
        on_.store(false);
        owner = std::move(owner_);
        t = std::move(loop_);
    }
    if (t) t->stop();
    env_.hideTargets();
    if (owner) env_.send(owner, Msg{.T = "targets_end"});
}

void Numbers::tick() {
    std::uintptr_t fg = env_.foreground();
    WallTime now = env_.clock->now();
    ClientPtr ended, owner;
    std::shared_ptr<Timer> t;
    bool due = false, all = false;
    {
        std::lock_guard lk(mu_);
        if (!on_.load()) {
            t = std::move(loop_);
        } else if (now - last_ > numbersIdle) {
            // Only a start or a click renews last_; rescans after a window change don't count as
            // use.
            on_.store(false);
            ended = std::move(owner_);
            t = std::move(loop_);
        } else {
            due = rescanAt_ && now >= *rescanAt_;
            if (fg != 0 && fg != fg_) {
                if (fg == cand_) {
                    // A window first seen at 0 is 200 ms old at the next tick, too early, and is
                    // scanned at about 400 ms.
                    if (now - candSince_ >= numbersSettle) due = true;
                } else {
                    cand_ = fg;
                    candSince_ = now;
                }
            } else if (fg == fg_) {
                cand_ = 0; // back before it settled
            }
            // rescanAt_ and cand_ are left set here, which is what makes the later try happen.
            if (due && scanning_) due = false; // the next tick tries again
            if (due) {
                rescanAt_.reset();
                fg_ = fg;
                cand_ = 0;
                scanning_ = true;
            }
            all = all_;
            owner = owner_;
        }
    }
    if (t) t->stop();
    if (ended) {
        env_.hideTargets();
        env_.send(ended, Msg{.T = "targets_end"});
        return;
    }
    if (due) env_.startTask("numbers", [this, all, owner] { rescan(all, owner); });
}

void Numbers::rescan(bool all, ClientPtr owner) {
    TargetScan scan = env_.scanTargets(all);
    bool on = false;
    {
        std::lock_guard lk(mu_);
        scanning_ = false;
        on = on_.load();
        // The owner may have changed or left while scanning: the list goes to the one now.
        owner = owner_;
    }
    if (!on) {
        // The mode ended during the scan, after its own hide, so anything the scan put up is
        // hidden again.
        env_.hideTargets();
        return;
    }
    if (owner)
        env_.send(owner, Msg{.T = "targets", .Name = scan.title, .All = all, .Items = scan.items, .Keep = true});
}

} // namespace orv
