/*
 * Writes phone transcripts into one Markdown file per id and sends the PC's selected or clipboard
 * text back on request. A transcript message passes through handleTranscript, which checks the id,
 * then writeTranscript, which opens the file, appends and closes it again within that one call.
 * The per-id line count in transcriptLines lasts between calls and lets a resent batch skip what
 * is already written. The count goes back to the phone with the reply.
 */
#include "commands/transcript.h"

#include "base/file.h"
#include "base/log.h"
#include "base/quoted.h"
#include "base/utf.h"
#include "commands/notes.h"
#include "commands/ports.h"
#include "commands/run.h"
#include "link/status.h"

#include <fmt/format.h>

#include <memory>
#include <vector>

namespace orv {

namespace {

bool digit(char ch) { return ch >= '0' && ch <= '9'; }

bool blank(std::string_view s) { return collapseSpace(s).empty(); }

// Newlines at the end are dropped but empty lines inside are kept, because writeTranscript numbers
// lines by their index here: "a\n\nb\n" gives "a", "" and "b". The views point into text, which
// must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::vector<std::string_view> out;
    if (text.empty()) return out;
    for (;;) {
        auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// A tab separates the phone's own time from the words; without one the local time of now is used,
// so 9:05 becomes "**09:05** ".
std::string paragraph(std::string_view line, WallTime now) {
    std::string time;
    std::string_view rest = line;
    if (auto tab = line.find('\t'); tab != std::string_view::npos) {
        time = std::string(line.substr(0, tab));
        rest = line.substr(tab + 1);
    } else {
        auto t = localTime(now);
        time = fmt::format("{:02}:{:02}", t.hour, t.minute);
    }
    return fmt::format("**{}** {}\n\n", time, collapseSpace(rest));
}

// One whole write; a short one is cut back, so the file never holds half a paragraph.
Status writeWhole(NoteFile& f, std::string_view bytes) {
    // The size has to be read before the write, as it is the length the file is cut back to.
    auto before = f.size();
    if (!before) return fail(before.error());
    auto n = f.write(bytes);
    if (n && *n == bytes.size()) return {};
    Error err = n ? Error(fmt::format("short write: {} of {} bytes", *n, bytes.size())) : n.error();
    (void)f.truncate(*before);
    return fail(err);
}

// Never destroyed: a request task may still run while the process exits.
Transcripts& transcripts() {
    // The line counts live in this one object, so every request must share it for resends to be
    // recognised.
    static Transcripts& t = *new Transcripts;
    return t;
}

void transcriptOk(const ClientPtr& c, const std::string& id, std::int64_t n, const Error& err) {
    Msg r{.T = "transcript_ok", .N = n, .ID = id, .Ok = !err};
    if (err) r.Error = err.message();
    c->send(r);
}

} // namespace

std::filesystem::path transcriptsDir() { return documentsDir() / "Orvalesca" / "Transcripts"; }

// The id becomes a file name and writeTranscript cuts the date and time out of it by position, so
// length, digits and separators must all match.
bool transcriptID(std::string_view id) {
    constexpr std::string_view shape = "dddd-dd-dd dd-dd";
    if (id.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !digit(id[i]) : id[i] != shape[i]) return false;
    return true;
}

Transcripts::Transcripts(NoteFiles* files) : files_(files) {}

TranscriptWrite Transcripts::writeTranscript(const std::filesystem::path& folder, std::string_view id,
                                             std::string_view key, std::int64_t from, std::string_view text,
                                             WallTime now) {
    // Held through the file work too, so two messages can't interleave their paragraphs or count
    // from the same number.
    std::lock_guard lk(transcriptMu);
    TranscriptWrite w;
    w.path = folder / u8path(std::string(id) + ".md");
    // Checked before any folder or file is made, so an unknown key leaves nothing on disk.
    if (key != "start" && key != "lines" && key != "end") {
        w.error = Error(fmt::format("unknown key {}", quoted(key)));
        return w;
    }
    auto known = transcriptLines.find(id);
    bool fresh = known == transcriptLines.end();
    w.lines = fresh ? 0 : known->second;
    // After a restart the phone's word is taken for what the file already holds.
    if (fresh && fileExists(w.path) && key != "start") w.lines = from;

    NoteFiles& files = files_ ? *files_ : activeNoteFiles();
    if (auto st = files.makeDirs(folder); !st) {
        w.error = st.error();
        return w;
    }
    auto opened = files.openAppend(w.path);
    if (!opened) {
        w.error = opened.error();
        return w;
    }
    NoteFile& f = **opened;
    auto record = [&] { transcriptLines.insert_or_assign(std::string(id), w.lines); };
    // Every path after the open leaves through here, so the file is closed on failure as well. A
    // write error takes precedence over a close error.
    auto closeWith = [&](Status st) {
        auto closed = f.close();
        if (!st)
            w.error = wrap("write " + pathText(w.path), st.error());
        else if (!closed)
            w.error = wrap("close " + pathText(w.path), closed.error());
        return w;
    };

    if (key == "start") {
        auto size = f.size();
        if (!size) return closeWith(fail(size.error()));
        // Only an empty file of an id not yet known gets the heading, so a repeated "start"
        // doesn't add a second one. If writing it fails, the id isn't recorded and the next
        // "start" tries again.
        if (fresh && *size == 0) {
            std::string title(trimAscii(text));
            if (title.empty()) title = "Transcript";
            // For "2025-03-03 09-05" this takes "09-05" and makes it "09:05".
            std::string time(id.substr(11, 5));
            time[2] = ':';
            if (auto st = writeWhole(f, fmt::format("# {} {} {}\n\n", title, id.substr(0, 10), time)); !st)
                return closeWith(st);
        }
        record();
        return closeWith({});
    }
    if (key == "lines") {
        auto lines = splitLines(text);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::int64_t at = from + static_cast<std::int64_t>(i);
            if (at < w.lines || blank(lines[i])) continue;
            if (auto st = writeWhole(f, paragraph(lines[i], now)); !st) {
                // What this batch wrote before the failure stays counted, so a resend skips it.
                record();
                return closeWith(st);
            }
            w.lines = at + 1;
        }
        record();
        return closeWith({});
    }
    // "end"
    std::string minutes(trimAscii(text));
    Status st;
    if (!minutes.empty()) st = writeWhole(f, fmt::format("---\n{} min · {} lines\n", minutes, w.lines));
    // Forgotten even when the footer failed; another message for this id then counts as fresh.
    transcriptLines.erase(std::string(id));
    return closeWith(st);
}

// A malformed id is only logged and gets no reply. Failures answer with the count reached so far,
// and a successful "end" answers with transcript_saved in place of transcript_ok.
void handleTranscript(Transcripts& t, const std::filesystem::path& folder, const ClientPtr& c, const Msg& m,
                      WallTime now) {
    if (!transcriptID(m.ID)) {
        logf("transcript: bad id {}", quoted(m.ID));
        return;
    }
    auto w = t.writeTranscript(folder, m.ID, m.Key, m.N, m.Text, now);
    if (w.error) {
        logf("transcript {}: {}", m.Key, w.error.message());
        transcriptOk(c, m.ID, w.lines, w.error);
        return;
    }
    if (m.Key == "end") {
        logf("transcript saved: {} lines", w.lines);
        c->send(Msg{.T = "transcript_saved", .Text = pathText(w.path), .N = w.lines, .ID = m.ID});
        return;
    }
    transcriptOk(c, m.ID, w.lines, {});
}

void handleTranscript(const ClientPtr& c, const Msg& m) {
    handleTranscript(transcripts(), transcriptsDir(), c, m, linkClock().now());
}

void handleClipGet(const ClientPtr& c, const std::string& lang) {
    auto& p = commandPorts();
    std::string text, src = "sel";
    Error err;
    if (auto sel = p.copySelection(maxClipRunes)) {
        text = std::move(*sel);
    } else if (!sel.error().is(errNothingSelected)) {
        err = sel.error();
    } else if (auto clip = p.readClipboard(); !clip) {
        err = errClipboardLocked;
    } else if (blank(*clip)) {
        c->send(Msg{.T = "cmd_result",
                    .Text = reply(lang, "Nothing is selected, and the clipboard is empty", "לא סומן כלום, והלוח ריק"),
                    .Ok = false});
        return;
    } else {
        text = std::move(*clip);
        src = "clip";
    }
    if (err) {
        c->send(Msg{.T = "cmd_result", .Text = readError(lang, err), .Ok = false});
        return;
    }
    // At most maxClipRunes characters, cut where a character begins.
    std::size_t end = 0, runes = 0;
    // decodeRune moves i past one character, so end is always a character boundary. Text of
    // exactly maxClipRunes characters ends at its full size and loses nothing.
    for (std::size_t i = 0; i < text.size() && runes < maxClipRunes; ++runes) {
        decodeRune(text, i);
        end = i;
    }
    if (runes == maxClipRunes) text.resize(end);
    logf("clip to phone: {} characters ({})", runeCount(text), src);
    c->send(Msg{.T = "clip", .Text = text, .Src = src});
}

} // namespace orv
