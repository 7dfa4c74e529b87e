// The update feed from the web site: whatever the bytes, decoding never faults, and a record it
// accepts always meets the rules the download relies on.
#include "core/update.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Aborting is how a broken rule reaches libFuzzer: it reports the crash and keeps the input that
// caused it. The input is printed with an explicit length because the fuzzer's bytes have no
// terminating zero.
void check(bool ok, const char* what, std::string_view in) {
    if (ok) return;
    std::fprintf(stderr, "update_fuzz: %s\n%.*s\n", what, static_cast<int>(in.size()), in.data());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto r = parseUpdateInfo(input);
    if (!r) {
        // A refusal has a rule too: its message must begin with the area, so a bare error from a
        // deeper parser fails here.
        check(r.error().message().starts_with("version file: "), "error without its area", input);
        return 0;
    }
    check(splitVersion(r->Version).has_value(), "accepted a bad version", input);
    auto addr = updateAddress(r->URL);
    // This check must come first, since the two after it read through addr and check does not
    // return on an empty result.
    check(addr.has_value(), "accepted an address off the site", input);
    check(addr->host == productSite || addr->host == "www." + std::string(productSite), "accepted another host", input);
    check(!addr->target.empty() && addr->target.front() == '/', "a target not starting with /", input);
    // Exactly 64 lower-case hex digits, the text form of 32 bytes; a single "A" fails.
    check(r->Sha256.size() == 64 && r->Sha256.find_first_not_of("0123456789abcdef") == std::string::npos,
          "accepted a bad sha256", input);
    check(r->Size >= 0 && r->Size <= updateMaxSize, "accepted a bad size", input);
    check(r->Notes.size() <= updateNotesLimit, "notes past their limit", input);
    return 0;
}
