/*
 * Checks the settings record from JSON text to the file on disk. The pure tests run tables of
 * inputs through decoding, normalising, encoding and the small text helpers. The file tests share
 * process-wide state (the ports, cfg under cfgMu, the clock, the writer, the retry rule), so the
 * fixtures put recorders, a virtual clock and a temporary folder in place and undo that
 * afterwards. A file test calls loadConfig first, and allowConfigSaves before it expects anything
 * on disk. A seeded fuzz test at the end sends random and mutated text through the same decode,
 * normalise and encode steps.
 */
#include "core/config.h"

#include "base/clock.h"
#include "base/file.h"
#include "base/log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace orv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stands in for the random id that normalizeConfig would otherwise ask for, so whole records can
// be compared.
const std::string fixedID = "00112233aabbccdd";

// A file that is missing or cannot be opened reads as an empty string, so callers that must tell
// it from an empty file check for existence first. Binary mode keeps the bytes as they are, which
// the byte-for-byte comparisons need.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole content but does not create folders: the parent must exist, otherwise nothing
// is written and no error is reported.
void spit(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The validity flag is not asked for here, so text that does not parse comes back as the
// normalised defaults.
Config normalized(std::string_view text) {
    Config c = decodeConfig(text, nullptr);
    normalizeConfig(c, [] { return fixedID; });
    return c;
}

// The record as the golden file holds it: every field set, every optional key present.
Config goldenConfig() {
    Config c;
    c.ID = "3f9a0c1be24d7a58";
    c.Mode = "unicode";
    // The quotes and the non-ASCII bytes in the first name pin how strings are escaped. The second
    // phone has an empty id and address, so the golden file also pins that a phone leaves those
    // two keys out.
    c.Phones = {{"Dana's \"Pixel\" \xe2\x9c\x93", "9c1e4b7a2f0d8e6c5b3a1f9e7d5c3b1a0f2e4d6c8b0a9e7f", "inst-7f2a",
                 "192.168.1.20"},
                {"Galaxy", "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6071", "", ""}};
    c.Setup = true;
    c.UILang = "he";
    c.ConfirmDangerous = true;
    c.HideBubble = true;
    c.BubbleX = -1280;
    c.BubbleY = 640;
    c.BubbleMoved = true;
    c.HaloX = 12;
    // The largest 64-bit value would be rounded if it passed through a double on the way, so it
    // proves that integers stay integers.
    c.HaloY = std::numeric_limits<std::int64_t>::max();
    c.IgnoreLayout = true;
    c.SaveVoiceText = true;
    c.FollowLayoutOff = true;
    c.TrayTipSeen = true;
    c.TrayPromoted = true;
    c.BubbleOpacity = 80;
    // KeysMode and AutoMode mark the mode migrations as done. Without both, normalising would turn
    // the mode "unicode" above into "auto", and the record would no longer count as already
    // normal.
    c.KeysMode = true;
    c.AutoMode = true;
    c.Look = "halo";
    c.IslandIdleOff = true;
    // The keys are listed out of order on purpose. The map sorts them by byte value, so the file
    // has "Mid" before "alpha" before "zeta", capitals first.
    c.FirstSeen = {{"zeta", -3}, {"alpha", 1700000000001}, {"Mid", 1700000000002}};
    c.TippedApps = {"notepad.exe", "tab\there"};
    c.DictChars = 6170;
    c.DictSince = 1741176000;
    c.Hotkey = "ctrl+alt+d";
    c.LangHotkey = "ctrl+shift+l";
    // The flag is set while TargetsHotkey stays empty: that pair means the user cleared the
    // shortcut, and normalising must not fill in the default again.
    c.TargetsHotkeySet = true;
    c.SpeakerHotkey = "ctrl+alt+p";
    c.RemoteHotkeySet = true;
    c.VoiceHotkeySet = true;
    c.VoiceHotkey = "ctrl+alt+v";
    c.RemoteHotkey = "ctrl+alt+m";
    c.EnterTipDay = "2026-12-16";
    c.UpdateCheckOff = true;
    c.UpdateLastCheck = 1797000000;
    c.UpdateTold = "2.4.78";
    c.FirewallAsked = true;
    c.UpdateLater = "2.5.0";
    return c;
}

// If the golden file cannot be found this returns an empty string, and the tests that compare
// against it fail.
std::string goldenText() {
    return slurp(fs::path(ORV_TEST_DATA) / "config" / "golden.json");
}

// decode, normalise, encode, decode again: the same record, and normalising is done once for all.
::testing::AssertionResult roundTrips(std::string_view input) {
    // Input that does not parse is fine here: it becomes the defaults, and those have to survive
    // the trip like any other record. Only the encoder's own output must be valid.
    Config first = normalized(input);
    std::string out = encodeConfig(first);
    bool valid = false;
    Config again = decodeConfig(out, &valid);
    if (!valid) return ::testing::AssertionFailure() << "own output does not parse: " << out;
    if (!(again == first)) return ::testing::AssertionFailure() << "record changed through " << out;
    Config twice = again;
    // The id maker returns a different id from the one used in the first pass. Should normalising
    // replace an id that is already there, the comparison below would notice.
    normalizeConfig(twice, [] { return std::string("ffffffffffffffff"); });
    if (!(twice == first)) return ::testing::AssertionFailure() << "normalising twice differs for " << out;
    if (encodeConfig(again) != out) return ::testing::AssertionFailure() << "encoding is not stable: " << out;
    return ::testing::AssertionSuccess();
}

// Fills the ports with recorders and puts the previous ones back afterwards.
class ConfigPortsFilled : public ::testing::Test {
protected:
    // The previous ports are copied before any is replaced, so TearDown can restore them whole,
    // including those this fixture leaves alone.
    void SetUp() override {
        saved = configPorts();
        configPorts().pushState = [this] {
            // The page state reads the settings: a push under cfgMu would deadlock.
            bool free = cfgMu.try_lock();
            if (free) cfgMu.unlock();
            pushes.push_back(free);
        };
        // The language is read at each call, not captured as a value, so a test can change lang
        // halfway and see the next text follow it.
        configPorts().uiLanguage = [this] { return lang; };
    }
    // The recorders hold a pointer to this fixture, so they must be gone from the process-wide
    // ports before the fixture is destroyed.
    void TearDown() override { configPorts() = saved; }

    ConfigPorts saved;
    std::vector<bool> pushes; // one entry per push: whether cfgMu was free
    std::string lang = "en";
};

// ---- pure steps ----

TEST(ConfigDecode, GoldenFilePinsKeyOrderAndFormatting) {
    EXPECT_EQ(encodeConfig(goldenConfig()), goldenText());
    bool valid = false;
    EXPECT_EQ(decodeConfig(goldenText(), &valid), goldenConfig());
    EXPECT_TRUE(valid);
    EXPECT_EQ(normalized(goldenText()), goldenConfig()); // already normal: nothing changes
}

TEST(ConfigDecode, EveryFieldReachesTheFileAndComesBack) {
    // Every field non-zero and unlike the others, so a field missing from the file, or two fields
    // sharing a key, changes the record on the way back.
    Config c = goldenConfig();
    // goldenConfig does not set these five flags, so a missing key for one of them would go
    // unnoticed in the golden test.
    c.NoSound = true;
    c.HaloMoved = true;
    c.FollowLayout = true;
    c.KeepMedia = true;
    c.SpeakerHotkeySet = true;
    // The four shortcuts get values that differ from one another, so that two of them swapped in
    // the encoder or decoder cannot cancel out.
    c.TargetsHotkey = "ctrl+alt+1";
    c.SpeakerHotkey = "ctrl+alt+2";
    c.RemoteHotkey = "ctrl+alt+3";
    c.VoiceHotkey = "ctrl+alt+4";
    c.Phones[1].ID = "inst-2";
    c.Phones[1].Addr = "10.0.0.9";
    std::string text = encodeConfig(c);
    // A new field with its own key changes this count, here and in the next test, and needs a
    // value in this record too.
    EXPECT_EQ(json::parse(text).size(), 46u);
    bool valid = false;
    EXPECT_EQ(decodeConfig(text, &valid), c) << text;
    EXPECT_TRUE(valid);
}

TEST(ConfigDecode, OptionalKeysAreLeftOutOnlyWhenEmpty) {
    // The keys the table lets go when empty; every other key is always written.
    const std::set<std::string> optional = {"uiLang",        "trayTipSeen",    "firstSeen",       "tippedApps",
                                            "enterTipDay",   "updateCheckOff", "updateLastCheck", "updateTold",
                                            "firewallAsked", "updateLater"};
    // The golden text has all 46 keys and ten of them are optional, so an empty record must be
    // written with exactly the other 36.
    auto empty = json::parse(encodeConfig(Config{}));
    auto full = json::parse(goldenText());
    ASSERT_EQ(full.size(), 46u);
    for (const auto& [key, value] : full.items()) {
        EXPECT_EQ(empty.contains(key), !optional.contains(key)) << key;
    }
    EXPECT_EQ(empty.size(), full.size() - optional.size());
    EXPECT_EQ(empty["phones"], json::array()); // an empty list is written as [], never null
    // Inside a phone, id and addr go when empty; name and token stay.
    auto phone = json::parse(encodeConfig(Config{.Phones = {{}}}))["phones"][0];
    EXPECT_EQ(phone, (json{{"name", ""}, {"token", ""}}));
}

TEST(ConfigDecode, TextThatIsNotAnObjectIsInvalid) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", false},
        {"{", false},
        {"[]", false},
        {"null", false},
        {"\"x\"", false},
        {"42", false},
        {"{} x", false},
        {"{\"mode\":\"keys\",}", false},
        {"{\"mode\":\"k\xff\"}", false},                                          // not UTF-8
        {"{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", false}, // far deeper than ours
        {"{}", true},
        {" \n\t{ } \n", true},
        {"\xef\xbb\xbf{\"mode\":\"keys\"}", true}, // saved by an editor that writes a byte-order mark
        {"{\"a\":{\"b\":[[[1]]]}}", true},
    };
    for (const auto& c : cases) {
        // The flag starts as the opposite of the expected answer, so a decoder that forgot to set
        // it would fail in either direction.
        bool valid = !c.valid;
        Config got = decodeConfig(c.text, &valid);
        EXPECT_EQ(valid, c.valid) << c.text;
        if (!c.valid) {
            // Rejected text must leave nothing half read behind: the result is a plain default
            // record, even where a mode came before the error.
            EXPECT_EQ(got, Config{}) << c.text;
        }
    }
    // It is not enough that text with a byte-order mark counts as valid, its fields must arrive as
    // well.
    EXPECT_EQ(decodeConfig("\xef\xbb\xbf{\"mode\":\"keys\"}", nullptr).Mode, "keys");
}

