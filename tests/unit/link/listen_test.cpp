/*
 * Plays phone messages and user actions against the listening code and checks three results: the
 * shared state such as listening, phoneLang and lastActive, the messages each fake phone was sent,
 * and the side effects in the order they happened. Side effects arrive as text lines through
 * recording ports. Both takeCalls() and sent() empty what they return, so each check sees only
 * what happened since the one before. Time is virtual: a wait runs out only when a test advances
 * the clock.
 */
#include "link/listen.h"

#include "unit/fakes/fake_link.h"

#include <gmock/gmock.h>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace orv::test {
namespace {

// A recorded call is its name, a space, then its arguments split by bars. A hex escape takes in
// every hex digit after it, so the character following one here must be something else, such as a
// space or a bar.
const std::string listeningEn = "previewSet \xf0\x9f\x8e\xa4 Listening\xe2\x80\xa6|sticky|4000";
const std::string getReadyEn = "previewSet \xe2\x8f\xb3 Getting ready\xe2\x80\xa6|sticky|4000";
const std::string micOffEn = "previewSet Mic off|brief|4000";
const std::string noPhoneEn =
    "previewSet Orvalesca: phone not connected. Wake it up, recording starts when it reconnects|brief|4000";

// Adds the dispatch ports to the link fixture, because handleAuthed also takes preview messages
// and their output has to land in the same call list.
class Listen : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        auto& d = dispatchPorts();
        d.pcLocked = [] { return false; };
        d.sentenceHeard = [](const std::string&) {};
        // Copies the port as it stands now, so the base SetUp has to run first.
        d.previewSet = listenPorts().previewSet;
    }
    ClientPtr active() {
        std::lock_guard lk(clientsMu);
        return lastActive;
    }
};

TEST_F(Listen, StateOnAndOff) {
    auto [a, connA] = signedIn("A", "127.0.0.1:1");
    auto [b, connB] = signedIn("B", "127.0.0.1:2");
    {
        // signedIn() leaves no phone active, so A is made active by hand to let the switch to B
        // show. The block frees clientsMu before handleAuthed, which changes lastActive itself.
        std::lock_guard lk(clientsMu);
        lastActive = a;
    }
    handleAuthed(b, Msg{.T = "state", .Lang = "en-US", .On = true});
    EXPECT_TRUE(listening.load());
    EXPECT_EQ(phoneLang.load(), "en-US");
    EXPECT_EQ(active(), b);
    EXPECT_THAT(takeCalls(), ElementsAre("quietMedia on", listeningEn, "playCue on", "refreshStatus"));

    // Off from the other phone: the language stays, the active phone too.
    handleAuthed(a, Msg{.T = "state", .On = false});
    EXPECT_FALSE(listening.load());
    EXPECT_EQ(phoneLang.load(), "en-US");
    EXPECT_EQ(active(), b);
    EXPECT_THAT(takeCalls(), ElementsAre(micOffEn, "playCue off", "quietMedia off", "refreshStatus"));

    // The microphone is already off, yet the notice is shown again. Its text follows the language
    // this message carries, whereas the message before had none and kept en-US.
    handleAuthed(a, Msg{.T = "state", .Lang = "he-IL", .On = false});
    EXPECT_THAT(takeCalls(), ::testing::Contains("previewSet \xd7\x94\xd7\x9e\xd7\x99\xd7\xa7\xd7\xa8\xd7\x95\xd7\xa4"
                                                 "\xd7\x95\xd7\x9f \xd7\x9b\xd7\x91\xd7\x95\xd7\x99|brief|4000"));
}

