// The pairing window: for 180 s after a phone's "bt_pair" the program answers Windows' Bluetooth
// pairing requests itself, yes to one request, so the phone can bond without the user confirming
// numbers on the PC.
#include "base/log.h"
#include "base/quoted.h"
#include "base/task.h"
#include "link/bluetooth.h"

#include <fmt/format.h>

#include <utility>

namespace orv {

void Bluetooth::expectPairing(const std::string& device) {
    // Without a listener there is no radio to pair with, and under Wine the pairing calls are
    // fatal stubs: none is made.
    if (!up()) {
        logLine("bluetooth pair: no adapter");
        return;
    }
    WallTime now = clock().now();
    long rc = 0;
    {
        std::lock_guard lk(pairMu_);
        pairUntil_ = now + btPairWindow;
        pairPhone_ = device;
        if (pairHandle_) return; // only extended
        BtAuthHandle h = 0;
        rc = d_.auth->registerAuth(&h);
        if (rc == 0) {
            pairHandle_ = h;
            std::weak_ptr<Bluetooth> weak = weak_from_this();
            pairCheck_ = clock().afterFunc(btPairCheckAfter, [weak] {
                if (auto self = weak.lock()) self->closePairingIfOver();
            });
        }
    }
    if (rc != 0) {
        logf("bluetooth pair: register failed ({})", rc);
        return;
    }
    logf("bluetooth pair: accepting a bond from {} for 3m0s", phoneText(device));
}

// On the timer thread, 181 s after the registration; an extended window is looked at again a
// second after its new end, so a registration never outlives the window: while it lasts, every
// other device's pairing on this PC is answered no.
void Bluetooth::closePairingIfOver() {
    BtAuthHandle h = 0;
    {
        std::lock_guard lk(pairMu_);
        if (!pairHandle_) return;
        WallTime now = clock().now();
        if (now <= pairUntil_) {
            std::weak_ptr<Bluetooth> weak = weak_from_this();
            pairCheck_ = clock().afterFunc(pairUntil_ - now + std::chrono::seconds(1), [weak] {
                if (auto self = weak.lock()) self->closePairingIfOver();
            });
            return;
        }
        h = std::exchange(pairHandle_, 0);
        pairCheck_ = nullptr;
    }
    d_.auth->unregisterAuth(h);
    logLine("bluetooth pair: window closed");
}

void Bluetooth::authProc(const BtAuthRequest& r) noexcept {
    guard("bluetooth pair", [&] {
        bool yes = false;
        std::string expected;
        {
            std::lock_guard lk(pairMu_);
            expected = pairPhone_;
            // A PIN cannot be matched, and out-of-band data we do not have: both are answered no.
            bool answerable = r.method == btAuthNumericComparison || r.method == btAuthPasskeyNotify ||
                              r.method == btAuthPasskey;
            if (answerable && pairUntil_ != WallTime{} && clock().now() < pairUntil_) {
                yes = true;
                pairUntil_ = WallTime{}; // one yes per window
            }
        }
        BtAuthResponse a{.address = r.address, .method = r.method, .negative = !yes};
        if (yes) a.number = r.number;
        long rc = d_.auth->sendResponse(a);
        if (!yes || rc != 0) {
            logf("bluetooth pair: {} method {} answered negative={} result {}", quoted(r.name), r.method, yes ? 0 : 1,
                 rc);
            return;
        }
        logf("bluetooth pair: answered yes to {} ({}), method {}, expected {}", quoted(r.name), btAddrText(r.address),
             r.method, phoneText(expected));
        // Not from inside Windows' callback: the registration ends on a task.
        d_.startTask("bluetooth pair", [self = shared_from_this()] {
            BtAuthHandle h = 0;
            {
                std::lock_guard lk(self->pairMu_);
                h = std::exchange(self->pairHandle_, 0);
                self->pairUntil_ = WallTime{};
                if (self->pairCheck_) self->pairCheck_->stop();
                self->pairCheck_ = nullptr;
            }
            if (h) self->d_.auth->unregisterAuth(h);
        });
    });
}

} // namespace orv
