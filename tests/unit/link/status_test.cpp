/*
 * Checks how a UI text is chosen from a key and a phone language. uiTextFor is given the language,
 * while uiText reads it from the shared phoneLang, so a store there has to come before the call.
 */
#include "link/status.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(StatusText, LanguageOfThePhonePicksHebrewOrEnglish) {
    const std::string en = "Mic off";
    const std::string he = "\xd7\x94\xd7\x9e\xd7\x99\xd7\xa7\xd7\xa8\xd7\x95\xd7\xa4\xd7\x95\xd7\x9f "
                           "\xd7\x9b\xd7\x91\xd7\x95\xd7\x99";
    // "h" and "i" are the first letters of the two accepted codes: a language shorter than two
    // characters must fall to English.
    struct Case {
        const char* lang;
        bool hebrew;
    } cases[] = {{"he", true}, {"HE-il", true}, {"iw", true}, {"he-IL", true}, {"ar", false},
                 {"", false},  {"en-US", false}, {"h", false}, {"i", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(hebrew(c.lang), c.hebrew) << c.lang;
        EXPECT_EQ(uiTextFor("micoff", c.lang), c.hebrew ? he : en) << c.lang;
    }
}

TEST(StatusText, UnknownKeyReturnsItselfAndTextsAreExact) {
    EXPECT_EQ(uiTextFor("no-such-key", "he"), "no-such-key");
    EXPECT_EQ(uiTextFor("", "en"), "");
    EXPECT_EQ(uiTextFor("listening", "en"), "\xf0\x9f\x8e\xa4 Listening\xe2\x80\xa6");
    EXPECT_EQ(uiTextFor("entertip", "en"), "Tip: instead of pressing Enter, just say \"send\" at the end");
    EXPECT_EQ(uiTextFor("offline", "en"), "Phone offline");
    EXPECT_EQ(uiTextFor("unlocktile", "en"), "The sign-in screen didn't take it. On the PC: press a key, pick the "
                                             "Orvalesca tile under Sign-in options, and try again");
}

TEST(StatusText, UiTextFollowsTheStoredPhoneLanguage) {
    phoneLang.store("iw");
    EXPECT_EQ(uiText("offline"), uiTextFor("offline", "he"));
    // Empty counts as English, and it is also the value this test leaves behind in the shared
    // variable.
    phoneLang.store("");
    EXPECT_EQ(uiText("offline"), "Phone offline");
}

} // namespace
} // namespace orv
