// The pairing box against real windows, and the discovery socket that no other program may share.
#include "base/utf.h"
#include "base/win.h"
#include "core/ui.h"
#include "link/net.h"
#include "windows/boxtext.h"
#include "windows/uihook.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <thread>
#include <vector>

namespace orv {
namespace {

using wintest::waitFor;
using namespace std::chrono_literals;

// The top-level windows of this process titled as the pairing box.
std::vector<HWND> pairBoxes() {
    return test::ownTopWindows([](HWND w) {
        wchar_t title[128] = {};
        ::GetWindowTextW(w, title, 128);
        return widen(pairTitle) == title;
    });
}

std::string staticText(HWND box) { return narrow(test::boxText(box)); }

TEST(PairBoxWindow, ThreeRequestsStandAsOneBoxThatShowsTheLastAndLeavesTheFocus) {
    // The box alone, with no main window.
    auto savedOpen = shellPorts().openWindow;
    shellPorts().openWindow = [](bool) {};
    struct Restore {
        decltype(savedOpen)& saved;
        ~Restore() { shellPorts().openWindow = saved; }
    } restore{savedOpen};
    std::vector<std::thread> requests;
    requests.emplace_back([] { showPairCode("Pixel 8", "111111"); });
    ASSERT_TRUE(waitFor([] { return pairBoxes().size() == 1; }, 10s)) << "no pairing box";

    // The user goes back to typing; the next requests must not pull the focus away again.
    wintest::KeyWindow typing;
    bool typingHasFocus = ::GetForegroundWindow() == typing.get();
    auto shows = [](const std::string& text) {
        return waitFor(
            [&] {
                auto boxes = pairBoxes();
                return !boxes.empty() && staticText(boxes[0]) == text;
            },
            10s);
    };
    // One after the other: two threads started together may reach the box in either order.
    requests.emplace_back([] { showPairCode("Evil", "222222"); });
    EXPECT_TRUE(shows(pairCodeText("Evil", "222222")));
    requests.emplace_back([] { showPairCode("Evil 2", "333333"); });
    const std::string last = pairCodeText("Evil 2", "333333");
    bool updated = shows(last);
    waitFor([] { return false; }, 300ms); // a second box would have had time to appear
    auto boxes = pairBoxes();
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(updated) << (boxes.empty() ? std::string("no box") : staticText(boxes[0]));
    if (typingHasFocus) {
        EXPECT_EQ(::GetForegroundWindow(), typing.get()) << "an update took the focus";
    }
    wchar_t cls[64] = {};
    if (!boxes.empty()) ::GetClassNameW(boxes[0], cls, 64);
    EXPECT_STREQ(cls, L"OrvalescaPairBox");

    closePairCode();
    bool closed = waitFor([] { return pairBoxes().empty(); }, 10s);
    EXPECT_TRUE(closed);
    for (HWND w : pairBoxes()) ::PostMessageW(w, WM_COMMAND, IDOK, 0); // whatever a fault left open
    for (auto& t : requests) t.join();

    // Once gone, the next request makes a box again.
    std::thread again([] { showPairCode("Pixel 8", "444444"); });
    EXPECT_TRUE(waitFor([] { return pairBoxes().size() == 1; }, 10s));
    closePairCode();
    EXPECT_TRUE(waitFor([] { return pairBoxes().empty(); }, 10s));
    for (HWND w : pairBoxes()) ::PostMessageW(w, WM_COMMAND, IDOK, 0);
    again.join();
}

TEST(DiscoverySocket, HoldsItsPortAgainstAnotherSocketThatAsksToShare) {
    ASSERT_TRUE(net::init());
    auto ours = net::bindUdp("127.0.0.1", 0);
    ASSERT_TRUE(ours) << ours.error().message();
    int port = net::localPort(*ours);
    ASSERT_GT(port, 0);

    BOOL exclusive = FALSE;
    int len = sizeof exclusive;
    ASSERT_EQ(::getsockopt(static_cast<SOCKET>(*ours), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                           reinterpret_cast<char*>(&exclusive), &len),
              0)
        << ::WSAGetLastError();
    EXPECT_TRUE(exclusive) << "SO_EXCLUSIVEADDRUSE is not set on the discovery socket";

    // What a local program would do to answer discovery in our place.
    for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
        SOCKET other = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        ASSERT_NE(other, INVALID_SOCKET);
        BOOL one = TRUE;
        ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u_short>(port));
        ::inet_pton(AF_INET, host, &a.sin_addr);
        int rc = ::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int err = ::WSAGetLastError();
        EXPECT_NE(rc, 0) << "a second socket bound " << host << ":" << port;
        if (rc != 0) {
            EXPECT_TRUE(err == WSAEADDRINUSE || err == WSAEACCES) << err;
        }
        ::closesocket(other);
    }
    net::closeSock(*ours);
}

} // namespace
} // namespace orv
