// Settings files: whatever the bytes, decoding, normalising and encoding never fault, the
// written file reads back as the same record, and the statistics date is always a date.
#include "core/config.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok, const char* what, const std::string& out) {
    if (ok) return;
    std::fprintf(stderr, "config_fuzz: %s\n%s\n", what, out.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Config first = decodeConfig(input, nullptr);
    normalizeConfig(first, [] { return std::string("00112233aabbccdd"); });
    std::string out = encodeConfig(first);
    bool valid = false;
    Config again = decodeConfig(out, &valid);
    check(valid, "own output does not parse", out);
    check(again == first, "record changed through encoding", out);
    Config twice = again;
    normalizeConfig(twice, [] { return std::string("ffffffffffffffff"); });
    check(twice == first, "normalising twice differs", out);
    check(encodeConfig(again) == out, "encoding is not stable", out);
    // The statistics start comes from the file as it stands: any value must give a date.
    for (const char* lang : {"en", "he"})
        check(!statsDate(first.DictSince, lang).empty(), "no statistics date", out);
    return 0;
}
