#pragma once
// The program's own synthesised input: every event carries injectedTag, so the keyboard hook can
// tell it from the user's and count it.
#include "base/clock.h"

#include <atomic>
#include <cstdint>

namespace orv {

inline constexpr std::uintptr_t injectedTag = 0x4F52564Cu; // "ORVL"

// Keyboard events the program has sent, and those its keyboard hook has seen.
extern std::atomic<std::int64_t> injectedSent;
extern std::atomic<std::int64_t> injectedSeen;

// Told, on the sending thread, each time events are counted as sent (the UI thread's hook watch,
// which runs only while some are outstanding). Must return at once.
extern std::atomic<void (*)()> injectedListener;

// Counts n keyboard events as sent. The only way injectedSent grows.
inline void noteInjected(std::int64_t n) {
    injectedSent += n;
    if (auto f = injectedListener.load()) f();
}

// Waits until the hook has seen mark events, at most max; false when it gave up. Without a hook
// (or with one Windows has dropped) this always runs out, so keep max short.
bool waitInjectedSeen(std::int64_t mark, Duration max);

// Counts every event sent and not yet seen as seen, and returns how many that was. Called when a
// stalled hook is replaced: a hook that was only slow may have counted more since the stall was
// noticed, so only what is outstanding now is credited. The credit never takes seen past sent
// and never lowers it: seen may be ahead for a moment, since events are counted as sent only
// after SendInput returns and the hook may see them first.
std::int64_t creditUnseen(std::atomic<std::int64_t>& seen, const std::atomic<std::int64_t>& sent);

} // namespace orv
