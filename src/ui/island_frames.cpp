/*
 * Runs the island as a small state machine over IslandEnv: refresh picks the view, measures it and
 * starts the frame timer, tick then fades, resizes and draws, and stop resets the display once the
 * fade-out ends. want_ is the view asked for and cur_ the one still painted, so an island on its
 * way out fades with its old content. The class takes no lock for its own state, so its calls
 * belong on one thread. Separately, queueWheel gathers wheel notches under a mutex for a single
 * worker.
 */
#include "ui/island_frames.h"

#include "core/config.h"
#include "link/client.h"
#include "link/listen.h"
#include "link/status.h"
#include "ui/halostate.h"
#include "ui/ports.h"
#include "base/task.h"

#include <mutex>
#include <utility>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace orv {

namespace {

using namespace std::chrono_literals;

// Lands exactly on the target, never past it, so tick can compare alpha_ and near_ with 0 and 1 by
// ==.
double approach(double v, double target, double step) {
    if (v < target) return std::min(target, v + step);
    return std::max(target, v - step);
}

bool animates(int kind) {
    return kind == islandListen || kind == islandThink || kind == islandDictate;
}

bool inRect(Rect r, int x, int y) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

} // namespace

islandIn islandInput(WallTime now) {
    islandIn in;
    HaloState h;
    {
        // Copied under the lock and evaluated after it; this function never holds haloMu and cfgMu
        // together.
        std::lock_guard lk(haloMu);
        h = haloState;
    }
    in.halo = haloEffective(h, now);
    in.caption = h.capWant;
    in.listening = listening.load();
    in.listenTxt = uiText("listening");
    in.typing = uiText("typing");
    in.micOff = uiText("micoff");
    in.getReady = uiText("getready");
    in.moment = uiText("moment");
    in.connected = phoneConnected();
    in.offline = phoneOffline(now);
    in.away = uiPorts().pcAway();
    in.wake = phoneWake();
    in.speaker = uiPorts().speakerPill();
    {
        std::lock_guard lk(cfgMu);
        in.hidden = cfg.HideBubble;
        in.always = !cfg.IslandIdleOff;
    }
    in.hebrew = hebrew(phoneLang.load());
    return in;
}

IslandFrames::Picked IslandFrames::pick(WallTime now) {
    islandIn in = env_.input(now);
    in.text = preText;
    in.btn = preBtn;
    in.timerLine = preTimer;
    in.fullFg = full_;
    Picked p{islandPick(in), {}};
    if (p.view.kind == islandDictate) {
        // The floor of 0 covers a clock set back; 125 seconds read "2:05".
        auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - listenAt_).count());
        p.aux = fmt::format("{}:{:02}", secs / 60, secs % 60);
    }
    return p;
}

void IslandFrames::screenCheck(WallTime now) {
    screenAt_ = now;
    IslandScreen s = env_.screen();
    work_ = s.work;
    full_ = s.full;
}

void IslandFrames::refresh(WallTime now) {
    if (!env_.lookOn()) {
        stop();
        return;
    }
    if (!screenAt_ || now - *screenAt_ > 400ms) screenCheck(now);
    bool on = env_.listeningNow();
    if (on && !wasOn_) listenAt_ = now;
    wasOn_ = on;

    Picked p = pick(now);
    if (p.view != want_ || p.aux != wantAux_) {
        // A new text alone does not rearm the button: after a click it stays spent until the kind
        // or the button changes.
        if (p.view.btn != want_.btn || p.view.kind != want_.kind) clicked_ = false;
        want_ = p.view;
        wantAux_ = p.aux;
        if (want_.kind != islandHidden) {
            IslandMeasured m = env_.measure(want_, p.aux);
            cur_ = want_;
            lay_ = m.lay;
            lay_.w = std::min(lay_.w, maxW_);
            lay_.h = std::min(lay_.h, maxH_);
            shown_ = m.shown;
            aux_ = p.aux;
            rtl_ = m.rtl;
            drawn_.reset();
        }
    }
    if (ticking_ || want_.kind == islandHidden) return;

    // Set before tick, which returns at once without it; it also makes a refresh called from that
    // tick return above instead of starting again.
    ticking_ = true;
    last_.reset();
    if (alpha_ == 0) {
        w_ = 0.6 * lay_.w;
        h_ = 0.7 * lay_.h;
    }
    env_.showWindow();
    fast_ = true;
    env_.frameTimer(islandFastMs);
    tick(now);
}

