#include "core/vpn.h"

#include "base/utf.h"
#include "base/win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

namespace orv {

namespace {

// iphlpapi is not a KnownDLL: resolved from the system folder by name, never linked.
using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
const SysProc<GetAdaptersAddressesFn> getAdaptersAddresses(L"iphlpapi.dll", "GetAdaptersAddresses");

} // namespace

Result<std::vector<VpnCandidate>> listVpnCandidates() {
    auto fn = getAdaptersAddresses.get();
    if (!fn) return fail("vpn: GetAdaptersAddresses is missing");
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<unsigned char> buf(16 * 1024);
    ULONG size = static_cast<ULONG>(buf.size());
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the size asked for and the next call: three calls in all.
    for (int i = 0; i < 3 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
        buf.resize(std::max<std::size_t>(size, 1));
        size = static_cast<ULONG>(buf.size());
        rc = fn(AF_INET, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()), &size);
    }
    if (rc == ERROR_NO_DATA) return std::vector<VpnCandidate>{};
    if (rc != NO_ERROR) return fail(winError("vpn: GetAdaptersAddresses", rc));
    std::vector<VpnCandidate> out;
    for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()); a; a = a->Next) {
        VpnCandidate c;
        c.description = a->Description ? narrow(a->Description) : "";
        c.up = a->OperStatus == IfOperStatusUp;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            auto* sa = u->Address.lpSockaddr;
            if (!sa) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (sa->sa_family == AF_INET)
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(sa)->sin_addr, text, sizeof text);
            else if (sa->sa_family == AF_INET6)
                ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
            else continue;
            c.addrs.push_back(text);
        }
        out.push_back(std::move(c));
    }
    return out;
}

} // namespace orv
