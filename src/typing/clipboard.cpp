/*
 * Reads, writes, saves and restores the clipboard, and pastes text by way of it. pasteText saves
 * what is there, writes the text with privacy markers, presses paste and starts a timer whose
 * action puts the saved contents back. The paste in progress is kept in pending_ under pasteMu,
 * and a non-null timer there means a restore is still owed. A further paste, clipboardBack or
 * exclusive can get there before the timer, so each stops it and first waits for the earlier
 * paste's keys.
 */
#include "typing/clipboard.h"

#include "base/log.h"
#include "base/utf.h"
#include "typing/inject.h"

#include <array>

namespace orv {

const Error errClipboardLocked("another program is using the clipboard");
const Error errClipboardBusy("the clipboard holds an image or a file");

namespace {

constexpr std::array<std::string_view, 3> privateFormatNames = {
    "ExcludeClipboardContentFromMonitorProcessing", "CanIncludeInClipboardHistory", "CanUploadToCloudClipboard"};

// Closes the clipboard on every way out of a session.
struct Session {
    ClipboardPort& port;
    ~Session() { port.close(); }
};

} // namespace

// saveClipboard passes over these formats without failing. The last range includes both ends, so
// 0x3FF is skipped and 0x400 is not.
bool clipboardSkips(std::uint32_t f) {
    return f == 2 || f == 3 || f == 9 || f == 0x80 || f == 0x82 || f == 0x83 || f == 0x8E || (f >= 0x200 && f <= 0x3FF);
}

// UTF-16, low byte first, with a closing zero unit: "A" gives 41 00 00 00, and empty text still
// gives two zero bytes.
std::vector<std::uint8_t> clipboardText(std::string_view s) {
    std::u16string w = toUtf16(s);
    std::vector<std::uint8_t> out;
    out.reserve(w.size() * 2 + 2);
    for (char16_t u : w) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::string clipboardTextOf(const std::vector<std::uint8_t>& bytes) {
    std::u16string w;
    // Reading ends at the first zero unit, so bytes after the terminator are ignored, as is an odd
    // last byte.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto u = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (u == 0) break;
        w.push_back(u);
    }
    return fromUtf16(w);
}

ClipboardService::ClipboardService(ClipboardPort& port, Clock& clock, Hooks hooks)
    : port_(port), clock_(clock), hooks_(std::move(hooks)) {
    // Without a spawn hook the restore runs directly in the timer's callback.
    if (!hooks_.spawn) hooks_.spawn = [](std::function<void()> fn) { fn(); };
    if (!hooks_.awaitKeys) hooks_.awaitKeys = [](std::int64_t) {};
}

ClipboardService::~ClipboardService() {
    std::lock_guard lk(pasteMu);
    if (pending_.timer) pending_.timer->stop();
}

bool ClipboardService::openClipboard() {
    for (int i = 0; i < clipboardOpenTries; ++i) {
        // The gap comes between tries only, not before the first or after the last.
        if (i > 0) port_.sleep(clipboardRetryGap);
        if (port_.open()) return true;
    }
    return false;
}

bool ClipboardService::writeClipboard(std::string_view s) {
    // Converted before opening, so that other programs are locked out no longer than needed.
    auto bytes = clipboardText(s);
    if (!openClipboard()) return false;
    Session session{port_};
    port_.empty();
    return port_.setData(cfUnicodeText, bytes);
}

std::optional<std::string> ClipboardService::readClipboard() {
    if (!openClipboard()) return std::nullopt;
    Session session{port_};
    auto d = port_.data(cfUnicodeText);
    if (!d) return std::nullopt;
    return clipboardTextOf(*d);
}

bool ClipboardService::emptyClipboard() {
    if (!openClipboard()) return false;
    Session session{port_};
    return port_.empty();
}

const std::vector<std::uint32_t>& ClipboardService::privateFormats() {
    std::call_once(registerOnce_, [this] {
        for (auto name : privateFormatNames)
            private_.push_back(port_.registerFormat(name));
    });
    return private_;
}

bool ClipboardService::writeClipboardPrivate(std::string_view s) {
    auto bytes = clipboardText(s);
    // Registered before the session opens; a format that could not be registered is expected as 0
    // and skipped below.
    const auto& formats = privateFormats();
    // One session: a history or cloud monitor that reacts to the text's arrival must already
    // find the markers beside it.
    if (!openClipboard()) return false;
    Session session{port_};
    port_.empty();
    if (!port_.setData(cfUnicodeText, bytes)) return false;
    const std::array<std::uint8_t, 4> zero{};
    bool marked = true;
    // setData stands before marked in the condition, so one failure does not keep the remaining
    // markers from being tried.
    for (std::uint32_t f : formats)
        marked = f != 0 && port_.setData(f, zero) && marked;
    // The text is there and the paste can go ahead: a missing marker costs only privacy.
    if (!marked) logLine("clipboard: the private markers could not be written");
    return true;
}

Result<std::vector<ClipItem>> ClipboardService::saveClipboard() {
    if (!openClipboard()) return fail(errClipboardLocked);
    Session session{port_};
    std::vector<ClipItem> items;
    std::size_t total = 0;
    for (std::uint32_t f : port_.formats()) {
        if (clipboardSkips(f)) continue;
        auto size = port_.dataSize(f);
        if (!size || *size == 0) continue;
        // Subtracting avoids an overflow in total + *size, and total stays within the limit, so
        // the difference cannot wrap. With 10 bytes left, a format of 10 passes and one of 11
        // fails the whole save.
        if (*size > maxSavedClipboard - total) return fail(errClipboardBusy);
        auto d = port_.data(f);
        if (!d || d->empty()) continue;
        total += *size;
        items.push_back({f, std::move(*d)});
    }
    return items;
}

// True means that the clipboard was opened and emptied for the items; a format that fails to go
// back is not reported. An empty list leaves the clipboard empty.
bool ClipboardService::restoreClipboard(const std::vector<ClipItem>& items) {
    if (!openClipboard()) return false;
    Session session{port_};
    port_.empty();
    for (const auto& it : items)
        port_.setData(it.format, it.data);
    return true;
}

std::function<void()> ClipboardService::snapshotClipboard() {
    // A paste still pending is undone first, or the snapshot would hold the pasted text instead of
    // the user's contents.
    clipboardBack();
    auto saved = saveClipboard();
    if (saved && !saved->empty()) return [this, items = std::move(*saved)] { restoreClipboard(items); };
    if (!saved) {
        // When the full save fails, plain text is still worth keeping. The returned functions hold
        // this, so the service must outlive them.
        if (auto text = readClipboard()) return [this, t = std::move(*text)] { writeClipboard(t); };
    }
    return [this] { emptyClipboard(); };
}

// Fills saved, or err with old and hadOld when only text could be kept. All four are reset first,
// since pasteText also calls this on a pending_ that still holds an earlier save.
void ClipboardService::saveInto(Pending& p) {
    auto saved = saveClipboard();
    p.saved.clear();
    p.err = Error();
    p.old.clear();
    p.hadOld = false;
    if (saved) {
        p.saved = std::move(*saved);
    } else {
        p.err = saved.error();
        if (auto text = readClipboard()) {
            p.old = std::move(*text);
            p.hadOld = true;
        }
    }
}

std::string clipboardLines(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Tests the input, not the output: "a\nb" becomes "a\r\nb", an existing "\r\n" stays, and
        // "\n\n" becomes two full breaks.
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out.push_back('\r');
        out.push_back(s[i]);
    }
    return out;
}

