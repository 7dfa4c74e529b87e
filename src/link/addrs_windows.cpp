#include "link/addrs.h"

#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/wall.h"
#include "base/win.h"
#include "core/adapters.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <atomic>
#include <functional>
#include <vector>

namespace orv {

namespace {

// iphlpapi is not a KnownDLL: resolved from the system folder by name, never linked.
using NotifyUnicastFn = DWORD(WINAPI*)(ADDRESS_FAMILY, PUNICAST_IPADDRESS_CHANGE_CALLBACK, PVOID, BOOLEAN, HANDLE*);
const SysProc<NotifyUnicastFn> notifyUnicast(L"iphlpapi.dll", "NotifyUnicastIpAddressChange");

struct AddressWatch {
    std::function<void()> changed;
    std::atomic<bool> pending{false};
};

// Runs on a thread of the system, once for every address that comes or goes: one change of
// network is a burst of them, and the refresh waits for none of them.
// A task that cannot start is logged, and the next change asks again.
void CALLBACK addressChanged(PVOID ctx, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) noexcept {
    auto* w = static_cast<AddressWatch*>(ctx);
    if (w->pending.exchange(true)) return;
    bool started = wall("address watch", [w] {
        startTask("address watch", [w] {
            w->pending = false; // a change during the refresh asks for another one
            w->changed();
        });
    });
    if (!started) w->pending = false;
}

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
    auto list = systemAdapters(AF_UNSPEC);
    if (!list) return out;
    for (auto& a : *list)
        out.push_back(Adapter{.name = std::move(a.friendlyName), .up = a.up, .loopback = a.loopback,
                              .addrs = std::move(a.addrs)});
    return out;
}

bool watchAddressChanges(std::function<void()> changed) {
    auto notify = notifyUnicast.get();
    if (!notify) {
        logLine("address watch: NotifyUnicastIpAddressChange is missing");
        return false;
    }
    // The system calls back for the life of the process; nothing of ours waits meanwhile.
    auto* w = new AddressWatch{.changed = std::move(changed)};
    HANDLE h = nullptr;
    if (DWORD r = notify(AF_UNSPEC, addressChanged, w, FALSE, &h); r != NO_ERROR) {
        logf("address watch: NotifyUnicastIpAddressChange: {}", winErrorText(r));
        delete w;
        return false;
    }
    return true;
}

} // namespace orv
