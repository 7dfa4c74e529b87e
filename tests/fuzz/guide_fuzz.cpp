// The catalogue file: whatever the bytes, reading them never faults; what is taken is valid JSON
// to an independent judge, and the state gets it back as the same value.
#include "fuzz/json_check.h"
#include "ui/guide.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The explicit length is needed because a string_view need not end in a zero byte.
void check(bool ok, const char* what, std::string_view in) {
    if (ok) return;
    std::fprintf(stderr, "guide_fuzz: %s\n%.*s\n", what, static_cast<int>(in.size()), in.data());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    std::string input(reinterpret_cast<const char*>(data), size);
    auto parsed = parseGuide(input);
    // Checked one way only: parseGuide may refuse valid JSON, but may not take anything else.
    if (parsed) check(fuzz::isJson(input), "took what is not JSON", input);

    VirtualClock clock;
    // Every path reads as the fuzz input and writes are dropped. Posted functions run at once on
    // this thread, while started tasks never run, so each input is handled without threads or real
    // files. The readFile lambda holds input by reference, so input must outlive g.
    Guide g({.clock = &clock,
             .localTime = [](WallTime) { return LocalTime{2027, 1, 1, 0, 0, 0}; },
             .readFile = [&](const std::string&, std::size_t) -> Result<std::string> { return input; },
             .writeFile = [](const std::string&, std::string_view) -> Status { return {}; },
             .post = [](std::function<void()> fn) { fn(); },
             .startTask = [](std::string, std::function<void()>) {},
             .sleep = [](Duration) {},
             .pickPhone = [] { return std::optional<GuidePhone>(); },
             .phoneLive = [] { return false; },
             .pushState = [] {},
             .showPage = [](const std::string&) {},
             .bringToFront = [] {},
             .previewSet = [](const std::string&, bool, int) {},
             .withConfig = [](const std::function<void(Config&)>&) {},
             .enterTipText = [] { return std::string(); },
             .log = [](const std::string&) {}});
    g.loadGuide();
    GuideView v = g.guideState();
    // A refused file must leave the catalogue null. The reverse is not demanded: a parsed file may
    // still give null, and then the round trip below is skipped.
    if (!parsed) check(v.guide.is_null(), "loaded what the parser refused", input);
    if (!v.guide.is_null()) {
        // With the default handler, dump throws on invalid UTF-8. Replacing the bad bytes instead
        // lets the comparison below report them as a changed value.
        std::string out = v.guide.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        auto again = parseGuide(out);
        // The has_value test must come first, since it guards the dereference when the dumped text
        // is refused.
        check(again.has_value() && *again == v.guide, "the state's catalogue does not read back as itself", input);
    }
    return 0;
}