TEST(ConfigDecode, WrongTypesAreSkippedAndTheRestTaken) {
    // Each value is either of the wrong type or at the edge of the range. haloX is one above the
    // largest 64-bit integer and is skipped, while haloY is exactly the smallest and is taken.
    // bubbleOpacity is written as 50.0, which is a fraction to the parser even though its value is
    // whole, so it is skipped too.
    const char* text = R"({
        "id": "abc", "mode": 5, "setup": "true", "uiLang": null,
        "bubbleX": "12", "bubbleY": 1.5, "haloX": 9223372036854775808, "haloY": -9223372036854775808,
        "bubbleOpacity": 50.0, "dictChars": 18446744073709551615, "dictSince": 9223372036854775807,
        "phones": [{"name": "P", "token": "t", "id": 7}, 3, null, "x", {"name": "Q", "addr": ["1"]}],
        "tippedApps": ["a", 3, null, "b"],
        "firstSeen": {"p": 1, "q": "x", "r": 2.5, "s": -4, "t": 99999999999999999999},
        "look": {"x": 1}, "hotkey": "ctrl+alt+h", "noSound": true, "unknownKey": [1, 2]
    })";
    bool valid = false;
    Config c = decodeConfig(text, &valid);
    EXPECT_TRUE(valid);
    EXPECT_EQ(c.ID, "abc");
    // Decoding alone fills in no defaults: a skipped field stays empty, and choosing "auto" is
    // left to normalising.
    EXPECT_EQ(c.Mode, "");
    EXPECT_FALSE(c.Setup);
    EXPECT_EQ(c.UILang, "");
    EXPECT_EQ(c.BubbleX, 0);
    EXPECT_EQ(c.BubbleY, 0);
    EXPECT_EQ(c.HaloX, 0);
    EXPECT_EQ(c.HaloY, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(c.BubbleOpacity, 0);
    EXPECT_EQ(c.DictChars, 0);
    EXPECT_EQ(c.DictSince, std::numeric_limits<std::int64_t>::max());
    // List items that are not objects (3, null and "x") are dropped. An object with a bad member
    // is kept with that member empty, so P loses only its numeric id and Q only its address list.
    EXPECT_EQ(c.Phones, (std::vector<PairedPhone>{{"P", "t", "", ""}, {"Q", "", "", ""}}));
    EXPECT_EQ(c.TippedApps, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c.FirstSeen, (std::map<std::string, std::int64_t>{{"p", 1}, {"s", -4}}));
    EXPECT_EQ(c.Look, "");
    EXPECT_EQ(c.Hotkey, "ctrl+alt+h");
    EXPECT_TRUE(c.NoSound);
    // Keys the program does not know are not carried along, so they disappear from the file at the
    // next save.
    EXPECT_EQ(encodeConfig(c).find("unknownKey"), std::string::npos);
}

