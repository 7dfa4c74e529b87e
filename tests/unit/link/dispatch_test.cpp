#include "link/dispatch.h"

#include "unit/fakes/fake_link.h"

#include <gmock/gmock.h>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace orv::test {
namespace {

class Dispatch : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        auto& p = dispatchPorts();
        p.startTask = [this](std::string label, std::function<void()> fn) {
            note("task " + label);
            fn();
        };
        p.pcLocked = [this] { return locked; };
        p.refreshStatus = [this] { note("refreshStatus"); };
        p.pushState = [this] { note("pushState"); };
        p.islandPoke = [this] { note("islandPoke"); };
        p.expectBluetoothPairing = [this](const std::string& d) { note("expectBluetoothPairing " + d); };
        p.btAddress = [this] { return bt; };
        p.notePhoneTyped = [this] { note("notePhoneTyped"); };
        p.tryTyped = [this](const std::string& t) { note("tryTyped " + t); };
        p.streamKick = [this](const ClientPtr&) { note("streamKick"); };
        p.anchorFor = [this](Msg&) { note("anchorFor"); };
        p.typeQueuePush = [this](Msg m) { note("typeQueue " + m.T + " " + m.Text + m.Key); };
        p.sentenceHeard = [this](const std::string& t) { note("sentenceHeard " + t); };
        p.sentenceEnded = [this] { note("sentenceEnded"); };
        p.previewSet = [this](const std::string& t, bool sticky, int ms) {
            note(fmt::format("previewSet {}|{}|{}", t, sticky ? "sticky" : "brief", ms));
        };
        p.pressKey = [this](const std::string& k, int n) { note(fmt::format("pressKey {} {}", k, n)); };
        p.desktopLocked = [this] { return locked; };
        p.moveTo = [this](std::int64_t x, std::int64_t y) { note(fmt::format("moveTo {},{}", x, y)); };
        p.mouseInput = [this](const Msg& m) { note("mouseInput " + m.T); };
        p.hideTargets = [this] { note("hideTargets"); };
        p.clickAt = [this](std::int64_t x, std::int64_t y, const std::string& b, std::int64_t n) {
            note(fmt::format("clickAt {},{} {} {}", x, y, b, n));
            return clickOk;
        };
        p.numbersAfterClick = [this] { note("numbersAfterClick"); };
        p.sendScreen = [this](const ClientPtr&, std::int64_t n) { note(fmt::format("sendScreen {}", n)); };
        p.clickTarget = [this](std::int64_t n, const std::string& b) {
            note(fmt::format("clickTarget {} {}", n, b));
            return false;
        };
        p.scanTargets = [this](bool all) {
            note(fmt::format("scanTargets {}", all));
            return TargetScan{.title = "Notepad", .items = {Target{.N = 1, .Name = "File", .Kind = "menu"}}};
        };
        p.startNumbers = [this](const ClientPtr&, bool all) { note(fmt::format("startNumbers {}", all)); };
        p.stopNumbersAll = [this] { note("stopNumbersAll"); };
        p.runCommand = [this](const ClientPtr&, const std::string& t, const std::string& l) {
            note("runCommand " + t + " " + l);
        };
        p.confirmCommand = [this](const ClientPtr&, const std::string& id) { note("confirmCommand " + id); };
        p.handleOtp = [this](const std::string& code) { note("handleOtp " + code); };
        p.handleTranscript = [this](const ClientPtr&, const Msg& m) { note("handleTranscript " + m.Key); };
        p.handleClipGet = [this](const ClientPtr&, const std::string& l) { note("handleClipGet " + l); };
        p.writeClipboard = [this](const std::string& t) {
            note("writeClipboard " + t);
            return true;
        };
        p.haloCaptionShown = [this] { return captionShown; };
        p.haloCaption = [this](const std::string& c) { note("haloCaption " + c); };
        p.haloSet = [this](const std::string& s, std::int64_t n) { note(fmt::format("haloSet {} {}", s, n)); };
        p.pcAway = [this] { return away; };
        p.setLook = [this](const std::string& l) { note("setLook " + l); };
        p.setCountdown = [this](std::int64_t e, const std::string& t) { note(fmt::format("setCountdown {} {}", e, t)); };
        p.heardResult = [this](bool ok, const std::string& t) { note(fmt::format("heardResult {} {}", ok, t)); };
        p.noteHeard = [this](const std::string& t, const std::string& k, const std::string& f) {
            note("noteHeard " + t + "|" + k + "|" + f);
        };
        p.setGuide = [this](const std::string& g) { note("setGuide " + g); };
        p.setPractice = [this](const Msg& m) { note("setPractice " + m.Key); };
        p.fxFromPhone = [this](const ClientPtr&, const Msg& m) { note("fxFromPhone " + m.Key); };
        p.speakerSet = [this](bool on, const std::string& why) { note(fmt::format("speakerSet {} {}", on, why)); };
        p.speakerVolume = [this](std::int64_t n) { note(fmt::format("speakerVolume {}", n)); };
        p.streamMsg = [this](const ClientPtr&, const Msg& m) { note("streamMsg " + m.T); };
        p.remoteReply = [this](const ClientPtr&, const Msg& m) { note("remoteReply " + m.Key); };
        p.remoteClip = [this](const Msg& m) { note("remoteClip " + m.Text); };
        p.handleVoiceText = [this](const ClientPtr&, const Msg& m) { note("handleVoiceText " + m.Text); };

