/*
 * Decides when the halo is up, where it sits and what each frame holds, and acts through HaloEnv.
 * changed starts a run: it resets the frame, places the window, starts the timer and ticks once.
 * Each tick copies the shared state under haloMu, reduces it to one shown state, eases the frame
 * towards that and either renders or, once faded out, ends the run. The members have no lock of
 * their own, so the calls belong on one thread.
 */
#include "ui/halo_frames.h"

#include "ui/halostate.h"

#include <algorithm>
#include <cmath>

namespace orv {

namespace {

double seconds(Duration d) {
    return std::chrono::duration<double>(d).count();
}

// Saved points come from the file: keep them within int before placing.
int clampInt(std::int64_t v) {
    // The limit of 2^28 also leaves room to subtract and add sizes afterwards without overflowing
    // int.
    return static_cast<int>(std::clamp<std::int64_t>(v, -(1 << 28), 1 << 28));
}

} // namespace

Point haloPlace(Rect work, int size, const HaloSettings& s, int gap, int bubbleH, int overlap) {
    int ax = work.left + (work.right - work.left) / 2, ay = work.bottom - gap;
    if (s.bubbleMoved) {
        ax = clampInt(s.bubbleX);
        ay = clampInt(s.bubbleY);
    }
    // With a work area of 1920 x 1040 at the origin, size 232 and 28, 54 and 18 for the rest, the
    // anchor is (960, 1012) and the corner (844, 744).
    int x = ax - size / 2, y = ay - bubbleH - size + overlap;
    if (s.haloMoved) {
        x = clampInt(s.haloX) - size / 2;
        y = clampInt(s.haloY) - size / 2;
    }
    // The later clamp wins when the halo is larger than the area: the right edge across, the top
    // edge down.
    x = std::max(x, work.left);
    if (x + size > work.right) x = work.right - size;
    if (y + size > work.bottom) y = work.bottom - size;
    y = std::max(y, work.top);
    return {x, y};
}

double approach(double v, double target, double step) {
    // Ends exactly on the target, which the tests for done == 0 and alpha <= 0 in tick rely on.
    if (v < target) return std::min(v + step, target);
    return std::max(v - step, target);
}

std::uint32_t haloInk(rgb c) {
    auto ch = [](double v) { return static_cast<std::uint32_t>(std::clamp(std::lround(v), 0L, 255L)); };
    return ch(c.r) | ch(c.g) << 8 | ch(c.b) << 16;
}

void HaloFrames::changed(WallTime now) {
    std::string want;
    {
        std::lock_guard lk(haloMu);
        want = haloState.want;
    }
    HaloSettings s = env_.settings();
    // A running halo needs no restart: its next tick reads the new state itself.
    if (!haloLookFor(want).on || s.hideBubble || on_ || env_.away()) return;
    on_ = true;
    std::vector<double> bars = std::move(f_.bars);
    f_ = haloFrame{};
    bars.assign(haloBars, 0);
    f_.bars = std::move(bars);
    wave_ = now;
    // Without a last time the first tick takes 33 ms, not the pause since the previous run.
    last_.reset();
    placeHalo();
    env_.frameTimer(true);
    tick(now);
}

void HaloFrames::stop() {
    if (!on_) return;
    env_.frameTimer(false);
    env_.hide();
    capHide();
    on_ = false;
    f_.alpha = 0;
}

void HaloFrames::placeHalo() {
    Point p = haloPlace(env_.workArea(), size_, env_.settings(), env_.scaled(28), env_.scaled(54), env_.scaled(18));
    env_.place(p.x, p.y);
}

void HaloFrames::tick(WallTime now) {
    // A stall counts as at most 0.1 s and a clock set back as 0, so the animation neither jumps
    // nor runs backwards.
    double dt = last_ ? std::min(0.1, std::max(0.0, seconds(now - *last_))) : 0.033;
    last_ = now;
    HaloState h;
    {
        std::lock_guard lk(haloMu);
        h = haloState;
    }
    // Read every tick: the bubble switch only tells the island, and a running halo must see it.
    bool hidden = env_.settings().hideBubble;
    std::string st = haloLookFor(h.want).on ? h.want : "off";
    // The order decides. A stale state or an absent user turns it off, a drag or a pin then brings
    // back the plain ring, and the hide switch comes last so that it beats both.
    if (st != "off" && (now - h.lastAt > haloStaleFor || env_.away())) st = "off";
    if (st == "off" && (dragging_ || now < h.pinned)) st = "wake";
    if (hidden) st = "off";

    haloLook look = haloLookFor(st);
    if (look.on && shown_ == "off") wave_ = now;
    shown_ = st;

    f_.alpha = look.on ? approach(f_.alpha, 1, 6 * dt) : approach(f_.alpha, 0, 3.5 * dt);
    double target;
    if (look.ended) {
        // True only on the first tick of an ended state, so the wave starts once.
        if (f_.done == 0) wave_ = now;
        f_.tint = look.tint;
        f_.mark = look.mark;
        f_.done = approach(f_.done, 1, 5 * dt);
        target = 0;
    } else {
        target = look.think || look.ask ? 0 : h.level;
        // Left alone while off, so the mark stays on the disc as the halo fades.
        if (look.on) f_.done = approach(f_.done, 0, 3 * dt);
    }
    f_.spin = approach(f_.spin, look.think ? 1 : 0, 3 * dt);
    f_.hue = approach(f_.hue, look.ask || look.think ? 1 : 0, 2.5 * dt);
    f_.ask = approach(f_.ask, look.ask ? 1 : 0, 4 * dt);
    f_.level += (target - f_.level) * std::min(1.0, 14 * dt);
    f_.angle = std::fmod(f_.angle + (50 * f_.spin + 8) * dt, 360);
    f_.arcs = std::fmod(f_.arcs - (45 + 240 * f_.spin) * dt + 360, 360);
    f_.now += dt;
    double w = seconds(now - wave_) / 0.65;
    // Runs for 0.65 s; any negative value means no wave to the renderer.
    f_.wave = w < 1 ? w : -1;
    stepBars(f_, dt);

    if (!look.on && f_.alpha <= 0) {
        env_.frameTimer(false);
        env_.hide();
        capHide();
        on_ = false;
        return;
    }
    capTick(st, h.capWant, f_.alpha);
    env_.render(f_);
}

void HaloFrames::capHide() {
    bool was = capOn_;
    capOn_ = false;
    // Forgetting the place makes the next caption call capPlace, which is what shows the window
    // again.
    capAt_ = {};
    if (was && env_.hasCaption()) env_.capHide();
}

void HaloFrames::capTick(const std::string& st, const std::string& want, double alpha) {
    if (!env_.hasCaption()) return;
    haloLook look = haloLookFor(st);
    bool captioned = look.ask || look.ended;
    bool off = st == "off";
    // After "off" a caption that is up stays and fades with the halo.
    if ((off && !capOn_) || (!off && (!captioned || want.empty()))) {
        capHide();
        return;
    }
    std::uint32_t ink = captioned ? haloInk(haloCapColor(st)) : capInk_;
    if (!want.empty() && (!capOn_ || want != capText_ || ink != capInk_)) {
        capText_ = want;
        capInk_ = ink;
        capOn_ = true;
        capAt_ = {};
        capW_ = env_.capWidth(want);
        env_.capText(want, ink, rtlFirst(want));
    }
    env_.capAlpha(static_cast<int>(std::clamp(std::lround(235 * alpha), 0L, 255L)));
    Point at = env_.haloAt();
    int h = env_.scaled(32);
    int left = at.x + size_ / 2 - capW_ / 2;
    // Read from the window's present place on each tick, so the caption follows a drag.
    int top = at.y + size_ / 2 + static_cast<int>(80 * scale_);
    Rect r{left, top, left + capW_, top + h};
    if (r == capAt_) return;
    capAt_ = r;
    env_.capPlace(r);
}

} // namespace orv
