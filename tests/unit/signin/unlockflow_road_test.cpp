// The whole road of fingerprint unlock on the host: the tray application's flow talking to the
// sign-in service's real unlock state (its files, DPAPI and Windows' password check faked), and a
// phone with its own P-256 key answering as the phone app does. What one side sends, the other
// must take: set-up and its confirmation, a set-up the phone left half-way, challenge and unlock,
// turn-off. And the scripted phone's signature (tools/phone) checks with the service's verifier.
#include "signin/unlockflow.h"

#include "link/status.h"
#include "unit/fakes/fake_conn.h"
#include "unit/fakes/log_capture.h"
#include "unit/signin/unlock_fakes.h"

#include <gmock/gmock.h>

#include <condition_variable>
#include <future>

using namespace std::chrono_literals;

namespace orv::test {
namespace {

constexpr std::string_view roadOwner = "S-1-5-21-1004336348-1177238915-682003330-1001";

class UnlockRoad : public ::testing::Test {
protected:
    UnlockRoad() {
        logon.accounts[{"dana", "DESK"}] = "correct horse";
        std::tie(phone, conn) = fakeClient();
        phone->device = "Pixel";
    }

    UnlockPorts servicePorts() {
        return UnlockPorts{.clock = &clock,
                           .files = &files,
                           .dpapi = fakeDpapi,
                           .logonUserOK = [this](const std::string& u, const std::string& d,
                                                 const std::string& pw) { return logon.check(u, d, pw); },
                           .processStart = [this](std::uint32_t) { return clock.now() - 1h; },
                           .computerName = [] { return std::string("DESK"); },
                           .credProvRegistered = [] { return true; }};
    }

    UnlockFlowPorts flowPorts() {
        UnlockFlowPorts p;
        // The service's dispatcher as its pipe server calls it: the caller filled in, the request
        // and the reply wiped afterwards.
        p.call = [this](const ulReq& r) -> Result<ulResp> {
            ulReq req = r;
            req.caller = std::string(roadOwner);
            ulResp resp = service.ulHandle(req);
            req.wipe();
            return resp;
        };
        p.pcLocked = [this] { return locked.load(); };
        p.logonRoute = [](const ClientPtr&, const Msg&) { return true; };
        p.credProvRegistered = [] { return true; };
        p.runElevated = [](const std::string&, Duration) { return false; };
        p.askWindowsPassword = [] {
            return WindowsPassword{.user = "dana", .domain = "DESK", .password = "correct horse", .ok = true};
        };
        p.msaEmails = [] { return std::vector<std::string>{}; };
        p.yesNo = [](const std::string&) { return true; };
        p.messageBox = [this](const std::string& t) {
            std::lock_guard lk(mu);
            boxes.push_back(t);
        };
        p.tr = [](std::string_view s) { return std::string(s); };
        p.statusText = [](std::string_view k) { return uiTextFor(k, "en"); };
        p.hostname = [] { return std::string("DESK"); };
        p.lastActive = [this] { return phone; };
        p.send = [this](const ClientPtr&, const Msg& m) { deliver(m); };
        p.sendSecret = p.send;
        p.startTask = [](std::string, std::function<void()> fn) { fn(); };
        p.sleep = [this](Duration d) {
            clock.advance(d);
            locked = false; // the sign-in screen took the password
        };
        p.clock = &clock;
        return p;
    }

    // What the PC sent, as the phone receives it.
    void deliver(const Msg& m) {
        std::lock_guard lk(mu);
        inbox.push_back(m);
        cv.notify_all();
    }
    Msg next(std::string_view kind) {
        std::unique_lock lk(mu);
        Msg got;
        bool ok = cv.wait_for(lk, 5s, [&] {
            for (auto it = inbox.begin(); it != inbox.end(); ++it)
                if (it->T == kind) {
                    got = *it;
                    inbox.erase(it);
                    return true;
                }
            return false;
        });
        EXPECT_TRUE(ok) << "no " << kind;
        return got;
    }

    // One set-up with the phone's key pair; storedError: what the phone answers "ul_store" with.
    bool setUp(TestPhone& key, std::string& k, const std::string& storedError = "") {
        auto done = std::async(std::launch::async, [this] { return flow.setEnabled(true); });
        next("ul_keys");
        flow.fromPhone(phone, Msg{.T = "ul_pub", .Text = key.pub()});
        Msg store = next("ul_store");
        if (storedError.empty()) k = store.Text;
        flow.fromPhone(phone, storedError.empty() ? Msg{.T = "ul_stored", .Ok = true}
                                                  : Msg{.T = "ul_stored", .Error = storedError});
        return done.get();
    }

