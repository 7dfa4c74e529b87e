// Lines from a phone that has not signed in, one connection per input: whatever they hold, the
// PC answers only with the pre-sign-in kinds, every answer is a whole record, and a connection
// signs in only with a code, a QR secret or a token the PC really handed out.
#include "base/clock.h"
#include "base/log.h"
#include "base/utf.h"
#include "link/dispatch.h"
#include "link/listen.h"
#include "link/msg.h"
#include "link/pair.h"

#include "../unit/fakes/fake_conn.h"
#include "../unit/fakes/program.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace orv;

VirtualClock* vclock;
Config store;
int hexCount = 0;

// Known values, so the seeds can pair: the first code is 123456, the first QR secret and the
// stored token are fixed.
const std::string storedToken(48, 'a');

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void setUp() {
    // The program's own wiring first, on fake adapters; then what this target watches.
    static orv::test::FakeProgram program;
    wireProgram(program.adapters());
    static VirtualClock clock;
    vclock = &clock;
    setLinkClock(vclock);
    setLogToStderr(false);
    auto inline_ = [](std::string, std::function<void()> fn) { fn(); };
    auto& p = pairPorts();
    p.startTask = inline_;
    p.randomHex = [](std::size_t n) {
        std::string s = fmt::format("{:02x}", ++hexCount % 256);
        while (s.size() < 2 * n) s += s;
        return s.substr(0, 2 * n);
    };
    p.randomCode = [] { return std::string("123456"); };
    p.withConfig = [](const std::function<void(Config&)>& change) { change(store); };
    p.phoneForToken = [](const std::string& token, const std::string&) {
        for (auto& ph : store.Phones)
            if (!token.empty() && sameSecret(ph.Token, token)) return ph.Name;
        return std::string();
    };
    p.phoneAge = [](const std::string&) { return std::int64_t{0}; };
    p.pcID = [] { return std::string("pc"); };
    dispatchPorts().startTask = inline_;
    listenPorts().startTask = inline_;
}

bool preAuthKind(const std::string& t) {
    static const std::set<std::string> ok = {"pong",    "error", "pair_code_shown", "paired",
                                             "welcome", "away",  "toggle",          "unauthorized"};
    return ok.count(t) > 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    resetPairing();
    hexCount = 0;
    store = Config{};
    store.Phones = {PairedPhone{.Name = "Stored", .Token = storedToken, .ID = "pid-stored"}};
    std::set<std::string> handedOut = {storedToken};
    currentQRSecret(); // "0101..." : the seeds know it

    auto conn = std::make_shared<test::FakeConn>();
    auto c = std::make_shared<Client>(conn);
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::size_t written = 0;
    while (!in.empty() && !c->authed.load()) {
        std::size_t nl = in.find('\n');
        std::string_view line = in.substr(0, nl);
        in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
        // The line's length sets how long the phone waited before it: rate limits and expiry get tried.
        vclock->advance(std::chrono::seconds(line.size() % 131));
        auto m = decodeMsg(line);
        if (!m) continue;
        handleUnauthed(c, *m);

        auto lines = conn->lines();
        for (; written < lines.size(); written++) {
            auto out = decodeMsg(lines[written]);
            if (!out) fault("an answer does not decode", lines[written]);
            if (!preAuthKind(out->T)) fault("answer of a kind not sent before sign-in", out->T);
            if (out->T == "paired") handedOut.insert(out->Token);
        }
    }

    if (c->authed.load() && !handedOut.count(c->token)) fault("signed in with a token the PC never gave", c->token);
    if (runeCount(c->device) > deviceNameMax) fault("device name too long", c->device);
    for (std::size_t i = 0; i < c->device.size();) {
        char32_t r = decodeRune(c->device, i);
        if (r < 0x20 || (r >= 0x7F && r < 0xA0)) fault("control character in the device name", c->device);
    }

    std::lock_guard lk(clientsMu);
    clients.clear();
    lastActive = nullptr;
    return 0;
}
