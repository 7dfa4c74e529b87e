#include "base/random.h"
#include "base/win.h"

#include <algorithm>

namespace orv {

namespace {

// RtlGenRandom (advapi32's SystemFunction036) reaches the system generator without loading the
// cryptography providers; bcrypt.dll (not a KnownDLL: resolved from the system folder by name)
// stands in where it is missing.
using GenRandomFn = LONG(WINAPI*)(void* alg, unsigned char* buf, ULONG len, ULONG flags);
using RtlGenRandomFn = BOOLEAN(WINAPI*)(void* buf, ULONG len);
constexpr ULONG useSystemPreferredRng = 0x00000002;

SysProc<GenRandomFn> bcryptGenRandom(L"bcrypt.dll", "BCryptGenRandom");
SysProc<RtlGenRandomFn> rtlGenRandom(L"advapi32.dll", "SystemFunction036");

} // namespace

bool osRandom(void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
        bool ok = false;
        if (auto rtl = rtlGenRandom.get()) {
            ok = rtl(p, chunk) != 0;
        } else if (auto gen = bcryptGenRandom.get()) {
            ok = gen(nullptr, p, chunk, useSystemPreferredRng) >= 0;
        }
        if (!ok) return false;
        p += chunk;
        n -= chunk;
    }
    return true;
}

} // namespace orv
