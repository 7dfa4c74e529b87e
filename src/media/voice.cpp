/*
 * Carries a voice message through its life on the PC: the file is read within a size limit, cut
 * into numbered Base64 messages and sent, and a job is kept in a map until the phone finishes or
 * goes silent. The phone's answers pass through a lane per phone to one handler, which updates the
 * job under vnMu and does the slow work (preview, clipboard, file) after letting go of it. Two
 * timers guard a job: one for a phone that never answers, one for a phone that stops halfway.
 * Whoever takes a job out of the map, be it the handler or a timer, is the one that reports its
 * end. Time and pauses go through a replaceable clock and sleep.
 */
#include "media/voice.h"

#include "base/file.h"
#include "base/lane.h"
#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "commands/notes.h"
#include "core/config.h"
#include "link/status.h"
#include "media/base64.h"
#include "media/filesend.h"
#include "media/ports.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The replaceable clock and sleep. mu covers only reading and swapping them; it is never held
// during a pause.
struct Timing {
    std::mutex mu;
    VoiceTiming t;
};
// Allocated and never deleted, so a timer or task still running at process exit finds it intact.
// jobs below is kept the same way.
Timing& timing = *new Timing;

// One message waiting for its text. got turns true with the first answer of whatever kind and
// silences the 30 s timer; watching turns true only with the first "got" and keeps a second watch
// from being started. last is the time of the newest answer, or of the registration before one
// came.
struct VnJob {
    std::string id;
    std::string name;
    WallTime start;
    bool got = false;
    WallTime last;
    bool watching = false;
    std::shared_ptr<Timer> watch;     // one per job, from its first "got"
    std::shared_ptr<Timer> noAnswer;  // the 30 s timer
};

struct Jobs {
    std::mutex vnMu;
    std::map<std::string, VnJob> vnJobs;
    // Guarded by vnMu and only ever raised, so two files sent within one second still get
    // different ids.
    std::int64_t vnSeq = 0;
};
Jobs& jobs = *new Jobs;

// Stops a leaving job's timers (outside vnMu: a timer's run may be waiting for it).
void stopTimers(VnJob& j) {
    // Either timer can be null: watch until the first "got", noAnswer until the pieces have been
    // sent.
    if (j.watch) j.watch->stop();
    if (j.noAnswer) j.noAnswer->stop();
}

void show(const std::string& text, int ms) { mediaPorts().previewSet(text, false, ms); }
void showSticky(const std::string& text) { mediaPorts().previewSet(text, true, 0); }

std::string trimmed(std::string_view s) { return std::string(trimAscii(s)); }

// The byte offset of code point n (the text's size when it has fewer).
std::size_t runeOffset(std::string_view s, std::size_t n) {
    // decodeRune moves i past one whole code point, so the result is a cut that never splits a
    // UTF-8 sequence. For "aéb" and n = 2 it is 3: one byte for "a", two for "é".
    std::size_t i = 0;
    while (n-- > 0 && i < s.size()) (void)decodeRune(s, i);
    return i;
}

// ASCII letters only: the bytes of multi-byte UTF-8 characters lie outside A to Z and pass
// unchanged.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

struct VnLine {
    const char* key;
    const char* en;
    const char* he;
};

