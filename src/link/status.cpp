/*
 * Turns short status keys into the sentence shown to the user, in English or Hebrew. The texts sit
 * in one constant table ordered by key, which a lookup searches by halving and then reads in the
 * column the language code selects. One entry point takes the language from its caller, and the
 * other reads the shared phoneLang and passes it on. A key without a row comes back as its own
 * text, so a lookup has no failure to report.
 */
#include "link/status.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace orv {

// Read afresh on each uiText call, so a new value takes effect from the next lookup; strings
// already handed out keep their language.
AtomicText phoneLang;

namespace {

// Rows are filled by position: key, English, Hebrew. Since the three fields share one type,
// swapped texts would still compile and show the wrong language.
struct StatusText {
    std::string_view key, en, he;
};

// Sorted by key.
constexpr std::array<StatusText, 32> statusTexts{{
    {"admin", "This window runs as administrator, so Windows blocks typing into it. To type here, run Orvalesca as administrator (right-click › Run as administrator)",
     "החלון הזה רץ כמנהל, ו-Windows חוסם הקלדה אליו. כדי להקליד בו, הפעילו את Orvalesca כמנהל (קליק ימני › הפעל כמנהל)"},
    {"copiedback", "Couldn't get back to where you started the sentence, so it's on the clipboard. Paste it with Ctrl+V",
     "לא הצלחתי לחזור למקום שבו התחלת את המשפט, אז הוא הועתק. הדביקו אותו עם Ctrl+V"},
    {"entertip", "Tip: instead of pressing Enter, just say \"send\" at the end",
     "טיפ: במקום ללחוץ Enter, פשוט תגיד \"שלח\" בסוף המשפט"},
    {"getready", "⏳ Getting ready…",
     "⏳ רגע, מתכונן…"},
    {"listening", "🎤 Listening…",
     "🎤 מקשיב…"},
    {"liveedit", "You edited the text, so the rest of this sentence wasn't typed",
     "ערכת את הטקסט, אז ההמשך של המשפט הזה לא הוקלד"},
    {"locked", "The PC is locked, so nothing can be typed. Unlock it, or turn on \"Sign in from the phone\" in Orvalesca's tray menu",
     "המחשב נעול, אז אי אפשר להקליד בו. בטלו את הנעילה, או הפעילו \"כניסה למחשב מהטלפון\" בתפריט של Orvalesca במחשב"},
    {"lockedscreen", "The PC is locked. To see its sign-in screen and type your PIN from here, turn on \"Sign in from the phone\" in Orvalesca's menu on the PC (next to the clock)",
     "המחשב נעול. כדי לראות את מסך הכניסה ולהקליד בו את הקוד מכאן, הפעילו \"כניסה למחשב מהטלפון\" בתפריט של Orvalesca במחשב (ליד השעון)"},
    {"micoff", "Mic off",
     "המיקרופון כבוי"},
    {"moment", "One moment…",
     "רגע…"},
    {"nophone", "Orvalesca: phone not connected. Wake it up, recording starts when it reconnects",
     "Orvalesca: הטלפון לא מחובר. העֵר אותו, ההקלטה תתחיל כשיתחבר"},
    {"notlocked", "The PC isn't locked",
     "המחשב לא נעול"},
    {"offline", "Phone offline",
     "הטלפון מנותק"},
    {"rcclip", "📋 Copied to the PC too",
     "📋 הועתק גם למחשב"},
    {"rcnoa11y", "On the phone, turn on Orvalesca Settings › \"Type on this phone\"",
     "בטלפון: הגדרות Orvalesca › \"הקלדה בטלפון הזה\" צריך להיות דלוק"},
    {"rcnogest", "The phone's Orvalesca can't tap for you. Install the version from the website",
     "הגרסה של Orvalesca בטלפון לא יכולה להקיש בשבילכם. התקינו את הגרסה מהאתר"},
    {"rcnophone", "No phone connected to control",
     "אין טלפון מחובר לשלוט בו"},
    {"rcoff", "Mouse and keyboard back on the PC",
     "העכבר והמקלדת חזרו למחשב"},
    {"rcold", "To control the phone from this PC, update Orvalesca on the phone",
     "כדי לשלוט בטלפון מהמחשב, עדכנו את Orvalesca בטלפון"},
    {"rcon", "🖱 This mouse and keyboard control the phone",
     "🖱 העכבר והמקלדת שולטים בטלפון"},
    {"spknodev", "No sound device on this PC to take the sound from",
     "לא מצאתי במחשב התקן צליל לקחת ממנו את הצליל"},
    {"spknophone", "No phone connected to play the sound",
     "אין טלפון מחובר שינגן את הצליל"},
    {"spkoff", "Sound back on the PC",
     "הצליל חזר למחשב"},
    {"spkold", "To hear this PC on the phone, update Orvalesca on the phone",
     "כדי לשמוע את המחשב בטלפון, עדכנו את Orvalesca בטלפון"},
    {"spkon", "🔊 This PC's sound plays on the phone",
     "🔊 הצליל של המחשב מתנגן בטלפון"},
    {"spkpill", "🔊 Sound on the phone",
     "🔊 הצליל בטלפון"},
    {"timesup", "Time's up",
     "נגמר הזמן"},
    {"typing", "Typing…",
     "מקליד…"},
    {"unlockfail", "The PC didn't unlock",
     "המחשב לא נפתח"},
    {"unlockoff", "Fingerprint unlock isn't set up on this PC. On the PC: Orvalesca's menu › Unlock with phone fingerprint",
     "פתיחה בטביעת אצבע לא מוגדרת במחשב הזה. במחשב: התפריט של Orvalesca › פתיחה בטביעת אצבע מהטלפון"},
    {"unlockrefused", "Windows didn't accept the saved password. If you changed it, set it up again from Orvalesca's menu on the PC",
     "Windows לא קיבל את הסיסמה השמורה. אם החלפת סיסמה, הגדר מחדש מהתפריט של Orvalesca במחשב"},
    {"unlocktile", "The sign-in screen didn't take it. On the PC: press a key, pick the Orvalesca tile under Sign-in options, and try again",
     "מסך הכניסה לא לקח את הסיסמה. במחשב: לחץ מקש, בחר באריח של Orvalesca תחת אפשרויות כניסה, ונסה שוב"},
}};

} // namespace

