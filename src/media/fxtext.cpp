/*
 * Builds the sender's user-visible lines from a table, looked up by key and joined around an
 * optional argument. The language is read at each call, so a line already stored as a result keeps
 * the language it was made in.
 */
#include "media/filesend.h"

#include "link/status.h"

#include <array>

namespace orv {
namespace {

struct Piece {
    const char* before;
    const char* after;
};
// One line in both languages. When withArg is false the argument is ignored, so callers may pass a
// file name regardless, as failWith does for "err_timeout".
struct FxLine {
    const char* key;
    Piece en, he;
    bool withArg;
};

// The file sender's lines: the text before and after the argument, in English and Hebrew.
const FxLine fxLines[] = {
    {"big", {"📤 ", " is too big (4 GB at most)"}, {"📤 ", " גדול מדי (עד 4GB)"}, true},
    {"old", {"📤 Update Orvalesca on the phone to receive files", ""}, {"📤 עדכן את Orvalesca בטלפון כדי לקבל קבצים", ""}, false},
    {"open", {"📤 Couldn't read ", ""}, {"📤 לא הצלחתי לקרוא את ", ""}, true},
    {"err_read", {"📤 Couldn't read ", ""}, {"📤 לא הצלחתי לקרוא את ", ""}, true},
    {"saved", {"📥 ", " is in the phone's Download folder"}, {"📥 ", " נשמר בטלפון, בתיקיית ההורדות"}, true},
    {"sending", {"📤 Sending ", " to the phone…"}, {"📤 שולח את ", " לטלפון…"}, true},
    {"zipfail", {"📤 Couldn't zip the folder ", ""}, {"📤 לא הצלחתי לכווץ את התיקייה ", ""}, true},
    {"zipping", {"📤 Zipping the folder ", "…"}, {"📤 מכווץ את התיקייה ", "…"}, true},
    {"nophone", {"📤 Connect the phone to send it files", ""}, {"📤 חבר את הטלפון כדי לשלוח אליו קבצים", ""}, false},
    {"reading", {"📤 Getting ", " ready…"}, {"📤 מכין את ", "…"}, true},
    {"err_lost", {"📤 The phone disconnected while receiving ", ""}, {"📤 הטלפון התנתק באמצע הקבלה של ", ""}, true},
    {"progress", {"📤 To the phone: ", ""}, {"📤 לטלפון: ", ""}, true},
    {"err_space", {"📤 Not enough space on the phone for ", ""}, {"📤 אין מספיק מקום בטלפון בשביל ", ""}, true},
    {"err_timeout", {"📤 The phone stopped answering. Try again", ""}, {"📤 הטלפון הפסיק לענות. נסה שוב", ""}, false},
    {"err_noanswer", {"📤 The phone stopped answering. Try again", ""}, {"📤 הטלפון הפסיק לענות. נסה שוב", ""}, false},
    {"err_cancelled", {"📤 Sending stopped", ""}, {"📤 השליחה הופסקה", ""}, false},
};
// Used for keys the table lacks. The phone chooses its own error words, so an unlisted one such as
// "err_xyz" with a.txt still reads "📤 The phone couldn't save a.txt".
const FxLine fxOther = {"", {"📤 The phone couldn't save ", ""}, {"📤 הטלפון לא הצליח לשמור את ", ""}, true};

} // namespace

// The search runs through the whole table, so with a duplicated key the later entry would win. For
// "saved" and a.txt the English pieces give "📥 a.txt is in the phone's Download folder".
std::string fxText(std::string_view key, std::string_view arg) {
    const FxLine* line = &fxOther;
    for (const auto& l : fxLines)
        if (key == l.key) line = &l;
    const Piece& p = hebrew(phoneLang.load()) ? line->he : line->en;
    std::string out = p.before;
    if (line->withArg) out += arg;
    out += p.after;
    return out;
}

} // namespace orv