        std::tie(phone, conn) = signedIn("Pixel", "127.0.0.1:4001");
        std::tie(other, otherConn) = signedIn("Tablet", "127.0.0.1:4002");
    }

    ClientPtr active() {
        std::lock_guard lk(clientsMu);
        return lastActive;
    }

    ClientPtr phone, other;
    std::shared_ptr<FakeConn> conn, otherConn;
    bool locked = false;
    bool clickOk = true;
    bool captionShown = false;
};

struct Case {
    const char* name;
    Msg m;
    std::vector<std::string> calls;
    std::vector<std::string> answers;
    bool setsActive = false;
    bool paused = false;
    bool routeTakes = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DispatchTable : public Dispatch, public ::testing::WithParamInterface<Case> {};

TEST_P(DispatchTable, Acts) {
    const Case& tc = GetParam();
    paused.store(tc.paused);
    std::vector<std::string> routed;
    setLogonRoute([&](const ClientPtr&, const Msg& m) {
        routed.push_back(m.T);
        return tc.routeTakes;
    });
    {
        std::lock_guard lk(clientsMu);
        lastActive = other;
    }
    handleAuthed(phone, tc.m);
    EXPECT_EQ(takeCalls(), tc.calls);
    EXPECT_EQ(kinds(sent(*conn)), tc.answers);
    EXPECT_TRUE(sent(*otherConn).empty());
    EXPECT_EQ(active(), tc.setsActive ? phone : other);
}

const std::string listeningText = "\xf0\x9f\x8e\xa4 Listening\xe2\x80\xa6";

INSTANTIATE_TEST_SUITE_P(
    Kinds, DispatchTable,
    ::testing::Values(
        Case{"ping", {.T = "ping"}, {}, {"pong"}},
        Case{"type queued", {.T = "type", .Text = "hi"},
             {"notePhoneTyped", "tryTyped hi", "streamKick", "anchorFor", "typeQueue type hi"}, {}, true},
        Case{"type while paused", {.T = "type", .Text = "hi"},
             {"notePhoneTyped", "tryTyped hi", "streamKick"}, {"status"}, true, true},
        Case{"type taken by the sign-in route", {.T = "type", .Text = "1234"}, {}, {}, false, true, true},
        Case{"replace queued", {.T = "replace", .Text = "x", .Del = 2},
             {"streamKick", "anchorFor", "typeQueue replace x"}, {}, true},
        Case{"key queued", {.T = "key", .Key = "enter"}, {"streamKick", "anchorFor", "typeQueue key enter"}, {}, true},
        Case{"key taken", {.T = "key", .Key = "enter"}, {}, {}, false, false, true},
        Case{"preview while paused", {.T = "preview", .Text = "hel"}, {}, {}, false, true},
        Case{"preview text", {.T = "preview", .Text = "hel"}, {"sentenceHeard hel", "previewSet hel|brief|4000"}},
        Case{"preview empty, not listening", {.T = "preview"}, {"sentenceHeard ", "previewSet |brief|4000"}},
        Case{"skey n 0 presses once", {.T = "skey", .Key = "tab", .N = 0}, {"pressKey tab 1", "streamKick"}, {}, true},
        Case{"skey n 500 presses 50 times", {.T = "skey", .Key = "tab", .N = 500}, {"pressKey tab 50", "streamKick"}, {},
             true},
        Case{"skey while paused still acts", {.T = "skey", .Key = "up", .N = 3}, {"pressKey up 3", "streamKick"}, {}, true,
             true},
        Case{"skey taken", {.T = "skey", .Key = "1"}, {"streamKick"}, {}, true, false, true},
        Case{"mto", {.T = "mto", .X = 5, .Y = 6}, {"moveTo 5,6", "streamKick"}, {}, true},
        Case{"mouse", {.T = "mouse", .Dx = 1}, {"mouseInput mouse"}, {}, true},
        Case{"click", {.T = "click"}, {"mouseInput click", "streamKick"}, {}, true},
        Case{"click while paused", {.T = "click"}, {"mouseInput click", "streamKick"}, {}, true, true},
        Case{"scroll taken", {.T = "scroll"}, {"streamKick"}, {}, true, false, true},
        Case{"mouse taken", {.T = "mouse"}, {}, {}, true, false, true},
        Case{"tap", {.T = "tap", .N = 1, .Btn = "left", .X = 10, .Y = 20},
             {"task tap", "hideTargets", "clickAt 10,20 left 1", "numbersAfterClick", "streamKick"}},
        Case{"tap taken", {.T = "tap", .X = 10, .Y = 20}, {"task tap", "streamKick"}, {}, false, false, true},
        Case{"speaker on does nothing", {.T = "speaker", .On = true}, {}},
        Case{"speaker off", {.T = "speaker", .On = false}, {"task speaker", "speakerSet false phone"}},
        Case{"say empty", {.T = "say"}, {}},
        Case{"say", {.T = "say", .Text = "Done"}, {"previewSet Done|brief|8000", "heardResult true Done"}},
        Case{"clip_set empty", {.T = "clip_set"}, {}},
        Case{"clip_set", {.T = "clip_set", .Text = "abc"}, {"writeClipboard abc"}},
        Case{"bt_pair", {.T = "bt_pair"}, {"expectBluetoothPairing Pixel"}, {"bt_pair_ready"}},
        Case{"halo think", {.T = "halo", .Text = "think", .Cap = "x"}, {"haloSet think 0"}},
        Case{"halo err without caption", {.T = "halo", .Text = "err"}, {"haloSet err 0"}},
        Case{"halo ask with caption", {.T = "halo", .Text = "ask", .N = 2, .Cap = "Which one?"},
             {"previewSet Which one?|brief|2500", "haloSet ask 2"}},
        Case{"halo wake", {.T = "halo", .Text = "wake"}, {"haloSet wake 0"}},
        Case{"targets off", {.T = "targets_off"}, {"stopNumbersAll", "hideTargets"}},
        Case{"targets keep false", {.T = "targets", .All = true, .Keep = false},
             {"task targets", "scanTargets true", "stopNumbersAll"}, {"targets"}},
        Case{"targets keep", {.T = "targets", .Keep = true}, {"task targets", "scanTargets false", "startNumbers false"},
             {"targets"}},
        Case{"target", {.T = "target", .N = 4, .Btn = "right"}, {"task target", "clickTarget 4 right"}, {"target_done"}},
        Case{"screen", {.T = "screen", .N = 2}, {"task screen", "sendScreen 2"}},
        Case{"cmd", {.T = "cmd", .Text = "copy", .Lang = "en"},
             {"sentenceEnded", "runCommand copy en"}, {}, true},
        Case{"cmd_confirm", {.T = "cmd_confirm", .ID = "abc"}, {"confirmCommand abc"}},
        Case{"otp", {.T = "otp", .Text = "123456"}, {"task otp", "handleOtp 123456"}},
        Case{"transcript", {.T = "transcript", .Key = "end"}, {"task transcript", "handleTranscript end"}},
        Case{"clip_get", {.T = "clip_get", .Lang = "he"}, {"task clip", "handleClipGet he"}},
        Case{"vn_text", {.T = "vn_text", .Text = "t"}, {"handleVoiceText t"}},
        Case{"look", {.T = "look", .Look = "halo"}, {"setLook halo"}},
        Case{"timer", {.T = "timer", .Text = "tea", .End = 99}, {"setCountdown 99 tea"}},
        Case{"heard", {.T = "heard", .Text = "a", .Key = "b", .Fix = "c"}, {"noteHeard a|b|c"}},
        Case{"guide", {.T = "guide", .Guide = "{}"}, {"setGuide {}"}},
        Case{"practice", {.T = "practice", .Key = "k"}, {"setPractice k"}},
        Case{"fx", {.T = "fx", .Key = "ready"}, {"fxFromPhone ready"}},
        Case{"spkvol", {.T = "spkvol", .N = 40}, {"speakerVolume 40"}},
        Case{"stream", {.T = "stream"}, {"streamMsg stream"}},
        Case{"sack", {.T = "sack"}, {"streamMsg sack"}},
        Case{"rc", {.T = "rc", .Key = "k"}, {"remoteReply k"}},
        Case{"rclip", {.T = "rclip", .Text = "t"}, {"remoteClip t"}},
        Case{"dbg", {.T = "dbg", .Text = "x"}, {}},
        Case{"micready without a wait", {.T = "micready"}, {}},
        Case{"unknown kind", {.T = "nonsense"}, {}},
        Case{"hello when signed in", {.T = "hello", .Token = "t"}, {}},
        Case{"pair when signed in", {.T = "pair", .Code = "1"}, {}},
        Case{"pair_request when signed in", {.T = "pair_request"}, {}}),
    [](const ::testing::TestParamInfo<Case>& i) {
        std::string n;
        for (char ch : std::string(i.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

TEST_F(Dispatch, SignInRouteSeesSkeyAsAKeyRecord) {
    Msg seen;
    setLogonRoute([&](const ClientPtr&, const Msg& m) {
        seen = m;
        return false;
    });
    handleAuthed(phone, Msg{.T = "skey", .Key = "ctrl+c", .N = 7, .Lang = "he"});
    EXPECT_EQ(seen.T, "key");
    EXPECT_EQ(seen.Key, "ctrl+c");
    EXPECT_EQ(seen.N, 7);
    EXPECT_EQ(seen.Lang, "");
}

TEST_F(Dispatch, DefaultRouteTakesNothing) {
    setLogonRoute(nullptr);
    handleAuthed(phone, Msg{.T = "type", .Text = "x"});
    handleAuthed(phone, Msg{.T = "click"});
    EXPECT_THAT(takeCalls(), ElementsAre("notePhoneTyped", "tryTyped x", "streamKick", "anchorFor", "typeQueue type x",
                                         "mouseInput click", "streamKick"));
}

TEST_F(Dispatch, MtoWhileDesktopLockedDoesNotMove) {
    locked = true;
    handleAuthed(phone, Msg{.T = "mto", .X = 1, .Y = 2});
    EXPECT_THAT(takeCalls(), ElementsAre("streamKick"));
    EXPECT_EQ(active(), phone);
}

TEST_F(Dispatch, PausedTypeAnswersStatusPaused) {
    paused.store(true);
    handleAuthed(phone, Msg{.T = "type", .Text = "x"});
    auto got = sent(*conn);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].Paused);
}

TEST_F(Dispatch, PauseIsBroadcast) {
    for (bool on : {true, false}) {
        handleAuthed(other, Msg{.T = "pause", .On = on});
        EXPECT_EQ(paused.load(), on);
        for (auto* cn : {conn.get(), otherConn.get()}) {
            auto got = sent(*cn);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].T, "status");
            EXPECT_EQ(got[0].Paused, on);
        }
        EXPECT_THAT(takeCalls(), ElementsAre("refreshStatus"));
    }
}

TEST_F(Dispatch, PrefsAndIdleChangeTheClient) {
    handleAuthed(phone, Msg{.T = "prefs", .Live = true, .Wake = "  hey pc "});
    {
        std::lock_guard lk(clientsMu);
        EXPECT_TRUE(phone->live);
        EXPECT_EQ(phone->wake, "hey pc");
    }
    handleAuthed(phone, Msg{.T = "prefs", .Wake = " "}); // live absent, blank wake: both kept
    {
        std::lock_guard lk(clientsMu);
        EXPECT_TRUE(phone->live);
        EXPECT_EQ(phone->wake, "hey pc");
    }
    handleAuthed(phone, Msg{.T = "prefs", .Live = false});
    {
        std::lock_guard lk(clientsMu);
        EXPECT_FALSE(phone->live);
    }
    EXPECT_THAT(takeCalls(), ElementsAre("pushState", "islandPoke", "pushState", "islandPoke", "pushState",
                                         "islandPoke"));
    handleAuthed(phone, Msg{.T = "idle", .On = true});
    EXPECT_TRUE(phone->idle.load());
    handleAuthed(phone, Msg{.T = "idle", .On = false});
    EXPECT_FALSE(phone->idle.load());
}

TEST_F(Dispatch, AnswersCarryTheirFields) {
    bt = "00:11:22:33:44:55";
    handleAuthed(phone, Msg{.T = "bt_pair"});
    handleAuthed(phone, Msg{.T = "target", .N = 3});
    handleAuthed(phone, Msg{.T = "targets", .All = true, .Keep = true});
    auto got = sent(*conn);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Bt, "00:11:22:33:44:55");
    EXPECT_EQ(got[1].N, 3);
    ASSERT_TRUE(got[1].Ok.has_value());
    EXPECT_FALSE(*got[1].Ok);
    EXPECT_EQ(got[2].Name, "Notepad");
    EXPECT_TRUE(got[2].All);
    EXPECT_TRUE(got[2].Keep);
    ASSERT_EQ(got[2].Items.size(), 1u);
    EXPECT_EQ(got[2].Items[0].Name, "File");
}

