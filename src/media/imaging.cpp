/*
 * Finds which tiles of a frame changed and merges them into pixel rectangles. diffTiles yields
 * row-by-row tile numbers, tx + tw * ty, which tileRects decodes; both must see the same width, or
 * the numbers point elsewhere.
 */
#include "media/imaging.h"

#include <algorithm>
#include <cstring>

namespace orv {

namespace {

// Rounds up, so a partial tile at the edge counts: two full tiles and one pixel give three.
int tilesAcross(int n) { return (n + streamTile - 1) / streamTile; }

// Compares row by row at 4 bytes a pixel, clipped at the right and bottom edges. It uses b's
// stride for both frames, so their sizes must be equal.
bool tileChanged(const Frame& a, const Frame& b, int tx, int ty) {
    const std::size_t stride = static_cast<std::size_t>(b.width) * 4;
    const std::size_t from = static_cast<std::size_t>(tx) * streamTile * 4;
    const std::size_t len = static_cast<std::size_t>(std::min(b.width, (tx + 1) * streamTile)) * 4 - from;
    const int yEnd = std::min(b.height, (ty + 1) * streamTile);
    for (int y = ty * streamTile; y < yEnd; ++y) {
        std::size_t at = stride * static_cast<std::size_t>(y) + from;
        if (std::memcmp(a.px.data() + at, b.px.data() + at, len) != 0) return true;
    }
    return false;
}

} // namespace

std::vector<int> diffTiles(const Frame* prev, const Frame& cur) {
    std::vector<int> out;
    if (!validFrame(cur)) return out;
    const int tw = tilesAcross(cur.width), th = tilesAcross(cur.height);
    // Tested first for each tile, so a null, invalid or differently sized prev is never read.
    const bool all = prev == nullptr || !validFrame(*prev) || prev->width != cur.width || prev->height != cur.height;
    out.reserve(all ? static_cast<std::size_t>(tw) * th : 16);
    for (int ty = 0; ty < th; ++ty)
        for (int tx = 0; tx < tw; ++tx)
            if (all || tileChanged(*prev, cur, tx, ty)) out.push_back(tx + tw * ty);
    return out;
}

std::vector<PixelRect> tileRects(std::span<const int> tiles, int width, int height) {
    std::vector<PixelRect> out;
    if (width <= 0 || height <= 0) return out;
    const int tw = tilesAcross(width), th = tilesAcross(height);
    std::vector<std::uint8_t> marked(static_cast<std::size_t>(tw) * th, 0);
    // Marking removes duplicates and ignores numbers outside the grid.
    for (int t : tiles)
        if (t >= 0 && t < tw * th) marked[static_cast<std::size_t>(t)] = 1;

    struct Run {
        int x0, x1, y0, y1;
    };
    auto close = [&](const Run& r) {
        out.push_back({r.x0 * streamTile, r.y0 * streamTile, std::min(width, r.x1 * streamTile),
                       std::min(height, r.y1 * streamTile)});
    };
    // open holds the runs that reach down to the row above.
    std::vector<Run> open, next;
    for (int ty = 0; ty < th; ++ty) {
        next.clear();
        std::vector<bool> continued(open.size(), false);
        const std::uint8_t* row = marked.data() + static_cast<std::size_t>(ty) * tw;
        for (int tx = 0; tx < tw;) {
            if (!row[tx]) {
                ++tx;
                continue;
            }
            int end = tx;
            while (end < tw && row[end]) ++end;
            bool grew = false;
            for (std::size_t i = 0; i < open.size(); ++i) {
                // Only an identical span grows. Columns 2–3 in rows 0 and 1, then 2–4 in row 2,
                // give two rectangles.
                if (!continued[i] && open[i].x0 == tx && open[i].x1 == end) {
                    continued[i] = true;
                    Run r = open[i];
                    r.y1 = ty + 1;
                    next.push_back(r);
                    grew = true;
                    break;
                }
            }
            if (!grew) next.push_back({tx, end, ty, ty + 1});
            tx = end;
        }
        for (std::size_t i = 0; i < open.size(); ++i)
            if (!continued[i]) close(open[i]);
        open.swap(next);
    }
    // Runs touching the last row have no later row to close them.
    for (const Run& r : open) close(r);
    return out;
}

} // namespace orv