void IslandFrames::tick(WallTime now) {
    if (!ticking_) return;
    // The first frame has no predecessor and counts as 33 ms; a long pause counts as at most 0.1
    // s, and a clock set back as 0.
    double dt = last_ ? std::min(0.1, std::chrono::duration<double>(now - *last_).count()) : 0.033;
    dt = std::max(dt, 0.0);
    last_ = now;

    if (!screenAt_ || now - *screenAt_ > 400ms) {
        bool was = full_;
        screenCheck(now);
        if (full_ != was) refresh(now);
    }
    Picked p = pick(now);
    if (p.view != want_ || p.aux != wantAux_) refresh(now);
    // refresh may have called stop, when the look was switched off.
    if (!ticking_) return;

    bool hiding = want_.kind == islandHidden;
    alpha_ = hiding ? approach(alpha_, 0, 5 * dt) : approach(alpha_, 1, 6 * dt);
    double f = std::min(1.0, 14 * dt);
    w_ += (lay_.w - w_) * f;
    h_ += (lay_.h - h_) * f;
    // The eased size only creeps towards its goal; the snap makes the exact comparison in settled
    // come true.
    if (std::abs(w_ - lay_.w) < 0.6) w_ = lay_.w;
    if (std::abs(h_ - lay_.h) < 0.6) h_ = lay_.h;

    int w = std::clamp(static_cast<int>(std::lround(w_)), 1, std::max(1, maxW_));
    int h = std::clamp(static_cast<int>(std::lround(h_)), 1, std::max(1, maxH_));
    int x = (work_.left + work_.right) / 2 - w / 2, y = work_.top;
    wheelBox_ = hiding ? Rect{} : Rect{x, y, x + w, y + h};

    Point c = env_.cursor();
    int m = static_cast<int>(6 * s_);
    bool inside = !hiding && c.x >= x - m && c.x < x + w + m && c.y >= y && c.y < y + h + m;
    // Negative while the island is narrower than its layout: 120 against 200 gives -40, which
    // keeps the content centred.
    int off = (w - lay_.w) / 2;
    bool onButton = false;
    if (inside && cur_.btn != btnNone && !lay_.btn.empty()) {
        Rect b{x + off + lay_.btn.x0 - m, y + lay_.btn.y0 - m, x + off + lay_.btn.x1 + m, y + lay_.btn.y1 + m};
        onButton = inRect(b, c.x, c.y);
    }
    setHot(onButton);
    bool drop = dropWatch(inside, now);
    near_ = approach(near_, inside && !onButton && !drop ? 1 : 0, 7 * dt);
    stepIsland(an_, cur_.kind == islandListen ? env_.level(cur_) : 0, dt);

    if (hiding && alpha_ == 0) {
        stop();
        // With the frames stopped, this slow timer is what notices the end of full screen, through
        // watch.
        if (full_) env_.watchTimer(true);
        return;
    }

    bool settled = w_ == lay_.w && h_ == lay_.h && (alpha_ == 0 || alpha_ == 1) && (near_ == 0 || near_ == 1);
    bool still = !animates(cur_.kind);
    bool calm = settled && still;
    std::string key = shown_ + "|" + aux_;
    // A calm island is drawn again only for a new key, and otherwise pushed only when one of these
    // values changed.
    std::array<int, 6> at{x, y, w, h, static_cast<int>(100 * alpha_ + 1000 * near_), env_.opacity()};
    bool push = true;
    if (calm) {
        if (drawn_ != key) {
            env_.render(w, h, off);
            drawn_ = key;
        } else if (at == at_) {
            push = false;
        }
    } else {
        env_.render(w, h, off);
        drawn_ = key;
    }
    if (push) {
        at_ = at;
        env_.blit(x, y, w, h, (1 - 0.82 * near_) * alpha_);
    }
    // Also when nothing was pushed: a calm island must not keep the fast rate.
    bool fast = !calm;
    if (fast != fast_) {
        fast_ = fast;
        env_.frameTimer(fast ? islandFastMs : islandSlowMs);
    }
}

