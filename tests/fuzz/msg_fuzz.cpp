// Decodes a line; whatever decodes must survive encode and decode unchanged, and must have been
// valid JSON to an independent parser.
#include "base/utf.h"
#include "link/msg.h"

#include "json_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using orv::fuzz::isJson;

[[noreturn]] void fault(const char* what, std::string_view a, std::string_view b) {
    std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()), a.data(),
                 static_cast<int>(b.size()), b.data());
    std::abort();
}

// The independent parser rejects lone surrogate escapes, which the decoder turns into U+FFFD.
bool hasSurrogateEscape(std::string_view s) {
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == '\\' && s[i + 1] == 'u') {
            char c = s[i + 2];
            if (c == 'd' || c == 'D') return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto first = orv::decodeMsg(in);
    if (!first) return 0;

    if (!hasSurrogateEscape(in) && !isJson(orv::sanitizeUtf8(in))) fault("decoded a line that is not JSON", in, "");

    std::string line = orv::encodeLine(*first);
    if (!orv::validUtf8(line)) fault("encoded invalid UTF-8", line, "");
    auto second = orv::decodeMsg(line);
    if (!second) fault("own line does not decode", line, "");
    if (!second->sameFields(*first)) fault("round trip changed the record", line, orv::encodeLine(*second));
    std::string again = orv::encodeLine(*second);
    if (again != line) fault("encoding is not stable", line, again);
    // A guide passes lone surrogate escapes through as the phone sent them.
    if (!hasSurrogateEscape(line) && !isJson(line)) fault("own line is not JSON", line, "");
    return 0;
}
