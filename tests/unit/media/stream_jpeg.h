#pragma once
// Reading back the JPEGs the program sends (the stream, the snapshot, the screenshot): Base64 JPEG
// decoded with libjpeg-turbo, and the quality it was made with, told by its first luminance quantiser.
#include "media/base64.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace orv::test {

struct Decoded {
    int w = 0, h = 0;
    int dcQuant = 0; // the luminance table's first value
    std::vector<std::uint8_t> rgb;
};

namespace jpegdetail {
struct DecodeError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
} // namespace jpegdetail

inline bool decodeJpeg(const std::string& jpeg, Decoded& out) {
    jpeg_decompress_struct d;
    jpegdetail::DecodeError err;
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = [](j_common_ptr c) {
        std::longjmp(reinterpret_cast<jpegdetail::DecodeError*>(c->err)->jump, 1);
    };
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d, TRUE);
    out.dcQuant = d.quant_tbl_ptrs[0] ? d.quant_tbl_ptrs[0]->quantval[0] : 0;
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    out.w = static_cast<int>(d.output_width);
    out.h = static_cast<int>(d.output_height);
    out.rgb.resize(static_cast<std::size_t>(out.w) * out.h * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(d.output_scanline) * out.w * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

// The Base64 text decoded; a failed test when it is not Base64 or not a JPEG.
inline Decoded decodeBase64Jpeg(const std::string& b64) {
    Decoded d;
    auto bytes = unbase64(b64);
    EXPECT_TRUE(bytes) << "not Base64";
    if (bytes) {
        EXPECT_TRUE(decodeJpeg(*bytes, d)) << "not a JPEG";
    }
    return d;
}

// Width and height of a Base64 JPEG; a failed test when it is not one.
inline std::pair<int, int> base64JpegSize(const std::string& b64) {
    Decoded d = decodeBase64Jpeg(b64);
    return {d.w, d.h};
}

// The quality a JPEG of the standard tables was made with, for the stream's three: libjpeg
// scales the luminance DC quantiser 16 to 5 at 85, 10 at 68 and 19 at 42.
inline int streamQualityOf(const Decoded& d) {
    switch (d.dcQuant) {
    case 5: return 85;
    case 10: return 68;
    case 19: return 42;
    default: return -d.dcQuant;
    }
}

} // namespace orv::test
