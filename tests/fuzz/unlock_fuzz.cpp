// One connection to the unlock pipe per input: the first byte picks who connects (the owner of a
// saved set-up, another account, or a client that cannot be identified), the rest is what it sends.
// Whatever it sends, the service answers at most one whole line, a request it decodes survives
// its own encoding and was JSON to an independent parser, anyone but the owner changes no file,
// and the saved password never reaches a reply.
#include "base/clock.h"
#include "base/log.h"
#include "base/utf.h"
#include "signin/unlock.h"
#include "signin/unlock_service.h"

#include "../unit/fakes/fake_conn.h"
#include "../unit/signin/unlock_fakes.h"
#include "json_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace orv;
using fuzz::isJson;

const std::string owner = "S-1-5-21-7-7-7-1001";
const std::string otherUser = "S-1-5-21-7-7-7-1002";
const std::string password = "fuzzing password";

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool sameReq(const ulReq& a, const ulReq& b) {
    return a.Op == b.Op && a.User == b.User && a.Domain == b.Domain && a.Text == b.Text && a.Pub == b.Pub &&
           a.Sig == b.Sig && a.K == b.K && a.Alts == b.Alts;
}

struct World {
    VirtualClock clock;
    test::FakeUnlockFiles files;
    test::FakeLogon logon;
    std::map<std::string, std::string> saved; // the folder with the owner's set-up
    std::string pub;                          // the phone's key, for seeds that set up anew

    UnlockPorts ports() {
        return UnlockPorts{.clock = &clock,
                           .files = &files,
                           .dpapi = test::fakeDpapi,
                           .logonUserOK = [this](const std::string& u, const std::string& d,
                                                 const std::string& p) { return logon.check(u, d, p); },
                           .processStart = [](std::uint32_t) { return WallTime{}; },
                           .computerName = [] { return std::string("PC1"); },
                           .credProvRegistered = [] { return true; }};
    }
};

World& world() {
    static World* w = [] {
        setLogToStderr(false);
        auto* w = new World;
        w->logon.accounts[{"ada", "PC1"}] = password;
        test::TestPhone phone;
        w->pub = phone.pub();
        UnlockState ul(w->ports());
        auto e = ul.ulHandle(ulReq{.Op = "enroll", .User = "ada", .Text = password, .Pub = w->pub, .caller = owner});
        auto c = ul.ulHandle(ulReq{.Op = "confirm", .Text = e.Text, .caller = owner});
        if (!c.Ok) fault("no set-up to fuzz against", e.Error + c.Error);
        w->saved = w->files.files;
        return w;
    }();
    return *w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    World& w = world();
    w.files.files = w.saved;
    w.files.writes.clear();
    w.clock.advance(std::chrono::seconds(1));
    static const std::string callers[] = {owner, otherUser, ""};
    const std::string& who = callers[data[0] % 3];
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

    UnlockState ul(w.ports());
    test::FakeConn conn;
    conn.feed(in);
    conn.endInput();
    serveUnlock(conn, ul, [&] { return UnlockCaller{.sid = who, .pid = 4}; });
    auto lines = conn.lines();

    auto nl = in.find('\n');
    if (nl == std::string_view::npos && in.size() <= maxUnlockRequest) {
        if (!lines.empty()) fault("answered a line that never ended", in);
        return 0;
    }
    if (lines.size() > 1) fault("more than one reply", in);
    if (lines.empty()) return 0;
    const std::string& reply = lines[0];
    if (reply != "ok" && reply != "no" && reply != "none") {
        if (!decodeUlResp(reply)) fault("a reply that is not the record", reply);
        if (!validUtf8(reply) || !isJson(reply)) fault("a reply that is not JSON", reply);
    }
    if (reply.find(password) != std::string::npos) fault("the password in a reply", reply);
    if (who != owner && w.files.files != w.saved) fault("another caller changed the files", in);

    if (nl != std::string_view::npos) {
        std::string_view line = in.substr(0, nl);
        if (auto req = decodeUlReq(line)) {
            if (!isJson(sanitizeUtf8(line))) fault("decoded a line that is not JSON", line);
            std::string again = encodeUlReq(*req);
            auto back = decodeUlReq(again);
            if (!back) fault("own line does not decode", again);
            if (!sameReq(*back, *req)) fault("round trip changed the request", again);
            if (encodeUlReq(*back) != again) fault("encoding is not stable", again);
        }
    }
    return 0;
}
