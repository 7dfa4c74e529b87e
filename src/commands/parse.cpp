/*
 * Turns a spoken English or Hebrew phrase into an Action by trying an ordered table of regular
 * expressions. parseCommand trims the phrase and gives it to matchCommand as it stands; if no row
 * fits, it tries the two rewordings that looser makes, the second bolder than the first.
 * matchCommand runs the rows under tight limits and fills the argument from a row's one capture
 * group, cleaned by tidyArg for "open" and "goto". The patterns are compiled once, by initCommands
 * or the first match, into a table that later calls read without a lock.
 */
#include "base/log.h"
#include "base/utf.h"
#include "commands/command.h"

#ifndef PCRE2_CODE_UNIT_WIDTH
// Must be set before pcre2.h is included: it makes the unsuffixed pcre2 names mean the 8-bit
// library, which takes UTF-8 bytes. The guard leaves a build-wide setting in force.
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orv {
namespace {

// One command pattern. Several rows may share a kind, as the two "close" rows do, when they need a
// different reply or argument.
struct Row {
    std::string_view kind;
    // The fixed reply copied into the Action, empty for rows that have none.
    std::string_view say;
    // Anchored at both ends, so a command inside a longer sentence does not match. It may hold one
    // capture group at most, which becomes the argument; other brackets must be written (?:...).
    std::string_view re;
};

// Tried in this order; the first match wins, so the order decides between rows that can match the
// same text ("stop the phone speaker" before "stop", "close it" before "close").
constexpr Row rows[] = {
    {"help", "Showing the command list",
     R"((?i)^(?:what can i say|what can i do|help|commands|command list|show commands|מה אפשר להגיד|מה אפשר לומר|מה אפשר לבקש|מה אפשר להגיד לך|עזרה|פקודות|רשימת פקודות|הצג פקודות)$)"},
    {"undo", "",
     R"((?i)^(?:undo|undo that|undo it|take that back|take it back|revert|revert that|put it back|put that back|תבטל|בטל|תבטלי|בטלי|תבטל את זה|בטל את זה|תבטל את הפעולה|בטל פעולה|תחזיר את זה|החזר את זה|תחזיר כמו שהיה|תחזיר את זה כמו שהיה|אנדו)$)"},
    {"note", "",
     R"((?i)^(?:(?:take a note|write down|note that|remember that|note|תרשום|רשום|הערה)[\s:,]+|(?:תזכור ש|זכור ש)[\s:,]*)(.+)$)"},
    {"read", "",
     R"((?i)^(?:read this to me|read it to me|read the selection|read selection|read aloud|read this|read it|read that|תקריא את זה|תקריא לי|תקריא|קרא את זה|תקרא את זה|הקרא לי|הקרא)$)"},
    {"copy", "Copied",
     R"((?i)^(?:copy|copy that|copy this|copy it|העתק|תעתיק|תעתיקי|העתיקי|העתק את זה|תעתיק את זה|קופי)$)"},
    {"paste", "Pasted",
     R"((?i)^(?:paste|paste that|paste it|paste here|הדבק|תדביק|תדביקי|הדביקי|הדבק את זה|תדביק את זה|הדבק כאן|תדביק כאן|הדבק פה|תדביק פה|פייסט)$)"},
    {"cut", "Cut", R"((?i)^(?:cut|cut that|cut this|cut it|גזור|תגזור|תגזרי|גזרי|גזור את זה|תגזור את זה|קאט)$)"},
    {"selectall", "Selected everything",
     R"((?i)^(?:select all|select everything|בחר הכל|תבחר הכל|בחרי הכל|תבחרי הכל|סמן הכל|תסמן הכל|סמני הכל|תסמני הכל)$)"},
    {"spkphone", "Sound on the phone",
     R"((?i)^(?:(?:(?:play|send|move|switch|put)\s+)?(?:the\s+)?(?:pc'?s\s+|computer'?s\s+)?(?:sound|audio)\s+(?:to|on|through)\s+(?:the\s+|my\s+)?phone|phone speaker(?:\s+on)?|play (?:it\s+)?on (?:the\s+|my\s+)?phone|(?:(?:תעביר|העבר|תעבירי|העבירי|שלח|תשלח)\s+(?:את\s+)?)?(?:ה)?(?:צליל|סאונד|קול)(?:\s+של המחשב)?\s+(?:ל|אל ה|ב)טלפון|רמקול בטלפון|(?:נגן|תנגן|תשמיע|השמע) בטלפון)$)"},
    {"spkpc", "Sound back on the PC",
     R"((?i)^(?:(?:(?:bring|send|move|switch|put)\s+)?(?:the\s+)?(?:sound|audio)\s+back(?:\s+(?:to|on)\s+(?:the\s+)?(?:pc|computer))?|(?:the\s+)?(?:sound|audio)\s+(?:to|on)\s+(?:the\s+)?(?:pc|computer)|phone speaker off|stop (?:the\s+)?phone speaker|(?:(?:תחזיר|החזר|תחזירי|החזירי|תעביר|העבר)\s+(?:את\s+)?)?(?:ה)?(?:צליל|סאונד|קול)\s+(?:ל|אל ה)מחשב|(?:כבה|תכבה|תכבי) (?:את\s+)?(?:ה)?רמקול (?:ב|של ה)טלפון)$)"},
    {"restart", "Restarting in 10 seconds", R"((?i)^(?:restart|reboot|הפעל מחדש|תפעיל מחדש|אתחל|תאתחל)$)"},
    {"open", "", R"((?i)^(?:open|launch|start|run|פתח|תפתח|הפעל|תפעיל|קח|אופן)\s+(?:the\s+|את\s+)?(.+)$)"},
    {"close", "", R"((?i)^(?:close|quit|shut|סגור|תסגור|תסגרי|קלוז)\s+(it|that|that app|אותו|אותה|איט)$)"},
    {"close", "Closed the window",
     R"((?i)^(?:close|quit|exit|סגור|תסגור|קלוז)(?:\s+(?:the\s+|את\s+)?(?:window|app|this|חלון|האפליקציה|את זה))?$)"},
    {"play", "Play/pause",
     R"((?i)^(?:play|pause|resume|play pause|toggle play|פליי|פוז|נגן|השהה|תנגן|תשהה|המשך|תמשיך|עצור נגינה)$)"},
    {"next", "Next track", R"((?i)^(?:next|skip|next track|next song|נקסט|הבא|השיר הבא|דלג)$)"},
    {"prev", "Previous track", R"((?i)^(?:previous|back|previous track|last song|הקודם|השיר הקודם|חזור)$)"},
    {"mediastop", "Stopped", R"((?i)^(?:stop|stop music|stop playing|עצור|תעצור)$)"},
    {"volset", "",
     R"((?i)^(?:set\s+)?(?:the\s+)?(?:volume|sound|ווליום|עוצמה|עוצמת(?: ה)?קול|את הווליום|את העוצמה)\s*(?:to|ל|ל-|על)?\s*(\d{1,3})\s*(?:%|percent|אחוז|אחוזים)?$)"},
    {"volup", "Volume up",
     R"((?i)^(?:volume up|louder|turn it up|ווליום אפ|הגבר|תגביר|יותר חזק|הגבר ווליום|הגבר את הווליום|תגביר את הווליום)$)"},
    {"voldown", "Volume down",
     R"((?i)^(?:volume down|quieter|softer|turn it down|ווליום דאון|הנמך|תנמיך|יותר שקט|הנמך ווליום|הנמך את הווליום|תנמיך את הווליום)$)"},
    {"mute", "Mute toggled", R"((?i)^(?:(unmute|בטל השתקה)|mute|silence|מיוט|השתק|תשתיק|שקט)$)"},
    {"lock", "Locked",
     R"((?i)^(?:lock|lock the pc|lock screen|lock the computer|לוק|נעל|תנעל|נעל מסך|נעל את המחשב|תנעל את המחשב)$)"},
    {"sleep", "Going to sleep", R"((?i)^(?:sleep|go to sleep|suspend|שינה|תרדם|לך לישון|מצב שינה)$)"},
    {"shutdown", "Shutting down in 10 seconds",
     R"((?i)^(?:shut ?down|power off|turn off|כבה|תכבה|כיבוי|כבה את המחשב|תכבה את המחשב)$)"},
    {"peek", "",
     R"((?i)^(?:peek|screenshot|take a screenshot|show me the screen|show screen|what's on the screen|הצץ|תציץ|צילום מסך|תראה לי את המסך|מה יש על המסך)$)"},
    {"desktop", "Showing the desktop",
     R"((?i)^(?:show desktop|show the desktop|desktop|the desktop|go to (?:the )?desktop|minimize all|minimise all|minimize everything|שולחן עבודה|שולחן העבודה|הצג שולחן עבודה|הצג את שולחן העבודה|מזער הכל|תמזער הכל|מזער הכול|תמזער הכול|מזער את הכל|תמזער את הכל|(?:עבור|תעבור|לך|תלך|קפוץ|תקפוץ) ל\s*שולחן (?:ה)?עבודה)$)"},
    {"minimize", "Minimized", R"((?i)^(?:minimize|minimise|minimize window|מזער|תמזער)$)"},
    {"goto", "",
     R"((?i)^(?:(?:go to|go back to|switch to|take me to|bring up|jump to|focus on|focus)\s+|(?:עבור|תעבור|לך|תלך|קפוץ|תקפוץ|תחזור|חזור) (?:אל |ל)\s*)(.+)$)"},
};
// Sizes the compiled arrays and the log flags, so a new row needs no other count changed.
constexpr std::size_t rowCount = std::size(rows);

// Bounds for one row on one text. A spoken command, even one at maxCommandBytes, needs a few dozen
// backtracking points; a text made to backtrack ("volume", a run of spaces, no number) rescans the
// rest of the text at each point, so the count is what bounds the time.
constexpr std::uint32_t matchLimit = 1000;
// Bounds how deeply backtracking may nest; it has an effect only while it is below matchLimit.
constexpr std::uint32_t depthLimit = 250;
// PCRE2 counts this limit in kibibytes. The depth and heap limits are honoured by the interpreter,
// which does the matching here because no pattern is JIT-compiled.
constexpr std::uint32_t heapLimitKiB = 256;

// The compiled form of rows, index for index, with the limits that every match runs under.
struct Table {
    // Starts as null pointers, so the destructor can run on a table that was only partly compiled.
    std::array<pcre2_code*, rowCount> code{};
    // Whether the row captures an argument; recorded at compile time so that matchCommand need not
    // ask the library.
    std::array<bool, rowCount> hasGroup{};
    pcre2_match_context* match = nullptr;

    Table() = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    // Reached only when compileTable throws, since compiled() releases a finished table. The free
    // functions accept null.
    ~Table() {
        for (auto* c : code)
            pcre2_code_free(c);
        pcre2_match_context_free(match);
    }
};

std::string pcreMessage(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    // Negative when the code is unknown or the text does not fit the buffer; the bare number is
    // given then.
    if (n < 0) return fmt::format("error {}", code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Bad bytes from a phone make a row fail to match rather than the call fail. "$" is the very end:
// a final line break is text like any other.
constexpr std::uint32_t compileOptions = PCRE2_UTF | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;

// Builds the whole table or throws. One bad pattern stops everything, and the message names its
// row, counted from 1, and the offset in the pattern.
std::unique_ptr<Table> compileTable() {
    auto t = std::make_unique<Table>();
    // The same line ending whatever default the library was built with: "." stops at a line feed.
    std::unique_ptr<pcre2_compile_context, void (*)(pcre2_compile_context*)> cc(pcre2_compile_context_create(nullptr),
                                                                                pcre2_compile_context_free);
    if (!cc) throw std::runtime_error("command patterns: no memory for the compile context");
    pcre2_set_newline(cc.get(), PCRE2_NEWLINE_LF);
    for (std::size_t i = 0; i < rowCount; ++i) {
        int err = 0;
        PCRE2_SIZE at = 0;
        t->code[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rows[i].re.data()), rows[i].re.size(), compileOptions,
                                   &err, &at, cc.get());
        if (!t->code[i])
            throw std::runtime_error(fmt::format("command pattern {} ({}) does not compile at offset {}: {}", i + 1,
                                                 rows[i].kind, at, pcreMessage(err)));
        std::uint32_t groups = 0;
        pcre2_pattern_info(t->code[i], PCRE2_INFO_CAPTURECOUNT, &groups);
        // matchCommand has room for the whole match and one group, so a second group would be lost
        // without notice.
        if (groups > 1)
            throw std::runtime_error(
                fmt::format("command pattern {} ({}) has {} groups, at most one", i + 1, rows[i].kind, groups));
        t->hasGroup[i] = groups == 1;
    }
    // Matching only reads this context, so concurrent calls can share it; the match data, which is
    // written to, is made anew for each call.
    t->match = pcre2_match_context_create(nullptr);
    if (!t->match) throw std::runtime_error("command patterns: no memory for the match context");
    pcre2_set_match_limit(t->match, matchLimit);
    pcre2_set_depth_limit(t->match, depthLimit);
    pcre2_set_heap_limit(t->match, heapLimitKiB);
    return t;
}

// Held while the table is built, so that two first callers do not both compile it.
std::mutex initMu;
// Published once, read-only afterwards and never freed: tasks may still parse while the process ends.
std::atomic<const Table*> table{nullptr};

// Returns the shared table, building it on first use. The acquire load pairs with the release
// store, so a thread that sees the pointer also sees the finished table. If compiling throws, the
// pointer stays null and the next call tries again.
const Table& compiled() {
    if (const Table* t = table.load(std::memory_order_acquire)) return *t;
    std::lock_guard lk(initMu);
    // Another thread may have built the table while this one waited for the lock; the mutex
    // already gives the ordering, so a relaxed load is enough.
    if (const Table* t = table.load(std::memory_order_relaxed)) return *t;
    const Table* t = compileTable().release();
    table.store(t, std::memory_order_release);
    return *t;
}

// One line per row for the life of the process, however often a phone sends such a text.
std::array<std::atomic<bool>, rowCount> gaveUpLogged{};

// The exchange lets exactly one caller per row through, even when several give up at once. The
// line carries the size of the text and not its words.
void noteGaveUp(std::size_t row, int rc, std::size_t bytes) {
    if (gaveUpLogged[row].exchange(true, std::memory_order_relaxed)) return;
    logf("command pattern {} ({}) gave up on a {}-byte text: {}", row + 1, rows[row].kind, bytes, pcreMessage(rc));
}

// Lets a unique_ptr free the match data on every way out of matchCommand.
struct MatchDataFree {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// ---------------------------------------------------------------------------------------------
// Letters and words

std::string_view trimView(std::string_view s) {
    // begin at s.size() means that no visible character has been found yet. The scan goes forward
    // by whole code points because a Unicode space may take several bytes.
    std::size_t begin = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        if (!isUnicodeSpace(decodeRune(s, i))) {
            if (begin == s.size()) begin = at;
            // i has already moved past the character, so end lies just behind the last one that is
            // not a space.
            end = i;
        }
    }
    return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

// Cuts only at the two ends: "what's on the screen?" loses its question mark, while a full stop
// inside a name such as "notepad.exe" stays. Text made of these marks alone gives an empty view.
std::string_view trimPunct(std::string_view s) {
    constexpr std::string_view punct = ".,!?";
    auto b = s.find_first_not_of(punct);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(punct) - b + 1);
}

struct CaseRange {
    char32_t lo, hi;
    // Signed, because some small letters come before their capitals: U+0130 less 199 is U+0069,
    // "i".
    std::int32_t delta;
    // 2 where capitals and small letters alternate, so that the small ones in between are left
    // alone.
    std::uint32_t stride;
};

// The simple lower-case mappings of Unicode 14, the version of the matcher's own tables: each range
// maps every stride-th code point from lo by adding delta.
constexpr CaseRange caseRanges[] = {
    {0x0041, 0x005A, 32, 1},     {0x00C0, 0x00D6, 32, 1},     {0x00D8, 0x00DE, 32, 1},     {0x0100, 0x012E, 1, 2},
    {0x0130, 0x0130, -199, 1},   {0x0132, 0x0136, 1, 2},      {0x0139, 0x0147, 1, 2},      {0x014A, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1},   {0x0179, 0x017D, 1, 2},      {0x0181, 0x0181, 210, 1},    {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1},    {0x0187, 0x0187, 1, 1},      {0x0189, 0x018A, 205, 1},    {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 79, 1},     {0x018F, 0x018F, 202, 1},    {0x0190, 0x0190, 203, 1},    {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1},    {0x0194, 0x0194, 207, 1},    {0x0196, 0x0196, 211, 1},    {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1},      {0x019C, 0x019C, 211, 1},    {0x019D, 0x019D, 213, 1},    {0x019F, 0x019F, 214, 1},
    {0x01A0, 0x01A4, 1, 2},      {0x01A6, 0x01A6, 218, 1},    {0x01A7, 0x01A7, 1, 1},      {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1},      {0x01AE, 0x01AE, 218, 1},    {0x01AF, 0x01AF, 1, 1},      {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2},      {0x01B7, 0x01B7, 219, 1},    {0x01B8, 0x01B8, 1, 1},      {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 2, 1},      {0x01C5, 0x01C5, 1, 1},      {0x01C7, 0x01C7, 2, 1},      {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 2, 1},      {0x01CB, 0x01DB, 1, 2},      {0x01DE, 0x01EE, 1, 2},      {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2},      {0x01F6, 0x01F6, -97, 1},    {0x01F7, 0x01F7, -56, 1},    {0x01F8, 0x021E, 1, 2},
    {0x0220, 0x0220, -130, 1},   {0x0222, 0x0232, 1, 2},      {0x023A, 0x023A, 10795, 1},  {0x023B, 0x023B, 1, 1},
    {0x023D, 0x023D, -163, 1},   {0x023E, 0x023E, 10792, 1},  {0x0241, 0x0241, 1, 1},      {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1},     {0x0245, 0x0245, 71, 1},     {0x0246, 0x024E, 1, 2},      {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 116, 1},    {0x0386, 0x0386, 38, 1},     {0x0388, 0x038A, 37, 1},
    {0x038C, 0x038C, 64, 1},     {0x038E, 0x038F, 63, 1},     {0x0391, 0x03A1, 32, 1},     {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1},      {0x03D8, 0x03EE, 1, 2},      {0x03F4, 0x03F4, -60, 1},    {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, -7, 1},     {0x03FA, 0x03FA, 1, 1},      {0x03FD, 0x03FF, -130, 1},   {0x0400, 0x040F, 80, 1},
    {0x0410, 0x042F, 32, 1},     {0x0460, 0x0480, 1, 2},      {0x048A, 0x04BE, 1, 2},      {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2},      {0x04D0, 0x052E, 1, 2},      {0x0531, 0x0556, 48, 1},     {0x10A0, 0x10C5, 7264, 1},
    {0x10C7, 0x10C7, 7264, 1},   {0x10CD, 0x10CD, 7264, 1},   {0x13A0, 0x13EF, 38864, 1},  {0x13F0, 0x13F5, 8, 1},
    {0x1C90, 0x1CBA, -3008, 1},  {0x1CBD, 0x1CBF, -3008, 1},  {0x1E00, 0x1E94, 1, 2},      {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2},      {0x1F08, 0x1F0F, -8, 1},     {0x1F18, 0x1F1D, -8, 1},     {0x1F28, 0x1F2F, -8, 1},
    {0x1F38, 0x1F3F, -8, 1},     {0x1F48, 0x1F4D, -8, 1},     {0x1F59, 0x1F5F, -8, 2},     {0x1F68, 0x1F6F, -8, 1},
    {0x1F88, 0x1F8F, -8, 1},     {0x1F98, 0x1F9F, -8, 1},     {0x1FA8, 0x1FAF, -8, 1},     {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1},    {0x1FBC, 0x1FBC, -9, 1},     {0x1FC8, 0x1FCB, -86, 1},    {0x1FCC, 0x1FCC, -9, 1},
    {0x1FD8, 0x1FD9, -8, 1},     {0x1FDA, 0x1FDB, -100, 1},   {0x1FE8, 0x1FE9, -8, 1},     {0x1FEA, 0x1FEB, -112, 1},
    {0x1FEC, 0x1FEC, -7, 1},     {0x1FF8, 0x1FF9, -128, 1},   {0x1FFA, 0x1FFB, -126, 1},   {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1},  {0x212A, 0x212A, -8383, 1},  {0x212B, 0x212B, -8262, 1},  {0x2132, 0x2132, 28, 1},
    {0x2160, 0x216F, 16, 1},     {0x2183, 0x2183, 1, 1},      {0x24B6, 0x24CF, 26, 1},     {0x2C00, 0x2C2F, 48, 1},
    {0x2C60, 0x2C60, 1, 1},      {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1},  {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2},      {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1}, {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1},      {0x2C75, 0x2C75, 1, 1},      {0x2C7E, 0x2C7F, -10815, 1},
    {0x2C80, 0x2CE2, 1, 2},      {0x2CEB, 0x2CED, 1, 2},      {0x2CF2, 0x2CF2, 1, 1},      {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2},      {0xA722, 0xA72E, 1, 2},      {0xA732, 0xA76E, 1, 2},      {0xA779, 0xA77B, 1, 2},
    {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2},      {0xA78B, 0xA78B, 1, 1},      {0xA78D, 0xA78D, -42280, 1},
    {0xA790, 0xA792, 1, 2},      {0xA796, 0xA7A8, 1, 2},      {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1},
    {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1}, {0xA7B3, 0xA7B3, 928, 1},    {0xA7B4, 0xA7C2, 1, 2},
    {0xA7C4, 0xA7C4, -48, 1},    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1},      {0xA7D6, 0xA7D8, 1, 2},      {0xA7F5, 0xA7F5, 1, 1},      {0xFF21, 0xFF3A, 32, 1},
    {0x10400, 0x10427, 40, 1},   {0x104B0, 0x104D3, 40, 1},   {0x10570, 0x1057A, 39, 1},   {0x1057C, 0x1058A, 39, 1},
    {0x1058C, 0x10592, 39, 1},   {0x10594, 0x10595, 39, 1},   {0x10C80, 0x10CB2, 64, 1},   {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1},   {0x1E900, 0x1E921, 34, 1},
};

// Finds the last range that starts at or before r, which requires caseRanges to be sorted by lo
// and free of overlaps. U+0102 falls in the range from U+0100 with stride 2: the distance 2
// divides evenly, so it becomes U+0103. U+0103 itself is at distance 3 and stays as it is.
char32_t lowerRune(char32_t r) {
    if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
    auto it = std::upper_bound(std::begin(caseRanges), std::end(caseRanges), r,
                               [](char32_t v, const CaseRange& c) { return v < c.lo; });
    if (it == std::begin(caseRanges)) return r;
    --it;
    if (r > it->hi || (r - it->lo) % it->stride != 0) return r;
    return static_cast<char32_t>(static_cast<std::int32_t>(r) + it->delta);
}

// Lower-cases by code point; bytes that are not UTF-8 stay as they are, so they still match nothing.
std::string lowerCase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        char32_t r = decodeRune(s, i);
        // A bad byte decodes to U+FFFD and takes one byte, whereas a genuine U+FFFD in the text
        // takes three and is copied like any other character.
        if (r == 0xFFFD && i - at == 1) {
            out += s[at];
            continue;
        }
        appendRune(out, lowerRune(r));
    }
    return out;
}