TEST(ConfigDecode, PhonesNullOrEmptyOrAbsentReadAsNone) {
    // An object in place of the list counts as a wrong type and reads as no phones, but it does
    // not make the whole file invalid.
    for (const char* text : {R"({"phones": null})", R"({"phones": []})", "{}", R"({"phones": {}})"}) {
        bool valid = false;
        EXPECT_TRUE(decodeConfig(text, &valid).Phones.empty()) << text;
        EXPECT_TRUE(valid) << text;
    }
}

// Two one-time steps are at work. Without keysMode, "unicode" becomes "keys"; without autoMode,
// "keys" becomes "auto". So a bare "unicode" passes through both and ends as "auto", while
// "unicode" with keysMode set skips the first step and stays. Names are matched with their case,
// and an unknown one such as "Keys" becomes "auto". Confirmation is switched on only when no mode
// was stored; otherwise the value in the file stands.
TEST(ConfigNormalize, ModeMigrationsAndOddModes) {
    struct Case {
        const char* text;
        const char* mode;
        bool confirm;
    } cases[] = {
        {R"({})", "auto", true},
        {R"({"mode": ""})", "auto", true},
        {R"({"mode": "unicode"})", "auto", false}, // earlier program: unicode -> keys -> auto
        {R"({"mode": "keys"})", "auto", false},
        {R"({"mode": "unicode", "keysMode": true})", "unicode", false},
        {R"({"mode": "keys", "keysMode": true})", "auto", false},
        {R"({"mode": "unicode", "keysMode": true, "autoMode": true})", "unicode", false},
        {R"({"mode": "keys", "keysMode": true, "autoMode": true})", "keys", false},
        {R"({"mode": "clipboard"})", "clipboard", false},
        {R"({"mode": "typewriter", "keysMode": true, "autoMode": true})", "auto", false},
        {R"({"mode": "Keys", "keysMode": true, "autoMode": true})", "auto", false},
        {R"({"mode": "auto", "confirmDangerous": true})", "auto", true},
    };
    for (const auto& c : cases) {
        Config got = normalized(c.text);
        EXPECT_EQ(got.Mode, c.mode) << c.text;
        EXPECT_EQ(got.ConfirmDangerous, c.confirm) << c.text;
        // Both flags are set whatever the input was. That is what lets a user choose "keys" later
        // without the next start turning it into "auto" again.
        EXPECT_TRUE(got.KeysMode && got.AutoMode) << c.text;
    }
}

// Both ends of the range belong to it: 20 and 100 are kept, 19 and 101 are not. Values outside are
// not moved to the nearest end but become 0, which bubbleAlpha treats as the standard opacity.
TEST(ConfigNormalize, BubbleOpacityOutsideTwentyToHundredBecomesZero) {
    struct Case {
        std::int64_t in, out;
    } cases[] = {{15, 0},  {19, 0},    {20, 20},
                 {55, 55}, {100, 100}, {101, 0},
                 {0, 0},   {-5, 0},    {std::numeric_limits<std::int64_t>::max(), 0}};
    for (const auto& c : cases) {
        Config got = normalized(fmt::format(R"({{"bubbleOpacity": {}}})", c.in));
        EXPECT_EQ(got.BubbleOpacity, c.out) << c.in;
    }
}