void IslandFrames::stop() {
    env_.frameTimer(0);
    env_.hideWindow();
    ticking_ = false;
    alpha_ = near_ = 0;
    // A hidden want_ makes the next refresh with something to show see a change and measure again.
    cur_ = want_ = {};
    wantAux_.clear();
    lay_ = {};
    drawn_.reset();
    at_ = {};
    wheelBox_ = {};
    if (drop_) setDrop(false);
    setHot(false);
}

void IslandFrames::watch(WallTime now) {
    screenCheck(now);
    if (full_ && env_.lookOn()) return;
    env_.watchTimer(false);
    refresh(now);
}

bool IslandFrames::wheelAt(std::int32_t x, std::int32_t y, int delta) {
    if (wheelBox_ == Rect{} || !inRect(wheelBox_, x, y) || !env_.lookOn()) return false;
    wheelAcc_ += delta;
    // Fine wheels send parts of a notch: two steps of 70 make one notch and leave 20 for the next.
    int n = wheelAcc_ / 120;
    wheelAcc_ -= n * 120;
    if (n != 0) env_.wheel(n);
    return true;
}

void IslandFrames::buttonUp() {
    if (want_.btn == btnNone || !hot_ || clicked_) return;
    clicked_ = true;
    env_.button(want_.btn);
}

bool IslandFrames::dropArrived() {
    if (!drop_) return false;
    setDrop(false);
    return true;
}

void IslandFrames::setHot(bool on) {
    if (on == hot_) return;
    hot_ = on;
    env_.setStyle(!hot_ && !drop_, drop_);
}

void IslandFrames::setDrop(bool on) {
    drop_ = on;
    env_.setStyle(!hot_ && !drop_, drop_);
    if (!on) {
        dropSince_.reset();
        dropOff_.reset();
    }
    env_.dropMode(on);
}

bool IslandFrames::dropWatch(bool inside, WallTime now) {
    bool down = env_.leftDown();
    if (down && !dropDown_) {
        dropOut_ = !inside;
        dropSince_.reset();
    }
    dropDown_ = down;
    bool wanted;
    // A drag is a press that began outside and has stayed over the island for more than 150 ms.
    // Leaving with the button still held ends drop mode at once.
    if (down && dropOut_ && inside) {
        if (!dropSince_) dropSince_ = now;
        wanted = drop_ || now - *dropSince_ > 150ms;
        dropOff_.reset();
    } else if (!drop_ || down) {
        wanted = false;
        dropSince_.reset();
    } else {
        if (!dropOff_) dropOff_ = now;
        // The button is up: drop mode lasts up to 400 ms more, so that the drop message, which
        // follows the release, still finds it on.
        wanted = now - *dropOff_ < 400ms;
    }
    if (wanted != drop_) setDrop(wanted);
    return drop_;
}

} // namespace orv

namespace orv {

namespace {
std::mutex wheelMu;
int wheelPending = 0;
bool wheelRunning = false;

void drainWheel() {
    try {
        for (;;) {
            int n;
            {
                std::lock_guard lk(wheelMu);
                n = std::exchange(wheelPending, 0);
                // Finding nothing and clearing the flag happen under one lock, so a notch added by
                // queueWheel is either taken here or starts a new worker.
                if (n == 0) {
                    wheelRunning = false;
                    return;
                }
            }
            uiPorts().islandWheel(n);
        }
    } catch (...) {
        // Without this reset a failed call would leave the flag set and no later worker would
        // start.
        std::lock_guard lk(wheelMu);
        wheelRunning = false;
        throw;
    }
}
} // namespace

void queueWheel(int notches) {
    if (notches == 0) return;
    {
        std::lock_guard lk(wheelMu);
        wheelPending += notches;
        if (wheelRunning) return;
        wheelRunning = true;
    }
    startTask("island wheel", drainWheel);
}

} // namespace orv
