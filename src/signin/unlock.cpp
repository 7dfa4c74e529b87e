/*
 * Turns unlock requests and replies into single JSON lines and back, runs one exchange on an open
 * connection, and judges from given facts whether a pipe is served by the sign-in service. On the
 * client's side ulExchange joins the parts: encodeUlReq builds the line, readUnlockLine collects
 * the answer and decodeUlResp parses it. Nothing is kept between calls. Output strings are
 * reserved from a computed size before they are filled, so a change to a record's format has to
 * change its size sum as well.
 */
#include "signin/unlock.h"

#include "base/secret.h"
#include "link/client.h"
#include "signin/unlock_json.h"

#include <fmt/format.h>

#include <array>

namespace orv {

void ulReq::wipe() {
    // In a member named wipe the plain name would find the member itself, hence orv::wipe. A
    // string field added to the record must join this list, or its bytes outlive the request.
    for (std::string* s : {&Op, &User, &Domain, &Text, &Pub, &Sig, &K, &caller})
        orv::wipe(*s);
    // The elements are wiped first, since clear() destroys them without overwriting their bytes.
    for (auto& a : Alts)
        orv::wipe(a);
    Alts.clear();
}

void ulResp::wipe() {
    for (std::string* s : {&Error, &Text, &K, &User, &V})
        orv::wipe(*s);
    // A wiped reply must not go on reading as a success.
    Ok = On = false;
}

// ---- JSON ----

std::string encodeUlReq(const ulReq& r) {
    using W = uljson::Writer;
    // The 8 covers the braces and the line feed, the 4 after "alts" its colon, brackets and comma,
    // and the 1 for each element its comma.
    std::size_t bound = 8 + W::memberBound("op", r.Op) + W::memberBound("user", r.User) +
                        W::memberBound("domain", r.Domain) + W::memberBound("text", r.Text) +
                        W::memberBound("pub", r.Pub) + W::memberBound("sig", r.Sig) + W::memberBound("k", r.K) +
                        W::stringBound("alts") + 4;
    for (const auto& a : r.Alts)
        bound += W::stringBound(a) + 1;
    std::string out;
    out.reserve(bound);
    W w(out);
    w.begin();
    w.string("op", r.Op);
    const std::array<std::pair<std::string_view, const std::string*>, 6> fields{
        {{"user", &r.User}, {"domain", &r.Domain}, {"text", &r.Text}, {"pub", &r.Pub}, {"sig", &r.Sig}, {"k", &r.K}}};
    // Leaving out an empty field loses nothing: the decoder starts from empty strings, so a
    // missing key and an empty value read the same.
    for (const auto& [key, v] : fields)
        if (!v->empty()) w.string(key, *v);
    if (!r.Alts.empty()) w.strings("alts", r.Alts);
    w.end();
    out.push_back('\n');
    return out;
}

std::string encodeUlResp(const ulResp& r) {
    using W = uljson::Writer;
    // Each flag is allowed 48 bytes (14 for the key, 32 for "false", 2 more), well over the 10
    // that ,"on":true takes.
    std::size_t bound = 8 + 2 * W::memberBound("ok", "false") + W::memberBound("error", r.Error) +
                        W::memberBound("text", r.Text) + W::memberBound("k", r.K) + W::memberBound("user", r.User) +
                        W::memberBound("v", r.V);
    std::string out;
    out.reserve(bound);
    W w(out);
    w.begin();
    if (r.Ok) w.boolean("ok", true);
    if (r.On) w.boolean("on", true);
    const std::array<std::pair<std::string_view, const std::string*>, 5> fields{
        {{"error", &r.Error}, {"text", &r.Text}, {"k", &r.K}, {"user", &r.User}, {"v", &r.V}}};
    for (const auto& [key, v] : fields)
        if (!v->empty()) w.string(key, *v);
    w.end();
    out.push_back('\n');
    return out;
}

namespace {

// One bit per known key: a key given twice refuses the record (two readers of one line could
// otherwise take different values).
struct Seen {
    unsigned bits = 0;
    bool once(unsigned bit) {
        if (bits & bit) return false;
        bits |= bit;
        return true;
    }
};

std::string_view trimLine(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // At most one line ending is removed, so "{}\r\n" becomes "{}".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

} // namespace

std::optional<ulReq> decodeUlReq(std::string_view line) {
    // Filled in place: moving a record out would leave a short password in the moved-from one.
    std::optional<ulReq> out(std::in_place);
    ulReq& r = *out;
    Seen seen;
    const std::array<std::pair<std::string_view, std::string*>, 7> fields{{{"op", &r.Op},
                                                                           {"user", &r.User},
                                                                           {"domain", &r.Domain},
                                                                           {"text", &r.Text},
                                                                           {"pub", &r.Pub},
                                                                           {"sig", &r.Sig},
                                                                           {"k", &r.K}}};
    bool ok = uljson::Reader(trimLine(line)).object([&](std::string_view key, uljson::Reader& in) {
        // A field's bit is its place in the table, 0 to 6, and "alts" has the next, 7; a field
        // added to the table must move that one. once() runs before the value is read, so a
        // repeated key is refused before it can overwrite the first value.
        for (unsigned i = 0; i < fields.size(); ++i)
            if (key == fields[i].first) return seen.once(1u << i) && in.string(*fields[i].second);
        if (key == "alts") return seen.once(1u << 7) && in.strings(r.Alts, maxAlts);
        return in.skip();
    });
    if (!ok) {
        // The parse can fail after the password was already decoded, for instance on a bad later
        // member.
        r.wipe();
        return std::nullopt;
    }
    return out;
}

std::optional<ulResp> decodeUlResp(std::string_view line) {
    std::optional<ulResp> out(std::in_place);
    ulResp& r = *out;
    Seen seen;
    const std::array<std::pair<std::string_view, std::string*>, 5> fields{
        {{"error", &r.Error}, {"text", &r.Text}, {"k", &r.K}, {"user", &r.User}, {"v", &r.V}}};
    bool ok = uljson::Reader(trimLine(line)).object([&](std::string_view key, uljson::Reader& in) {
        for (unsigned i = 0; i < fields.size(); ++i)
            if (key == fields[i].first) return seen.once(1u << i) && in.string(*fields[i].second);
        // Bits 0 to 4 belong to the table above, so the two flags take 5 and 6.
        if (key == "ok") return seen.once(1u << 5) && in.boolean(r.Ok);
        if (key == "on") return seen.once(1u << 6) && in.boolean(r.On);
        return in.skip();
    });
    if (!ok) {
        r.wipe();
        return std::nullopt;
    }
    return out;
}

std::string credLine(std::string_view user, std::string_view domain, std::string_view pw) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Beyond two digits per byte there are 8 bytes: "cred", three tabs and the line feed.
    out.reserve(5 + 2 * (user.size() + domain.size() + pw.size()) + 3);
    out.append("cred");
    for (std::string_view part : {user, domain, pw}) {
        out.push_back('\t');
        // As hexadecimal, a tab or line feed inside a password cannot split the line. The byte
        // 0x4b gives the digits 4 and 11, written "4b"; an empty domain leaves two tabs side by
        // side. The unsigned type keeps bytes from 0x80 up from giving negative indexes.
        for (unsigned char b : part) {
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 15]);
        }
    }
    out.push_back('\n');
    return out;
}