TEST_F(Dispatch, HaloCaptionRules) {
    struct Case {
        const char* text;
        const char* cap;
        bool captionWindow, pcAway;
        std::vector<std::string> calls;
    } cases[] = {
        {"err", "Oops", true, false, {"haloCaption Oops", "haloSet err 0"}},
        {"done", "", true, false, {"haloCaption ", "haloSet done 0"}},
        {"miss", "No", false, true, {"haloSet miss 0"}},
        {"done", "Ok", false, false, {"previewSet Ok|brief|2500", "haloSet done 0"}},
        {"think", "Hmm", true, false, {"haloSet think 0"}},
    };
    for (const auto& tc : cases) {
        captionShown = tc.captionWindow;
        away = tc.pcAway;
        handleAuthed(phone, Msg{.T = "halo", .Text = tc.text, .Cap = tc.cap});
        EXPECT_EQ(takeCalls(), tc.calls) << tc.text << " " << tc.cap;
    }
}

TEST_F(Dispatch, UnlockMessagesGoToTheHook) {
    std::vector<std::string> got;
    setUnlockMsg([&](const ClientPtr& c, const Msg& m) { got.push_back(c->device + " " + m.T); });
    for (const char* t : {"ul_go", "ul_req", "ul_pub", "ul_stored", "ul_other"}) handleAuthed(phone, Msg{.T = t});
    EXPECT_THAT(got, ElementsAre("Pixel ul_go", "Pixel ul_req", "Pixel ul_pub", "Pixel ul_stored"));
}

