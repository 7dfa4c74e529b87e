#pragma once
// The still picture of the PC's screen for the phone: the virtual desktop (or a part of it)
// captured at full size, shrunk in one pass by box averaging, as a Base64 JPEG that always fits
// one line of the link.
#include "base/error.h"
#include "core/jpeg.h"
#include "link/client.h"
#include "link/msg.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orv {

constexpr int snapshotQuality = 72;
constexpr std::int64_t snapshotDefaultWidth = 1400, snapshotMaxWidth = 2560;
// The picture's share of a line: the rest is room for the reply's other fields.
constexpr std::size_t snapshotBudget = maxLine - 1024;

extern const Error screenErr; // "no screen to capture"

struct SnapSize {
    int w = 0, h = 0;
    bool operator==(const SnapSize&) const = default;
};
// At most largest wide (never enlarged), the height in proportion, at least 1.
SnapSize shrinkSize(int w, int h, std::int64_t largest);

// Each output pixel the integer mean of its block of source pixels, per channel; out is resized
// to ow·oh·4 bytes (blue, green, red, 255).
void shrinkBox(const Frame& src, int ow, int oh, std::vector<std::uint8_t>& out);

// The frame at most largest wide as a Base64 JPEG of quality 72 no longer than budget; smaller
// when a busy picture needs more.
Result<std::string> snapshotJpeg(const Frame& src, std::int64_t largest, std::size_t budget = snapshotBudget);

// The screen rectangle at most largest wide (Windows build; the host has no screen).
Result<std::string> captureArea(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::int64_t largest);

struct ScreenImage {
    std::string png; // Base64 JPEG, named as the message names it
    std::int64_t x = 0, y = 0, w = 0, h = 0;
};
Result<ScreenImage> captureScreen(std::int64_t largest);

// The "screen" answer for an asked width (outside 1..2560: 1400): the picture and the geometry,
// or the error.
Msg screenReply(std::int64_t width);

// Answers a phone's "screen": offered to the sign-in route first, then captured here.
void sendScreen(const ClientPtr& c, std::int64_t width);

} // namespace orv
