// The page's state record against a fixed world, and every action of the page against recorders.
#include "ui/state.h"

#include "core/config.h"
#include "link/client.h"
#include "link/pair.h"
#include "ui/i18n.h"
#include "ui/ports.h"
#include "ui/tray.h"
#include "ui/uithread.h"
#include "unit/fakes/fake_conn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace orv {
namespace {

using test::FakeConn;

// Replaces the outside world of the page with recorders. The functions in PagePorts and UiPorts
// either return a fixed answer or append a line to calls, and a test compares that list with what
// it expects. Settings, clients, the pairing card and the paused flag are the program's real
// shared state, so SetUp puts them into a known form.
class PageState : public ::testing::Test {
protected:
    void SetUp() override {
        savedPage = pagePorts();
        savedUi = uiPorts();
        // Accepts a save without writing, so actions that change settings leave no file behind.
        setConfigWriter([](const std::filesystem::path&, std::string_view) { return Status{}; });
        {
            std::lock_guard lk(cfgMu);
            // Starts from the defaults, as the settings changed by an earlier test are still in
            // cfg at this point.
            cfg = Config{};
            cfg.Mode = "keys";
            cfg.Hotkey = "ctrl+alt+d";
            cfg.LangHotkey = "ctrl+alt+l";
            // Tokens that are not hex: the state carries the certificate's fingerprint, random hex.
            cfg.Phones = {{.Name = "Pixel 8", .Token = "pixel-token"}, {.Name = "<img src=x onerror=alert(1)>", .Token = "galaxy-token"}};
        }
        paused.store(false);
        auto& p = pagePorts();
        p.btStatus = [] { return std::string(); };
        p.btAddress = [] { return std::string(); };
        p.updateState = [] { return UpdateView{}; };
        p.updateAction = [this](const std::string& n, const std::string& a) { note("update " + n + " " + a); };
        p.fxState = [] { return std::optional<fxView>(); };
        p.phoneFiles = [] { return false; };
        p.firewallBlocked = [] { return false; };
        p.guideState = [] { return GuideView{}; };
        p.qrPNG = [] { return std::string("iVBORw0KGgo="); };
        p.autostartEnabled = [] { return true; };
        p.setAutostart = [this](bool on) { note(std::string("setAutostart ") + (on ? "on" : "off")); };
        p.playCue = [this](bool on) {
            note(std::string("playCue ") + (on ? "on" : "off"));
            // The cue reads the settings: a call inside withConfig would deadlock here.
            std::lock_guard lk(cfgMu);
        };
        // Takes cfgMu like playCue does, so a caller that still holds the lock hangs here instead
        // of passing unnoticed.
        p.previewSet = [this](const std::string& t, bool, int ms) {
            note("previewSet '" + t + "' " + std::to_string(ms));
            std::lock_guard lk(cfgMu);
        };
        p.applyBubbleOpacity = [this] { note("applyBubbleOpacity"); };
        p.setLook = [this](const std::string& l) { note("setLook " + l); };
        p.openBluetoothSettings = [this] { note("btsettings"); };
        p.openBugReport = [this](const std::string& d) { note("report " + d); };
        p.showReport = [this] { note("showReport"); };
        p.writeClipboard = [this](const std::string& t) { note("clipboard " + t); };
        p.fxStop = [this] { note("fxStop"); };
        p.startTry = [this](const std::string& l, const std::string& ph) { note("startTry " + l + "|" + ph); };
        p.endTry = [this] { note("endTry"); };
        p.teachHeard = [this](std::int64_t id, const std::string& m) { note("teach " + std::to_string(id) + " " + m); };
        p.removeHeard = [this](std::int64_t id) { note("removeHeard " + std::to_string(id)); };
        p.clearHeard = [this](bool miss) { note(std::string("clearHeard ") + (miss ? "miss" : "all")); };
        p.startPractice = [this](const std::string& t) { note("practice '" + t + "'"); };
        // Runs the task at once on the calling thread. The label is therefore noted before what
        // the task does, and its effects are complete when uiAction returns.
        p.startTask = [this](std::string label, std::function<void()> fn) {
            note("task " + label);
            fn();
        };
        // Notes the message as its distance from wmApp, so the expected lists hold small numbers
        // such as 6.
        p.postUI = [this](unsigned m) { note("postUI " + std::to_string(m - wmApp)); };
        auto& u = uiPorts();
        u.packagedMode = [] { return false; };
        u.isWindows11 = [] { return true; };
        u.speakerOn = [] { return false; };
        u.remoteActive = [] { return false; };
        u.siteHost = [] { return std::string("orvalesca.app"); };
        u.pushState = [] {};
        u.backToWork = [this](const std::string& l, bool leave) { note("backToWork " + l + (leave ? " leave" : "")); };
        u.speakerSet = [this](bool on, const std::string& r) { note(std::string("speakerSet ") + (on ? "on " : "off ") + r); };
        u.remoteSet = [this](bool on, const std::string& r) { note(std::string("remoteSet ") + (on ? "on " : "off ") + r); };
        u.showTargetsFromPC = [this] { note("showTargets"); };
        u.pickFilesToSend = [this] { note("pickFiles"); };
        u.uninstall = [this] { note("uninstall"); };
        u.ensureFirewallRule = [this](const std::string&, bool force) { note(std::string("firewall") + (force ? " force" : "")); };
        u.openLogFolder = [this] { note("openLogFolder"); };
        setPairing(std::nullopt);
        (void)stateJSON(); // takes any page a test before left pending
        // Drops what the setup itself may have noted, so a test sees its own calls alone.
        calls.clear();
    }
    // The recorders capture this fixture, so they must be out of the ports before it is destroyed.
    // Clients are removed for the same reason of isolation: a phone left in the list would count
    // as connected in the next test.
    void TearDown() override {
        pagePorts() = savedPage;
        uiPorts() = savedUi;
        setConfigWriter({});
        std::lock_guard lk(clientsMu);
        clients.clear();
    }
    void note(const std::string& s) { calls.push_back(s); }
    // Adds a signed-in phone over a fake connection and returns that connection, through which a
    // test reads the lines sent and sees whether it was closed. The token links the client to an
    // entry in cfg.Phones; the name plays no part in that.
    std::shared_ptr<FakeConn> addPhone(const std::string& name, const std::string& token) {
        auto conn = std::make_shared<FakeConn>();
        auto c = std::make_shared<Client>(conn);
        c->device = name;
        c->token = token;
        c->authed = true;
        std::lock_guard l(clientsMu);
        clients.push_back(c);
        return conn;
    }
    // Returns a copy made under the lock, so a test can look at it while later actions take cfgMu
    // again.
    Config settings() {
        std::lock_guard lk(cfgMu);
        return cfg;
    }
    // An action answers with the page's state as JSON. Parsing it here means that a malformed
    // answer fails the test even where the result is ignored.
    nlohmann::ordered_json act(const std::string& n, const std::string& a) {
        return nlohmann::ordered_json::parse(uiAction(n, a));
    }

