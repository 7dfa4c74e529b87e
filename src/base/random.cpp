/*
 * Makes random bytes, hexadecimal text and six-digit codes. Each goes through fill, which either
 * fills the whole buffer from osRandom or ends the process, so callers have no failure to check.
 */
#include "base/random.h"

#include "base/log.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace orv {

namespace {

// 4294 whole runs of a million fit below 2^32; samples past them are redrawn.
constexpr std::uint32_t codeSpan = 1000000;
constexpr std::uint32_t codeLimit = (0xffffffffu / codeSpan) * codeSpan;

void fill(void* buf, std::size_t n) {
    if (n == 0) return;
    if (!osRandom(buf, n)) {
        logLine("random: the system's cryptographic source failed");
        std::abort();
    }
}

} // namespace

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    fill(out.data(), n);
    return out;
}

std::string randomHex(std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string raw = randomBytes(n);
    std::string out;
    out.reserve(2 * n);
    for (unsigned char b : raw) {
        // The high half comes first, so byte 0xA7 becomes "a7".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::optional<std::uint32_t> codeFromSample(std::uint32_t sample) {
    // codeLimit is 4294 * 1000000 = 4294000000. Sample 4293999999 gives 999999, while 4294000000
    // is refused and randomCode draws again.
    if (sample >= codeLimit) return std::nullopt;
    return sample % codeSpan;
}

std::string randomCode() {
    for (;;) {
        std::uint32_t sample = 0;
        fill(&sample, sizeof sample);
        if (auto code = codeFromSample(sample)) return fmt::format("{:06}", *code);
    }
}

} // namespace orv
