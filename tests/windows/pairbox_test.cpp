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
    // A request's thread serves its box until the box goes: an assertion that ends the test early
    // must still close it and join.
    struct Join {
        std::vector<std::thread>& threads;
        ~Join() {
            closePairCode();
            waitFor([] { return pairBoxes().empty(); }, 10s);
            for (HWND w : pairBoxes())
                ::PostMessageW(w, WM_COMMAND, IDOK, 0);
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } join{requests};
    requests.emplace_back([] { showPairCode("Pixel 8", "111111"); });
    ASSERT_TRUE(waitFor([] { return pairBoxes().size() == 1; }, 10s)) << "no pairing box";

    // The user goes back to typing; the next requests must not pull the focus away again. Unless
    // the typing window holds the focus now, the focus check below would prove nothing.
    wintest::KeyWindow typing;
    ASSERT_EQ(::GetForegroundWindow(), typing.get()) << "the typing window did not get the focus back from the box";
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
    EXPECT_EQ(::GetForegroundWindow(), typing.get()) << "an update took the focus";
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

// With the main window open the card there shows the code: the window comes forward for the
// first request only, so a stream of requests cannot keep taking the focus from the user.
TEST(PairBoxWindow, AnOpenMainWindowComesForwardOnceUntilTheCodeGoes) {
    auto saved = shellPorts();
    struct Restore {
        ShellPorts& saved;
        ~Restore() { shellPorts() = saved; }
    } restore{saved};
    int opened = 0;
    std::vector<std::string> cards;
    shellPorts().openWindow = [&](bool offer) {
        EXPECT_FALSE(offer) << "a phone's request must not offer the runtime";
        ++opened;
    };
    shellPorts().mainWindowExists = [] { return true; };
    shellPorts().setPairing = [&](const std::optional<PairingCard>& c) { cards.push_back(c ? c->code : ""); };
    showPairCode("Pixel 8", "111111");
    showPairCode("Evil", "222222");
    showPairCode("Evil 2", "333333");
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(pairBoxes().empty()) << "a box beside the main window";
    closePairCode();
    showPairCode("Pixel 8", "444444");
    EXPECT_EQ(opened, 2) << "the next pairing comes forward again";
    closePairCode();
    EXPECT_EQ(cards, (std::vector<std::string>{"111111", "222222", "333333", "", "444444", ""}));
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