TEST_F(Dispatch, ReceivedMessagesLogLine) {
    struct Case {
        Msg m;
        bool locked;
        std::optional<std::string> line;
    } cases[] = {
        {{.T = "ping"}, false, std::nullopt},
        {{.T = "idle"}, false, std::nullopt},
        {{.T = "mouse"}, false, std::nullopt},
        {{.T = "scroll"}, false, std::nullopt},
        {{.T = "mto"}, false, std::nullopt},
        {{.T = "sack"}, false, std::nullopt},
        {{.T = "otp", .Text = "123456"}, false, std::nullopt},
        {{.T = "halo", .Text = "wake"}, false, std::nullopt},
        {{.T = "fx", .Key = "ack"}, false, std::nullopt},
        {{.T = "fx", .Key = "ready"}, false, "msg fx text=\"\" key=\"ready\" del=0 lang=\"\""},
        {{.T = "halo", .Text = "ask"}, false, "msg halo text=\"ask\" key=\"\" del=0 lang=\"\""},
        {{.T = "type", .Text = "hi\n", .Lang = "en"}, false, "msg type text=\"hi\\n\" key=\"\" del=0 lang=\"en\""},
        {{.T = "type", .Text = "1234"}, true, "msg type text=<4 chars, PC locked: not logged> key=\"\" del=0"},
        {{.T = "replace", .Text = "\xd7\x90\xd7\x91", .Del = 3},
         true,
         "msg replace text=<2 chars, PC locked: not logged> key=\"\" del=3"},
        {{.T = "preview", .Text = "pin"}, true, "msg preview text=<3 chars, PC locked: not logged> key=\"\" del=0"},
        {{.T = "preview"}, true, "msg preview text=\"\" key=\"\" del=0 lang=\"\""},
        {{.T = "key", .Key = "7"}, true, "msg key text=\"\" key=<1 chars, PC locked: not logged> del=0 lang=\"\""},
        {{.T = "skey", .Key = "enter"}, true, "msg skey text=\"\" key=<5 chars, PC locked: not logged> del=0 lang=\"\""},
        {{.T = "skey", .Key = "enter"}, false, "msg skey text=\"\" key=\"enter\" del=0 lang=\"\""},
        {{.T = "cmd", .Text = "note 1234"}, true, "msg cmd text=<9 chars, PC locked: not logged> key=\"\" del=0"},
        {{.T = "cmd", .Text = "copy", .Lang = "he"}, false, "msg cmd text=\"copy\" key=\"\" del=0 lang=\"he\""},
        // The challenge of a signed answer, locked or not.
        {{.T = "ul_go", .Text = "q2Vx7mBz0J1cFhS9aLtWn3kYpD5uEoR8iGvXyZ4sMbA=", .Sig = "MEUCIQ", .K = "k"},
         false,
         "msg ul_go text=<44 chars: not logged> key=\"\" del=0 lang=\"\""},
    };
    for (const auto& tc : cases) EXPECT_EQ(receivedLogLine(tc.m, tc.locked), tc.line) << tc.m.T;
}

