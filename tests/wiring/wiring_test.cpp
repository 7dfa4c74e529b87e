// The composition root's real wiring, on fake adapters: no port is left empty, and the phone's
// requests that reach built modules arrive there rather than in a stand-in.
#include "app/wiring.h"
#include "core/presence.h"
#include "base/file.h"
#include "link/bluetooth.h"
#include "link/dispatch.h"
#include "link/pair.h"
#include "media/ports.h"
#include "media/filesend.h"
#include "media/speaker.h"
#include "ui/preview.h"
#include "ui/state.h"
#include "ui/uiclock.h"
#include "link/status.h"
#include "signin/unlockflow.h"
#include "typing/worker.h"
#include "unit/fakes/fake_bluetooth.h"
#include "unit/fakes/fake_conn.h"
#include "unit/fakes/log_capture.h"
#include "unit/fakes/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace orv::test {
namespace {

std::size_t keyDowns(const std::vector<Input>& events, std::uint16_t vk) {
    return std::count_if(events.begin(), events.end(), [vk](const Input& e) {
        return e.typ == Input::keyboard && e.wVk == vk && !(e.dwFlags & 2);
    });
}

class Wiring : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Before the wiring, the check sees what is missing (so it can fail at all).
        empty = unwiredPorts();
        wireProgram(program.adapters());
    }
    static inline FakeProgram program;
    static inline std::vector<std::string> empty;

    void signIn() {
        auto [c, conn] = fakeClient();
        c->authed = true;
        client = c;
    }
    ClientPtr client;
};

TEST_F(Wiring, EveryPortIsFilled) {
    EXPECT_THAT(empty, ::testing::Contains("dispatch.pressKey"));
    EXPECT_THAT(empty, ::testing::Contains("dispatch.writeClipboard"));
    EXPECT_THAT(unwiredPorts(), ::testing::IsEmpty());
}

TEST_F(Wiring, SkeyPressesTheKeyClampedToItsLimit) {
    signIn();
    struct Case {
        std::int64_t n;
        std::size_t presses;
    };
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{500, skeyMax}}) {
        SCOPED_TRACE(c.n);
        program.inj.clear();
        handleAuthed(client, Msg{.T = "skey", .Key = "enter", .N = c.n});
        EXPECT_EQ(keyDowns(program.inj.all(), 13), c.presses);
    }
}

TEST_F(Wiring, ClipSetWritesTheClipboard) {
    signIn();
    handleAuthed(client, Msg{.T = "clip_set", .Text = "from the phone"});
    EXPECT_EQ(program.clip.readClipboard(), "from the phone");
    // An empty text leaves what is there.
    handleAuthed(client, Msg{.T = "clip_set", .Text = ""});
    EXPECT_EQ(program.clip.readClipboard(), "from the phone");
}

TEST_F(Wiring, TypingGoesOntoTheTypingQueue) {
    signIn();
    std::size_t before = typeQueue.size();
    handleAuthed(client, Msg{.T = "type", .Text = "hello"});
    handleAuthed(client, Msg{.T = "key", .Key = "enter", .N = 2});
    ASSERT_EQ(typeQueue.size(), before + 2);
    while (typeQueue.size() > before + 2) typeQueue.pop();
    EXPECT_EQ(typeQueue.pop().Text, "hello");
    EXPECT_EQ(typeQueue.pop().Key, "enter");
}

// The log of dictation follows the presence task's last poll, and leaves the text out whenever that
// poll found the PC locked or could not tell.
TEST_F(Wiring, TheLogOfDictationFollowsTheLastPresencePoll) {
    signIn();
    struct Case {
        LockState state;
        bool textLogged;
    } cases[] = {{LockState::unlocked, true}, {LockState::unknown, false}, {LockState::locked, false}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(static_cast<int>(tc.state));
        setLockState(tc.state);
        LogCapture log;
        std::size_t before = typeQueue.size();
        handleAuthed(client, Msg{.T = "type", .Text = "secret words"});
        EXPECT_EQ(log.has("secret words"), tc.textLogged) << log.text();
        EXPECT_EQ(log.has("<12 chars, PC locked: not logged>"), !tc.textLogged) << log.text();
        while (typeQueue.size() > before) typeQueue.pop();
    }
    resetPresence();
}

// A signed-in phone of protocol 7 in the registry, and what the PC writes to it.
struct RegisteredPhone {
    RegisteredPhone() {
        std::tie(c, conn) = fakeClient();
        c->authed = true;
        c->proto = 7;
        c->device = "Pixel";
        std::lock_guard lk(clientsMu);
        clients = {c};
        lastActive = c;
    }
    ~RegisteredPhone() {
        std::lock_guard lk(clientsMu);
        clients.clear();
        lastActive = nullptr;
    }
    // Waits for a message that the test names; every message seen so far is kept in seen.
    std::optional<Msg> await(const std::function<bool(const Msg&)>& want, std::chrono::seconds most) {
        auto end = std::chrono::steady_clock::now() + most;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& l : conn->take())
                if (auto m = decodeMsg(l)) seen.push_back(*m);
            for (const auto& m : seen)
                if (want(m)) return m;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }
    ClientPtr c;
    std::shared_ptr<FakeConn> conn;
    std::vector<Msg> seen;
};

