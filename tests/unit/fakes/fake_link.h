/*
 * Provides a test fixture that swaps the link's global ports for lambdas which note their calls as
 * text or answer from the fixture's fields. SetUp installs the virtual clock, saves the real
 * ports, resets the shared link state and then installs the replacements; TearDown undoes this. A
 * test usually gets a client from signedIn(), runs link code, and compares takeCalls() and sent()
 * with what it expects.
 */
#pragma once
// A small world for the link's pairing, dispatch and listening tests: a virtual clock, the
// program's neighbours replaced by recorders, an in-memory settings record and a captured log.
#include "base/log.h"
#include "link/dispatch.h"
#include "link/listen.h"
#include "link/pair.h"
#include "link/status.h"
#include "unit/fakes/fake_conn.h"
#include "unit/fakes/log_capture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orv::test {

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        setLinkClock(&clock);
        // The ports are global, so they have to be copied before the first replacement for
        // TearDown to restore them.
        savedPair = pairPorts();
        savedListen = listenPorts();
        savedDispatch = dispatchPorts();
        resetWorld();

        // Runs the task on the calling thread before startTask returns, so tests need no waiting.
        // Locks the caller holds are still held while it runs.
        auto inline_ = [this](std::string label, std::function<void()> fn) {
            note("task " + label);
            fn();
        };
        auto& pp = pairPorts();
        pp.startTask = inline_;
        pp.hostname = [] { return std::string("DESK-1"); };
        pp.randomHex = [this](std::size_t n) {
            // Distinct, of the right length, and never a substring of another.
            std::string s = fmt::format("{:x}", 0xa000 + ++hexCount);
            while (s.size() < 2 * n) s += s;
            // Two hex digits for each of the n bytes: with n = 4 the first call gives "a001a001"
            // and the second "a002a002".
            return s.substr(0, 2 * n);
        };
        // Scripted codes are handed out in turn and start over after the last; with two codes, the
        // third call returns the first again.
        pp.randomCode = [this] { return codes.empty() ? std::string("482913") : codes[codeNext++ % codes.size()]; };
        pp.showPairCode = [this](const std::string& d, const std::string& code) { note("showPairCode " + d + " " + code); };
        pp.closePairCode = [this] { note("closePairCode"); };
        pp.clearPairingIf = [this](const std::string& code) {
            note("clearPairingIf " + code);
            // Only answers whether the card shows this code; cardShows itself is not cleared.
            return cardShows == code;
        };
        pp.pushState = [this] { note("pushState"); };
        pp.notePhoneAddr = [this](const std::string& t, const std::string& a) { note("notePhoneAddr " + t + " " + a); };
        pp.refreshStatus = [this] { note("refreshStatus"); };
        pp.layoutLanguage = [this] { return layoutLang; };
        pp.btAddress = [this] { return bt; };
        pp.vpnUp = [this] { return vpn; };
        pp.certFinger = [] { return std::string("c0ffee"); };
        pp.localIPs = [] { return std::vector<std::string>{"192.168.1.5", "10.8.0.2"}; };
        pp.pcID = [] { return std::string("pc 7f3a"); };
        pp.pcAway = [this] { return away; };
        pp.withConfig = [this](const std::function<void(Config&)>& change) {
            // The change works on settings directly, and saves goes up even if it altered nothing.
            change(settings);
            saves++;
        };
        pp.phoneForToken = [this](const std::string& token, const std::string& pid) {
            for (auto& p : settings.Phones)
                if (sameSecret(p.Token, token) && !token.empty()) {
                    if (p.ID != pid && !pid.empty()) p.ID = pid;
                    return p.Name;
                }
            return std::string();
        };
        // Checks first, because operator[] would add an entry for an unknown phone.
        pp.phoneAge = [this](const std::string& pid) { return ages.count(pid) ? ages[pid] : std::int64_t{0}; };

        auto& lp = listenPorts();
        lp.startTask = inline_;
        lp.previewSet = [this](const std::string& t, bool sticky, int ms) {
            note(fmt::format("previewSet {}|{}|{}", t, sticky ? "sticky" : "brief", ms));
        };
        lp.playCue = [this](bool on) { note(on ? "playCue on" : "playCue off"); };
        lp.quietMedia = [this](bool on) { note(on ? "quietMedia on" : "quietMedia off"); };
        lp.quietMediaNow = [this] { note("quietMediaNow"); };
        lp.layoutLanguage = [this] { return layoutLang; };
        lp.backToWork = [this](const std::string& why, bool mainWindow) {
            note(fmt::format("backToWork {}|{}", why, mainWindow));
        };
        lp.callPhones = [this] { note("callPhones"); };
        lp.refreshStatus = [this] { note("refreshStatus"); };
    }

    void TearDown() override {
        // Resets while the recorders and the virtual clock are still installed. The restored ports
        // then drop the lambdas that hold this fixture's address, and the clock pointer is cleared
        // before the clock is destroyed with the fixture.
        resetWorld();
        pairPorts() = savedPair;
        listenPorts() = savedListen;
        dispatchPorts() = savedDispatch;
        setLinkClock(nullptr);
    }

    void resetWorld() {
        {
            // The lock covers just the client list and lastActive, and is released before the
            // other reset functions run.
            std::lock_guard lk(clientsMu);
            clients.clear();
            lastActive = nullptr;
        }
        paused.store(false);
        listening.store(false);
        micWaiting.store(false);
        clearPendingToggle();
        resetPairing();
        setLogonRoute(nullptr);
        setUnlockMsg(nullptr);
        phoneLang.store("");
    }

    void note(const std::string& s) {
        std::lock_guard lk(callsMu);
        calls.push_back(s);
    }
    std::vector<std::string> takeCalls() {
        std::lock_guard lk(callsMu);
        // Leaves the list empty, so the next call returns only what was noted since.
        return std::exchange(calls, {});
    }

    // The messages a fake connection received since the last look.
    static std::vector<Msg> sent(FakeConn& conn) {
        std::vector<Msg> out;
        // take() moves on, so each line is seen once. A line that does not decode fails the test,
        // but the others are still returned.
        for (auto& line : conn.take()) {
            auto m = decodeMsg(line);
            EXPECT_TRUE(m.has_value()) << line;
            if (m) out.push_back(*m);
        }
        return out;
    }
    static std::vector<std::string> kinds(const std::vector<Msg>& ms) {
        std::vector<std::string> out;
        for (auto& m : ms) out.push_back(m.T);
        return out;
    }

    // A client that signed in the quick way (no messages sent to it are kept).
    std::pair<ClientPtr, std::shared_ptr<FakeConn>> signedIn(const std::string& device, const std::string& addr) {
        auto [c, conn] = fakeClient(addr);
        // The device and the signed-in flag are set before the client joins the list, so a thread
        // that finds it there under clientsMu sees it complete. lastActive is left alone.
        c->device = device;
        c->authed.store(true);
        std::lock_guard lk(clientsMu);
        clients.push_back(c);
        return {c, conn};
    }

    VirtualClock clock;
    LogCapture log;
    std::mutex callsMu;
    std::vector<std::string> calls;

    Config settings;
    int saves = 0;
    std::map<std::string, std::int64_t> ages;
    std::vector<std::string> codes;
    std::size_t codeNext = 0;
    int hexCount = 0;
    // The ports read this and the fields below at each call, so a test may change them midway.
    std::string cardShows;
    std::string layoutLang = "en-US";
    std::string bt;
    bool vpn = false;
    bool away = false;

private:
    PairPorts savedPair;
    ListenPorts savedListen;
    DispatchPorts savedDispatch;
};

} // namespace orv::test
