// The byte stream of one connection that has not signed in, taken as the server's reader task takes
// it: its line reader with the pre-sign-in limit, the pre-sign-in check of each line, then the
// pairing handlers. Whatever it holds, the PC answers only with the pre-sign-in kinds, every answer
// is a whole record, a connection signs in only with a code, a QR secret or a token the PC really
// handed out, and the connection never holds more heap at once than peakBound.
#include "base/clock.h"
#include "base/log.h"
#include "base/utf.h"
#include "link/dispatch.h"
#include "link/listen.h"
#include "link/msg.h"
#include "link/pair.h"
#include "link/server.h"

#include "../unit/fakes/program.h"

#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace {

using namespace orv;

// The most heap one connection may hold at once before it signs in. The reader's buffer is a fixed
// cost of every connection (readBufferSize, 16 line limits). On top of it, one line: a line the
// check refuses is gathered (at most one buffer more) and closes the connection undecoded. An
// accepted line is at most maxPreAuthLine bytes, and its record holds no more than the list caps:
// 150 targets (144 bytes each, 256 slots once the list grows past 128, both copies alive while it
// grows: 54 KiB), 256 steps (9 KiB while growing), 64 monitors and 64 addresses (4 KiB), about 17
// line limits; its texts take at most three times the line (a bad byte becomes U+FFFD). With the
// pairing's answers and timers that is about 19 (crafted lines reach 18). 24 leave that room and
// stay well below one uncapped list (1,365 targets in a 4 KiB line: 288 KiB once grown) or one long
// line decoded unchecked (64 KiB of text next to its line and the buffer).
constexpr std::int64_t peakBound = readBufferSize + 24 * maxPreAuthLine;

// Heap bytes live now and at the most while one input runs, on this thread only (libFuzzer's own
// threads allocate too).
constinit thread_local bool counting = false;
std::int64_t live = 0, peak = 0;

void say(std::string_view s) {
    // No stdio here: the allocator's hooks must not allocate.
    while (!s.empty()) {
        ssize_t n = ::write(2, s.data(), s.size());
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

void sayNumber(std::int64_t v) {
    char buf[24];
    char* p = buf + sizeof buf;
    bool neg = v < 0;
    std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (neg) *--p = '-';
    say(std::string_view(p, static_cast<std::size_t>(buf + sizeof buf - p)));
}

void onMalloc(const volatile void*, std::size_t n) {
    if (!counting) return;
    live += static_cast<std::int64_t>(n);
    peak = std::max(peak, live);
    if (live > peakBound) {
        // Here, so the trace shows the allocation that crossed the bound.
        counting = false;
        say("a connection before sign-in holds ");
        sayNumber(live);
        say(" heap bytes, bound ");
        sayNumber(peakBound);
        say("\n");
        __sanitizer_print_stack_trace();
        std::abort();
    }
}

void onFree(const volatile void* p) {
    if (!counting || !p) return;
    // Still allocated while the hook runs. Blocks from before the input count too: live may go
    // below zero, which only makes the figure smaller by what the input let go of.
    live -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(p));
}

// What the harness itself does is not the connection's cost.
struct NotCounted {
    bool was = std::exchange(counting, false);
    ~NotCounted() { counting = was; }
};

VirtualClock* vclock;
Config store;
int hexCount = 0;
std::set<std::string> handedOut;

// Known values, so the seeds can pair: the first code is 123456, the first QR secret and the
// stored token are fixed.
const std::string storedToken(48, 'a');

[[noreturn]] void fault(const char* what, std::string_view detail) {
    counting = false;
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool preAuthKind(const std::string& t) {
    static const std::set<std::string> ok = {"pong",    "error", "pair_code_shown", "paired",
                                             "welcome", "away",  "toggle",          "unauthorized"};
    return ok.count(t) > 0;
}

// The peer's side: the reader gets the input as fast as it asks, all of it that fits its buffer
// (any transport's worst case); what the PC writes is checked line by line and not kept.
class StreamConn final : public Conn {
public:
    explicit StreamConn(std::string_view in) : in_(in) {}

    Result<std::size_t> read(char* buf, std::size_t n) override {
        if (closed_) return fail("use of closed network connection");
        std::size_t k = std::min(n, in_.size());
        std::memcpy(buf, in_.data(), k);
        in_.remove_prefix(k);
        return k; // 0: end of stream
    }

    Status write(std::string_view bytes) override {
        NotCounted harness;
        if (closed_) return fail("use of closed network connection");
        pending_.append(bytes);
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            auto out = decodeMsg(line);
            if (!out) fault("an answer does not decode", line);
            if (!preAuthKind(out->T)) fault("answer of a kind not sent before sign-in", out->T);
            if (out->T == "paired") handedOut.insert(out->Token);
            // Signed in: what follows is no longer the pre-sign-in path.
            if (out->T == "welcome") harness.was = false;
        }
        return {};
    }

    void close() override { closed_ = true; }
    std::string remoteAddr() const override { return "127.0.0.1:50000"; }
    void setReadDeadline(WallTime) override {}
    void setWriteDeadline(WallTime) override {}

private:
    std::string_view in_;
    std::string pending_;
    bool closed_ = false;
};

void checkClient(const Client& c) {
    NotCounted harness;
    if (c.authed.load() && !handedOut.count(c.token)) fault("signed in with a token the PC never gave", c.token);
    if (runeCount(c.device) > deviceNameMax) fault("device name too long", c.device);
    for (std::size_t i = 0; i < c.device.size();) {
        char32_t r = decodeRune(c.device, i);
        if (r < 0x20 || (r >= 0x7F && r < 0xA0)) fault("control character in the device name", c.device);
    }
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
        while (s.size() < 2 * n)
            s += s;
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
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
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
    handedOut = {storedToken};
    currentQRSecret(); // "0101..." : the seeds know it

    live = 0;
    peak = 0;
    counting = true;
    {
        // The reader task's loop until sign-in (handleConn in link/server.cpp), on this thread: a
        // thread of its own for every input would cost most of the time of one.
        auto conn = std::make_shared<StreamConn>(std::string_view(reinterpret_cast<const char*>(data), size));
        auto c = std::make_shared<Client>(conn);
        LineReader reader(*conn);
        bool first = true;
        while (!c->authed) {
            reader.setShortLimit(maxPreAuthLine);
            auto line = reader.readLine();
            if (!line) break;
            auto pre = preAuthLine(*line);
            if (pre.close) break;
            if (!pre.msg) continue;
            // The line's `n` sets how long the phone waited before it, within the read deadline
            // (10 s for the first line, 45 s after each): rate limits and expiry get tried.
            std::int64_t limit = std::exchange(first, false) ? 10 : 45;
            vclock->advance(std::chrono::seconds(pre.msg->N < 0 ? -(pre.msg->N % limit) : pre.msg->N % limit));
            handleUnauthed(c, *pre.msg);
            checkClient(*c);
        }
        conn->close();
        counting = false;
        std::lock_guard lk(clientsMu);
        std::erase(clients, c);
        if (lastActive == c) lastActive = nullptr;
    }
    if (peak > peakBound) fault("a connection before sign-in passed the heap bound", std::to_string(peak));
    return 0;
}