    PagePorts savedPage = pagePorts();
    UiPorts savedUi = uiPorts();
    std::vector<std::string> calls;
};

// A file that can't be opened gives an empty string, which then shows up as a mismatch with the
// golden.
std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A fixed record: the golden pins key order, empty lists, nulls and the omitted keys; the page
// tests read the same file as their base state.
uiState fixedState() {
    uiState s;
    s.version = "2.4.77";
    s.host = "DESK-1";
    s.fp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    s.mode = "auto";
    s.look = "island";
    s.wake = "computer";
    s.bluetooth = "Bluetooth: starting\u2026";
    s.qr = "iVBORw0KGgoAAAANSUhEUgAAAUAAAAFAAQAAAADl65gHAAAASklEQVR42u3XsQ0AMAgEsd9/adJRI7ogX+0FLjUsIAiCILiF6UAQBEEQBEEQBP+Cdg8EQRAEQRAEQRAEQRAEQRAEQRAEQRAEL8AHt5Oz09n8dWcAAAAASUVORK5CYII=";
    s.hotkey = "ctrl+alt+d";
    s.langHotkey = "ctrl+alt+l";
    s.uiLang = "en";
    s.autostart = true;
    s.ips = {"192.168.1.5"};
    s.devices = {"Pixel 8"};
    // Phones go to the page under a key derived from the token, not under the token itself. The
    // same derivation is used by the forget test below.
    s.phones = {{"Pixel 8", true, phoneKey("pixel-token")}, {"Galaxy A54", false, phoneKey("galaxy-token")}};
    return s;
}

TEST_F(PageState, TheRecordMatchesItsGoldenWithEmptyListsAndNulls) {
    std::string got = stateJSON(fixedState());
    // Line ends at the end of the file are stripped, since an editor or a checkout may add them
    // while stateJSON writes none.
    std::string want = readFile(ORV_TEST_DATA "/ui/state.json");
    while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
    // Compared as text and not as parsed JSON, so the order of the keys and the spacing count too.
    EXPECT_EQ(got, want);

    // Nothing paired, nothing connected: lists are empty lists, records are null, optional keys absent.
    uiState empty;
    // A default record, to tell three kinds of emptiness apart: a list the page can loop over, a
    // null it can test, and a key that is left out.
    auto j = nlohmann::ordered_json::parse(stateJSON(empty));
    for (const char* key : {"ips", "devices", "phones", "heard"}) EXPECT_EQ(j[key], nlohmann::ordered_json::array()) << key;
    for (const char* key : {"pairing", "update", "fileSend", "practice", "try"}) EXPECT_TRUE(j[key].is_null()) << key;
    for (const char* key : {"page", "packaged", "trayTip", "fwBlocked", "guide"}) EXPECT_FALSE(j.contains(key)) << key;
}

TEST_F(PageState, TextsThatBreakScriptsOrUtf8AreMadeSafe) {
    uiState s = fixedState();
    s.host = "A\u2028B\u2029C";
    // The byte 0xFF can't occur in UTF-8. The JSON library throws on such text by default, so one
    // odd device name could otherwise cost the page its whole state.
    s.devices = {"bad \xff name"};
    std::string j = stateJSON(s);
    EXPECT_NE(j.find("A\\u2028B\\u2029C"), std::string::npos);
    EXPECT_EQ(j.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_NE(j.find("bad \xEF\xBF\xBD name"), std::string::npos); // replaced, not thrown
}

TEST_F(PageState, CurrentStateReadsTheSettingsPhonesAndPairingCard) {
    addPhone("Pixel 8", "pixel-token");
    {
        std::lock_guard lk(cfgMu);
        // An opacity of 0 means that none was chosen, and the page is shown the default of 93
        // instead.
        cfg.BubbleOpacity = 0;
        cfg.Look = "halo";
        // Stored the other way round from what the page shows: HideBubble true becomes showBubble
        // false, and KeepMedia true becomes quietMedia false.
        cfg.HideBubble = true;
        cfg.KeepMedia = true;
    }
    setPairing(PairingCard{"", "123456"});
    auto j = nlohmann::ordered_json::parse(stateJSON());
    EXPECT_EQ(j["bubbleOpacity"], 93);
    EXPECT_EQ(j["look"], "halo");
    EXPECT_EQ(j["showBubble"], false);
    EXPECT_EQ(j["quietMedia"], false);
    EXPECT_EQ(j["mode"], "keys");
    // devices lists the phones that are connected now, while phones lists the paired ones with a
    // connected flag. One client against two paired entries makes the difference visible.
    EXPECT_EQ(j["devices"], nlohmann::ordered_json::array({"Pixel 8"}));
    ASSERT_EQ(j["phones"].size(), 2u);
    EXPECT_EQ(j["phones"][0]["connected"], true);
    EXPECT_EQ(j["phones"][1]["connected"], false);
    // The name passes through as plain data with its markup intact, so the page has to insert it
    // as text and not as HTML.
    EXPECT_EQ(j["phones"][1]["name"], "<img src=x onerror=alert(1)>");
    // A phone that gave no name: the page names it in the page's own language.
    EXPECT_EQ(j["pairing"], (nlohmann::ordered_json{{"device", ""}, {"code", "123456"}}));
    EXPECT_EQ(j["bluetooth"], "Bluetooth: starting\u2026");
    EXPECT_EQ(uiAction("no such action", "x"), stateJSON()) << "an unknown action changes nothing";
    // No token reaches the page.
    std::string shown = stateJSON();
    for (const char* token : {"pixel-token", "galaxy-token"}) EXPECT_EQ(shown.find(token), std::string::npos) << token << " in " << shown;
}

// The pairing code's expiry clears the card only while it still shows that code: a newer
// request's card stays up.
TEST_F(PageState, ClearPairingIfClearsOnlyTheCardOfThatCode) {
    // Reads the card through the state, the way the page gets it, instead of looking at the stored
    // value.
    auto card = [] { return nlohmann::ordered_json::parse(stateJSON())["pairing"]; };
    EXPECT_FALSE(clearPairingIf("123456")) << "no card shown";
    setPairing(PairingCard{"Pixel 8", "654321"});
    EXPECT_FALSE(clearPairingIf("123456"));
    EXPECT_EQ(card()["code"], "654321");
    EXPECT_TRUE(clearPairingIf("654321"));
    EXPECT_TRUE(card().is_null());
    EXPECT_FALSE(clearPairingIf("654321")) << "cleared once";
}

TEST_F(PageState, APendingPageIsCarriedByOneStateOnly) {
    setPendingPage("remote");
    // Building the state takes the pending page with it, so the second call no longer has the key.
    // This is also why SetUp calls stateJSON once and ignores the answer.
    EXPECT_EQ(nlohmann::ordered_json::parse(stateJSON())["page"], "remote");
    EXPECT_FALSE(nlohmann::ordered_json::parse(stateJSON()).contains("page"));
}

// Anything but "1" counts as off, including "true", "yes" and an empty argument. Several settings
// are stored as their opposite, so off gives true there: "quiet" with "0" sets KeepMedia.
TEST_F(PageState, SwitchesAreOnOnlyForOne) {
    struct Case {
        const char* action;
        const char* arg;
        std::function<bool(const Config&)> field;
        bool want;
    };
    const std::vector<Case> cases = {
        {"confirm", "1", [](const Config& c) { return c.ConfirmDangerous; }, true},
        {"confirm", "true", [](const Config& c) { return c.ConfirmDangerous; }, false},
        {"quiet", "0", [](const Config& c) { return c.KeepMedia; }, true},
        {"quiet", "1", [](const Config& c) { return c.KeepMedia; }, false},
        {"layout", "", [](const Config& c) { return c.FollowLayoutOff; }, true},
        {"savevoice", "1", [](const Config& c) { return c.SaveVoiceText; }, true},
        {"islandalways", "0", [](const Config& c) { return c.IslandIdleOff; }, true},
        {"sound", "yes", [](const Config& c) { return c.NoSound; }, true},
    };
    // The settings carry over from row to row. The second "confirm" row therefore has to turn off
    // what the first turned on, which shows that "true" is stored as off and not just ignored.
    for (const auto& c : cases) {
        auto j = act(c.action, c.arg);
        EXPECT_EQ(c.field(settings()), c.want) << c.action << " " << c.arg;
        (void)j;
    }
}

// If one of these ports were called with cfgMu still held, the recorder's own lock would hang the
// test.
TEST_F(PageState, CuesPreviewAndPostsComeAfterTheSettingsLockIsReleased) {
    act("sound", "1");
    act("bubble", "0");
    act("bubble", "1");
    EXPECT_FALSE(settings().HideBubble);
    // Sound on plays a cue. Bubble off clears the line with an empty previewSet and posts message
    // 6; bubble on posts the message alone.
    EXPECT_EQ(calls, (std::vector<std::string>{"playCue on", "previewSet '' 4000", "postUI 6", "postUI 6"}));
}

TEST_F(PageState, OpacityHotkeysModesAndLanguagesStoreOnlyWhatIsValid) {
    // The allowed range is 20 to 100. The refused values come first, while the setting is still 0;
    // after "20" a refused value would leave 20 behind. Leading blanks and trailing letters are
    // tolerated, so "55x" stores 55.
    for (auto [arg, want] : std::vector<std::pair<std::string, std::int64_t>>{
             {"19", 0}, {"101", 0}, {"abc", 0}, {"20", 20}, {" 100", 100}, {"55x", 55}})
    {
        act("opacity", arg);
        EXPECT_EQ(settings().BubbleOpacity, want) << arg;
    }

    // The argument is a name, a colon and a combination. An empty combination is valid and clears
    // the hotkey.
    act("hotkey", "mic:");
    EXPECT_EQ(settings().Hotkey, "");
    act("hotkey", "targets:");
    EXPECT_EQ(settings().TargetsHotkey, "");
    // The Set flag records that the user made a choice, so an emptied hotkey can be told from one
    // that was never touched.
    EXPECT_TRUE(settings().TargetsHotkeySet);
    // Stored trimmed and in lower case, whatever form the page sends.
    act("hotkey", "lang: Ctrl+Shift+K ");
    EXPECT_EQ(settings().LangHotkey, "ctrl+shift+k");
    act("hotkey", "voice:ctrl+");
    EXPECT_FALSE(settings().VoiceHotkeySet) << "a combination parseHotkey refuses changes nothing";
    act("hotkey", "speaker:alt+p");
    EXPECT_EQ(settings().SpeakerHotkey, "alt+p");
    EXPECT_TRUE(settings().SpeakerHotkeySet);
    // A name that isn't known falls back to the main hotkey, the same field that "mic" sets.
    act("hotkey", "whatever:ctrl+alt+q");
    EXPECT_EQ(settings().Hotkey, "ctrl+alt+q");

    act("mode", "clipboard");
    EXPECT_EQ(settings().Mode, "clipboard");
    // An unknown mode is dropped and the earlier choice stays.
    act("mode", "fast");
    EXPECT_EQ(settings().Mode, "clipboard");

    act("uilang", "ru");
    // French is not accepted, and the answer still carries the earlier "ru", so the page can show
    // what is really set.
    EXPECT_EQ(act("uilang", "fr")["uiLangSet"], "ru");
    // An empty choice is allowed and means that no language is fixed. uiLangSet reports the
    // choice, uiLang the language in use.
    auto j = act("uilang", "");
    EXPECT_EQ(j["uiLangSet"], "");
    EXPECT_EQ(j["uiLang"], "en");
}

TEST_F(PageState, ForgetNamesThePhoneByItsKeyAndAStaleKeyDoesNothing) {
    auto kept = addPhone("Pixel 8", "pixel-token");
    // The client's name differs from the paired entry with the same token, so a match by name
    // would fail this test.
    auto gone = addPhone("Other", "galaxy-token");
    // Two answers built from the same older state: the second names a phone already forgotten.
    std::string key = phoneKey("galaxy-token");
    act("forget", key);
    act("forget", key);
    // A list position and an empty string are not keys. If "1" were taken as an index or ""
    // matched something, the remaining phone could be lost.
    act("forget", "1");
    act("forget", "");
    std::vector<PairedPhone> phones = settings().Phones;
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones[0].Name, "Pixel 8");
    EXPECT_TRUE(gone->closed());
    EXPECT_FALSE(kept->closed());
    // Guards the back() below, which is undefined on an empty list.
    ASSERT_FALSE(gone->lines().empty());
    // The phone is told that it is no longer accepted, and this is the last line on its
    // connection.
    EXPECT_EQ(gone->lines().back(), R"({"t":"unauthorized"})");
}

TEST_F(PageState, ActionsReachTheirOwners) {
    auto phone = addPhone("Pixel 8", "pixel-token");
    struct Case {
        const char* name;
        const char* arg;
        std::vector<std::string> want;
    };
    // A row lists the calls in order, and an empty list means that no port may be reached. "teach"
    // and "heardrm" need a number, so "x|open mail" and "-" do nothing, and "try" needs its bars.
    // "heardclear" compares exactly: "miss" clears the misses, while "Miss" clears the whole list.
    // The update actions pass on name and argument with a space between, hence the trailing space
    // when the argument is empty.
    const std::vector<Case> cases = {
        {"btsettings", "", {"btsettings"}},
        {"look", "halo", {"setLook halo"}},
        {"autostart", "1", {"setAutostart on"}},
        {"firewall", "", {"firewall force"}},
        {"log", "", {"openLogFolder"}},
        {"report", "it broke", {"report it broke"}},
        {"reportfile", "", {"showReport"}},
        {"share", "", {"clipboard Orvalesca: dictate from your phone straight into any text field on your PC, in Hebrew or "
                       "English. https://orvalesca.app"}},
        {"uninstall", "", {"task uninstall", "uninstall"}},
        {"update", "", {"update update "}},
        {"updateauto", "1", {"update updateauto 1"}},
        {"updatecheck", "", {"update updatecheck "}},
        {"updatelater", "", {"update updatelater "}},
        {"remote", "1", {"task window remote", "remoteSet on window"}},
        {"speaker", "0", {"task window speaker", "speakerSet off window"}},
        {"targets", "", {"task window targets", "showTargets"}},
        {"fxpick", "", {"task window file picker", "pickFiles"}},
        {"fxcancel", "", {"fxStop"}},
        {"try", "he|open|chrome", {"startTry he|open|chrome"}},
        {"try", "no bar", {}},
        {"tryclose", "", {"endTry"}},
        {"teach", "1712|open mail", {"teach 1712 open mail"}},
        {"teach", "x|open mail", {}},
        {"heardrm", "99", {"removeHeard 99"}},
        {"heardrm", "-", {}},
        {"heardclear", "miss", {"clearHeard miss"}},
        {"heardclear", "Miss", {"clearHeard all"}},
        {"practice", "", {"practice ''"}},
        {"mic", "", {"task window mic", "backToWork window leave"}},
        {"traytip", "ok", {}},
    };
    for (const auto& c : cases) {
        // Emptied before the action, so the comparison covers one row alone.
        calls.clear();
        act(c.name, c.arg);
        EXPECT_EQ(calls, c.want) << c.name << " " << c.arg;
    }
    // The "traytip" row reached no port because its effect is this setting.
    EXPECT_TRUE(settings().TrayTipSeen);

    act("pause", "");
    EXPECT_TRUE(paused.load());
    act("live", "1");
    auto lines = phone->lines();
    // Makes sure that two lines exist before indexing from the end. The status line from "pause"
    // comes first and the one from "live" after it.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], R"({"t":"status","paused":true})");
    EXPECT_EQ(lines.back(), R"({"t":"set","live":true})");
    act("live", "0");
    EXPECT_EQ(phone->lines().back(), R"({"t":"set","live":false})");
    // paused is shared by the whole program, so it is put back once the lines have been checked.
    paused.store(false);

    {
        std::lock_guard lk(cfgMu);
        // Values other than 0, so that the checks after "resetstats" prove a real change to both
        // the count and its start.
        cfg.DictChars = 500;
        cfg.DictSince = 1700000000;
    }
    act("resetstats", "");
    EXPECT_EQ(settings().DictChars, 0);
    EXPECT_EQ(settings().DictSince, 0);
}

TEST_F(PageState, NewCodeReplacesTheQRSecretAndPutsThePairingGateBack) {
    std::string before = currentQRSecret();
    // Raises the gate to 40 s, well above the 5 s expected below. Without this the check could not
    // tell a reset from a gate that was at its starting value all along.
    setPairGate(std::chrono::seconds(40));
    uiAction("newqr", "");
    EXPECT_NE(currentQRSecret(), before);
    EXPECT_EQ(pairGateNow(), Duration(std::chrono::seconds(5)));
}

TEST_F(PageState, UninstallDoesNothingWhenPackaged) {
    // Overrides the answer from SetUp for this test; TearDown puts the saved ports back. The list
    // must be empty, so not even the "task uninstall" entry may appear: the action stops before a
    // task is started.
    uiPorts().packagedMode = [] { return true; };
    act("uninstall", "");
    EXPECT_TRUE(calls.empty());
}

} // namespace
} // namespace orv