// ---- Lines ----

LineResult readUnlockLine(Conn& c, std::string& buf, std::size_t limit) {
    std::array<char, 4096> chunk{};
    // The chunk holds a second copy of what was read, so it is wiped on every way out.
    struct WipeChunk {
        std::array<char, 4096>& a;
        ~WipeChunk() { wipe(a.data(), a.size()); }
    } wipeChunk{chunk};
    for (;;) {
        // A line already in buf is found without reading. A line feed at position limit is still
        // accepted, one position later is not.
        if (auto nl = buf.find('\n'); nl != std::string::npos)
            return LineResult{.how = nl > limit ? LineRead::tooLong : LineRead::line, .nl = nl};
        // A read happens only with at most limit bytes held and adds at most 4096: for a limit of
        // 65536 the peak is 69632, the size the caller reserves.
        if (buf.size() > limit) return LineResult{.how = LineRead::tooLong};
        auto n = c.read(chunk.data(), chunk.size());
        if (!n) return LineResult{.how = LineRead::failed, .error = n.error()};
        if (*n == 0) return LineResult{.how = LineRead::ended};
        buf.append(chunk.data(), *n);
    }
}

// ---- The client's exchange ----

Result<ulResp> ulExchange(Conn& c, const ulReq& req, Clock& clock, Duration wait) {
    // One deadline covers both directions, so time spent on writing is taken from the wait for the
    // reply.
    WallTime until = clock.now() + wait;
    {
        std::string line = encodeUlReq(req);
        // The block ends before the read, so the request is wiped before the wait for an answer,
        // and also when the write fails.
        WipeOnExit wipeLine(line);
        c.setWriteDeadline(until);
        if (auto st = c.write(line); !st) return fail(st.error());
    }
    c.setReadDeadline(until);
    std::string buf;
    buf.reserve(maxUnlockReply + 4096);
    WipeOnExit wipeBuf(buf);
    auto got = readUnlockLine(c, buf, maxUnlockReply);
    switch (got.how) {
    case LineRead::failed:
        return fail(got.error);
    case LineRead::ended:
        return fail(buf.empty() ? "unlock pipe: no reply" : "unlock pipe: reply cut short");
    case LineRead::tooLong:
        return fail("unlock pipe: reply too long");
    case LineRead::line:
        break;
    }
    auto r = decodeUlResp(std::string_view(buf).substr(0, got.nl));
    if (!r) return fail("unlock pipe: bad reply");
    return std::move(*r);
}

Status checkUnlockServer(const UnlockServerFacts& f) {
    if (f.ownerSid != "S-1-5-18") return fail(fmt::format("pipe owner is {}, not SYSTEM", f.ownerSid));
    // A zero process id is refused here, so an unknown serverPid, which is 0, cannot match in the
    // next test.
    if (!f.servicePid || *f.servicePid == 0) return fail("the sign-in service isn't running");
    if (f.serverPid != *f.servicePid)
        return fail(fmt::format("pipe served by process {}, not the sign-in service ({})", f.serverPid, *f.servicePid));
    if (!f.serverSession) return fail("can't tell the pipe server's session");
    if (*f.serverSession != 0) return fail(fmt::format("pipe server runs in session {}, not 0", *f.serverSession));
    return {};
}

Result<std::string> serviceVersion() {
    auto r = ulCall(ulReq{.Op = "status"});
    if (!r) return fail(r.error());
    // The version is empty when the reply carried no "v".
    return std::move(r->V);
}

} // namespace orv