TEST_F(Dispatch, WhileLockedNothingThatSpellsAPinIsLogged) {
    locked = true;
    setLogonRoute([](const ClientPtr&, const Msg&) { return true; });
    handleAuthed(phone, Msg{.T = "type", .Text = "8642"});
    handleAuthed(phone, Msg{.T = "skey", .Key = "9"});
    handleAuthed(phone, Msg{.T = "key", .Key = "3"});
    handleAuthed(phone, Msg{.T = "tap", .X = 731, .Y = 455});
    setLogonRoute(nullptr);
    handleAuthed(phone, Msg{.T = "tap", .Btn = "left", .X = 517, .Y = 284});
    std::string text = log.text();
    for (const char* secret : {"8642", "\"9\"", "\"3\"", "731", "455", "517", "284"})
        EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
    EXPECT_THAT(text, HasSubstr("tap: on the sign-in screen (position not logged)"));

    locked = false;
    setLogonRoute([](const ClientPtr&, const Msg&) { return true; });
    handleAuthed(phone, Msg{.T = "tap", .X = 731, .Y = 455});
    setLogonRoute(nullptr);
    handleAuthed(phone, Msg{.T = "tap", .Btn = "left", .X = 517, .Y = 284});
    // The route took it: the sign-in screen's keyboard, whatever the lock check said before.
    EXPECT_THAT(log.text(), Not(HasSubstr("731")));
    EXPECT_TRUE(log.has("tap: on the sign-in screen (position not logged)"));
    EXPECT_TRUE(log.has("tap: left at 517,284 ok=true"));
}

