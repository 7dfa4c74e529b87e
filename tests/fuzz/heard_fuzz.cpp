// The heard log's file: whatever the bytes, reading never faults; the log read has at most 40
// entries with ids in range and strictly increasing, none pending, and writes back as itself.
#include "fuzz/json_check.h"
#include "ui/guide.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok, const char* what, std::string_view in) {
    if (ok) return;
    std::fprintf(stderr, "heard_fuzz: %s\n%.*s\n", what, static_cast<int>(in.size()), in.data());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto log = parseHeard(input);
    check(log.size() <= heardMax, "more than 40 entries", input);
    for (std::size_t i = 0; i < log.size(); ++i) {
        check(log[i].T > 0 && log[i].T <= 253402300799999, "an id out of range", input);
        check(i == 0 || log[i].T > log[i - 1].T, "ids not increasing", input);
        check(log[i].State != "pending", "a pending entry after a restart", input);
    }
    if (!log.empty()) check(parseGuide(input).has_value() && fuzz::isJson(input), "read what is not JSON", input);
    std::string out = heardFileJSON(log);
    check(fuzz::isJson(out), "own file is not JSON", out);
    check(parseHeard(out) == log, "the log does not read back as itself", out);
    return 0;
}
