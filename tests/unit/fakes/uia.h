#pragma once
// A UI Automation stub: elements are plain numbers (the same number is the same element), every
// call can be slowed down or hung until the test lets it go, and the references it hands out and
// takes back are counted. With lifetimes on, an element lives from born() (or from being handed
// out as the focus) to its last release, and every later use of it is recorded.
#include "typing/caret.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace orv::fake {

class FakeUia final : public UiaClient {
public:
    ~FakeUia() override { unhang(); }

    UiaBackend backend() {
        return {.make = [this]() -> UiaClient* { return available ? this : nullptr; },
                .addRef = [this](UiaElement e) { ref(e, 1); },
                .release = [this](UiaElement e) { ref(e, -1); }};
    }

    void hang() {
        std::lock_guard lk(mu_);
        hung_ = true;
    }
    void unhang() {
        {
            std::lock_guard lk(mu_);
            hung_ = false;
        }
        cv_.notify_all();
    }
    // References handed out and not yet given back.
    int outstanding() {
        std::lock_guard lk(mu_);
        int n = 0;
        for (auto& [e, r] : refs_)
            n += r;
        return n;
    }
    int calls() {
        std::lock_guard lk(mu_);
        return calls_;
    }
    // With lifetimes: a new element holding one reference, the caller's.
    UiaElement born(UiaElement e) {
        std::lock_guard lk(mu_);
        freed_.erase(e);
        refs_[e] = 1;
        return e;
    }
    // Uses of elements after their last release (with lifetimes).
    int usedAfterFree() {
        std::lock_guard lk(mu_);
        return usedAfterFree_;
    }

    UiaElement focused() override {
        enter();
        UiaElement e = focusSource ? focusSource() : focusedEl;
        if (e) {
            // A new object each time, as GetFocusedElement gives.
            std::lock_guard lk(mu_);
            freed_.erase(e);
            refs_[e] += 1;
        }
        return e;
    }
    std::optional<bool> compare(UiaElement a, UiaElement b) override {
        enter();
        use(a);
        use(b);
        if (!compareWorks) return std::nullopt;
        return a == b;
    }
    bool setFocus(UiaElement el) override {
        enter();
        use(el);
        if (!setFocusWorks) return false;
        if (onSetFocus)
            onSetFocus(el);
        else
            focusedEl = el;
        return true;
    }
    CaretInfo readCaret() override {
        enter();
        return caret;
    }

    // Set before the first request; read on the UI Automation thread.
    bool available = true;
    std::atomic<Duration> latency{Duration{0}}; // changed while a late call may still be running
    UiaElement focusedEl = 0;
    std::function<UiaElement()> focusSource; // the focused element, when it follows a desktop
    std::function<void(UiaElement)> onSetFocus;
    bool lifetimes = false;
    bool compareWorks = true;
    bool setFocusWorks = true;
    CaretInfo caret{};

private:
    void enter() {
        std::unique_lock lk(mu_);
        ++calls_;
        if (Duration l = latency.load(); l > Duration::zero()) cv_.wait_for(lk, l, [] { return false; });
        cv_.wait(lk, [&] { return !hung_; });
    }
    void ref(UiaElement e, int d) {
        std::lock_guard lk(mu_);
        if (lifetimes && freed_.contains(e)) {
            ++usedAfterFree_;
            return;
        }
        refs_[e] += d;
        if (lifetimes && refs_[e] <= 0) freed_.insert(e);
    }
    void use(UiaElement e) {
        std::lock_guard lk(mu_);
        if (lifetimes && freed_.contains(e)) ++usedAfterFree_;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool hung_ = false;
    int calls_ = 0;
    std::map<UiaElement, int> refs_;
    std::set<UiaElement> freed_;
    int usedAfterFree_ = 0;
};

} // namespace orv::fake
