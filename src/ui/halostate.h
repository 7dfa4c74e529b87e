#pragma once
// The assistant state the phone's "halo" message sets, read by both looks (the island and the
// halo). Guarded by haloMu; a state not renewed for 12 s counts as off.
#include "base/clock.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace orv {

inline constexpr auto haloStaleFor = std::chrono::seconds(12);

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
// A caption can be shown now: in the island look the island exists and the bubble is not
// hidden. The halo look's caption window is not built yet, so there the answer is false.
bool haloCaptionShown();

// The state as the overlays take it at now: "off" when empty or stale.
std::string haloEffective(const HaloState& h, WallTime now);

} // namespace orv