TEST_F(Dispatch, PhoneTextInTheLogCannotStartALineOfItsOwn) {
    handleAuthed(phone, Msg{.T = "x\"\nmsg type text=\"pwned\""});
    handleAuthed(phone, Msg{.T = "tap", .Btn = "left\nphone connected: Fake", .X = 1, .Y = 2});
    // Every logged line is one line: the phone's line breaks and quotes come out escaped.
    for (const auto& l : log.lines())
        EXPECT_EQ(std::count(l.begin(), l.end() - (l.ends_with('\n') ? 1 : 0), '\n'), 0) << l;
    EXPECT_TRUE(log.has(R"(msg "x\"\nmsg type text=\"pwned\"" text="" key="" del=0 lang="")"));
    EXPECT_TRUE(log.has(R"(tap: "left\nphone connected: Fake" at 1,2 ok=true)"));
}

TEST_F(Dispatch, PreviewWhileListeningShowsListening) {
    listening.store(true);
    handleAuthed(phone, Msg{.T = "preview"});
    EXPECT_THAT(takeCalls(), ElementsAre("sentenceHeard ", "previewSet " + listeningText + "|sticky|4000"));
}

TEST_F(Dispatch, StartedTasksGetTheirOwnCopy) {
    std::function<void()> later;
    dispatchPorts().startTask = [&](std::string, std::function<void()> fn) { later = std::move(fn); };
    {
        Msg m{.T = "otp", .Text = "123456"};
        handleAuthed(phone, m);
        m.Text = "changed";
    }
    ASSERT_TRUE(later);
    later();
    EXPECT_THAT(takeCalls(), ElementsAre("handleOtp 123456"));
}

TEST_F(Dispatch, AFloodOfScreensAndTapsIsBounded) {
    std::vector<std::function<void()>> started;
    dispatchPorts().startTask = [&](std::string label, std::function<void()> fn) {
        note("task " + label);
        started.push_back(std::move(fn));
    };
    auto [other, otherConn] = signedIn("Other", "127.0.0.1:50002");
    for (int i = 1; i <= 100; ++i) handleAuthed(phone, Msg{.T = "screen", .N = i});
    handleAuthed(other, Msg{.T = "screen", .N = 7});
    for (int i = 0; i < 100; ++i) handleAuthed(phone, Msg{.T = "tap", .N = 1, .X = i, .Y = i});
    for (int i = 0; i < 3; ++i) handleAuthed(phone, Msg{.T = "target", .N = i});
    EXPECT_THAT(takeCalls(), ElementsAre("task screen", "task tap")) << "one capture task, one lane task";
    ASSERT_EQ(started.size(), 2u);
    started[0]();
    EXPECT_THAT(takeCalls(), ElementsAre("sendScreen 100", "sendScreen 7")) << "the newest of each phone, in turn";
    started[1]();
    auto calls = takeCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "hideTargets"), static_cast<long>(maxQueuedPointer));
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("clickTarget"); }),
              0)
        << "the lane was full: the targets requests were dropped too";
    EXPECT_EQ(log.count("of this phone are waiting; dropped"), 100 - static_cast<int>(maxQueuedPointer) + 3);
    // Drained lanes start afresh.
    handleAuthed(phone, Msg{.T = "screen", .N = 5});
    handleAuthed(phone, Msg{.T = "target", .N = 2});
    EXPECT_THAT(takeCalls(), ElementsAre("task screen", "task target"));
    // Nothing left waiting for the next test.
    for (std::size_t i = 2; i < started.size(); ++i) started[i]();
}

