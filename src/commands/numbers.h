#pragma once
// Live numbers: one phone keeps the numbered targets current. After its clicks and after the user
// settles on another window the targets are scanned again and the phone gets the fresh list,
// until it ends the mode, the user presses Esc, five idle minutes pass or the phone leaves.
#include "base/clock.h"
#include "link/client.h"
#include "link/dispatch.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orv {

constexpr auto numbersIdle = std::chrono::minutes(5);
constexpr auto numbersTick = std::chrono::milliseconds(200);
constexpr auto numbersRescan = std::chrono::milliseconds(700);
constexpr auto numbersSettle = std::chrono::milliseconds(300);

struct NumbersEnv {
    Clock* clock = nullptr;
    std::function<std::uintptr_t()> foreground;
    std::function<TargetScan(bool)> scanTargets;
    std::function<void()> hideTargets;
    std::function<void(const ClientPtr&, const Msg&)> send;
    // Runs a rescan off the timer thread.
    std::function<void(std::string, std::function<void()>)> startTask;
};

class Numbers {
public:
    explicit Numbers(NumbersEnv env) : env_(std::move(env)) {}
    ~Numbers();
    Numbers(const Numbers&) = delete;
    Numbers& operator=(const Numbers&) = delete;

    // Read by the keyboard hook: never waits.
    bool numbersOn() const { return on_.load(); }
    void startNumbers(const ClientPtr& phone, bool all);
    // Off when phone is none or the owner.
    void stopNumbers(const ClientPtr& phone);
    void numbersAfterClick();
    void escNumbers();

private:
    void tick();
    void rescan(bool all, ClientPtr owner);

    NumbersEnv env_;
    std::atomic<bool> on_{false};
    std::mutex mu_;
    bool all_ = false;
    ClientPtr owner_;
    WallTime last_{};
    std::uintptr_t fg_ = 0;
    std::optional<WallTime> rescanAt_;
    std::shared_ptr<Timer> loop_; // the tick, only while on
    bool scanning_ = false;       // one rescan at a time
    // The loop's candidate: a new foreground window and when it was first seen.
    std::uintptr_t cand_ = 0;
    WallTime candSince_{};
};

} // namespace orv
