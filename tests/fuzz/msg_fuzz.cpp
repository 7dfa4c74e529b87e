// Decodes a line; whatever decodes must survive encode and decode unchanged, and must have been
// valid JSON to an independent parser.
#include "base/utf.h"
#include "link/msg.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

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

// Accepts everything; remembers why parsing stopped.
struct Syntax : nlohmann::json_sax<nlohmann::json> {
    int errorId = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        errorId = ex.id;
        return false;
    }
};

// Valid JSON to the independent parser, which also refuses (error 406) numbers past the range of a
// double that the grammar allows.
bool isJson(std::string_view s) {
    Syntax sax;
    return nlohmann::json::sax_parse(s, &sax, nlohmann::json::input_format_t::json, true, false) || sax.errorId == 406;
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
