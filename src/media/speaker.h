#pragma once
// The phone speaker: what the PC plays, captured, coded and streamed to one phone, switched from
// the tray, the page, its hotkey (press and hold), voice, the island and the phone.
#include "link/client.h"

#include <cstdint>
#include <string>

namespace orv {

constexpr int spkMinProto = 3;

// Switches the speaker; runs on a background task of the caller's. The reason is only logged.
void speakerSet(bool on, const std::string& reason);
bool speakerOn();
// The phone a speaker would play to (the rule of vnPhone).
ClientPtr speakerPhone();
// The disconnect clean-up: off when the speaker plays to that phone.
void speakerGone(const ClientPtr& c);
// The keyboard hook, on the UI thread: only atomics, then a task.
void speakerHotkeyDown();
void speakerHotkeyUp();
// The phone's "spkvol": its volume in percent now.
void speakerVolume(std::int64_t pct);
// The island's wheel: the phone's volume while the speaker is on, else the PC's own.
void islandWheel(int notches);
// The island's pill and level meter while the speaker is on.
std::string speakerPill();
double speakerLevel();
// The tray item's label.
std::string speakerText();

} // namespace orv
