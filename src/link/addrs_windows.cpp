#include "link/addrs.h"

#include "base/utf.h"
#include "base/win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

namespace orv {

namespace {

// iphlpapi is not a KnownDLL: resolved from the system folder by name, never linked.
using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
const SysProc<GetAdaptersAddressesFn> getAdaptersAddresses(L"iphlpapi.dll", "GetAdaptersAddresses");

} // namespace

std::string hostname() {
    wchar_t name[256] = {};
    DWORD n = 256;
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &n) || n == 0) {
        n = 256;
        if (!::GetComputerNameW(name, &n) || n == 0) return "Windows PC";
    }
    return narrow(std::wstring_view(name, n));
}

std::vector<Adapter> listAdapters() {
    std::vector<Adapter> out;
    auto fn = getAdaptersAddresses.get();
    if (!fn) return out;
    ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<unsigned char> buf(16 * 1024);
    ULONG size = static_cast<ULONG>(buf.size());
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the size query and the call: try a few times.
    for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
        buf.resize(size);
        rc = fn(AF_UNSPEC, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return out;
    for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()); a; a = a->Next) {
        Adapter ad;
        ad.name = a->FriendlyName ? narrow(a->FriendlyName) : "";
        ad.up = a->OperStatus == IfOperStatusUp;
        ad.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            auto* sa = u->Address.lpSockaddr;
            if (!sa) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (sa->sa_family == AF_INET)
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(sa)->sin_addr, text, sizeof text);
            else if (sa->sa_family == AF_INET6)
                ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
            else continue;
            ad.addrs.push_back(text);
        }
        out.push_back(std::move(ad));
    }
    return out;
}

} // namespace orv
