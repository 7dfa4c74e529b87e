/*
 * Reads the host name and the network interfaces through POSIX calls. listAdapters folds
 * getifaddrs' flat list into one Adapter per interface name, and returns an empty list when that
 * call fails. Address changes are not reported here.
 */
#include "link/addrs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace orv {

std::string hostname() {
    char name[256] = {};
    // One byte less than the buffer is offered, so the last zero survives even if a long name is
    // cut without a terminator.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "Windows PC";
    return name;
}

std::vector<Adapter> listAdapters() {
    std::vector<Adapter> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs lists one entry per address: gather them under their interface.
        Adapter* a = nullptr;
        // The pointer found here is good for this round only, since a later push_back may move the
        // elements.
        for (auto& e : out)
            if (e.name == i->ifa_name) a = &e;
        if (!a) {
            // Up needs both flags: an interface that is enabled but has no link counts as down.
            out.push_back(Adapter{.name = i->ifa_name,
                                  .up = (i->ifa_flags & IFF_UP) != 0 && (i->ifa_flags & IFF_RUNNING) != 0,
                                  .loopback = (i->ifa_flags & IFF_LOOPBACK) != 0});
            a = &out.back();
        }
        // An entry may carry no address. Its interface stays listed, perhaps with an empty addrs.
        if (!i->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        else if (i->ifa_addr->sa_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
        else continue;
        a->addrs.push_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

// The host build has no consumer that needs it: discovery's timer keeps the reply fresh.
bool watchAddressChanges(std::function<void()>) {
    return false;
}

} // namespace orv
