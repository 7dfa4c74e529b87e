/*
 * Holds the fixed errors of the voice commands and chooses the words a phone gets in its language.
 * Code that has both texts at hand calls reply; code that has only an English text, such as an
 * action's result or an error message, passes it through localize, which looks it up in the two
 * tables. Failures to read the selection go through readError, which picks the text by the error's
 * identity and not by its message. The tables are constant.
 */
#include "commands/run.h"
#include "link/status.h"

#include <array>
#include <string_view>
#include <utility>

namespace orv {

const Error errNothingSelected("nothing is selected");
const Error errTerminal("the foreground window is a terminal");
const Error errLocked("the PC is locked");
const Error errAdmin("the foreground window runs as administrator");
// The messages of this error and the next two are also keys in hebrewSay, so a changed wording
// here must be changed there too, or the phone gets English.
const Error errSilent("I pressed play, but no music started");
const Error errNothingToUndo("Nothing to undo");
const Error errCantUndo("That can't be undone");

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Every English reply of the commands, undo and the actions that has a Hebrew form.
constexpr std::array<Pair, 43> hebrewSay{{
    {"Showing the command list", "מציג את רשימת הפקודות"},
    {"Restarting in 10 seconds", "מפעיל מחדש בעוד 10 שניות"},
    {"Shutting down in 10 seconds", "נכבה בעוד 10 שניות"},
    {"Closed the window", "החלון נסגר"},
    {"Play/pause", "נגן/השהה"},
    {"Next track", "השיר הבא"},
    {"Previous track", "השיר הקודם"},
    {"Stopped", "עצרתי"},
    {"Sound on the phone", "הצליל עבר לטלפון"},
    {"Sound back on the PC", "הצליל חזר למחשב"},
    {"Volume up", "הגברתי"},
    {"Volume down", "הנמכתי"},
    {"Mute toggled", "השתקה"},
    {"Locked", "נעול"},
    {"Going to sleep", "נכנס לשינה"},
    {"Showing the desktop", "מציג את שולחן העבודה"},
    {"Minimized", "ממוזער"},
    {"Copied", "הועתק"},
    {"Pasted", "הודבק"},
    {"Cut", "נגזר"},
    {"Selected everything", "הכל מסומן"},
    {"open what?", "לפתוח מה?"},
    {"unknown command", "פקודה לא מוכרת"},
    {"Volume must be 0 to 100", "העוצמה היא בין 0 ל-100"},
    {"Couldn't set the volume", "לא הצלחתי לשנות את העוצמה"},
    {"Playing", "מנגן"},
    {"Paused", "השהיתי"},
    {"I pressed play, but no music started", "לחצתי נגן, אבל לא התחילה מוזיקה"},
    {"Nothing to undo", "אין מה לבטל"},
    {"That can't be undone", "את זה אי אפשר לבטל"},
    {"Sound back on", "הקול חזר"},
    {"Muted again", "השתקתי שוב"},
    {"Closed it", "סגרתי"},
    {"Nothing open to close", "אין חלון פתוח לסגור"},
    {"Restored the window", "החזרתי את החלון"},
    {"Couldn't bring the window back", "לא הצלחתי להחזיר את החלון"},
    {"Windows are back", "החלונות חזרו"},
    {"Back to the previous window", "חזרתי לחלון הקודם"},
    {"Removed the note", "מחקתי את ההערה"},
    {"Shutdown canceled", "הכיבוי בוטל"},
    {"Restart canceled", "ההפעלה מחדש בוטלה"},
    {"Too late to cancel", "מאוחר מדי לבטל"},
    {"Can't copy in a terminal: Ctrl+C would stop the program there",
     "אי אפשר להעתיק בטרמינל: Ctrl+C היה עוצר שם את התוכנית"},
}};

// Replies that carry a name or a number behind a fixed beginning; the first match wins, so the
// longer "Volume back to " stands before "Volume ".
constexpr std::array<Pair, 8> hebrewPrefix{{
    {"Opening ", "פותח "},
    {"Volume back to ", "העוצמה חזרה ל-"},
    {"Volume ", "עוצמה "},
    {"Couldn't find ", "לא מצאתי "},
    {"Screenshot failed: ", "צילום המסך נכשל: "},
    {"Switched to ", "עברתי ל"},
    {"Windows didn't let me switch to ", "Windows לא נתן לי לעבור ל"},
    {"Closed ", "סגרתי את "},
}};

} // namespace

// Copies the chosen text, so the result doesn't depend on the views passed in. The last parameter
// can't be called hebrew here: that would hide the function that tests the language.
std::string reply(std::string_view lang, std::string_view english, std::string_view hebrewText) {
    return std::string(hebrew(lang) ? hebrewText : english);
}

// The English text is the lookup key and must match a table entry byte for byte.
std::string localize(std::string_view lang, std::string_view english) {
    if (!hebrew(lang)) return std::string(english);
    // Whole replies go before prefixes: "Volume up" also begins with "Volume ", and with the
    // prefixes first it would come out as the Hebrew for "Volume " followed by an English "up".
    for (const auto& [en, he] : hebrewSay)
        if (english == en) return std::string(he);
    // Only the beginning is translated and the rest is kept as it is: "Volume back to 30" keeps
    // its 30, and "Screenshot failed: " keeps the English reason behind it.
    for (const auto& [en, he] : hebrewPrefix)
        if (english.starts_with(en)) return std::string(he) + std::string(english.substr(en.size()));
    // A text in neither table goes out in English, without an error or a log line.
    return std::string(english);
}

std::string readError(std::string_view lang, const Error& err) {
    if (err.is(errClipboardBusy))
        return reply(lang, "Can't read now: what's on the clipboard is too big to keep aside",
                     "אי אפשר להקריא עכשיו: מה שבלוח גדול מדי כדי לשמור אותו בצד");
    // execute also sends this text for other commands refused on a locked PC, so it must not speak
    // of reading.
    if (err.is(errLocked))
        return reply(lang, "The PC is locked. Unlock it and try again", "המחשב נעול. בטלו את הנעילה ונסו שוב");
    if (err.is(errAdmin))
        return reply(lang, "This window runs as administrator, so Windows blocks Orvalesca from copying in it",
                     "החלון הזה רץ כמנהל, ו-Windows חוסם את Orvalesca מלהעתיק ממנו");
    if (err.is(errClipboardLocked))
        return reply(lang, "Can't read now: another program is using the clipboard",
                     "אי אפשר להקריא עכשיו: תוכנית אחרת משתמשת בלוח");
    if (err.is(errTerminal))
        return reply(lang, "Can't read from a terminal window: Ctrl+C would stop the program there",
                     "אי אפשר להקריא מחלון טרמינל: Ctrl+C היה עוצר שם את התוכנית");
    // Every error not tested above ends here, errNothingSelected included.
    return reply(lang, "Nothing is selected", "לא נבחר טקסט");
}

// For replies with no language of their own, such as the answer to a confirmation whose id is
// unknown.
std::string lastLang() {
    return phoneLang.load();
}

} // namespace orv
