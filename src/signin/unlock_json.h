#pragma once
// The JSON of the unlock records: one flat object per line, read strictly and written without a
// copy of any value left behind. Values may be passwords and keys: every string is decoded into
// a buffer reserved to its full size first, and an output is reserved to its bound before it is
// written, so no buffer is ever grown (a grown string frees its old copy without wiping it).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::uljson {

// Reads one object; every value must be read or skipped by the member callback.
class Reader {
public:
    explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // The whole text is one object, with nothing but white space after it. member gets each key
    // and reads its value; false from it refuses the object.
    bool object(const std::function<bool(std::string_view key, Reader&)>& member);

    // A value of the record's types; null leaves the value empty. Strings must be valid UTF-8
    // (escapes included: a lone surrogate is refused).
    bool string(std::string& out);
    bool boolean(bool& out);
    // An array of strings, at most max of them.
    bool strings(std::vector<std::string>& out, std::size_t max);
    // Any value, nested at most a few levels.
    bool skip();

private:
    void ws();
    bool literal(std::string_view word);
    // The comma-separated items up to the closing byte (the opening one already read).
    bool items(char close, const std::function<bool()>& item);
    bool colon();
    bool stringToken(std::string& out);
    bool skipValue(int depth);
    bool skipString();
    bool number();

    const char* p_;
    const char* end_;
};

// Appends to a string reserved beforehand to bound(); the members follow in the order written.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}
    void begin() { out_.push_back('{'); }
    void end() { out_.push_back('}'); }
    void string(std::string_view key, std::string_view v);
    void boolean(std::string_view key, bool v);
    void strings(std::string_view key, const std::vector<std::string>& v);

    // The most a string (with quotes) or a member (with key and comma) can take.
    static std::size_t stringBound(std::string_view v) { return 6 * v.size() + 2; }
    static std::size_t memberBound(std::string_view key, std::string_view v) {
        return stringBound(key) + stringBound(v) + 2;
    }

private:
    void key(std::string_view k);
    void text(std::string_view v);
    std::string& out_;
    bool first_ = true;
};

} // namespace orv::uljson
