// The sealed store's record as the service opens it, and the service's reply as the tray
// application reads it: nothing crashes, a record that loads has every field within its bounds
// and survives its own encoding, and so does a reply.
#include "signin/unlock.h"
#include "signin/unlock_store.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void record(std::string_view in) {
    auto s = orv::decodeStore(in);
    if (!s) return;
    if (s->IV.size() != orv::ulNonceSize || s->CT.size() <= orv::ulTagSize ||
        s->CT.size() > orv::maxPasswordBytes + orv::ulTagSize || s->User.empty() || s->Domain.empty() ||
        !s->Owner.starts_with("S-") || orv::checkPhoneKey(s->Pub) != orv::PubKeyCheck::ok)
        fault("a record out of bounds loaded", in);
    std::string again = orv::encodeStore(*s);
    auto back = orv::decodeStore(again);
    if (!back) fault("own record does not load", again);
    if (back->User != s->User || back->Domain != s->Domain || back->IV != s->IV || back->CT != s->CT ||
        back->Pub != s->Pub || back->Owner != s->Owner)
        fault("round trip changed the record", again);
}

void reply(std::string_view in) {
    auto r = orv::decodeUlResp(in);
    if (!r) return;
    std::string again = orv::encodeUlResp(*r);
    auto back = orv::decodeUlResp(again);
    if (!back) fault("own reply does not decode", again);
    if (back->Ok != r->Ok || back->On != r->On || back->Error != r->Error || back->Text != r->Text || back->K != r->K ||
        back->User != r->User || back->V != r->V)
        fault("round trip changed the reply", again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1)
        reply(in);
    else
        record(in);
    return 0;
}