// The words are views into s, which must outlive them. Runs of spaces yield no empty words.
std::vector<std::string_view> splitWords(std::string_view s) {
    std::vector<std::string_view> words;
    // npos means that the scan is between words.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        bool space = isUnicodeSpace(decodeRune(s, i));
        if (space && start != std::string_view::npos) {
            words.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    // The last word has no space after it to close it.
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

// Dropped in both passes of looser, wherever they stand in the phrase.
constexpr std::string_view polite[] = {"please", "now", "בבקשה", "עכשיו", "רגע"};
// Dropped only in the deep pass, because some patterns and names contain these words.
constexpr std::string_view fillers[] = {"the", "את", "לי"};
// Matched against lower-cased text, so they must be in lower case; the space at the end keeps an
// opener from cutting into a longer word.
constexpr std::string_view openers[] = {"can you ", "could you ", "would you ", "תוכל ", "תוכלי ", "אפשר "};

// Feminine and future-tense imperatives, as the table knows them.
constexpr std::pair<std::string_view, std::string_view> sameVerb[] = {
    {"תציג", "הצג"},    {"תציגי", "הצג"},    {"הציגי", "הצג"},   {"הראה", "הצג"},     {"תראה", "הצג"},
    {"תראי", "הצג"},    {"תמזערי", "תמזער"}, {"מזערי", "מזער"},  {"תנעלי", "תנעל"},   {"נעלי", "נעל"},
    {"תפתחי", "תפתח"},  {"פתחי", "פתח"},     {"תסגרי", "תסגור"}, {"סגרי", "סגור"},    {"תגבירי", "תגביר"},
    {"הגבירי", "הגבר"}, {"תנמיכי", "תנמיך"}, {"הנמיכי", "הנמך"}, {"תשתיקי", "תשתיק"}, {"השתיקי", "השתק"},
    {"תנגני", "תנגן"},  {"נגני", "נגן"},     {"תעצרי", "תעצור"}, {"עצרי", "עצור"},
};

template <class R> bool contains(const R& set, std::string_view w) {
    return std::find(std::begin(set), std::end(set), w) != std::end(set);
}

constexpr std::string_view article = "\u05d4"; // the Hebrew definite article

// Lower case, with a space on the inner side so that only whole words are cut: "the " leaves
// "theatre" alone.
constexpr std::string_view argPrefixes[] = {"לי ", "את ", "the ", "my ", "me "};
constexpr std::string_view argSuffixes[] = {" בבקשה", " please", " now", " עכשיו"};

} // namespace

// True for the two kinds whose replies announce a ten-second delay. Kinds are compared as text, so
// a renamed row must be renamed here too.
bool Action::dangerous() const {
    return Kind == "shutdown" || Kind == "restart";
}

// A kind missing from this list counts as not needing the screen, so a new row that does need it
// must be added by hand.
bool Action::needsScreen() const {
    constexpr std::string_view kinds[] = {"copy", "cut",     "paste",    "selectall", "open", "close",
                                          "goto", "desktop", "minimize", "peek",      "help"};
    return contains(kinds, Kind);
}

// Compiles the patterns ahead of the first phrase, so a pattern that does not compile throws here
// and not in the middle of a command.
void initCommands() {
    compiled();
}

// Tries the rows in order on the text exactly as given; trimming and rewording are left to
// parseCommand. Gives nothing when the text is too long, when memory for the match data runs out,
// or when no row matches.
std::optional<Action> matchCommand(std::string_view text) {
    if (text.size() > maxCommandBytes) return std::nullopt;
    const Table& t = compiled();
    // Two pairs of offsets: the whole match and the one group a row may have.
    std::unique_ptr<pcre2_match_data, MatchDataFree> md(pcre2_match_data_create(2, nullptr));
    if (!md) return std::nullopt;
    // A null subject is refused even when it is empty.
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.empty() ? "" : text.data());
    for (std::size_t i = 0; i < rowCount; ++i) {
        int rc = pcre2_match(t.code[i], subject, text.size(), 0, 0, md.get(), t.match);
        if (rc == PCRE2_ERROR_NOMATCH) continue;
        // Any other negative result, such as a limit being reached, ends this row only; a later
        // row may still match.
        if (rc < 0) {
            noteGaveUp(i, rc, text.size());
            continue;
        }
        Action a{std::string(rows[i].kind), {}, std::string(rows[i].say)};
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
        // rc is one more than the highest group that was set. "unmute" sets the group of the mute
        // row and gives 2, while "mute" matches outside it and gives 1, so its argument stays
        // empty and the offsets are not read.
        if (t.hasGroup[i] && rc > 1) {
            std::string_view arg = trimView(text.substr(ov[2], ov[3] - ov[2]));
            // Names lose politeness and articles, so "open Chrome please" gives "Chrome". Other
            // arguments keep their wording: "note buy milk please" keeps its "please", since that
            // is part of the note.
            a.Arg = a.Kind == "open" || a.Kind == "goto" ? tidyArg(arg) : std::string(arg);
        }
        return a;
    }
    return std::nullopt;
}

