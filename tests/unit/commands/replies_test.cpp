/*
 * Checks the wording of answers: which language tags count as Hebrew, how an English reply becomes
 * Hebrew, which sentence a failed read gets, and which language tag is remembered. localize starts
 * from the finished English text, so its table ties both languages together and a changed English
 * sentence needs its Hebrew partner changed too. Table expectations stream their input, so a
 * failing row can be told from its neighbours. The last test writes the shared phoneLang and has
 * to put it back.
 */
#include "commands/run.h"
#include "link/status.h"

#include <gtest/gtest.h>

namespace orv::test {
namespace {

TEST(Replies, HebrewTags) {
    // The language part decides, in either letter case and with "-" or "_" before the region. "iw"
    // is the older code for Hebrew and must work like "he".
    for (const char* tag : {"he", "iw", "he-IL", "HE", "Iw_IL", "hE"})
        EXPECT_TRUE(hebrew(tag)) << tag;
    // "the" holds "he" but doesn't start with it, and "h" is too short, so a substring search or a
    // one-letter test would fail here.
    for (const char* tag : {"", "h", "en", "en-US", "ar", "the", "i"})
        EXPECT_FALSE(hebrew(tag)) << tag;
    EXPECT_EQ(reply("HE", "Noted", "רשמתי"), "רשמתי");
    // The region plays no part: "en-IL" is English although it names Israel.
    EXPECT_EQ(reply("en-IL", "Noted", "רשמתי"), "Noted");
}

TEST(Replies, Localize) {
    // Rows whose want equals english are texts that must pass through untouched.
    struct Case {
        const char* lang;
        const char* english;
        const char* want;
    } cases[] = {
        {"he", "Showing the command list", "מציג את רשימת הפקודות"},
        {"he-IL", "Can't copy in a terminal: Ctrl+C would stop the program there",
         "אי אפשר להעתיק בטרמינל: Ctrl+C היה עוצר שם את התוכנית"},
        {"iw", "open what?", "לפתוח מה?"},
        {"he", "That can't be undone", "את זה אי אפשר לבטל"},
        // An exact pair wins over a prefix that also begins it.
        {"he", "Volume up", "הגברתי"},
        {"he", "Closed the window", "החלון נסגר"},
        {"he", "Closed it", "סגרתי"},
        {"he", "Volume must be 0 to 100", "העוצמה היא בין 0 ל-100"},
        // Prefixes keep the rest; the longer "Volume back to " stands first.
        {"he", "Volume back to 50%", "העוצמה חזרה ל-50%"},
        {"he", "Volume 40%", "עוצמה 40%"},
        {"he", "Couldn't find Photoshop", "לא מצאתי Photoshop"},
        {"he", "Opening Chrome", "פותח Chrome"},
        {"he", "Switched to Word", "עברתי לWord"},
        {"he", "Windows didn't let me switch to Word", "Windows לא נתן לי לעבור לWord"},
        {"he", "Closed Notepad", "סגרתי את Notepad"},
        {"he", "Screenshot failed: no screen", "צילום המסך נכשל: no screen"},
        // Matching is exact: case, a missing blank and unknown texts stay English.
        {"he", "copied", "copied"},
        {"he", "Volume", "Volume"},
        {"he", "Something new", "Something new"},
        {"he", "", ""},
        // Only Hebrew tags are translated.
        {"en", "Copied", "Copied"},
        {"", "Volume 40%", "Volume 40%"},
        {"ar", "Locked", "Locked"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(localize(tc.lang, tc.english), tc.want) << tc.lang << " " << tc.english;
}

// readError picks a sentence by which error it gets; one it has no sentence for falls back to
// "Nothing is selected".
TEST(Replies, ReadError) {
    struct Case {
        Error err;
        const char* english;
        const char* hebrewText;
    } cases[] = {
        {errClipboardBusy, "Can't read now: what's on the clipboard is too big to keep aside",
         "אי אפשר להקריא עכשיו: מה שבלוח גדול מדי כדי לשמור אותו בצד"},
        {errLocked, "The PC is locked. Unlock it and try again", "המחשב נעול. בטלו את הנעילה ונסו שוב"},
        {errAdmin, "This window runs as administrator, so Windows blocks Orvalesca from copying in it",
         "החלון הזה רץ כמנהל, ו-Windows חוסם את Orvalesca מלהעתיק ממנו"},
        {errClipboardLocked, "Can't read now: another program is using the clipboard",
         "אי אפשר להקריא עכשיו: תוכנית אחרת משתמשת בלוח"},
        {errTerminal, "Can't read from a terminal window: Ctrl+C would stop the program there",
         "אי אפשר להקריא מחלון טרמינל: Ctrl+C היה עוצר שם את התוכנית"},
        {errNothingSelected, "Nothing is selected", "לא נבחר טקסט"},
        {Error("the clipboard exploded"), "Nothing is selected", "לא נבחר טקסט"},
        // Through wrapping, and not by a text that merely looks the same.
        {wrap("read this", errTerminal), "Can't read from a terminal window: Ctrl+C would stop the program there",
         "אי אפשר להקריא מחלון טרמינל: Ctrl+C היה עוצר שם את התוכנית"},
        {Error("the PC is locked"), "Nothing is selected", "לא נבחר טקסט"},
    };
    for (const auto& tc : cases) {
        // Both languages are checked for the same error, so a sentence added in one language alone
        // shows up.
        EXPECT_EQ(readError("en", tc.err), tc.english) << tc.err.message();
        EXPECT_EQ(readError("he", tc.err), tc.hebrewText) << tc.err.message();
    }
}

TEST(Replies, LastLangIsThePhonesLastState) {
    // phoneLang outlives this test, so the value found is kept and stored again at the end. The
    // checks are EXPECTs, which don't return early, so a failure still reaches that last store.
    std::string saved = phoneLang.load();
    phoneLang.store("he-IL");
    EXPECT_EQ(lastLang(), "he-IL");
    phoneLang.store("");
    EXPECT_EQ(lastLang(), "");
    phoneLang.store(saved);
}

} // namespace
} // namespace orv::test