// A pairing code's 120 s end clears the page's card through the wiring, but only the card of
// that code: a later request's card stays.
TEST_F(Wiring, APairingCodesEndClearsItsCardFromThePage) {
    VirtualClock clock;
    setLinkClock(&clock);
    auto card = [] { return currentState().pairing; };
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "card replaced by a newer code" : "card still shows the code");
        resetPairing();
        auto [c, conn] = fakeClient();
        handleUnauthed(c, Msg{.T = "pair_request", .Device = "Pixel"});
        ASSERT_EQ(c->pairCode.size(), 6u);
        // What the PC's pairing box does with the code on Windows.
        setPairing(PairingCard{"Pixel", replaced ? "000000" : c->pairCode});
        clock.advance(std::chrono::seconds(119));
        ASSERT_TRUE(card());
        clock.advance(std::chrono::seconds(1));
        EXPECT_EQ(card().has_value(), replaced);
        setPairing(std::nullopt);
    }
    resetPairing();
    setLinkClock(nullptr);
}

// The page's cancel reaches the file sender through the wiring: the transfer that waits for the
// phone's answer stops at once and the phone is told.
TEST_F(Wiring, ThePagesCancelStopsTheRunningTransfer) {
    RegisteredPhone phone;
    auto p = std::filesystem::temp_directory_path() / "orv-wiring-cancel.txt";
    std::ofstream(p) << "to be cancelled";
    sendFilesToPhone({pathText(p)});
    auto start = phone.await([](const Msg& m) { return m.T == "fx" && m.Key == "start"; }, std::chrono::seconds(10));
    ASSERT_TRUE(start);
    auto t0 = std::chrono::steady_clock::now();
    uiAction("fxcancel", "");
    auto cancel = phone.await([](const Msg& m) { return m.T == "fx" && m.Key == "cancel"; }, std::chrono::seconds(10));
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->ID, start->ID);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "not the 20 s wait for the phone";
    for (int i = 0; i < 500 && fxBusyNow(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fxBusyNow());
    EXPECT_EQ(fxState()->line, "📤 Sending stopped");
    std::filesystem::remove(p);
}

// The page's speaker switch through the wiring: the phone is told, and with no playback device (the
// host has none) three short captures turn the speaker off again and tell the phone.
TEST_F(Wiring, ThePagesSpeakerSwitchReachesThePhone) {
    RegisteredPhone phone;
    LogCapture log;
    uiAction("speaker", "1");
    auto on = phone.await([](const Msg& m) { return m.T == "speaker" && m.On; }, std::chrono::seconds(10));
    ASSERT_TRUE(on);
    auto off = phone.await([](const Msg& m) { return m.T == "speaker" && !m.On; }, std::chrono::seconds(10));
    ASSERT_TRUE(off);
    // The stream's last step tells the user, after the lines below. Waiting for it also keeps the
    // test from ending (and the process from tearing down its clocks) while that task still runs.
    auto shown = [] { return previewPick(uiClock().now()).text == uiText("spknodev"); };
    for (int i = 0; i < 500 && !shown(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(shown());
    EXPECT_TRUE(log.has("speaker: on to Pixel (window, bluetooth false)")) << log.text();
    EXPECT_EQ(log.count("speaker: capture ended: no playback device"), 3) << log.text();
    EXPECT_TRUE(log.has("speaker: off (no playback device)"));
    EXPECT_FALSE(speakerOn());
}

// The media port tells a Bluetooth phone from one on the network, so the file sender takes the
// smaller pieces for it.
TEST_F(Wiring, TheFileSenderTakesBluetoothsPiecesForABluetoothPhone) {
    VirtualClock clock;
    auto overBt = std::make_shared<Client>(std::make_shared<BtConn>(std::make_shared<FakeBluetooth>(), 5, clock));
    auto [overTcp, conn] = fakeClient();
    EXPECT_TRUE(mediaPorts().isBluetooth(overBt));
    EXPECT_FALSE(mediaPorts().isBluetooth(overTcp));
    EXPECT_EQ(fxWindowFor(mediaPorts().isBluetooth(overBt)).chunk, 16384u);
    EXPECT_EQ(fxWindowFor(mediaPorts().isBluetooth(overTcp)).chunk, 131072u);
}

// The phone's fingerprint answers reach the real unlock flow: while the PC is not locked the
// service is not asked, and on the host, which has no service, a request is told it is off.
TEST_F(Wiring, UnlockMessagesReachTheUnlockFlow) {
    auto [c, conn] = fakeClient();
    c->authed = true;
    resetPresence();
    initUnlockHook();
    std::size_t seen = 0;
    // The answer comes from a task of its own.
    auto answer = [&conn, &seen] {
        for (int i = 0; i < 500 && conn->lines().size() == seen; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto lines = conn->take();
        seen += lines.size();
        return lines.size() == 1 ? decodeMsg(lines[0]) : std::nullopt;
    };
    handleAuthed(c, Msg{.T = "ul_go", .Text = "a challenge", .Sig = "sig", .K = "key"});
    auto done = answer();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->T, "ul_done");
    EXPECT_EQ(done->Error, "The PC isn't locked");
    handleAuthed(c, Msg{.T = "ul_req"});
    done = answer();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->T, "ul_done");
    EXPECT_EQ(done->Error, uiTextFor("unlockoff", "en"));
    setUnlockMsg(nullptr);
}

} // namespace
} // namespace orv::test