std::optional<Action> parseCommand(std::string_view text) {
    if (text.size() > maxCommandBytes) return std::nullopt;
    // Trimmed again after the punctuation, which may have hidden a space: "copy !" becomes "copy "
    // and then "copy".
    std::string_view t = trimView(trimPunct(trimView(text)));
    if (t.empty()) return std::nullopt;
    // The untouched text goes first because looser lower-cases everything; "open Chrome" thus
    // keeps the capital in its argument.
    if (auto a = matchCommand(t)) return a;
    std::string lower = lowerCase(t);
    // The gentle pass goes first, so that fillers and articles are dropped only if nothing fits
    // with them in place.
    for (bool deep : {false, true}) {
        std::string l = looser(t, deep);
        // A rewording that differs from the phrase only in case is skipped: the patterns ignore
        // case, so it has already failed.
        if (l.empty() || l == lower) continue;
        if (auto a = matchCommand(l)) return a;
    }
    return std::nullopt;
}

// Rebuilds the phrase in lower case with single spaces, without openers and polite words. "Please
// mute now" becomes "mute" in either pass. The deep pass also drops fillers and the Hebrew
// article, so "lock the screen" becomes "lock screen", which the lock row knows.
std::string looser(std::string_view text, bool deep) {
    std::string lower = lowerCase(text);
    std::string_view rest = lower;
    for (auto o : openers)
        if (rest.starts_with(o)) rest.remove_prefix(o.size());
    std::string out;
    bool first = true;
    for (std::string_view w : splitWords(rest)) {
        if (contains(polite, w) || (deep && contains(fillers, w))) continue;
        std::string word(w);
        if (first) {
            // Only the first word kept is taken as the verb; later words may belong to a name and
            // are not replaced.
            auto it =
                std::find_if(std::begin(sameVerb), std::end(sameVerb), [&](const auto& p) { return p.first == w; });
            if (it != std::end(sameVerb)) word = it->second;
            // The verb never reaches the article test below, which would turn "הגבר" into "גבר".
            first = false;
        } else if (deep && word.starts_with(article) && runeCount(word) >= 4) {
            word.erase(0, article.size());
        }
        // Both spellings are needed: the deep pass has already cut "הכול" down to "כול" by this
        // point.
        if (word == "הכול" || word == "כול") word = "הכל";
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// Cuts prefixes and suffixes until a full pass changes nothing, since removing one may uncover
// another. "me the Chrome please" loses "me " and " please" in the first pass and "the " in the
// second, leaving "Chrome" in its own case.
std::string tidyArg(std::string_view arg) {
    std::string_view s = trimView(arg);
    for (bool cut = true; cut;) {
        cut = false;
        for (auto p : argPrefixes) {
            // The strict comparison leaves at least one byte, so an argument that is only "please"
            // or "the" is kept and not emptied.
            if (p.size() < s.size() && lowerCase(s.substr(0, p.size())) == p) {
                s = trimView(s.substr(p.size()));
                cut = true;
            }
        }
        for (auto p : argSuffixes) {
            if (p.size() < s.size() && lowerCase(s.substr(s.size() - p.size())) == p) {
                s = trimView(s.substr(0, s.size() - p.size()));
                cut = true;
            }
        }
    }
    return std::string(s);
}

// Takes the row counted from 0, while the log line counts from 1. An index past the table gives
// false.
bool commandGaveUpLogged(std::size_t row) {
    return row < rowCount && gaveUpLogged[row].load(std::memory_order_relaxed);
}

} // namespace orv