// An empty shortcut can mean never set or cleared by the user, and the Set flag next to it tells
// the two apart. Only a key's own flag counts: with targetsHotkeySet alone, the remote shortcut
// still gets its default. A shortcut that is not empty is kept with or without a flag. The flags
// of other keys do not stop the main shortcut from being filled in.
TEST(ConfigNormalize, HotkeyDefaultsRespectTheSetFlags) {
    struct Case {
        const char* text;
        std::string Config::*field;
        const char* want;
    } cases[] = {
        {R"({"targetsHotkey": "", "targetsHotkeySet": true})", &Config::TargetsHotkey, ""},
        {R"({"targetsHotkey": ""})", &Config::TargetsHotkey, "ctrl+alt+n"},
        {R"({"targetsHotkey": "f9"})", &Config::TargetsHotkey, "f9"},
        {R"({"speakerHotkeySet": true})", &Config::SpeakerHotkey, ""},
        {R"({})", &Config::SpeakerHotkey, "ctrl+alt+p"},
        {R"({"remoteHotkeySet": true})", &Config::RemoteHotkey, ""},
        {R"({"targetsHotkeySet": true})", &Config::RemoteHotkey, "ctrl+alt+m"}, // flags are per key
        {R"({"voiceHotkeySet": true})", &Config::VoiceHotkey, ""},
        {R"({})", &Config::VoiceHotkey, "ctrl+alt+t"},
        {R"({"hotkey": ""})", &Config::Hotkey, "ctrl+alt+d"},
        {R"({"hotkey": "", "targetsHotkeySet": true, "speakerHotkeySet": true})", &Config::Hotkey, "ctrl+alt+d"},
        {R"({"hotkey": "ctrl+space"})", &Config::Hotkey, "ctrl+space"},
        {R"({"langHotkey": ""})", &Config::LangHotkey, "ctrl+alt+l"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalized(c.text).*c.field, c.want) << c.text;
}

TEST(ConfigNormalize, IdIsMadeOnlyWhenEmpty) {
    EXPECT_EQ(normalized("{}").ID, fixedID);
    EXPECT_EQ(normalized(R"({"id": "kept"})").ID, "kept");
}

// Two entries are the same phone when they share an id or, if neither has one, a name. The last of
// them stays in its own place, not in that of the first: with the ids 1, 2, 1, 3, 2 for A to E, A
// gives way to C and B to E, which leaves C, D, E.
TEST(ConfigPhones, DedupKeepsTheLastOfEachGroupInOrder) {
    // The token is made from the name, so a comparison of whole entries also shows whose token
    // survived.
    auto P = [](const char* name, const char* id) { return PairedPhone{name, std::string("tok-") + name, id, ""}; };
    struct Case {
        const char* label;
        std::vector<PairedPhone> in, out;
    } cases[] = {
        {"A,B same id; C,D no id same name",
         {P("A", "x"), P("B", "x"), P("Pixel", ""), P("Pixel", "")},
         {P("B", "x"), P("Pixel", "")}},
        {"empty", {}, {}},
        {"one", {P("A", "x")}, {P("A", "x")}},
        {"with an id never equals without", {P("Pixel", "x"), P("Pixel", "")}, {P("Pixel", "x"), P("Pixel", "")}},
        {"survivors keep their order",
         {P("A", "1"), P("B", "2"), P("C", "1"), P("D", "3"), P("E", "2")},
         {P("C", "1"), P("D", "3"), P("E", "2")}},
        {"different names without id stay", {P("A", ""), P("B", "")}, {P("A", ""), P("B", "")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dedupPhones(c.in), c.out) << c.label;
    // The C and D of the first case differ only in their tokens: the last one is the survivor.
    auto out = dedupPhones({P("A", "x"), P("B", "x"), {"Pixel", "c", "", ""}, {"Pixel", "d", "", ""}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].Token, "d");
}

// Groups are counted from the right and the sign stays outside them, so -1234 gives no comma
// straight after the minus. The smallest 64-bit value has no positive counterpart, so flipping its
// sign in the same type would overflow.
TEST(ConfigText, HumanIntGroupsThousands) {
    struct Case {
        std::int64_t n;
        const char* s;
    } cases[] = {{0, "0"},
                 {7, "7"},
                 {999, "999"},
                 {1000, "1,000"},
                 {1234, "1,234"},
                 {123456, "123,456"},
                 {1234567, "1,234,567"},
                 {-1234, "-1,234"},
                 {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
                 {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"}};
    for (const auto& c : cases)
        EXPECT_EQ(humanInt(c.n), c.s) << c.n;
}

TEST_F(ConfigPortsFilled, SavedTextFirstLineByMinutes) {
    struct Case {
        double minutes;
        const char* big;
    } cases[] = {
        {0.0, "under a minute saved"}, {0.99, "under a minute saved"},  {1.0, "about 1 min saved"},
        {12.4, "about 12 min saved"},  {12.5, "about 13 min saved"},    {21.357, "about 21 min saved"},
        {59.4, "about 59 min saved"},  {60.0, "about 1.0 h saved"},     {90.0, "about 1.5 h saved"},
        {599.9, "about 10.0 h saved"}, {600.0, "about 10 h saved"},     {629.0, "about 10 h saved"},
        {630.0, "about 11 h saved"},   {60000.0, "about 1000 h saved"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(savedText(100, c.minutes).first, c.big) << c.minutes;
    // With no words there is nothing to report, whatever the minutes say, and both lines come back
    // empty.
    for (std::int64_t words : {0, -1})
        EXPECT_EQ(savedText(words, 30.0), (std::pair<std::string, std::string>{}));
}

// English gets the short month and the day without a year, the other languages tested get
// day.month.year without leading zeros. The last two English stamps are one day apart and cross
// the new year.
TEST(ConfigText, StatsDateByLanguage) {
    // Noon UTC, so the local date is the same in every time zone within 11 hours of it.
    struct Case {
        std::int64_t at;
        const char* lang;
        const char* want;
    } cases[] = {
        {1741176000, "en", "Mar 5"},      {1741176000, "he", "5.3.2025"},  {1798718400, "en", "Dec 31"},
        {1798718400, "es", "31.12.2026"}, {1760011200, "ar", "9.10.2025"}, {1798804800, "en", "Jan 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(statsDate(c.at, c.lang), c.want) << c.at << " " << c.lang;
}

// The start comes from a file and can hold any 64-bit number. Negative values count as 0:
// -1741176000 would otherwise fall in 1914. Values too large for seconds are read as milliseconds,
// so 1741176000000 is divided by 1000 and gives 5 March 2025. What is still too large after that
// stops at the end of the year 9999.
TEST(ConfigText, StatsDateOfAnOutOfRangeStartIsStillADate) {
    constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t at;
        std::set<std::string> en, other; // the date depends on the local time zone near the ends
    } cases[] = {
        {1741176000000, {"Mar 5"}, {"5.3.2025"}}, // milliseconds where seconds belong
        {95623070400, {"Mar 5"}, {"5.3.5000"}},   // far ahead, but a date
        {-1, {"Jan 1", "Dec 31"}, {"1.1.1970", "31.12.1969"}},
        {-1741176000, {"Jan 1", "Dec 31"}, {"1.1.1970", "31.12.1969"}},
        {i64min, {"Jan 1", "Dec 31"}, {"1.1.1970", "31.12.1969"}},
        {i64max, {"Dec 30", "Dec 31"}, {"30.12.9999", "31.12.9999"}},
        {i64max / 1000, {"Dec 30", "Dec 31"}, {"30.12.9999", "31.12.9999"}},
        {95623070400000, {"Mar 5"}, {"5.3.5000"}}, // as milliseconds
    };
    for (const auto& c : cases) {
        // Membership in a set is tested because the same moment falls on different days in
        // different time zones, and the tests do not fix the zone.
        EXPECT_TRUE(c.en.contains(statsDate(c.at, "en"))) << c.at << ": " << statsDate(c.at, "en");
        EXPECT_TRUE(c.other.contains(statsDate(c.at, "he"))) << c.at << ": " << statsDate(c.at, "he");
    }
}

// ---- the process-wide record and its file ----

class ConfigFile : public ConfigPortsFilled {
protected:
    // The base fixture goes first so its ports are in place before the record is reset. The folder
    // name holds the process id and the test name, so tests running side by side do not share
    // files. Only root is created, not dir, which leaves it to loadConfig to make the missing
    // parents. The empty pause lets the retries run without real waiting.
    void SetUp() override {
        ConfigPortsFilled::SetUp();
        setLogToStderr(false);
        resetConfigForTests();
        setConfigClock(clock);
        setConfigReadRetry(3, [] {});
        root = fs::temp_directory_path() / fmt::format("orv-config-{}-{}", ::getpid(),
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        dir = root / "AppData" / "Orvalesca";
        file = dir / "config.json";
    }
    // The process-wide record is reset and the clock replaced before the fixture's own clock is
    // destroyed. A writer set by a test refers to locals that are gone by now, so it is dropped
    // before anything else could save.
    void TearDown() override {
        resetConfigForTests();
        setConfigWriter({});
        setConfigClock(systemClock());
        setConfigReadRetry(5, [] {});
        fs::remove_all(root);
        setLogToStderr(true);
        ConfigPortsFilled::TearDown();
    }
    void seed(std::string_view bytes) {
        fs::create_directories(dir);
        spit(file, bytes);
    }
    // This reads the file without normalising, so tests see what was really written. A missing
    // file reads as empty text, which is not valid, and therefore fails the expectation here.
    Config onDisk() {
        bool valid = false;
        Config c = decodeConfig(slurp(file), &valid);
        EXPECT_TRUE(valid);
        return c;
    }
    // Returns a copy taken under the lock, so the caller can compare at leisure with cfgMu free
    // again.
    Config inMemory() {
        std::lock_guard lk(cfgMu);
        return cfg;
    }
    // Directory order is unspecified, so the names are sorted. "config.json" is a prefix of the
    // names of the damaged copies and therefore comes first, which the tests that index the result
    // rely on.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    VirtualClock clock;
    fs::path root, dir, file;
};

TEST_F(ConfigFile, MissingFileYieldsTheDefaultsOnceSavesAreAllowed) {
    loadConfig(dir);
    EXPECT_TRUE(fs::is_directory(dir)); // missing parents made too
    EXPECT_EQ(configPath(), file);
    EXPECT_FALSE(fs::exists(file)); // a start that hands over writes nothing
    allowConfigSaves();
    ASSERT_TRUE(fs::exists(file));
    Config c = onDisk();
    EXPECT_EQ(c, inMemory());
    EXPECT_EQ(c.ID.size(), 16u);
    EXPECT_EQ(c.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(c.Mode, "auto");
    EXPECT_TRUE(c.ConfirmDangerous && c.KeysMode && c.AutoMode);
    EXPECT_EQ(c.Hotkey, "ctrl+alt+d");
    EXPECT_EQ(c.LangHotkey, "ctrl+alt+l");
    EXPECT_EQ(c.TargetsHotkey, "ctrl+alt+n");
    EXPECT_EQ(c.SpeakerHotkey, "ctrl+alt+p");
    EXPECT_EQ(c.RemoteHotkey, "ctrl+alt+m");
    EXPECT_EQ(c.VoiceHotkey, "ctrl+alt+t");
    EXPECT_TRUE(c.Phones.empty());
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"}); // no temporary file left behind
}

// Every way of causing a save is tried while saves are still off: a plain change, the delayed save
// of the dictation count, whose five seconds the clock passes, and the registration of a new
// install.
TEST_F(ConfigFile, NothingIsWrittenBeforeSavesAreAllowed) {
    const std::string original = R"({"id": "pc1", "mode": "typewriter", "phones": null})";
    seed(original);
    loadConfig(dir);
    EXPECT_EQ(getMode(), "auto");
    withConfig([](Config& c) { c.NoSound = true; });
    addDictated(10);
    clock.advance(std::chrono::seconds(6));
    phoneAge("install-1");
    EXPECT_EQ(slurp(file), original);
    EXPECT_FALSE(configSavesOn());

    allowConfigSaves();
    EXPECT_TRUE(configSavesOn());
    Config c = onDisk();
    EXPECT_EQ(c.ID, "pc1");
    EXPECT_EQ(c.Mode, "auto");
    EXPECT_TRUE(c.NoSound); // changes made meanwhile are in the first save
    EXPECT_EQ(c.DictChars, 10);
    EXPECT_TRUE(c.FirstSeen.contains("install-1"));
}

// The golden record is already normal, so loading it and saving it again must give back the same
// bytes.
TEST_F(ConfigFile, AnExistingFileIsReadNormalisedAndWrittenBack) {
    seed(goldenText());
    loadConfig(dir);
    allowConfigSaves();
    EXPECT_EQ(inMemory(), goldenConfig());
    EXPECT_EQ(slurp(file), goldenText());
}

TEST_F(ConfigFile, DamagedFileIsKeptBesideBeforeDefaultsAreWritten) {
    // An empty file counts as damaged, not as missing: it is moved aside like the rest, although
    // it holds nothing to recover.
    const std::string cases[] = {"{\"mode\": \"keys\", ", "[1, 2]", "", "null", "\xff\xfe{\x00}"};
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad);
        resetConfigForTests();
        fs::remove_all(dir);
        seed(bad);
        loadConfig(dir);
        EXPECT_EQ(slurp(file), bad); // kept as it is until this process may save
        EXPECT_EQ(names().size(), 1u);
        allowConfigSaves();
        auto all = names();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0], "config.json");
        // The virtual clock starts at 2027-01-01 00:00:00 UTC; the stamp is local time.
        auto t = localTime(clock.now());
        EXPECT_EQ(all[1], fmt::format("config.json.damaged-{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day,
                                      t.hour, t.minute, t.second));
        EXPECT_EQ(slurp(dir / all[1]), bad);
        EXPECT_EQ(onDisk().Mode, "auto");
        EXPECT_TRUE(configSavesOn());
    }
}

// The virtual clock stands still between the rounds, so both copies want the same time stamp. The
// second must get a suffix instead of replacing the first.
TEST_F(ConfigFile, ASecondDamagedFileInTheSameSecondGetsItsOwnName) {
    for (int i = 0; i < 2; ++i) {
        resetConfigForTests();
        seed("broken " + std::to_string(i));
        loadConfig(dir);
        allowConfigSaves();
    }
    auto all = names();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(slurp(dir / all[1]), "broken 0");
    EXPECT_EQ(all[2], all[1] + "-2");
    EXPECT_EQ(slurp(dir / all[2]), "broken 1");
}

TEST_F(ConfigFile, AFileThatCannotBeReadIsLeftAloneForTheWholeRun) {
    // A folder where the file should be: open or read fails, and not with "does not exist".
    fs::create_directories(file);
    spit(file / "inside", "x");
    // A file that cannot be read may still hold good settings, unlike one that was read and does
    // not parse. So it is neither moved aside nor overwritten, and saving stays off even after
    // allowConfigSaves, while changes go on working in memory.
    loadConfig(dir);
    EXPECT_EQ(getMode(), "auto"); // defaults in memory
    allowConfigSaves();
    withConfig([](Config& c) { c.Look = "halo"; });
    addDictated(100);
    clock.advance(std::chrono::seconds(10));
    phoneAge("p");
    EXPECT_FALSE(configSavesOn());
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(slurp(file / "inside"), "x");
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"}); // no damaged copy, no temporary file
    EXPECT_EQ(inMemory().Look, "halo");
}

TEST_F(ConfigFile, AReadErrorIsRetriedBeforeGivingUp) {
    fs::create_directories(file);
    int pauses = 0;
    // The file turns readable after the first failed try (another program let go of it).
    setConfigReadRetry(3, [&] {
        // The first try meets the folder and fails, this pause puts a readable file in its place,
        // and the second try succeeds. A count of one at the end shows that no further pause
        // follows a success.
        if (++pauses == 1) {
            fs::remove_all(file);
            spit(file, R"({"mode": "clipboard", "keysMode": true, "autoMode": true})");
        }
    });
    loadConfig(dir);
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(getMode(), "clipboard");
    allowConfigSaves();
    EXPECT_TRUE(configSavesOn());
    EXPECT_EQ(onDisk().Mode, "clipboard");
}

TEST_F(ConfigFile, AFileTooLargeToReadIsMovedAside) {
    fs::create_directories(dir);
    {
        std::ofstream out(file, std::ios::binary);
        // Seeking past the limit and writing one byte gives a file of limit + 2 bytes without the
        // test having to produce all that content.
        out.seekp(static_cast<std::streamoff>(configReadLimit) + 1);
        out.put('x');
    }
    loadConfig(dir);
    EXPECT_EQ(fs::file_size(file), configReadLimit + 2);
    allowConfigSaves();
    auto all = names();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[1].starts_with("config.json.damaged-")) << all[1];
    EXPECT_EQ(fs::file_size(dir / all[1]), configReadLimit + 2);
    EXPECT_EQ(onDisk().Mode, "auto");
}

// An existing config.json in the current folder blocks all copying, since the folder is then in
// use. Without it each file is judged by itself: one that is missing is copied, and one that is
// present stays. In the fourth case the certificate arrives while the key already there is kept.
TEST_F(ConfigFile, FormerNameFilesAreCopiedOnlyIntoAFreshFolder) {
    const fs::path former = root / "AppData" / "Pelquin";
    struct Case {
        const char* label;
        std::vector<std::string> formerFiles;
        std::vector<std::string> presentFiles; // already in the configuration folder
        std::vector<std::string> copied;
    } cases[] = {
        {"only cert.pem there", {"cert.pem"}, {}, {"cert.pem"}},
        {"all three", {"config.json", "cert.pem", "key.pem"}, {}, {"config.json", "cert.pem", "key.pem"}},
        {"config.json exists: nothing", {"config.json", "cert.pem", "key.pem"}, {"config.json"}, {}},
        {"a present key is never replaced", {"cert.pem", "key.pem"}, {"key.pem"}, {"cert.pem"}},
        {"nothing there", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        resetConfigForTests();
        fs::remove_all(root / "AppData");
        fs::create_directories(former);
        fs::create_directories(dir);
        for (const auto& f : c.formerFiles)
            spit(former / f, f == "config.json" ? R"({"id": "from-former", "look": "halo"})" : "former " + f);
        for (const auto& f : c.presentFiles)
            spit(dir / f, f == "config.json" ? R"({"id": "current"})" : "current " + f);
        loadConfig(dir);
        for (const char* f : {"config.json", "cert.pem", "key.pem"}) {
            bool want = std::find(c.copied.begin(), c.copied.end(), f) != c.copied.end();
            bool present = std::find(c.presentFiles.begin(), c.presentFiles.end(), f) != c.presentFiles.end();
            // Existence is checked separately, so that a file never copied is not confused with
            // one copied empty.
            std::string got = fs::exists(dir / f) ? slurp(dir / f) : "";
            if (want) {
                EXPECT_EQ(got, slurp(former / f)) << f;
            } else if (present) {
                EXPECT_TRUE(got.find("current") != std::string::npos) << f;
            } else {
                EXPECT_FALSE(fs::exists(dir / f)) << f;
            }
        }
        allowConfigSaves();
        std::string id = onDisk().ID; // a fresh config.json is made in every case
        bool fromFormer = std::find(c.copied.begin(), c.copied.end(), "config.json") != c.copied.end();
        bool current = !c.presentFiles.empty() && c.presentFiles[0] == "config.json";
        if (fromFormer) {
            EXPECT_EQ(id, "from-former");
        } else if (current) {
            EXPECT_EQ(id, "current");
        } else {
            EXPECT_EQ(id.size(), 16u);
        }
    }
}

TEST_F(ConfigFile, WithConfigSavesAndAThrowingChangeLeavesEverythingAsItWas) {
    loadConfig(dir);
    allowConfigSaves();
    withConfig([](Config& c) { c.Look = "halo"; });
    EXPECT_EQ(onDisk().Look, "halo");
    const std::string before = slurp(file);
    // The change is made before the exception is thrown, so this passes only if a half-finished
    // change is neither kept in memory nor saved.
    EXPECT_THROW(withConfig([](Config& c) {
                     c.Look = "island";
                     throw std::runtime_error("change failed");
                 }),
                 std::runtime_error);
    EXPECT_EQ(inMemory().Look, "halo");
    EXPECT_EQ(slurp(file), before);
    ASSERT_TRUE(cfgMu.try_lock()); // released on the way out
    cfgMu.unlock();
}

// The percentage is scaled to 255 and the fraction cut off: 50 gives 127.5 and so 127, 21 gives
// 53.55 and so 53. Zero means not set and gives the same alpha as 93 percent, 237.
TEST_F(ConfigFile, BubbleAlphaScalesThePercentage) {
    loadConfig(dir);
    struct Case {
        std::int64_t pct;
        int alpha;
    } cases[] = {{0, 237}, {93, 237}, {100, 255}, {20, 51}, {50, 127}, {21, 53}};
    for (const auto& c : cases) {
        withConfig([&](Config& cf) { cf.BubbleOpacity = c.pct; });
        EXPECT_EQ(bubbleAlpha(), c.alpha) << c.pct;
    }
}

TEST_F(ConfigFile, AddDictatedCountsAndSavesFiveSecondsAfterTheLastChange) {
    loadConfig(dir);
    allowConfigSaves();
    const auto start = unixSeconds(clock.now());

    // A change of zero does nothing at all: it starts no timer and does not set the date from
    // which the count runs.
    addDictated(0);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    EXPECT_EQ(inMemory().DictSince, 0);

    addDictated(30);
    EXPECT_EQ(inMemory().DictSince, start);
    EXPECT_EQ(clock.pendingTimers(), 1u);
    clock.advance(std::chrono::seconds(4));
    // At 4 s this takes 30 - 50 = -20, which is held at 0, and puts the save off from 5 s to 9 s.
    // At 8.9 s the file is still the old one, and the next 100 ms bring the save. The timer is
    // moved rather than doubled, since one push is seen in the end.
    addDictated(-50); // a live replacement shortened the text past the count
    EXPECT_EQ(inMemory().DictChars, 0);
    EXPECT_EQ(inMemory().DictSince, start); // set once
    clock.advance(std::chrono::milliseconds(4900));
    EXPECT_EQ(onDisk().DictSince, 0) << "saved before 5 s had passed since the last change";
    EXPECT_TRUE(pushes.empty());
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(onDisk().DictSince, start);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    EXPECT_EQ(pushes, std::vector<bool>{true}); // the page is told once, with cfgMu released

    addDictated(6170); // the fired timer is armed again
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(onDisk().DictChars, 6170);
}

// The sum is held between 0 and the largest 64-bit value. Adding 10 to one below the maximum has
// to stop at the maximum, as plain signed addition would overflow.
TEST_F(ConfigFile, AddDictatedStaysWithinRange) {
    loadConfig(dir);
    struct Case {
        std::int64_t start, add, want;
    } cases[] = {{30, -50, 0},
                 {10, 5, 15},
                 {0, -1, 0},
                 {std::numeric_limits<std::int64_t>::max() - 1, 10, std::numeric_limits<std::int64_t>::max()},
                 {5, std::numeric_limits<std::int64_t>::min(), 0}};
    for (const auto& c : cases) {
        withConfig([&](Config& cf) { cf.DictChars = c.start; });
        addDictated(c.add);
        EXPECT_EQ(inMemory().DictChars, c.want) << c.start << " + " << c.add;
    }
}

TEST_F(ConfigFile, StatisticsFiguresAndTexts) {
    loadConfig(dir);
    withConfig([](Config& c) {
        c.DictChars = 6170;
        c.DictSince = 1741176000; // noon UTC, 5 March 2025
    });
    auto [words, minutes] = dictStats();
    // Five characters count as one word, so 6170 / 5 = 1234. The division drops the rest, which is
    // why the 4 characters at the end of this test make no word and save no time.
    EXPECT_EQ(words, 1234);
    EXPECT_NEAR(minutes, 21.357, 0.001);
    auto [big, sub] = savedText(words, minutes);
    EXPECT_EQ(big, "about 21 min saved");
    EXPECT_EQ(sub, "1,234 words spoken instead of typed on this PC, since Mar 5");
    lang = "he";
    EXPECT_EQ(savedText(words, minutes).second, "1,234 words spoken instead of typed on this PC, since 5.3.2025");

    withConfig([](Config& c) { c.DictChars = 4; });
    EXPECT_EQ(dictStats(), (std::pair<std::int64_t, double>{0, 0.0}));
}

// Decoding accepts any 64-bit start, so the odd values reach savedText through the record, and
// limiting them is left to the making of the date.
TEST_F(ConfigFile, SavedTextWithAnOddStartFromTheFile) {
    struct Case {
        const char* dictSince;
        std::set<std::string> dates;
    } cases[] = {
        {"-5", {"Jan 1", "Dec 31"}},
        {"1741176000000", {"Mar 5"}},
        {"9223372036854775807", {"Dec 30", "Dec 31"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dictSince);
        resetConfigForTests();
        seed(fmt::format(R"({{"dictChars": 6170, "dictSince": {}}})", c.dictSince));
        loadConfig(dir);
        auto [words, minutes] = dictStats();
        auto sub = savedText(words, minutes).second;
        const std::string head = "1,234 words spoken instead of typed on this PC, since ";
        ASSERT_TRUE(sub.starts_with(head)) << sub;
        EXPECT_TRUE(c.dates.contains(sub.substr(head.size()))) << sub;
    }
}

TEST_F(ConfigFile, TheFileIsWrittenWithTheLockFreeAndTheNewestChangeWins) {
    loadConfig(dir);
    allowConfigSaves();
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    std::vector<std::string> written; // the look of each record the writer was given, in order
    // The writer records what it was given and blocks inside the first call, until letGo is
    // called. The test's own mutex is released while it waits and again before the real write.
    setConfigWriter([&](const fs::path& p, std::string_view bytes) {
        {
            std::unique_lock lk(mu);
            written.push_back(decodeConfig(bytes, nullptr).Look);
            if (written.size() == 1) { // the first write is slow
                held = true;
                cv.notify_all();
                cv.wait(lk, [&] { return release; });
            }
        }
        return writeFileAtomic(p, bytes);
    });
    auto letGo = [&] {
        std::lock_guard lk(mu);
        release = true;
        cv.notify_all();
    };
    // Polls for up to about five seconds, 500 rounds of 10 ms, so that a change that never arrives
    // fails the test instead of hanging it.
    auto waitFor = [](auto pred) {
        for (int i = 0; i < 500 && !pred(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pred();
    };

    std::thread a([] { withConfig([](Config& c) { c.Look = "a"; }); });
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return held; }));
    }
    bool free = cfgMu.try_lock();
    if (free) cfgMu.unlock();
    EXPECT_TRUE(free) << "cfgMu is held while the file is written";
    // If the lock is held, the calls below would wait for it without end. The writer is let go and
    // the thread joined before returning, because destroying a thread that is still joinable ends
    // the process.
    if (!free) {
        letGo();
        a.join();
        return;
    }
    // Two later changes while the first write hangs: each is in the record at once.
    EXPECT_EQ(getMode(), "auto");
    std::thread b([] { withConfig([](Config& c) { c.Look = "b"; }); });
    // Waiting until "b" is in memory before starting the next thread fixes the order of the two
    // changes, so "c" is certainly the newest.
    EXPECT_TRUE(waitFor([&] { return inMemory().Look == "b"; }));
    std::thread c([] { withConfig([](Config& c) { c.Look = "c"; }); });
    EXPECT_TRUE(waitFor([&] { return inMemory().Look == "c"; }));
    letGo();
    a.join();
    b.join();
    c.join();
    // The first write ends late but is not the last: the newest record is on disk, and "b", already
    // outdated when its turn came, is never written after "c".
    EXPECT_EQ(written, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(onDisk().Look, "c");
}

// Six threads make 25 changes each, so the counter must reach 150 with none lost. Mixed in are
// registrations, which save the record as well, and changes that throw after setting the counter
// to -1.
TEST_F(ConfigFile, ConcurrentChangesLeaveTheNewestRecordOnDisk) {
    loadConfig(dir);
    allowConfigSaves();
    std::mutex mu;
    std::vector<std::int64_t> written; // BubbleX of each record written, in order
    setConfigWriter([&](const fs::path& p, std::string_view bytes) {
        {
            std::lock_guard lk(mu);
            written.push_back(decodeConfig(bytes, nullptr).BubbleX);
        }
        return writeFileAtomic(p, bytes);
    });
    constexpr int threads = 6, rounds = 25;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < rounds; ++i) {
                withConfig([](Config& c) { ++c.BubbleX; });
                if (i % 5 == 0) phoneAge(fmt::format("install-{}-{}", t, i));
                if (i % 7 == 0) {
                    EXPECT_THROW(withConfig([](Config& c) {
                                     c.BubbleX = -1;
                                     throw std::runtime_error("change failed");
                                 }),
                                 std::runtime_error);
                }
            }
        });
    for (auto& w : workers)
        w.join();
    Config mem = inMemory();
    EXPECT_EQ(mem.BubbleX, threads * rounds);
    // No wait is needed after the joins: once the last change has returned, the newest record is
    // on disk, whichever thread wrote it.
    EXPECT_EQ(onDisk(), mem);
    ASSERT_FALSE(written.empty());
    // Every change counts up, so writes in order never go down, and the failed changes never got out.
    EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
    EXPECT_GE(written.front(), 0);
    EXPECT_EQ(written.back(), threads * rounds);
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, PhoneAgeRegistersANewInstallAndCountsFromThen) {
    loadConfig(dir);
    allowConfigSaves();
    // An empty install id has age 0 and must not be stored, or all phones without an id would
    // share one entry.
    EXPECT_EQ(phoneAge(""), 0);
    EXPECT_TRUE(onDisk().FirstSeen.empty());

    EXPECT_EQ(phoneAge("install-1"), 0);
    // The first sighting is saved at once and not delayed like the dictation count, so the age
    // goes on counting after a restart.
    EXPECT_EQ(onDisk().FirstSeen.at("install-1"), unixMillis(clock.now()));
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(phoneAge("install-1"), 1000);

    // A first sighting later than now, as after the clock was set back, gives 0 and not a negative
    // age. For the smallest 64-bit value the plain difference would overflow, so the age stops at
    // the largest value.
    withConfig([&](Config& c) { c.FirstSeen["future"] = unixMillis(clock.now()) + 5000; });
    EXPECT_EQ(phoneAge("future"), 0);
    withConfig([&](Config& c) { c.FirstSeen["ancient"] = std::numeric_limits<std::int64_t>::min(); });
    EXPECT_EQ(phoneAge("ancient"), std::numeric_limits<std::int64_t>::max());
}

TEST_F(ConfigFile, PhoneForTokenFindsTheNameAndLearnsTheInstallId) {
    loadConfig(dir);
    allowConfigSaves();
    const std::vector<PairedPhone> phones = {
        {"Old Pixel", "", "", ""}, {"Pixel", "tok-p", "", ""}, {"Galaxy", "tok-g", "g1", "10.0.0.7"}};
    struct Case {
        const char* label;
        std::string token, pid, name;
        std::vector<PairedPhone> after;
    } cases[] = {
        {"empty token matches nothing, not even an empty token", "", "x", "", phones},
        {"unknown token", "nope", "x", "", phones},
        {"match without id keeps the list", "tok-p", "", "Pixel", phones},
        {"same id keeps the list", "tok-g", "g1", "Galaxy", phones},
        {"no id given keeps the stored one", "tok-g", "", "Galaxy", phones},
        {"new id is stored",
         "tok-p",
         "p1",
         "Pixel",
         {{"Old Pixel", "", "", ""}, {"Pixel", "tok-p", "p1", ""}, {"Galaxy", "tok-g", "g1", "10.0.0.7"}}},
        {"an id that another entry has: the later entry survives",
         "tok-p",
         "g1",
         "Pixel",
         {{"Old Pixel", "", "", ""}, {"Galaxy", "tok-g", "g1", "10.0.0.7"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        withConfig([&](Config& cf) { cf.Phones = phones; });
        // The name is that of the entry the token matched, even if that entry is then removed. In
        // the last case "Pixel" takes over the id g1, gives way to the later "Galaxy" with the
        // same id, and is still the name returned.
        EXPECT_EQ(phoneForToken(c.token, c.pid), c.name);
        EXPECT_EQ(inMemory().Phones, c.after);
        EXPECT_EQ(onDisk().Phones, c.after);
    }
}

TEST(ConfigDir, FromTheAppDataVariable) {
    const char* saved = std::getenv("APPDATA");
    // The value is copied because the pointer from getenv may no longer be valid once setenv or
    // unsetenv has changed the variable.
    std::string keep = saved ? saved : "";
    struct Case {
        const char* value; // null: unset
        // An empty variable and an unset one give the same result, a path relative to the working
        // directory.
        fs::path want;
    } cases[] = {{"/home/u/AppData/Roaming", fs::path("/home/u/AppData/Roaming") / "Orvalesca"},
                 {"", fs::path("Orvalesca")},
                 {nullptr, fs::path("Orvalesca")}};
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("APPDATA", c.value, 1);
        else
            ::unsetenv("APPDATA");
        EXPECT_EQ(configDir(), c.want) << (c.value ? c.value : "(unset)");
    }
    if (saved)
        ::setenv("APPDATA", keep.c_str(), 1);
    else
        ::unsetenv("APPDATA");
}

// ---- hostile files ----

TEST(ConfigFuzz, RandomBytesAndMutationsAlwaysRoundTrip) {
    // The seed is fixed so that a failing input turns up again in the next run.
    std::mt19937 rng(20261216);
    // The remainder is taken by hand because the standard fixes the numbers mt19937 yields but not
    // those of its distributions. The argument must not be 0.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::string alphabet = "{}[]\":,0123456789-.eE+ \ntruefalsnul\\u\xc3\xa9\xff";
    const std::string golden = goldenText();
    // Values chosen to be awkward in any place: a number beyond the range of a double, a negative
    // zero, an integer one above the largest unsigned 64-bit value, half of a surrogate pair, a
    // NUL inside a string, and a key where a value belongs.
    const std::string fragments[] = {
        "null", "true",        "1e400", "-0",   "18446744073709551616", "\"\\ud800\"", "\"\\u0000\"", "[]",
        "{}",   "\"phones\":", "1.5",   "\"x\""};
    int validSeen = 0;
    // Even rounds use arbitrary bytes, which seldom get past the first character. Odd rounds draw
    // from the JSON alphabet and reach deeper into the parser. A length of 0 is possible and
    // covers empty text.
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        std::size_t len = pick(120);
        for (std::size_t k = 0; k < len; ++k)
            s.push_back(i % 2 ? alphabet[pick(alphabet.size())] : char(rng()));
        ASSERT_TRUE(roundTrips(s)) << "input: " << s;
    }
    for (int i = 0; i < 2000; ++i) {
        std::string s = golden;
        for (int edits = 1 + static_cast<int>(pick(4)); edits > 0; --edits) {
            // The position may be one past the end, so that an insertion can also append. Erasing
            // and overwriting check for that case. The + 1 also keeps the argument of pick above 0
            // if the text has become empty.
            std::size_t at = pick(s.size() + 1);
            switch (pick(4)) {
            case 0:
                if (at < s.size()) s.erase(at, 1 + pick(8));
                break;
            case 1:
                s.insert(at, 1, alphabet[pick(alphabet.size())]);
                break;
            case 2:
                if (at < s.size()) s[at] = char(rng());
                break;
            default: {
                // Replace a value after a colon with another kind of value.
                auto colon = s.find(':', at);
                if (colon != std::string::npos) {
                    auto end = s.find_first_of(",\n}", colon);
                    // What stands between the colon and the next comma, line end or closing brace
                    // is exchanged, so ": 80," can become ": null,". If no such end follows,
                    // nothing is removed and the fragment is only inserted.
                    s.replace(colon + 1, end == std::string::npos ? 0 : end - colon - 1,
                              " " + fragments[pick(std::size(fragments))]);
                }
            }
            }
        }
        bool valid = false;
        // Decoded here only to count the mutants that still parse; roundTrips does its own
        // decoding and does not report whether its input was valid.
        decodeConfig(s, &valid);
        validSeen += valid;
        ASSERT_TRUE(roundTrips(s)) << "input: " << s;
    }
    // The value swaps keep many mutants parseable, so the typed paths were exercised too.
    EXPECT_GT(validSeen, 300);
}

} // namespace
} // namespace orv