// The keys starting with "err_" are built from the phone's error code in handleVoiceTextNow, which
// is why "big" and "open" appear twice: once for the PC's own finding, once for the phone's.
const VnLine vnLines[] = {
    {"big", "🎤 This file is too big (25 MB at most)", "🎤 הקובץ גדול מדי (עד 25MB)"},
    {"err_big", "🎤 This file is too big (25 MB at most)", "🎤 הקובץ גדול מדי (עד 25MB)"},
    {"old", "🎤 The phone didn't answer. Update Orvalesca on the phone to transcribe voice messages",
     "🎤 הטלפון לא ענה. עדכן את Orvalesca בטלפון כדי לתמלל הודעות קוליות"},
    {"drop", "📥 Drop here: a voice message is transcribed, any other file goes to the phone",
     "📥 שחרר כאן: הודעה קולית תתומלל, כל קובץ אחר יישלח לטלפון"},
    {"open", "🎤 Couldn't open this file as audio", "🎤 לא הצלחתי לפתוח את הקובץ כשמע"},
    {"err_open", "🎤 Couldn't open this file as audio", "🎤 לא הצלחתי לפתוח את הקובץ כשמע"},
    {"empty", "🎤 No words heard in this message", "🎤 לא נשמעו מילים בהודעה"},
    {"copied", "Copied, and saved in Documents › Orvalesca", "הועתק, ונשמר במסמכים › Orvalesca"},
    {"copiedonly", "Copied", "הועתק"},
    {"listen", "🎧 Play the voice message now. It stops by itself when the message ends",
     "🎧 נגן עכשיו את ההודעה הקולית. ההקלטה תיעצר לבד כשההודעה תיגמר"},
    {"sending", "🎤 Sending the voice message to the phone…", "🎤 שולח את ההודעה הקולית לטלפון…"},
    {"working", "🎤 The phone is transcribing…", "🎤 הטלפון מתמלל…"},
    {"nophone", "🎤 Connect the phone to transcribe a voice message", "🎤 חבר את הטלפון כדי לתמלל הודעה קולית"},
    {"nosound", "🎧 Nothing played on the PC, so nothing to transcribe", "🎧 שום דבר לא התנגן במחשב, אז אין מה לתמלל"},
    {"notaudio", "🎤 That isn't a voice message (.opus, .ogg, .m4a, .mp3, .wav)",
     "🎤 זו לא הודעה קולית (.opus, .ogg, .m4a, .mp3, .wav)"},
    {"err_old", "🎤 Transcribing needs Android 13 or newer on the phone", "🎤 תמלול דורש Android 13 ומעלה בטלפון"},
    {"err_lost", "🎤 The link dropped while sending. Try again", "🎤 החיבור נפל באמצע השליחה. נסה שוב"},
    {"err_silent", "🎤 No voice in this message", "🎤 אין דיבור בהודעה הזו"},
    {"err_network", "🎤 The phone has no internet and no offline speech model",
     "🎤 אין לטלפון אינטרנט ואין מודל דיבור לא מקוון"},
    {"err_offline", "🎤 The phone has no offline speech model for this language yet",
     "🎤 אין עדיין בטלפון מודל דיבור לא מקוון לשפה הזו"},
};
// Used for a key that is not in the table, such as an error code this program does not know.
const VnLine vnOther = {"", "🎤 The phone couldn't transcribe it. Try again", "🎤 הטלפון לא הצליח לתמלל. נסה שוב"};

// Java and Android have long reported Hebrew as "iw", so both codes count. Only the start is
// compared, which lets "he-IL" match.
bool vnHebrew() {
    std::string lang = lower(phoneLang.load());
    return lang.starts_with("he") || lang.starts_with("iw");
}

// Runs every 15 s and gives a job up once more than 60 s have passed since its last answer.
// Silence is therefore noticed somewhere between 60 and about 75 s, and an answer in between
// starts the count afresh.
void watchTick(const std::string& id) {
    std::optional<VnJob> lost;
    {
        std::lock_guard lk(jobs.vnMu);
        auto it = jobs.vnJobs.find(id);
        if (it == jobs.vnJobs.end()) return;
        if (voiceClock().now() - it->second.last <= 60s) return;
        // Moved out before the erase, because the timers must outlive the map entry to be stopped
        // after the lock is released.
        lost = std::move(it->second);
        jobs.vnJobs.erase(it);
    }
    stopTimers(*lost);
    logf("voice message {}: the phone went quiet", id);
    show(vnText("err_lost"), 8000);
}

