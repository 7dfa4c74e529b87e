#pragma once
// The assistant state the phone's "halo" message sets, read by both looks (the island and the
// halo). Guarded by haloMu; a state not renewed for 12 s counts as off.
#include "base/clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace orv {

inline constexpr auto haloStaleFor = std::chrono::seconds(12);
inline constexpr auto haloPinFor = std::chrono::seconds(15);

struct HaloState {
    std::string want;    // "wake", "think", "ask", "done", "miss", "err"; anything else is off
    double level = 0;    // 0..1
    std::string capWant; // empty when none
    WallTime lastAt{};
    WallTime pinned{};
};
extern std::mutex haloMu;
extern HaloState haloState;

// The phone's "halo": state and level 0..100.
void haloSet(const std::string& state, std::int64_t level);
void haloCaption(const std::string& text);
// The tray's "Move the assistant halo": held visible for 15 s.
void haloShowToMove();
// A caption can be shown now: the bubble is not hidden and, in the island look, the island
// exists; in the halo look, the halo and its caption window exist. Any task.
bool haloCaptionShown();
// Set by the UI thread once it made the halo and its caption window.
extern std::atomic<bool> haloCaptionReady;

// The state as the overlays take it at now: "off" when empty or stale.
std::string haloEffective(const HaloState& h, WallTime now);

} // namespace orv