TEST_F(Listen, MicWait) {
    // What the phone does one second into the wait.
    enum Then { Nothing, MicReadyMsg, StateOff, PreviewText, PreviewEmpty };
    struct Case {
        const char* name;
        Then at1s;
        std::vector<std::string> at1sCalls;
        std::vector<std::string> at3sCalls;
        bool logged;
    } cases[] = {
        {"nothing for 3 s", Nothing, {}, {listeningEn, "playCue on"}, true},
        {"micready after 1 s", MicReadyMsg, {listeningEn, "playCue on"}, {}, false},
        {"state off voids the wait", StateOff, {micOffEn, "playCue off", "quietMedia off", "refreshStatus"}, {}, false},
        {"a preview with text ends the wait quietly", PreviewText, {listeningEn, "previewSet hi|brief|4000"}, {}, false},
        {"an empty preview does not", PreviewEmpty, {listeningEn}, {listeningEn, "playCue on"}, true},
    };
    // Each case starts from a reset world with its own log capture, so a timeout logged by one
    // case can't satisfy or spoil the next.
    for (const auto& tc : cases) {
        resetWorld();
        LogCapture cap;
        auto [c, conn] = signedIn("A", "127.0.0.1:1");
        // With Ready set to "wait" the get-ready preview replaces the listening one and no cue
        // plays yet. The cue comes with micready or when the wait runs out.
        handleAuthed(c, Msg{.T = "state", .On = true, .Ready = "wait"});
        EXPECT_THAT(takeCalls(), ElementsAre("quietMedia on", getReadyEn, "refreshStatus")) << tc.name;
        EXPECT_TRUE(micWaiting.load());
        clock.advance(1s);
        switch (tc.at1s) {
        case Nothing:
            break;
        case MicReadyMsg:
            handleAuthed(c, Msg{.T = "micready"});
            break;
        case StateOff:
            handleAuthed(c, Msg{.T = "state", .On = false});
            break;
        case PreviewText:
            handleAuthed(c, Msg{.T = "preview", .Text = "hi"});
            break;
        // The listening preview appears at once but without the cue, and the wait goes on, so at 3
        // s the preview comes again, now with the cue.
        case PreviewEmpty:
            handleAuthed(c, Msg{.T = "preview"});
            break;
        }
        EXPECT_EQ(takeCalls(), tc.at1sCalls) << tc.name;
        // 1 s + 1999 ms = 2999 ms, one short of the limit; the next single millisecond reaches 3 s
        // and fires the timer if it still counts.
        clock.advance(1999ms);
        EXPECT_THAT(takeCalls(), IsEmpty()) << tc.name;
        clock.advance(1ms);
        EXPECT_EQ(takeCalls(), tc.at3sCalls) << tc.name;
        EXPECT_EQ(cap.has("mic: the phone didn't say it listens within 3s: showing it as listening"), tc.logged)
            << tc.name;
        EXPECT_FALSE(micWaiting.load()) << tc.name;
    }
}

TEST_F(Listen, ANewWaitVoidsTheEarlierTimer) {
    auto [c, conn] = signedIn("A", "127.0.0.1:1");
    handleAuthed(c, Msg{.T = "state", .On = true, .Ready = "wait"});
    clock.advance(2s);
    handleAuthed(c, Msg{.T = "state", .On = true, .Ready = "wait"});
    takeCalls();
    clock.advance(1500ms); // the first wait's 3 s are over: it does nothing
    EXPECT_THAT(takeCalls(), IsEmpty());
    // Now 2 + 1.5 + 1.5 = 5 s, which is 3 s after the second wait began at 2 s.
    clock.advance(1500ms);
    EXPECT_THAT(takeCalls(), ElementsAre(listeningEn, "playCue on"));
}

TEST_F(Listen, ToggleListeningWithAPhone) {
    layoutLang = "he-IL";
    auto [a, connA] = signedIn("A", "127.0.0.1:1");
    auto [b, connB] = signedIn("B", "127.0.0.1:2");
    // No active phone yet: the first one the registry yields.
    toggleListening();
    auto got = sent(*connA);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].T, "toggle");
    EXPECT_EQ(got[0].Lang, "he-IL");
    // A plain toggle leaves Want empty; askMic fills it with "on" or "off".
    EXPECT_EQ(got[0].Want, "");
    EXPECT_THAT(takeCalls(), ElementsAre("quietMediaNow"));
    EXPECT_TRUE(log.has("hotkey: mic toggle to A"));

    {
        std::lock_guard lk(clientsMu);
        lastActive = b;
    }
    listening.store(true);
    toggleListening();
    EXPECT_THAT(kinds(sent(*connB)), ElementsAre("toggle"));
    EXPECT_TRUE(sent(*connA).empty());
    EXPECT_THAT(takeCalls(), IsEmpty()); // already listening: media left alone
}