// Starts the job's one watch, unless another "got" already did.
void startWatch(const std::string& id) {
    // Made before the lock is taken; the lookup then decides whether the job still exists and has
    // no watch yet.
    auto t = everyFunc(voiceClock(), 15s, [id] { watchTick(id); });
    std::lock_guard lk(jobs.vnMu);
    auto it = jobs.vnJobs.find(id);
    if (it != jobs.vnJobs.end() && !it->second.watch) {
        it->second.watch = std::move(t);
        return;
    }
    t->stop(); // the job ended meanwhile
}

// The 30 s timer's run. It does nothing once the phone has answered at all, since got is then set;
// otherwise it removes the job, so a later answer to this id is ignored.
void noAnswer(const std::string& id) {
    std::optional<VnJob> old;
    {
        std::lock_guard lk(jobs.vnMu);
        auto it = jobs.vnJobs.find(id);
        if (it == jobs.vnJobs.end() || it->second.got) return;
        old = std::move(it->second);
        jobs.vnJobs.erase(it);
    }
    if (old->watch) old->watch->stop();
    logf("voice message {}: no answer from the phone", id);
    show(vnText("old"), 8000);
}

// Both calls fill the caller's tm instead of a shared static one, so concurrent tasks do not
// disturb each other. The Windows form takes its arguments in the opposite order.
void localTime(WallTime t, std::tm& tm) {
    std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
#ifdef _WIN32
    localtime_s(&tm, &secs);
#else
    localtime_r(&secs, &tm);
#endif
}

// Works on a copy of the job, without vnMu. A text that is blank after trimming leaves the
// clipboard and the notes folder untouched.
void voiceDone(const VnJob& job, const Msg& m) {
    std::string text = trimmed(m.Text);
    if (text.empty()) {
        show(vnText("empty"), 6000);
        return;
    }
    (void)mediaPorts().writeClipboard(text);
    // The setting is copied out so that cfgMu is not held during the file write below.
    bool save;
    {
        std::lock_guard lk(cfgMu);
        save = cfg.SaveVoiceText;
    }
    std::string closing = "copiedonly";
    if (save) {
        closing = "copied";
        std::tm tm{};
        localTime(voiceClock().now(), tm);
        if (auto p = saveVoiceText(voiceNotesDir(), job.name, text, tm); !p)
            logf("voice message save: {}", p.error().message());
        else logf("voice message saved: {}", pathText(*p));
    }
    logf("voice message transcribed: {} characters", text.size());
    // The file name is shown only for a message the phone started itself; for one sent from here
    // the prefix stays empty.
    std::string namePart = job.id.starts_with("phone-") && !job.name.empty() ? job.name + ": " : "";
    std::string shownText = text;
    // Only the preview is shortened: a text of 200 code points shows its first 150 and "…", while
    // the clipboard and the file get all of it.
    if (runeCount(text) > 150) shownText = trimmed(std::string_view(text).substr(0, runeOffset(text, 150))) + "…";
    show("🎤 " + namePart + shownText + "\n" + vnText(closing), 8000);
}

// A phone's answers, in arrival order, one at a time. Never destroyed: its task may still run
// while the process exits.
Lanes& vnLanes = *new Lanes(vnQueueCap, "answers");

// Control characters and those Windows forbids in file names. Both slashes are among them, so a
// name cannot lead into another folder.
bool unsafeChar(char32_t c) {
    return c < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' ||
           c == '*';
}

} // namespace

void setVoiceTiming(VoiceTiming t) {
    std::lock_guard lk(timing.mu);
    timing.t = std::move(t);
}

// The reference is used after the lock is gone, so a clock that was set must outlive the timers
// and calls that use it.
Clock& voiceClock() {
    std::lock_guard lk(timing.mu);
    return timing.t.clock ? *timing.t.clock : systemClock();
}

