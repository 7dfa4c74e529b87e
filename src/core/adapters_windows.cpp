/*
 * Asks Windows for its adapter list and turns it into plain SystemAdapter records that no longer
 * depend on the system's buffer. The function is looked up at run time, the buffer grows until the
 * list fits, and the linked list is then walked once, with addrText making the text of each
 * unicast address. A missing function or a failed call comes back as an error.
 */
#include "core/adapters.h"

#include "base/utf.h"
#include "base/win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>

namespace orv {

namespace {

// iphlpapi is not a KnownDLL: resolved from the system folder by name, never linked.
using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
const SysProc<GetAdaptersAddressesFn> getAdaptersAddresses(L"iphlpapi.dll", "GetAdaptersAddresses");

std::string addrText(const sockaddr* sa) {
    // Zeroed, so a family other than the two below gives an empty string, which systemAdapters
    // drops.
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    else if (sa->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
    return text;
}

} // namespace

Result<std::vector<SystemAdapter>> systemAdapters(int family) {
    auto fn = getAdaptersAddresses.get();
    if (!fn) return fail("GetAdaptersAddresses is missing");
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<unsigned char> buf(16 * 1024);
    ULONG size = static_cast<ULONG>(buf.size());
    // Starts as an overflow so that the loop makes its first call.
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the size asked for and the next call: a few tries.
    for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
        // After an overflow, size holds what the system asked for: if 16384 bytes were too few and
        // it wants 20000, the next try passes 20000.
        buf.resize(std::max<std::size_t>(size, 1));
        size = static_cast<ULONG>(buf.size());
        rc = fn(static_cast<ULONG>(family), flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()),
                &size);
    }
    // Having no addresses of this family is an empty list, not a failure.
    if (rc == ERROR_NO_DATA) return std::vector<SystemAdapter>{};
    if (rc != NO_ERROR) return fail(winError("GetAdaptersAddresses", rc));
    std::vector<SystemAdapter> out;
    // The nodes and their strings lie inside buf, so it must stay alive and unresized during the
    // walk.
    for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()); a; a = a->Next) {
        SystemAdapter s;
        s.friendlyName = a->FriendlyName ? narrow(a->FriendlyName) : "";
        s.description = a->Description ? narrow(a->Description) : "";
        s.up = a->OperStatus == IfOperStatusUp;
        s.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            if (!u->Address.lpSockaddr) continue;
            std::string t = addrText(u->Address.lpSockaddr);
            if (!t.empty()) s.addrs.push_back(std::move(t));
        }
        out.push_back(std::move(s));
    }
    return out;
}

} // namespace orv