// Looks at the first two letters only, in either case, so "he", "HE" and "he-IL" all match. A code
// shorter than two characters counts as not Hebrew, which also keeps the indexing below in range.
bool hebrew(std::string_view lang) {
    if (lang.size() < 2) return false;
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the cast to unsigned char first.
    char a = static_cast<char>(std::tolower(static_cast<unsigned char>(lang[0])));
    char b = static_cast<char>(std::tolower(static_cast<unsigned char>(lang[1])));
    // "iw" is the older ISO 639 code for Hebrew, which some platforms still report.
    return (a == 'h' && b == 'e') || (a == 'i' && b == 'w');
}

// Every language that is not Hebrew gets the English text.
std::string uiTextFor(std::string_view key, std::string_view lang) {
    // The binary search relies on the table's byte order by key: a row out of place could make its
    // own key or others unfindable, with no error. A key that is a prefix of another goes first,
    // as "locked" does before "lockedscreen".
    auto it = std::lower_bound(statusTexts.begin(), statusTexts.end(), key,
                               [](const StatusText& t, std::string_view k) { return t.key < k; });
    // lower_bound gives the first key not less than the one asked for, so a match must still be
    // checked: "lock" lands on "locked" and comes back as "lock", while "zoom" runs off the end.
    if (it == statusTexts.end() || it->key != key) return std::string(key);
    return std::string(hebrew(lang) ? it->he : it->en);
}

// The loaded language stays alive until the call returns, and the result is a string of its own,
// so nothing refers to it afterwards.
std::string uiText(std::string_view key) { return uiTextFor(key, phoneLang.load()); }

} // namespace orv
