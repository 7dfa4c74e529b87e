// Language choice, the program's lookup and the embedded table's own consistency.
#include "ui/i18n.h"

#include "core/config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace orv {
namespace {

// A stored code counts only if it is a supported language in lower case: with fr or HE stored, the
// system language is shown and set stays empty. A system language without a translation, such as
// de, gives en.
TEST(UILanguage, TheSettingWinsThenWindowsThenEnglish) {
    struct Case {
        const char* stored;
        const char* system;
        const char* shown;
        // The stored choice once checked; empty means automatic.
        const char* set;
    };
    for (const Case& c : std::vector<Case>{
             {"", "en", "en", ""}, {"", "he", "he", ""}, {"", "ar", "ar", ""}, {"ru", "he", "ru", "ru"},
             {"fr", "es", "es", ""}, {"HE", "en", "en", ""}, {"", "de", "en", ""}, {"en", "he", "en", "en"}}) {
        UILanguage u = chooseUILanguage(c.stored, c.system);
        EXPECT_EQ(u.shown, c.shown) << c.stored << "/" << c.system;
        EXPECT_EQ(u.set, c.set) << c.stored << "/" << c.system;
    }
}

// The low ten bits of a language id hold the primary language and the bits above them the region.
// 0x0C0A and 0x080A both leave 0x00A, so both are Spanish, and 0x3801 leaves 0x001, Arabic.
TEST(UILanguage, WindowsLanguageIdsByTheirPrimaryLanguage) {
    EXPECT_EQ(langFromLangID(0x040D), "he"); // Hebrew (Israel)
    EXPECT_EQ(langFromLangID(0x0C0A), "es"); // Spanish (Spain, modern)
    EXPECT_EQ(langFromLangID(0x080A), "es"); // Spanish (Mexico)
    EXPECT_EQ(langFromLangID(0x0419), "ru");
    EXPECT_EQ(langFromLangID(0x3801), "ar"); // Arabic (U.A.E.)
    EXPECT_EQ(langFromLangID(0x0407), "en"); // German
    EXPECT_EQ(langFromLangID(0x0409), "en");
}

TEST(UILanguage, SetUILanguageStoresOnlyKnownLanguagesOrAutomatic) {
    // Takes whatever the setter saves and puts nothing on disk.
    setConfigWriter([](const std::filesystem::path&, std::string_view) { return Status{}; });
    setUILanguage("he");
    EXPECT_EQ(uiLanguage().shown, "he");
    // An unknown code is ignored, not read as automatic: he stays chosen and tr() goes on using
    // it.
    setUILanguage("fr");
    EXPECT_EQ(uiLanguage().set, "he");
    EXPECT_EQ(tr("paused"), trIn("he", "paused"));
    setUILanguage("");
    EXPECT_EQ(uiLanguage().set, "");
    // The English text is the key itself, so this relies on the automatic language coming out as
    // English in the test process.
    EXPECT_EQ(tr("paused"), "paused");
    // Removes the stub so that it does not stay in place for later tests.
    setConfigWriter({});
}

TEST(Translations, LookupFallsBackToEnglish) {
    // A lookup that finds nothing, for want of the language or of the entry, returns the key,
    // which is already readable English.
    EXPECT_EQ(trIn("ru", "paused"), "пауза");
    EXPECT_EQ(trIn("ru", "not a text of the table"), "not a text of the table");
    EXPECT_EQ(trIn("en", "paused"), "paused");
    EXPECT_EQ(trIn("fr", "paused"), "paused");
    // Sign-in texts are Hebrew only.
    EXPECT_EQ(trIn("es", "Sign in from the phone"), "Sign in from the phone");
    EXPECT_NE(trIn("he", "Sign in from the phone"), "Sign in from the phone");
    // Regular-expression entries are the page's.
    EXPECT_EQ(trIn("ru", "~^about (\\d+) min saved$"), "~^about (\\d+) min saved$");
}

// Every "{n}" and "$n" of a key survives in each of its translations, every regular-expression key
// compiles, and every language but Hebrew has the same keys.
TEST(Translations, EveryEntryKeepsItsPlaceholdersInEveryLanguage) {
    auto table = nlohmann::json::parse(uiI18N());
    ASSERT_TRUE(table.is_object());
    EXPECT_EQ(table.size(), 4u);
    const std::regex place(R"(\{\d+\}|\$\d)");
    // A multiset keeps repeats but not order: a translation may move its placeholders about, yet
    // one that keeps only one of two {0} fails.
    auto places = [&](const std::string& s) {
        std::multiset<std::string> out;
        for (auto it = std::sregex_iterator(s.begin(), s.end(), place); it != std::sregex_iterator(); ++it) out.insert(it->str());
        return out;
    };
    std::set<std::string> keysEs;
    for (auto& [k, v] : table["es"].items()) keysEs.insert(k);
    for (const char* lang : {"ar", "es", "he", "ru"}) {
        ASSERT_TRUE(table.contains(lang)) << lang;
        int regexes = 0;
        for (auto& [key, value] : table[lang].items()) {
            // Stops the test with the key's name, where get<std::string>() on another type would
            // throw.
            ASSERT_TRUE(value.is_string()) << key;
            std::string v = value.get<std::string>();
            EXPECT_FALSE(v.empty()) << lang << ": " << key;
            // A leading ~ marks the key as a pattern, which begins after it. Its translations name
            // captured groups as $1, $2, so they are checked against the pattern's groups and not
            // against the key's own text.
            if (key.starts_with('~')) {
                ++regexes;
                std::regex re(key.substr(1), std::regex::ECMAScript); // throws when it does not compile
                std::multiset<std::string> groups;
                for (auto& p : places(v)) groups.insert(p);
                // The number after the $ must be that of a real group: with two groups, $3 fails
                // because 3 is not below 2 + 1.
                for (auto& g : groups) EXPECT_LT(std::stoi(g.substr(1)), static_cast<int>(re.mark_count()) + 1) << key;
                int wanted = static_cast<int>(re.mark_count());
                // The count must agree too, so a translation that leaves out a captured value
                // fails.
                EXPECT_EQ(static_cast<int>(groups.size()), wanted) << lang << ": " << key << " -> " << v;
            } else {
                EXPECT_EQ(places(v), places(key)) << lang << ": " << key << " -> " << v;
            }
            if (std::string(lang) != "he") {
                EXPECT_TRUE(keysEs.count(key)) << lang << " has a key es lacks: " << key;
            }
        }
        // Pins the number of pattern entries, so adding or removing one means changing this figure
        // and all four languages.
        EXPECT_EQ(regexes, 12) << lang;
        if (std::string(lang) != "he") {
            // With each key already looked up in es, an equal count shows that none is missing.
            EXPECT_EQ(table[lang].size(), keysEs.size()) << lang;
        }
    }
    // The sign-in and fingerprint-unlock texts.
    EXPECT_EQ(table["he"].size(), keysEs.size() + 15);
}

// Every text the sign-in parts write out through tr() has its Hebrew entry: read from their
// sources, so a box text added there without its entry is caught. Adjacent literals are one text.
TEST(Translations, EverySignInBoxTextHasItsHebrewEntry) {
    // Reads the source tree at run time, so the sources must lie at this place relative to the
    // test data.
    const std::filesystem::path dir = std::filesystem::path(ORV_TEST_DATA) / ".." / ".." / "src" / "signin";
    // Matches tr( with one or more string literals and the closing bracket, allowing escaped
    // quotes inside a literal. A call whose argument is a variable does not match and is passed
    // over.
    const std::regex call(R"re(\btr\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\))re");
    const std::regex piece(R"re("((?:[^"\\]|\\.)*)")re");
    std::vector<std::string> texts;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() != ".cpp") continue;
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string src = ss.str();
        for (auto it = std::sregex_iterator(src.begin(), src.end(), call); it != std::sregex_iterator(); ++it) {
            std::string text, args = (*it)[1].str();
            for (auto p = std::sregex_iterator(args.begin(), args.end(), piece); p != std::sregex_iterator(); ++p)
                text += (*p)[1].str();
            // Turns source spelling into the text used as key: a backslash goes and the character
            // after it stays, so an escaped quote becomes a plain one.
            texts.push_back(std::regex_replace(text, std::regex(R"re(\\(.))re"), "$1"));
        }
    }
    // If the pattern stopped matching, the loop below would have nothing to check and would pass,
    // hence the least count.
    EXPECT_GE(texts.size(), 4u) << "the sign-in boxes' texts were not found in " << dir;
    // Getting the key back means that no entry was found.
    for (const auto& s : texts) EXPECT_NE(trIn("he", s), s) << s;
}

TEST(LocalizedUI, ReplacesOnlyTheFirstMarker) {
    EXPECT_EQ(localizeUI("a /*I18N*/{} b /*I18N*/{}", R"({"he":{}})"), R"(a {"he":{}} b /*I18N*/{})");
    EXPECT_EQ(localizeUI("no marker", "{}"), "no marker");
    std::string page = localizedUI();
    // Since only the first marker is replaced, finding none left also shows that the page holds no
    // second one.
    EXPECT_EQ(page.find(i18nMarker), std::string::npos);
    EXPECT_NE(page.find(std::string(uiI18N())), std::string::npos);
    // The sizes add up only if the marker gave way to the table and nothing else was added or
    // lost.
    EXPECT_EQ(page.size(), uiHTML().size() - i18nMarker.size() + uiI18N().size());
}

} // namespace
} // namespace orv