    // Locked, the tile asks; the phone signs and answers: the outcome the phone is told.
    Msg unlockWith(TestPhone& key, const std::string& k) {
        locked = true;
        flow.ask(phone);
        Msg ask = next("ul_ask");
        EXPECT_EQ(ask.Name, "DESK");
        flow.go(phone, Msg{.T = "ul_go", .Text = ask.Text, .Sig = key.sign(ask.Text), .K = k});
        return next("ul_done");
    }

    VirtualClock clock;
    LogCapture log;
    FakeUnlockFiles files;
    FakeLogon logon;
    UnlockState service{servicePorts()};
    ClientPtr phone;
    std::shared_ptr<FakeConn> conn;
    std::atomic<bool> locked{false};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Msg> inbox;
    std::vector<std::string> boxes;
    UnlockFlow flow{flowPorts()};
};

TEST_F(UnlockRoad, SetUpUnlockAndTurnOffAgreeWithTheService) {
    TestPhone key;
    std::string k;
    ASSERT_TRUE(setUp(key, k));
    EXPECT_EQ(k.size(), 44u);
    EXPECT_TRUE(flow.enabled());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0], ::testing::StartsWith("Done."));

    Msg done = unlockWith(key, k);
    EXPECT_EQ(done.Error, "");
    EXPECT_TRUE(service.credPending()) << "the password waits for the sign-in screen";

    // Another phone's signature, or the right one with a wrong key: refused with the service's reason.
    TestPhone stranger;
    EXPECT_EQ(unlockWith(stranger, k).Error, "The PC didn't unlock (bad signature)");
    std::string wrong = toBase64(std::string(32, 'x'));
    EXPECT_EQ(unlockWith(key, wrong).Error, "The PC didn't unlock (the phone's key doesn't open the saved password)");

    EXPECT_FALSE(flow.setEnabled(false));
    EXPECT_FALSE(flow.enabled());
    EXPECT_EQ(next("ul_forget").T, "ul_forget");
    flow.ask(phone);
    EXPECT_EQ(next("ul_done").Error, uiTextFor("unlockoff", "en"));
    EXPECT_FALSE(log.has("correct horse"));
    EXPECT_FALSE(log.has(k));
}

TEST_F(UnlockRoad, ASetUpThePhoneDidNotFinishLeavesTheWorkingOne) {
    TestPhone first, second;
    std::string k1, k2;
    ASSERT_TRUE(setUp(first, k1));
    EXPECT_FALSE(setUp(second, k2, "fingerprint cancelled"));
    EXPECT_TRUE(flow.enabled());
    EXPECT_EQ(unlockWith(first, k1).Error, "") << "the first phone key still unlocks";
    EXPECT_EQ(unlockWith(second, k1).Error, "The PC didn't unlock (bad signature)");
}

TEST_F(UnlockRoad, AWrongPasswordSetsNothingUp) {
    logon.accounts.clear();
    TestPhone key;
    auto done = std::async(std::launch::async, [this] { return flow.setEnabled(true); });
    next("ul_keys");
    flow.fromPhone(phone, Msg{.T = "ul_pub", .Text = key.pub()});
    EXPECT_FALSE(done.get());
    EXPECT_THAT(boxes, ::testing::ElementsAre(
                           "Windows didn't accept that password. Use your account's password (not the PIN) and try again."));
    EXPECT_FALSE(flow.enabled());
}

// The scripted phone (tools/phone) signs with RFC 6979 nonces: for the key of RFC 6979 A.2.5 and
// this challenge its answer is always this signature (tests/e2e/test_unlock_phone.py checks the
// same triple on its side). The service's verifier must take it, and only with the label.
TEST(UnlockPhoneTool, ItsSignatureChecksWithTheService) {
    auto pub = fromBase64("MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Z5A/4QCLi8m"
                          "aQa6elWKLxk8vGyDC1+n1F3o8KU1EYimQ==");
    auto sig = fromBase64("MEUCIQDUEsnvzT4xMFFlRGPTyHbR2s1wrsZ3EQImisHmBbFVQAIgfswmPl7DaGf5Rag+bQmt/lcMNgF0/O8DmhlQ0XbWktQ=");
    ASSERT_TRUE(pub && sig);
    EXPECT_EQ(checkPhoneKey(*pub), PubKeyCheck::ok);
    const std::string challenge = "q2Vx7mBz0J1cFhS9aLtWn3kYpD5uEoR8iGvXyZ4sMbA=";
    EXPECT_TRUE(verifyChallenge(*pub, challenge, *sig));
    EXPECT_FALSE(verifyChallenge(*pub, challenge.substr(0, 43) + "B", *sig));
    std::string bent = *sig;
    bent[10] ^= 1;
    EXPECT_FALSE(verifyChallenge(*pub, challenge, bent));
}

} // namespace
} // namespace orv::test
