/*
 * Keeps the wanted halo state in one record shared between threads. Each setter reads the clock or
 * takes its input first, changes the record under haloMu, then posts wmHalo after the lock is
 * gone. Readers derive the effective state with haloEffective, which ages it by lastAt.
 */
#include "ui/halostate.h"

#include "core/config.h"
#include "ui/island.h"
#include "ui/overlays.h"
#include "ui/uiclock.h"
#include "ui/uithread.h"

#include <algorithm>

namespace orv {

std::mutex haloMu;
HaloState haloState;
std::atomic<bool> haloCaptionReady{false};

namespace {
bool captioned(const std::string& s) {
    return s == "ask" || s == "done" || s == "miss" || s == "err";
}
} // namespace

void haloSet(const std::string& state, std::int64_t level) {
    // The phone's percentage is unchecked: bars beyond 100 % would paint outside the ring.
    double lv = static_cast<double>(std::clamp<std::int64_t>(level, 0, 100)) / 100;
    WallTime now = uiClock().now();
    {
        std::lock_guard lk(haloMu);
        haloState.want = state;
        // A caption survives a change between captioned states, such as "ask" to "done"; a change
        // to any other state drops it.
        if (!captioned(state)) haloState.capWant.clear();
        // A "wake" without a level keeps the previous one: "think" at 40, then "wake" at 0, leaves
        // 0.4.
        if (!(state == "wake" && level <= 0)) haloState.level = lv;
        haloState.lastAt = now;
    }
    postUI(wmHalo);
}

void haloCaption(const std::string& text) {
    {
        std::lock_guard lk(haloMu);
        haloState.capWant = text;
    }
    postUI(wmHalo);
}

void haloShowToMove() {
    WallTime now = uiClock().now();
    {
        std::lock_guard lk(haloMu);
        haloState.pinned = now + haloPinFor;
        haloState.want = "wake";
        haloState.level = 0.35;
        haloState.lastAt = now;
    }
    postUI(wmHalo);
}

bool haloCaptionShown() {
    bool island = islandOn();
    bool hidden;
    {
        std::lock_guard lk(cfgMu);
        hidden = cfg.HideBubble;
    }
    if (hidden) return false;
    return island ? islandHwnd() != 0 : haloCaptionReady.load();
}

std::string haloEffective(const HaloState& h, WallTime now) {
    if (h.want.empty()) return "off";
    // At exactly 12 s the state still holds; "off" itself needs no ageing.
    if (h.want != "off" && now - h.lastAt > haloStaleFor) return "off";
    return h.want;
}

} // namespace orv
