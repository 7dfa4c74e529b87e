#pragma once
// The one-slot status line every subsystem sets, the countdown the phone starts, and the choice
// of what the preview bubble (or the island) shows from them.
#include "base/clock.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace orv {

inline constexpr int btnNone = 0;
inline constexpr int btnStop = 1;
inline constexpr int btnStart = 2;
inline constexpr int btnSpeakerOff = 3; // island only

inline constexpr int previewHideAfter = 4000;
inline constexpr auto timerRangShowFor = std::chrono::seconds(10);
inline constexpr unsigned previewTimerID = 7;
inline constexpr unsigned countdownTimerID = 8;

// Guarded by previewMu: set by any task, read on the UI thread.
struct PreviewLine {
    std::string text; // empty: no line
    bool sticky = false;
    WallTime until{};
    int btnWant = btnNone;
    WallTime timerEnd{}; // zero: no countdown
    std::string timerLabel;
    std::string timerRang; // the time's-up line; empty when none
    WallTime timerRangUntil{};
};
extern std::mutex previewMu;
extern PreviewLine previewLine;

// Shows one status line; the latest call wins; an empty text hides the line. Takes cfgMu and
// previewMu one after the other: the caller holds neither.
void previewSet(const std::string& text, bool sticky, int ms);
void setPreview(const std::string& text, bool sticky);
void showPreview(const std::string& text);
void showPreviewSticky(const std::string& text);
void setPreviewFor(const std::string& text, int ms);

// The phone's "timer": end in Unix milliseconds; 0 or less clears the countdown.
void setCountdown(std::int64_t end, const std::string& label);

// Whether a text is drawn right to left: its first letter is Hebrew or Arabic.
bool rtlFirst(std::string_view text);

std::string countdownText(Duration remaining, std::string_view label);
std::string timerRangText(std::string_view label);

struct PreviewPick {
    std::string text;
    int btn = btnNone;
    Duration hideIn{}; // 0: no hide time
    bool timerLine = false;
    bool operator==(const PreviewPick&) const = default;
};
PreviewPick previewPick(WallTime now);

// The countdown's tick: rings the countdown when it is due. stop: the tick timer is no longer
// needed; rang: the time's-up line was just set (the cue is the caller's, outside the lock).
struct CountdownStep {
    bool stop = false;
    bool rang = false;
    bool operator==(const CountdownStep&) const = default;
};
CountdownStep countdownStep(WallTime now);

// Lengths of the bubble in pixels at 96 dpi.
inline constexpr int bubbleMargin = 16;
inline constexpr int bubbleButton = 30;
inline constexpr int bubbleButtonGap = 10;
inline constexpr int bubbleMinWidth = 120;
inline constexpr int bubbleBottomGap = 28;

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Rect&) const = default;
};

struct PreviewBoxes {
    Rect button; // all zero without a button
    Rect text;
};
PreviewBoxes previewLayout(Rect client, bool button, bool rtl, int margin, int button_, int gap);

// The bubble's top-left corner for its size in the work area; moved: the user's bottom-centre
// point (x, y).
struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
Point bubblePlace(Rect work, int w, int h, bool moved, std::int64_t x, std::int64_t y, int bottomGap);

} // namespace orv
