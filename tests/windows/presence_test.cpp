// The presence and VPN adapters inside a Windows process: the session lock query and its record,
// the screen saver flag, the IPv4 adapter list, and the wake-up call's broadcast socket.
#include "base/log.h"
#include "core/presence.h"
#include "core/vpn.h"
#include "link/call.h"
#include "link/net.h"
#include "ui/state.h"
#include "unit/fakes/log_capture.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdio>

namespace orv {
namespace {

TEST(WinPresence, TheSessionLockQueryAnswersOrSaysWhy) {
    auto locked = sessionLocked();
    // Wine may not serve WTSSessionInfoEx: then the error names the call, and presence counts it
    // as "can't tell". On Windows the test's own session is not locked.
    if (locked) {
        EXPECT_FALSE(*locked);
    } else {
        std::printf("sessionLocked: %s\n", locked.error().message().c_str());
        const std::string& why = locked.error().message();
        EXPECT_TRUE(why.find("WTSQuerySessionInformationW") != std::string::npos ||
                    why == "short WTSINFOEX")
            << why;
    }
    EXPECT_FALSE(screenSaverRunning());
}

// The page's "Bluetooth settings" reaches the shell through the program's wiring. Wine has no
// handler for the settings page, so the shell's refusal is what shows it was asked.
TEST(WinPresence, ThePagesBluetoothSettingsAsksTheShell) {
    HKEY k = nullptr;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, L"ms-settings", 0, KEY_READ, &k) == ERROR_SUCCESS) {
        ::RegCloseKey(k);
        GTEST_SKIP() << "this system opens the settings page: nothing to see in the log";
    }
    test::LogCapture log;
    (void)uiAction("btsettings", "");
    EXPECT_TRUE(log.has("bluetooth settings: ")) << log.text();
}

TEST(WinPresence, TheAdapterListIsReadAndNoVpnIsUpHere) {
    auto list = listVpnCandidates();
    ASSERT_TRUE(list) << list.error().message();
    for (const auto& a : *list) {
        std::printf("adapter: %s up=%d addrs=%zu\n", a.description.c_str(), a.up, a.addrs.size());
        for (const auto& ad : a.addrs) EXPECT_TRUE(dottedIPv4(ad).has_value()) << ad; // IPv4 only was asked for
    }
    VpnInfo v = vpnInfo();
    EXPECT_EQ(v.name, vpnFromAdapters(*list).name);
    EXPECT_EQ(vpnInfo().addrs, v.addrs); // the cached look
}

TEST(WinPresence, TheCallSocketAllowsBroadcastAndReachesALoopbackListener) {
    ASSERT_TRUE(net::init());
    auto rx = net::bindUdp("127.0.0.1", 0);
    ASSERT_TRUE(rx) << rx.error().message();
    net::UniqueSock own(*rx);
    auto tx = net::openBroadcastUdp();
    ASSERT_TRUE(tx) << tx.error().message();
    BOOL on = FALSE;
    int len = sizeof on;
    ASSERT_EQ(::getsockopt(static_cast<SOCKET>(tx->get()), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&on), &len), 0);
    EXPECT_TRUE(on);
    std::string packet = callPacket(std::string(48, 'a'), "pc1", 1798761600000);
    ASSERT_TRUE(net::sendTo(tx->get(), packet.data(), packet.size(), "127.0.0.1", net::localPort(own.get())));
    ASSERT_TRUE(net::waitReady(own.get(), net::Want::read, 5000));
    char buf[512];
    std::string from;
    int port = 0;
    auto n = net::recvFrom(own.get(), buf, sizeof buf, &from, &port);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(std::string(buf, *n), packet);
}

} // namespace
} // namespace orv
