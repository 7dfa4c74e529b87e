#include "link/addrs.h"

#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"
#include "core/adapters.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

namespace orv {

namespace {

// iphlpapi is not a KnownDLL: resolved from the system folder by name, never linked.
using NotifyAddrChangeFn = DWORD(WINAPI*)(PHANDLE, LPOVERLAPPED);
const SysProc<NotifyAddrChangeFn> notifyAddrChange(L"iphlpapi.dll", "NotifyAddrChange");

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

void watchAddressChanges(const std::function<void()>& changed) {
    auto notify = notifyAddrChange.get();
    if (!notify) {
        logLine("address watch: NotifyAddrChange is missing");
        return;
    }
    UniqueHandle ev(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!ev) {
        logf("address watch: {}", winErrorText(::GetLastError()));
        return;
    }
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = ev.get();
        HANDLE h = nullptr;
        DWORD r = notify(&h, &ov);
        if (r != ERROR_IO_PENDING) {
            logf("address watch: NotifyAddrChange: {}", winErrorText(r));
            return;
        }
        if (::WaitForSingleObject(ev.get(), INFINITE) != WAIT_OBJECT_0) {
            logf("address watch: {}", winErrorText(::GetLastError()));
            return;
        }
        changed();
    }
}

} // namespace orv