TEST_F(Listen, ToggleListeningWithoutAPhone) {
    toggleListening();
    EXPECT_THAT(takeCalls(), ElementsAre("task call phones", "callPhones", noPhoneEn, "playCue off"));
    EXPECT_TRUE(log.has("hotkey: no phone connected"));
    // The toggle made without a phone is still pending 10 s later. The first phone to sign in gets
    // it after its welcome and uses it up, so the second gets only the welcome.
    clock.advance(10s);
    auto [c, conn] = fakeClient();
    markAuthed(c);
    EXPECT_THAT(kinds(sent(*conn)), ElementsAre("welcome", "toggle"));
    auto [d, dConn] = fakeClient();
    markAuthed(d);
    EXPECT_THAT(kinds(sent(*dConn)), ElementsAre("welcome"));
}

TEST_F(Listen, AskMic) {
    struct Case {
        const char* name;
        bool phone, on, wasListening;
        std::vector<std::string> calls;
        const char* want; // nullptr: nothing sent
        // With a phone, askMic leaves listening alone, even for "off": the phone's own state
        // message changes it. With no phone to answer, "off" clears it directly.
        bool listeningAfter, pendingAfter;
    } cases[] = {
        {"on, phone, not listening", true, true, false, {"quietMediaNow"}, "on", false, false},
        {"on, phone, listening", true, true, true, {}, "on", true, false},
        {"off, phone", true, false, true, {}, "off", true, false},
        {"on, no phone", false, true, false, {"task call phones", "callPhones"}, nullptr, false, true},
        {"off, no phone, listening", false, false, true, {"previewSet |brief|4000", "refreshStatus"}, nullptr, false,
         false},
        {"off, no phone, not listening", false, false, false, {}, nullptr, false, false},
    };
    for (const auto& tc : cases) {
        resetWorld();
        // Seeded so that "off" without a phone can be seen to drop a waiting request.
        setPendingToggle(clock.now() + 20s); // an earlier request with no phone
        // Stays null without a phone, so a row that sets want must also set phone.
        std::shared_ptr<FakeConn> conn;
        if (tc.phone) conn = signedIn("A", "127.0.0.1:1").second;
        listening.store(tc.wasListening);
        askMic(tc.on);
        EXPECT_EQ(takeCalls(), tc.calls) << tc.name;
        if (tc.want) {
            auto got = sent(*conn);
            ASSERT_EQ(got.size(), 1u) << tc.name;
            EXPECT_EQ(got[0].T, "toggle");
            EXPECT_EQ(got[0].Want, tc.want);
            EXPECT_EQ(got[0].Lang, "en-US");
            EXPECT_TRUE(log.has(std::string("mic ") + tc.want));
        }
        EXPECT_EQ(listening.load(), tc.listeningAfter) << tc.name;
        // With a phone the earlier pending request is left as it was.
        EXPECT_EQ(takePendingToggle(clock.now()), tc.pendingAfter || tc.phone) << tc.name;
    }
}

TEST_F(Listen, SetListeningGoesBackToWorkFirst) {
    auto [c, conn] = signedIn("A", "127.0.0.1:1");
    setListening(true);
    EXPECT_THAT(takeCalls(), ElementsAre("task bubble button", "backToWork bubble button|false", "quietMediaNow"));
    EXPECT_EQ(sent(*conn).at(0).Want, "on");
}

TEST_F(Listen, SwitchLanguageOnlyToTheActivePhone) {
    auto [a, connA] = signedIn("A", "127.0.0.1:1");
    // Being signed in is not enough here: unlike toggleListening, there is no fallback to another
    // phone.
    switchLanguage();
    EXPECT_TRUE(sent(*connA).empty());
    {
        std::lock_guard lk(clientsMu);
        lastActive = a;
    }
    switchLanguage();
    EXPECT_THAT(kinds(sent(*connA)), ElementsAre("lang"));

    // Sign-in makes a phone active even before it sends anything.
    auto [b, connB] = fakeClient();
    markAuthed(b);
    // Empties the sign-in messages so that only the language switch is left to check.
    sent(*connB);
    switchLanguage();
    EXPECT_THAT(kinds(sent(*connB)), ElementsAre("lang"));
}

TEST_F(Listen, TrimmedSpace) {
    auto [a, conn] = signedIn("A", "127.0.0.1:1");
    trimmedSpace(2); // no active phone
    {
        std::lock_guard lk(clientsMu);
        lastActive = a;
    }
    trimmedSpace(0);
    trimmedSpace(-1);
    trimmedSpace(3);
    // Of the four calls only the last gets through: the first had no active phone, and counts of 0
    // and -1 send nothing.
    auto got = sent(*conn);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].T, "trimmed");
    EXPECT_EQ(got[0].N, 3);
}

} // namespace
} // namespace orv::test
