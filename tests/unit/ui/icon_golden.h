#pragma once
// SHA-256 of the tray icons, the same in the host and the Windows build: the rasters are drawn
// with correctly rounded arithmetic only, and the PNG encoder and zlib are the same versions.
#include "ui/icon.h"

#include <mbedtls/sha256.h>

#include <cstdio>
#include <span>
#include <string>

namespace orv::golden {

inline std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    unsigned char out[32];
    mbedtls_sha256(bytes.data(), bytes.size(), out, 0);
    std::string hex;
    char buf[3];
    for (unsigned char c : out) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
    }
    return hex;
}

struct IconGolden {
    const char* name;
    Rgba colour;
    const char* rasterSha;
    const char* icoSha;
};

inline constexpr IconGolden iconGoldens[] = {
    {"idle", colourIdle, "6a7eb6dd4740168443339ae8c02fce9e654831baeee04cea392725190595c55d",
     "b9095844b9d735991b5daff0e174098a2559a054a52dee6866f8e41cbe6bb380"},
    {"connected", colourConnected, "a8518c6e4b14cf3171f4d8bb3a2cc85cb71ab2f69877b06395b5d45fa04d755f",
     "e2e3b8517a7f64395c59c2c8cbcb3c692763b0cdf95e6ac06cb9e7297a9ce956"},
    {"paused", colourPaused, "963fe4e267455b3178b13bae9ded80404ede834048d3d708930eb972ea8e3b4f",
     "4ba71fcc8410c5a32e58eabd9911b8304fb30a23572e65130d2de8f69888a1a2"},
};

} // namespace orv::golden
