/*
 * Compresses a rectangle of a four-byte-per-pixel frame to JPEG and returns it as base64 text.
 * encodeRect checks the frame and the rectangle first, since compress reads rows straight from the
 * pixel buffer without bounds checks. libjpeg reports errors by a callback that must not return,
 * so they travel by longjmp back into compress and come out as a failed Result.
 */
#include "core/jpeg.h"

#include "core/base64.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace orv {

// Multiplied as size_t so that large sides don't overflow int. A 1920 by 1080 frame needs at least
// 8294400 bytes.
bool validFrame(const Frame& f) {
    return f.width > 0 && f.height > 0 &&
           f.px.size() >= static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) * 4;
}

namespace {

struct JpegError {
    // Must stay the first member: onJpegError casts the pointer to mgr back to the whole
    // JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which would end the process. The message is saved before the
// jump.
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
            // For a frame 100 wide, a rectangle at x0 10 and y0 5 starts at byte 5 * 400 + 40 =
            // 2040.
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
    // x1 and y1 are exclusive, so they may equal the frame's size, and an empty rectangle is
    // refused.
    if (r.x0 < 0 || r.y0 < 0 || r.x1 > frame.width || r.y1 > frame.height || r.x0 >= r.x1 || r.y0 >= r.y1)
        return fail("jpeg: rectangle outside the frame");
    if (r.x1 - r.x0 > JPEG_MAX_DIMENSION || r.y1 - r.y0 > JPEG_MAX_DIMENSION) return fail("jpeg: rectangle too large");
    JpegError err{};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    bool ok = compress(frame, r, std::clamp(quality, 1, 100), &out, &size, err);
    std::string text;
    if (ok) text = base64({out, static_cast<std::size_t>(size)});
    // jpeg_mem_dest allocates with malloc, hence free; base64 has read the bytes by now.
    std::free(out);
    if (!ok) return fail(std::string("jpeg: ") + err.text);
    return text;
}

} // namespace orv
