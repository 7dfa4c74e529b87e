/*
 * Converts between raw pixels and PNG bytes with libspng, entirely in memory. Each direction makes
 * its own context, held by a unique_ptr so that every early return frees it, and turns libspng's
 * error codes into a failed Result through pngError. Decoding gives RGBA whatever the source's
 * color type.
 */
#include "core/png.h"

#include <spng.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace orv {

namespace {

struct SpngFree {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngFree>;

std::unexpected<Error> pngError(int err) { return fail(std::string("png: ") + spng_strerror(err)); }

} // namespace

Result<std::vector<std::uint8_t>> encodePng(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                            std::uint32_t height, PngColor color) {
    std::size_t bpp = color == PngColor::rgba ? 4 : 1;
    // Widened to size_t before multiplying, so the product is not computed in 32 bits; 2 by 3
    // pixels of rgba need 24 bytes.
    if (pixels.size() != std::size_t{width} * height * bpp) return fail("png: pixel count does not match the size");
    SpngCtx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return fail("png: out of memory");
    // Without this option there is no internal buffer for spng_get_png_buffer to hand over.
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = color == PngColor::rgba ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_GRAYSCALE;
    if (int err = spng_set_ihdr(ctx.get(), &ihdr)) return pngError(err);
    if (int err = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
        return pngError(err);
    std::size_t len = 0;
    int err = 0;
    // libspng gives up ownership of this malloc'ed buffer, so it is released with free once
    // copied.
    std::unique_ptr<void, decltype(&std::free)> buf(spng_get_png_buffer(ctx.get(), &len, &err), &std::free);
    if (!buf || err) return pngError(err);
    auto* bytes = static_cast<const std::uint8_t*>(buf.get());
    return std::vector<std::uint8_t>(bytes, bytes + len);
}

Result<PngImage> decodePng(std::span<const std::uint8_t> png, std::uint32_t maxSide) {
    SpngCtx ctx(spng_ctx_new(0));
    if (!ctx) return fail("png: out of memory");
    // Set before the header is read, so an oversized image fails there, before memory for its
    // pixels is allocated.
    spng_set_image_limits(ctx.get(), maxSide, maxSide);
    spng_set_png_buffer(ctx.get(), png.data(), png.size());
    spng_ihdr ihdr{};
    if (int err = spng_get_ihdr(ctx.get(), &ihdr)) return pngError(err);
    std::size_t need = 0;
    if (int err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &need)) return pngError(err);
    PngImage img{ihdr.width, ihdr.height, std::vector<std::uint8_t>(need)};
    if (int err = spng_decode_image(ctx.get(), img.rgba.data(), img.rgba.size(), SPNG_FMT_RGBA8, 0))
        return pngError(err);
    return img;
}

} // namespace orv