// Codes, transcript batches and clipboard requests of one phone run one at a time in arrival
// order, and a flood from one phone is bounded.
TEST_F(Dispatch, OnePhonesRequestsKeepTheirOrderAndAFloodIsBounded) {
    std::vector<std::pair<std::string, std::function<void()>>> tasks;
    dispatchPorts().startTask = [&](std::string label, std::function<void()> fn) {
        tasks.emplace_back(std::move(label), std::move(fn));
    };
    handleAuthed(phone, Msg{.T = "transcript", .Key = "lines"});
    handleAuthed(phone, Msg{.T = "transcript", .Key = "start"});
    handleAuthed(phone, Msg{.T = "otp", .Text = "4821"});
    handleAuthed(phone, Msg{.T = "clip_get", .Lang = "en"});
    for (std::size_t i = 0; i < maxQueuedRequests; ++i)
        handleAuthed(phone, Msg{.T = "transcript", .Key = "flood"});
    handleAuthed(other, Msg{.T = "clip_get", .Lang = "he"});
    ASSERT_EQ(tasks.size(), 2u); // one task a phone
    EXPECT_EQ(tasks[0].first, "transcript");
    EXPECT_EQ(log.count("transcript: 32 requests of this phone are waiting; dropped"), 4);
    tasks[0].second();
    auto calls = takeCalls();
    ASSERT_EQ(calls.size(), maxQueuedRequests);
    EXPECT_THAT(std::vector(calls.begin(), calls.begin() + 5),
                ElementsAre("handleTranscript lines", "handleTranscript start", "handleOtp 4821", "handleClipGet en",
                            "handleTranscript flood"));
    tasks[1].second();
    EXPECT_THAT(takeCalls(), ElementsAre("handleClipGet he"));
}

} // namespace
} // namespace orv::test
