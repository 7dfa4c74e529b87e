#include "media/imaging.h"

#include "core/base64.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace orv {

namespace {

int tilesAcross(int n) { return (n + streamTile - 1) / streamTile; }

bool validFrame(const Frame& f) {
    return f.width > 0 && f.height > 0 &&
           f.px.size() >= static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) * 4;
}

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
    for (int t : tiles)
        if (t >= 0 && t < tw * th) marked[static_cast<std::size_t>(t)] = 1;

    struct Run {
        int x0, x1, y0, y1;
    };
    auto close = [&](const Run& r) {
        out.push_back({r.x0 * streamTile, r.y0 * streamTile, std::min(width, r.x1 * streamTile),
                       std::min(height, r.y1 * streamTile)});
    };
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
    for (const Run& r : open) close(r);
    return out;
}

namespace {

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void onJpegError(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->text);
    std::longjmp(e->jump, 1);
}

void noJpegOutput(j_common_ptr) {}

// Only plain C objects live in this frame: the error path leaves it by longjmp.
bool compress(const Frame& f, const PixelRect& r, int quality, unsigned char** out, unsigned long* size,
              JpegError& err) {
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = onJpegError;
    err.mgr.output_message = noJpegOutput;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, size);
    cinfo.image_width = static_cast<JDIMENSION>(r.x1 - r.x0);
    cinfo.image_height = static_cast<JDIMENSION>(r.y1 - r.y0);
    cinfo.input_components = 4;
    // The capture's own byte order, read in place: no converted copy of the rectangle.
    cinfo.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = static_cast<std::size_t>(f.width) * 4;
    JSAMPROW rows[16];
    while (cinfo.next_scanline < cinfo.image_height) {
        JDIMENSION n = 0;
        while (n < 16 && cinfo.next_scanline + n < cinfo.image_height) {
            std::size_t y = static_cast<std::size_t>(r.y0) + cinfo.next_scanline + n;
            rows[n++] = const_cast<JSAMPROW>(f.px.data() + y * stride + static_cast<std::size_t>(r.x0) * 4);
        }
        jpeg_write_scanlines(&cinfo, rows, n);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

} // namespace

Result<std::string> encodeRect(const Frame& frame, const PixelRect& r, int quality) {
    if (!validFrame(frame)) return fail("jpeg: no frame");
    if (r.x0 < 0 || r.y0 < 0 || r.x1 > frame.width || r.y1 > frame.height || r.x0 >= r.x1 || r.y0 >= r.y1)
        return fail("jpeg: rectangle outside the frame");
    if (r.x1 - r.x0 > JPEG_MAX_DIMENSION || r.y1 - r.y0 > JPEG_MAX_DIMENSION) return fail("jpeg: rectangle too large");
    JpegError err{};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    bool ok = compress(frame, r, std::clamp(quality, 1, 100), &out, &size, err);
    std::string text;
    if (ok) text = base64({out, static_cast<std::size_t>(size)});
    std::free(out);
    if (!ok) return fail(std::string("jpeg: ") + err.text);
    return text;
}

} // namespace orv
