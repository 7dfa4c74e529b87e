#pragma once
// An independent judge of JSON for the fuzz targets: nlohmann's parser, keeping nothing.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::fuzz {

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
inline bool isJson(std::string_view s) {
    Syntax sax;
    return nlohmann::json::sax_parse(s, &sax, nlohmann::json::input_format_t::json, true, false) || sax.errorId == 406;
}

} // namespace orv::fuzz
