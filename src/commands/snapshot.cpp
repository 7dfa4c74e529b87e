/*
 * Shrinks frames, encodes them as JPEG text within a size budget, and answers a phone's request
 * for the screen. snapshotJpeg takes its size from shrinkSize and its pixels from shrinkBox, and
 * retries smaller while the text is too long. sendScreen offers the request to logonRoute first
 * and otherwise sends what screenReply captures.
 */
#include "commands/snapshot.h"

#include "base/log.h"
#include "link/dispatch.h"

#include <algorithm>
#include <chrono>

namespace orv {

const Error screenErr = Error("no screen to capture");

// Keeps the proportions and never enlarges: 1920x1080 with largest 1280 gives 1280x720. A largest
// of 0 or less means no limit.
SnapSize shrinkSize(int w, int h, std::int64_t largest) {
    if (w <= 0 || h <= 0) return {};
    int ow = largest > 0 && largest < w ? static_cast<int>(largest) : w;
    auto oh = static_cast<int>(static_cast<std::int64_t>(h) * ow / w);
    return {ow, std::max(oh, 1)};
}

// Each output pixel is the average of a box of source pixels. The source rows must be packed,
// without padding, and ow and oh positive.
void shrinkBox(const Frame& src, int ow, int oh, std::vector<std::uint8_t>& out) {
    const int w = src.width, h = src.height;
    // The 255 stays as the fourth byte of each pixel, since the loops below write only three.
    out.assign(static_cast<std::size_t>(ow) * oh * 4, 255);
    std::vector<int> x0(ow), x1(ow);
    for (int ox = 0; ox < ow; ++ox) {
        x0[ox] = static_cast<int>(static_cast<std::int64_t>(w) * ox / ow);
        // Boxes meet without gaps: 5 columns into 2 give 0-1 and 2-4. At least one column each
        // keeps the divisor below from being zero.
        x1[ox] = std::max(x0[ox] + 1, static_cast<int>(static_cast<std::int64_t>(w) * (ox + 1) / ow));
    }
    std::vector<std::uint32_t> acc(static_cast<std::size_t>(ow) * 3);
    const std::size_t stride = static_cast<std::size_t>(w) * 4;
    for (int oy = 0; oy < oh; ++oy) {
        int y0 = static_cast<int>(static_cast<std::int64_t>(h) * oy / oh);
        int y1 = std::max(y0 + 1, static_cast<int>(static_cast<std::int64_t>(h) * (oy + 1) / oh));
        std::fill(acc.begin(), acc.end(), 0);
        for (int y = y0; y < y1; ++y) {
            const std::uint8_t* row = src.px.data() + stride * static_cast<std::size_t>(y);
            std::uint32_t* a = acc.data();
            for (int ox = 0; ox < ow; ++ox, a += 3) {
                std::uint32_t b = 0, g = 0, r = 0;
                for (const std::uint8_t *p = row + x0[ox] * 4, *e = row + x1[ox] * 4; p < e; p += 4) {
                    b += p[0];
                    g += p[1];
                    r += p[2];
                }
                a[0] += b;
                a[1] += g;
                a[2] += r;
            }
        }
        std::uint8_t* o = out.data() + static_cast<std::size_t>(oy) * ow * 4;
        const std::uint32_t rows = static_cast<std::uint32_t>(y1 - y0);
        for (int ox = 0; ox < ow; ++ox, o += 4) {
            // The 32-bit sums hold for boxes of up to 16,843,009 pixels, at 255 each.
            std::uint32_t n = rows * static_cast<std::uint32_t>(x1[ox] - x0[ox]);
            o[0] = static_cast<std::uint8_t>(acc[ox * 3] / n);
            o[1] = static_cast<std::uint8_t>(acc[ox * 3 + 1] / n);
            o[2] = static_cast<std::uint8_t>(acc[ox * 3 + 2] / n);
        }
    }
}

Result<std::string> snapshotJpeg(const Frame& src, std::int64_t largest, std::size_t budget) {
    if (!validFrame(src)) return fail(screenErr);
    std::vector<std::uint8_t> px;
    for (SnapSize s = shrinkSize(src.width, src.height, largest);;) {
        Result<std::string> jpeg;
        // At full width the height is unchanged too, so the frame is encoded without a copy.
        if (s.w == src.width) {
            jpeg = encodeRect(src, {0, 0, s.w, s.h}, snapshotQuality);
        } else {
            shrinkBox(src, s.w, s.h, px);
            jpeg = encodeRect(Frame{px, s.w, s.h}, {0, 0, s.w, s.h}, snapshotQuality);
        }
        // An encoding error ends the loop as well; only a text over budget is tried again.
        if (!jpeg || jpeg->size() <= budget) return jpeg;
        // A busy picture: the same at three quarters of the width, until it fits.
        if (s.w <= 64) return fail("screen: picture too large to send");
        logf("screen: {}x{} is {} KB of text; smaller", s.w, s.h, jpeg->size() / 1024);
        // Computed from the source and not from the last try, so losses don't add up: 1280, 960,
        // 720 and so on.
        s = shrinkSize(src.width, src.height, s.w * 3 / 4);
    }
}

Msg screenReply(std::int64_t width) {
    if (width < 1 || width > snapshotMaxWidth) width = snapshotDefaultWidth;
    auto start = std::chrono::steady_clock::now();
    auto shot = captureScreen(width);
    if (!shot) return Msg{.T = "screen", .Error = shot.error().message()};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Base64 spends 4 characters on 3 bytes, so 4096 characters count as 3 KB. Logged before the
    // text is moved out below.
    logf("screen: {}x{} -> {} KB in {}ms", shot->w, shot->h, shot->png.size() * 3 / 4096, ms);
    return Msg{.T = "screen", .Png = std::move(shot->png), .Dx = shot->x, .Dy = shot->y, .Sw = shot->w, .Sh = shot->h};
}

void sendScreen(const ClientPtr& c, std::int64_t width) {
    // Settled before routing, because the routed message carries the width.
    if (width < 1 || width > snapshotMaxWidth) width = snapshotDefaultWidth;
    if (logonRoute(c, Msg{.T = "screen", .N = width})) return;
    c->send(screenReply(width));
}

} // namespace orv