// The function is copied and called without the lock; a replacement sleep may therefore call
// voiceClock or setVoiceTiming without a deadlock.
void voiceSleep(std::chrono::milliseconds d) {
    std::function<void(std::chrono::milliseconds)> s;
    {
        std::lock_guard lk(timing.mu);
        s = timing.t.sleep;
    }
    if (s) s(d);
    else std::this_thread::sleep_for(d);
}

std::string fileNameOf(std::string_view path) {
    auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Looks for the dot in the last path part only: "dir.ogg/readme" has no extension here. Case does
// not matter, so "A.MP3" counts.
bool isVoiceFile(const std::string& path) {
    std::string name = fileNameOf(path);
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = lower(name.substr(dot));
    return std::find(voiceExts.begin(), voiceExts.end(), ext) != voiceExts.end();
}

// "hearing" is built apart from the table because it is the one text that takes arg.
std::string vnText(const std::string& key, const std::string& arg) {
    bool he = vnHebrew();
    if (key == "hearing")
        return he ? "🎧 מקשיב למחשב… " + arg + "  (לחיצה נוספת עוצרת)"
                  : "🎧 Listening to the PC… " + arg + "  (press again to stop)";
    const VnLine* line = &vnOther;
    for (const auto& l : vnLines)
        if (key == l.key) line = &l;
    return he ? line->he : line->en;
}

// N numbers the pieces from 0, and "end" carries their count. 400,000 bytes give pieces 0 and 1 of
// 196,608 bytes, piece 2 of 6,784 and "end" with N = 3. The piece size divides by 3, so only the
// last piece can have Base64 padding.
std::vector<Msg> vnMessages(const std::string& id, const std::string& name, std::string_view bytes) {
    std::vector<Msg> out;
    out.reserve(bytes.size() / vnPieceSize + 2);
    std::size_t off = 0;
    std::int64_t n = 0;
    for (;;) {
        std::size_t len = std::min(vnPieceSize, bytes.size() - off);
        Msg m{.T = "vn", .Key = "data", .N = n++, .Name = name, .ID = id};
        m.Au.reserve((len + 2) / 3 * 4);
        appendBase64(m.Au, bytes.substr(off, len));
        out.push_back(std::move(m));
        off += len;
        // Tested after the piece is added: an empty file still gives one empty piece, and a file
        // of exactly one piece size is not followed by an empty one.
        if (off >= bytes.size()) break;
    }
    out.push_back(Msg{.T = "vn", .Key = "end", .N = n, .Name = name, .ID = id});
    return out;
}

void transcribeVoiceData(const ClientPtr& phone, const std::string& name, std::string_view bytes) {
    if (bytes.size() > vnMaxSize) {
        show(vnText("big"), 6000);
        return;
    }
    std::string id;
    WallTime now = voiceClock().now();
    {
        std::lock_guard lk(jobs.vnMu);
        // The id is the last six digits of the Unix time and the counter: second 1,700,123,456
        // with counter 7 gives "pc123456-7". The job is registered before the first piece leaves,
        // so an answer that arrives during sending finds it.
        id = fmt::format("pc{}-{}", unixSeconds(now) % 1'000'000, ++jobs.vnSeq);
        jobs.vnJobs[id] = VnJob{.id = id, .name = name, .start = now, .last = now};
    }
    logf("voice message: {} ({} bytes) to {}", name, bytes.size(), phone ? phone->device : std::string());
    showSticky(vnText("sending"));
    auto msgs = vnMessages(id, name, bytes);
    for (std::size_t i = 0; i < msgs.size(); i++) {
        // Pauses before messages 8, 16 and so on, which leaves gaps in a long transfer. The
        // largest file makes 134 pieces and the "end", so 16 pauses, 320 ms in all.
        if (i > 0 && i % 8 == 0) voiceSleep(20ms);
        if (phone) phone->send(msgs[i]);
    }
    // Frees the Base64 copy, a third larger than the file, before the wait for the answer begins.
    msgs.clear();
    auto t = voiceClock().afterFunc(30s, [id] { noAnswer(id); });
    std::lock_guard lk(jobs.vnMu);
    // Looked up again because the phone may have finished or refused the message while it was
    // being sent.
    auto it = jobs.vnJobs.find(id);
    if (it != jobs.vnJobs.end()) it->second.noAnswer = std::move(t);
    else t->stop();
}

void transcribeVoiceFile(const std::string& path) {
    guard("voice message", [&] {
        ClientPtr phone = vnPhone();
        if (!phone) {
            show(vnText("nophone"), 6000);
            return;
        }
        fs::path p = u8path(path);
        std::error_code ec;
        auto size = fs::file_size(p, ec);
        // Refuses a large file without reading it. When the size cannot be read, the decision is
        // left to readFile, whose error is shown instead.
        if (!ec && size > vnMaxSize) {
            show(vnText("big"), 6000);
            return;
        }
        // Bounded: a file that grew since is cut off at the limit, never read whole.
        auto bytes = readFile(p, vnMaxSize);
        if (!bytes) {
            logf("voice message: {}", bytes.error().message());
            // Depends on the wording of readFile's error: if that ending changes, an oversized
            // file is reported as one that could not be opened.
            bool big = bytes.error().message().ends_with("file too large");
            show(vnText(big ? "big" : "open"), 6000);
            return;
        }
        transcribeVoiceData(phone, fileNameOf(path), *bytes);
    });
}

void transcribeFiles(const std::vector<std::string>& paths) {
    bool sent = false;
    for (const auto& p : paths) {
        if (!isVoiceFile(p)) continue;
        // The pause falls only between two voice files: for a.ogg, b.txt, c.mp3 there is one,
        // before c.mp3.
        if (sent) voiceSleep(500ms);
        transcribeVoiceFile(p);
        sent = true;
    }
    if (!paths.empty() && !sent) show(vnText("notaudio"), 6000);
}

void handleVoiceText(const ClientPtr& c, const Msg& m) {
    // fn holds the client, so the lane's key stays this phone's while the answer waits.
    vnLanes.post(
        c.get(), fmt::format("voice message {} \"{}\"", m.ID, m.Key), [c, m] { handleVoiceTextNow(c, m); }, 0,
        [](std::string l, std::function<void()> f) { mediaPorts().startTask(std::move(l), std::move(f)); },
        "voice message text");
}

// In one locked step the job is updated, copied and, on "done" or "error", taken out of the map;
// the rest runs unlocked on the copy. Answers for an id no longer in the map are dropped, except a
// "done" for a "phone-" id.
void handleVoiceTextNow(const ClientPtr&, const Msg& m) {
    guard("voice message text", [&] {
        VnJob job;
        std::optional<VnJob> ended;
        bool firstGot = false;
        {
            std::lock_guard lk(jobs.vnMu);
            auto it = jobs.vnJobs.find(m.ID);
            if (it == jobs.vnJobs.end()) {
                // A job the phone started itself: made for this message only.
                if (!(m.ID.starts_with("phone-") && m.Key == "done")) return;
                job = VnJob{.id = m.ID, .name = m.Name, .start = voiceClock().now()};
            } else {
                VnJob& j = it->second;
                j.got = true;
                j.last = voiceClock().now();
                if (m.Key == "got" && !j.watching) firstGot = j.watching = true;
                // Copied without the timers, and before the move below, which would leave the name
                // and id empty.
                job = VnJob{.id = j.id, .name = j.name, .start = j.start, .got = true, .last = j.last};
                if (m.Key == "done" || m.Key == "error") {
                    // Kept alive here so that its timers can be stopped once vnMu is free.
                    ended = std::move(j);
                    jobs.vnJobs.erase(it);
                }
            }
        }
        if (ended) stopTimers(*ended);
        if (m.Key == "got") {
            showSticky(vnText("working"));
            // Has to come after the locked block, because startWatch takes vnMu itself and the
            // mutex is not recursive.
            if (firstGot) startWatch(job.id);
        } else if (m.Key == "part") {
            std::string text = trimmed(m.Text);
            if (!text.empty()) showSticky("🎤 " + vnTail(text, 140));
        } else if (m.Key == "done") {
            voiceDone(job, m);
        } else if (m.Key == "error") {
            logf("voice message {}: phone says {}", m.ID, m.Error);
            show(vnText("err_" + m.Error), 8000);
        }
    });
}

bool vnBusy() {
    std::lock_guard lk(jobs.vnMu);
    return !jobs.vnJobs.empty();
}

std::size_t vnJobCount() {
    std::lock_guard lk(jobs.vnMu);
    return jobs.vnJobs.size();
}

// Empties the map in one swap, then stops the timers without the lock, as stopTimers needs.
void vnForgetJobs() {
    std::map<std::string, VnJob> all;
    {
        std::lock_guard lk(jobs.vnMu);
        all.swap(jobs.vnJobs);
    }
    for (auto& [id, j] : all) stopTimers(j);
}

// Keeps the last count code points, then drops a word cut in half if a blank lies within the first
// 20 bytes. vnTail("hello big world", 7) first gets "g world" and returns "…world". Without such a
// blank the cut stays where it fell.
std::string vnTail(std::string_view text, std::size_t count) {
    std::size_t runes = runeCount(text);
    if (runes <= count) return std::string(text);
    std::string_view tail = text.substr(runeOffset(text, runes - count));
    auto blank = tail.substr(0, std::min<std::size_t>(20, tail.size())).find(' ');
    if (blank != std::string_view::npos) tail.remove_prefix(blank + 1);
    return "…" + std::string(tail);
}

fs::path voiceNotesDir() { return documentsDir() / "Orvalesca" / "Voice messages"; }

Result<fs::path> saveVoiceText(const fs::path& folder, const std::string& name, const std::string& text,
                               const std::tm& local) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("create " + pathText(folder) + ": " + ec.message());
    std::string_view stem = name;
    auto sep = stem.find_last_of("/\\");
    auto dot = stem.rfind('.');
    // Only a dot after the last separator starts an extension, so the dot in "a.b/c" stays. A name
    // like ".ogg" leaves nothing, and the file is then named by date and time alone.
    if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) stem = stem.substr(0, dot);
    std::string clean;
    bool inRun = false;
    for (std::size_t i = 0; i < stem.size();) {
        std::size_t at = i;
        char32_t c = decodeRune(stem, i);
        if (unsafeChar(c)) {
            // A run of forbidden characters becomes a single blank: "a<>b" gives "a b".
            if (!inRun) clean += ' ';
            inRun = true;
            continue;
        }
        inRun = false;
        clean.append(stem.substr(at, i - at));
    }
    clean = trimmed(clean);
    if (runeCount(clean) > 40) clean.resize(runeOffset(clean, 40));
    // tm counts years from 1900 and months from 0, so 124 and 4 print as 2024-05. The time uses
    // hyphens because a colon is not allowed in Windows file names.
    std::string base = fmt::format("{:04}-{:02}-{:02} {:02}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (!clean.empty()) base += " " + clean;
    // Two texts ending in the same second from files of one name both stay.
    fs::path target = folder / u8path(base + ".txt");
    // Tries "base.txt", then "base (2).txt" up to "base (1000).txt", and fails when all of them
    // are taken.
    for (int n = 2; fileExists(target); n++) {
        if (n > 1000) return fail("no free name for " + base);
        target = folder / u8path(fmt::format("{} ({}).txt", base, n));
    }
    if (auto s = writeFileInPlace(target, text + "\r\n"); !s) return fail(s.error());
    return target;
}

} // namespace orv
