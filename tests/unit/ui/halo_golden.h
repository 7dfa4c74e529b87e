/*
 * Holds fixed halo frames and island views, each with the SHA-256 its finished pixels must have,
 * and the helpers that turn a case into pixels. haloSha() renders and hashes a halo case in one
 * go, while paintIsland() returns the island's bytes and, on request, its layout. Everything that
 * could vary, such as time, bar heights and text sizes, is a constant here. One changed byte
 * changes the hash, so a deliberate change to the drawing needs new hashes.
 */
#pragma once
// Halo frames and island paints whose bytes both builds must agree on: the pixel code is
// compiled without fused multiply-adds and uses sqrt rather than hypot.
#include "ui/halo.h"
#include "ui/island.h"
#include "unit/ui/icon_golden.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orv::golden {

struct HaloCase {
    const char* name;
    // Side in pixels; in the cases below it is 232 times the scale, as in 348 for 1.5.
    int size;
    double scale;
    haloFrame frame;
    const char* sha;
};

// Heights climb 0, 1/6, ... 1 and start over every seven bars. Neighbours always differ, so bars
// shifted by one place would change the hash.
inline std::vector<double> rampBars() {
    std::vector<double> b(haloBars);
    for (int i = 0; i < haloBars; ++i)
        b[i] = (i % 7) / 6.0;
    return b;
}

// Fields left out keep haloFrame's defaults, so changing a default can change these hashes. "miss
// half" has done at 0.5 to catch the blend between the running and the ended look.
inline std::vector<HaloCase> haloCases() {
    return {
        {"listening", 232, 1.0,
         haloFrame{.alpha = 1, .level = 0.6, .angle = 30, .arcs = 100, .wave = -1, .now = 1.25, .bars = rampBars()},
         "4c0c85c4bb47411ccee015d6cff411c4b0a6d30cf2fdf6bff178e5355a09d759"},
        {"thinking wave", 232, 1.0,
         haloFrame{.alpha = 0.8, .level = 0.1, .spin = 1, .hue = 1, .angle = 300, .arcs = 10, .wave = 0.3, .now = 4,
                   .bars = rampBars()},
         "2c046824d7ea4fb55a383a3a9220df7775f95dd869ee25e1b14cff5e2aaa514c"},
        {"asking", 232, 1.0, haloFrame{.alpha = 1, .hue = 0.5, .angle = 90, .wave = -1, .ask = 1, .now = 2.5}, "8453fa5634c9a1007124972e47e7e82ee013d779e4cf17f969d8df7881fb91c1"},
        {"done no tint", 232, 1.0, haloFrame{.alpha = 1, .wave = -1, .done = 1, .mark = markCheck}, "ab22956258bca3b918844bf6ed85d376af7d84b9851efad80c8cc4e18ccf220c"},
        {"miss half", 348, 1.5,
         haloFrame{.alpha = 1, .wave = 0.9, .done = 0.5, .tint = haloAmber, .mark = markQuestion, .bars = rampBars()},
         "7b2da21f03320623c837fe899020545be6850f2cfbb68dbd6fd76370492b93d5"},
        {"err", 464, 2.0, haloFrame{.alpha = 0.5, .wave = -1, .done = 1, .tint = haloRed, .mark = markCross}, "22eb38eeb898d8701c8c288c16f3df038426f9ad485b7ae44d0719cd2f1da45a"},
    };
}

struct IslandCase {
    const char* name;
    islandView view;
    // Text sizes are given rather than measured, so the layout does not depend on the fonts
    // installed.
    int textW, textH, auxW;
    double scale;
    bool rtl;
    const char* sha;
};

inline std::vector<IslandCase> islandCases() {
    return {
        {"compact", {.kind = islandCompact, .text = "Orva", .color = haloMint, .lines = 1}, 40, 17, 0, 1.0, false, "18feb1c15d0edd6842cee77a27ca95de17ef0296b68b86f835b9dacaaaee5c51"},
        {"listen", {.kind = islandListen, .text = "Listening", .color = haloCyan, .lines = 1}, 70, 17, 0, 1.0, false,
         "5897f8d8eca7699aad400d810b943f94181cd4f6213228a28ae447000d62bca7"},
        {"think", {.kind = islandThink, .text = "One moment", .color = haloViolet, .lines = 1}, 80, 17, 0, 1.5, false,
         "d4fa588e3ba2038a7397736b8232a05c26de2567ba021168badcdd93246c4080"},
        {"ended cross", {.kind = islandEnded, .text = "No", .color = haloRed, .mark = markCross, .lines = 2}, 30, 20, 0,
         1.5, false, "ea94c459b40a3b0c9397a5c0ea4a4ca580c22cad0019fe4669c6728fb4d8adf6"},
        {"dictate stop", {.kind = islandDictate, .text = "hello", .color = islandRec, .btn = btnStop, .lines = 1}, 50,
         20, 36, 1.0, false, "809b55081885c695e3f6dbf66dfb73519bd89109fbbb21e29244854a792752f6"},
        {"text start rtl", {.kind = islandText, .text = "x", .color = islandGrey, .btn = btnStart, .lines = 3}, 120, 40,
         0, 1.5, true, "d09f1cea6f1f6eb225caf26a671c77332fbeb27b3ff98fbead020d4cb7b59848"},
    };
}

// The island case painted as the window paints it: background, icon and button, outline.
inline std::vector<std::uint8_t> paintIsland(const IslandCase& c, islandLay* out = nullptr) {
    islandLay l = islandLayout(c.view, c.textW, c.textH, c.auxW, c.scale, c.rtl);
    // The returned bytes carry no dimensions; a caller that needs them passes out, and null skips
    // it.
    if (out) *out = l;
    const int stride = 4 * l.w;
    // The cast comes first so that the product is computed as size_t, not int.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(stride) * l.h);
    // Four bytes a pixel in the order blue, green, red, alpha, opaque to begin with.
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = static_cast<std::uint8_t>(islandBg.b);
        px[i + 1] = static_cast<std::uint8_t>(islandBg.g);
        px[i + 2] = static_cast<std::uint8_t>(islandBg.r);
        px[i + 3] = 255;
    }
    // b points into px without owning it, so px must not be resized until painting is done.
    islandBuf b{px.data(), stride, px.size()};
    islandAnim a;
    // Six fixed heights from 0.2 to 0.95.
    for (int i = 0; i < 6; ++i)
        a.bars[i] = 0.2 + 0.15 * i;
    a.now = 0.4;
    islandPaint(b, a, 0, c.scale, c.view, l);
    // Comes last, since it shapes the corners of the finished picture with the layout's radius.
    islandShape(b, l.w, l.h, l.radius, c.scale);
    return px;
}

inline std::string haloSha(const HaloCase& c) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(c.size) * c.size * 4);
    // renderHalo() takes the frame by reference and may replace its bars, so it works on a copy
    // and the case stays as listed.
    haloFrame f = c.frame;
    renderHalo(buf.data(), c.size, f, c.scale);
    return sha256Hex(buf);
}

} // namespace orv::golden
