/*
 * Runs the timer on the preview line. setCountdown stores or clears the end time and wakes the UI
 * thread with wmCountdown; countdownStep checks it against the clock and, once it is reached,
 * swaps the countdown for a notice. The timer fields of previewLine are shared under previewMu,
 * and a default timerEnd means that no timer is running.
 */
#include "ui/preview.h"

#include "link/pair.h"
#include "link/status.h"
#include "ui/uithread.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace orv {

namespace {


// The latest Unix millisecond whose nanoseconds still fit a time (April 2262).
constexpr std::int64_t maxEndMillis = std::numeric_limits<std::int64_t>::max() / 1'000'000 - 1;

} // namespace

// end is in Unix milliseconds; zero or less cancels the timer. Either way a notice left by an
// earlier timer is cleared.
void setCountdown(std::int64_t end, const std::string& label) {
    {
        std::lock_guard lk(previewMu);
        if (end <= 0) {
            previewLine.timerEnd = {};
            previewLine.timerLabel.clear();
            previewLine.timerRang.clear();
        } else {
            // The phone's number is unchecked: past the range of a time it would wrap around.
            end = std::min(end, maxEndMillis);
            previewLine.timerEnd = WallTime(std::chrono::milliseconds(end));
            previewLine.timerLabel = label;
            previewLine.timerRang.clear();
            previewLine.timerRangUntil = {};
        }
    }
    postUI(wmCountdown);
}

std::string countdownText(Duration remaining, std::string_view label) {
    constexpr std::int64_t second = 1'000'000'000;
    std::int64_t ns = std::max<std::int64_t>(remaining.count(), 0);
    // 1.2 s left shows as 0:02, and 3599.5 s rounds up to 3600 and so takes the form with hours,
    // 1:00:00.
    std::int64_t s = ns / second + (ns % second != 0 ? 1 : 0); // rounded up, without overflow
    std::string time = s < 3600 ? fmt::format("{}:{:02}", s / 60, s % 60)
                                : fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    std::string out = "\xE2\x8F\xB1 " + time;
    std::string l = trimSpace(label);
    if (!l.empty()) out += " \xC2\xB7 " + std::string(label);
    return out;
}

std::string timerRangText(std::string_view label) {
    std::string l = trimSpace(label);
    if (l.empty()) return "\xE2\x8F\xB1 " + uiText("timesup");
    return "\xE2\x8F\xB1 " + l;
}

// Both flags stay false while the timer runs. Reaching the end clears timerEnd, so a timer reports
// rang only once and the next call just says stop.
CountdownStep countdownStep(WallTime now) {
    std::string timesUp = timerRangText(""); // looked up before the lock is taken
    std::lock_guard lk(previewMu);
    if (previewLine.timerEnd == WallTime{}) return {.stop = true};
    if (now < previewLine.timerEnd) return {};
    previewLine.timerRang = trimSpace(previewLine.timerLabel).empty() ? timesUp : timerRangText(previewLine.timerLabel);
    previewLine.timerRangUntil = now + timerRangShowFor;
    previewLine.timerEnd = {};
    previewLine.timerLabel.clear();
    return {.stop = true, .rang = true};
}

} // namespace orv