void ClipboardService::pasteText(const std::string& text) {
    // Programs copy lines ending in CR LF, and plain EDIT controls paste a bare LF as no break.
    const std::string s = clipboardLines(text);
    std::lock_guard lk(pasteMu);
    if (pending_.timer) {
        // The clipboard holds the previous paste: keep the first save, but only once that
        // paste's Ctrl+V has been taken, or the target would paste this text instead.
        pending_.timer->stop();
        pending_.timer.reset();
        // Example: the user had "x", then A and B are pasted in quick succession. At B the
        // clipboard holds A and the sequence is unchanged, so "x" stays the save and comes back
        // after B.
        hooks_.awaitKeys(pending_.mark);
        // A copy the user made since then is the clipboard to bring back.
        if (pending_.seq != 0 && port_.sequence() != pending_.seq) saveInto(pending_);
    } else {
        saveInto(pending_);
    }
    if (!writeClipboardPrivate(s)) {
        pending_.seq = 0; // the failed write changed the clipboard itself
        restoreNow();
        hooks_.typeUnicode(s);
        return;
    }
    // Read after our own write, so any later difference means that something else changed the
    // clipboard.
    pending_.seq = port_.sequence();
    if (hooks_.pressPaste) hooks_.pressPaste();
    // Read after the key press, so that awaiting this mark covers the paste's own keys.
    pending_.mark = injectedSent.load();
    std::uint64_t gen = ++gen_;
    pending_.gen = gen;
    // pasteMu is still held, so a restoreFired that starts at once on another thread waits until
    // the timer is stored.
    pending_.timer =
        clock_.afterFunc(pasteRestoreAfter, [this, gen] { hooks_.spawn([this, gen] { restoreFired(gen); }); });
}

void ClipboardService::restoreFired(std::uint64_t gen) {
    std::lock_guard lk(pasteMu);
    // No timer means the restore was already done; another gen means a newer paste took over. If
    // paste 4's action arrives after paste 5 began, it must leave 5's text alone.
    if (!pending_.timer || pending_.gen != gen) return;
    pending_.timer.reset();
    restoreNow();
}

void ClipboardService::clipboardBack() {
    std::lock_guard lk(pasteMu);
    backLocked();
}

// The caller holds pasteMu. The keys are awaited before the restore, or the target would paste the
// restored contents.
void ClipboardService::backLocked() {
    if (!pending_.timer) return;
    // Even when the timer has just fired, its action waits for pasteMu and then finds itself
    // replaced, so the restore happens exactly once, here.
    pending_.timer->stop();
    pending_.timer.reset();
    hooks_.awaitKeys(pending_.mark);
    restoreNow();
}

// fn runs with the user's clipboard back in place and pasteMu held, so pastes and timed restores
// on other threads wait until it returns.
void ClipboardService::exclusive(const std::function<void()>& fn) {
    std::lock_guard lk(pasteMu);
    backLocked();
    fn();
}

bool ClipboardService::restorePending() {
    std::lock_guard lk(pasteMu);
    return pending_.timer != nullptr;
}

// The caller holds pasteMu and has dealt with the timer. A seq of 0 skips the comparison, which
// pasteText uses after a failed write. If neither formats nor text were saved, the clipboard is
// left as it is.
void ClipboardService::restoreNow() {
    if (pending_.seq != 0 && port_.sequence() != pending_.seq) {
        logLine("clipboard: changed since the paste, not put back");
    } else if (!pending_.err) {
        if (!restoreClipboard(pending_.saved)) logLine("clipboard: the saved clipboard could not be put back");
    } else if (pending_.hadOld) {
        if (!writeClipboard(pending_.old)) logLine("clipboard: the saved text could not be put back");
    }
    // Cleared on each path, so the save is not held in memory or put back twice.
    pending_.saved.clear();
    pending_.err = Error();
    pending_.old.clear();
    pending_.hadOld = false;
    pending_.seq = 0;
}

} // namespace orv
