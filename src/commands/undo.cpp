/*
 * Keeps a record of the last voice command and reverses it on request. beforeAction captures the
 * state a command is about to change, remember stores that record, and undoLast takes it out and
 * hands it to undoAction. After "open", a timer also looks for the window that appeared and adds
 * it to the record. Commands and timer share the record under doneMu, and doneGen_ tells a late
 * timer tick that its record has been replaced.
 */
#include "commands/undo.h"

#include "base/file.h"
#include "base/log.h"
#include "commands/actions.h"
#include "commands/apps.h"
#include "commands/media.h"
#include "commands/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace orv {

namespace {

// Lowercased because the names in players are lowercase: "C:\Apps\VLC.exe" becomes "vlc.exe". The
// cast to unsigned char is needed since tolower is undefined for negative values.
std::string lowerBase(std::string_view exe) {
    auto slash = exe.find_last_of("\\/");
    std::string base(slash == std::string_view::npos ? exe : exe.substr(slash + 1));
    for (auto& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return base;
}

bool volumeKind(std::string_view k) { return k == "volup" || k == "voldown" || k == "volset"; }

} // namespace

// The timer's callback holds this, so the watch is stopped before the members go.
Undo::~Undo() {
    std::lock_guard lk(doneMu);
    if (watch_) watch_->stop();
}

// A volume of -1 makes undoAction refuse the mute and volume kinds, as there is no earlier level
// to return to.
std::pair<int, bool> Undo::volumeNow() {
    auto v = d_.audio.volume();
    if (!v) return {-1, false};
    return {*v, d_.audio.audioMuted()};
}

// Must run before the action, since the foreground window, volume and note size it reads are what
// the action changes.
DoneAction Undo::beforeAction(const Action& a) {
    DoneAction d{.kind = a.Kind};
    const std::string& k = a.Kind;
    if (k == "note") {
        auto p = d_.notesPath();
        d.path = pathText(p);
        std::error_code ec;
        auto size = std::filesystem::file_size(p, ec);
        // When the size can't be read, for instance because there is no notes file yet, d.size
        // keeps its initial value.
        if (!ec) d.size = static_cast<std::int64_t>(size);
    } else if (k == "open" || k == "goto" || k == "desktop" || k == "minimize") {
        d.prev = d_.desk.foreground();
        // What was open before: a window among these is never the one "open" opened.
        if (k == "open")
            for (const auto& w : d_.windows.topLevelWindows()) d.before.push_back(w.id);
    } else if (k == "mute" || volumeKind(k)) {
        std::tie(d.vol, d.muted) = volumeNow();
    }
    return d;
}

// Replaces the previous record, so only one command can be undone. The old watch is stopped for
// every kind, but only "open" starts a new one.
void Undo::remember(DoneAction d) {
    d.at = d_.clock.now();
    std::lock_guard lk(doneMu);
    bool open = d.kind == "open";
    lastDone = std::move(d);
    // The new number is captured by the watch below; a tick still carrying an older one returns
    // without touching this record.
    std::uint64_t gen = ++doneGen_;
    if (watch_) watch_->stop();
    watch_.reset();
    if (!open) return;
    // Looks from the timer thread: a short look every 200 ms for 10 s, no thread of its own.
    watchTicks_ = 0;
    watch_ = everyFunc(d_.clock, watchOpenedEvery, [this, gen] { watchTick(gen); });
}

// Copies the record under the lock, makes the desktop calls without it, then locks again to store
// the result, so slow window calls don't hold up other users of the record.
void Undo::watchTick(std::uint64_t gen) {
    DoneAction d;
    {
        std::lock_guard lk(doneMu);
        // 10 s at 200 ms apart makes 50 looks; the 50th stops the timer but still completes its
        // own check.
        if (gen != doneGen_ || !lastDone || !watch_) return;
        // The look at 10 s is the last one.
        if (++watchTicks_ >= watchOpenedFor / watchOpenedEvery) watch_->stop();
        d = *lastDone;
    }
    WindowId fg = d_.desk.foreground();
    // Passes over no window, the one in front before the command, one already gone and this
    // program's own.
    if (fg == 0 || fg == d.prev || !d_.desk.isWindow(fg) || d_.desk.ownWindow(fg)) return;
    // A window that was open before "open" (the user's browser getting a new tab, an older
    // window coming to the front) is not the opened one.
    if (std::find(d.before.begin(), d.before.end(), fg) != d.before.end()) return;
    std::string cls = d_.desk.windowClass(fg);
    std::lock_guard lk(doneMu);
    // Checked again because another command or an undo may have come in while the lock was
    // released.
    if (gen != doneGen_ || !lastDone) return;
    lastDone->win = fg;
    if (watch_) watch_->stop();
    logf("open: the window is {}", cls);
}

// Gives 0 when the last command wasn't "open" or is older than undoFor.
WindowId Undo::openedWindow() {
    std::lock_guard lk(doneMu);
    if (!lastDone || lastDone->kind != "open" || d_.clock.now() - lastDone->at > undoFor) return 0;
    return lastDone->win;
}

Result<std::string> Undo::undoLast() {
    std::optional<DoneAction> d;
    {
        std::lock_guard lk(doneMu);
        // The record is taken out before any check, so it is spent even if the undo is then
        // refused as too old or because the PC is locked.
        d = std::exchange(lastDone, std::nullopt);
        ++doneGen_;
        if (watch_) watch_->stop();
        watch_.reset();
    }
    if (!d || d_.clock.now() - d->at > undoFor) return fail(errNothingToUndo);
    if (Action{.Kind = d->kind}.needsScreen() && d_.pcLocked()) return fail(errLocked);
    logf("undo {}", d->kind);
    return undoAction(*d);
}

Result<std::string> Undo::undoAction(const DoneAction& d) {
    const std::string& k = d.kind;
    // Undoes by performing another command; its own reply is used, and the given text only when
    // that reply is empty.
    auto again = [&](std::string kind, std::string reply) -> Result<std::string> {
        auto r = d_.perform(Action{.Kind = std::move(kind)});
        if (!r) return r;
        return r->empty() ? reply : *r;
    };
    // d.win is filled in by watchTick, so an undo that comes before the window was noticed has
    // nothing to close.
    if (k == "open") {
        if (d.win == 0 || !closeWindow(d.win)) return fail("Nothing open to close");
        return std::string("Closed it");
    }
    if (k == "play" || k == "mediastop") return again("play", "Play/pause");
    if (k == "prev") return again("next", "Next track");
    if (k == "next") return again("prev", "Previous track");
    if (k == "desktop") return again("desktop", "Windows are back");
    if (k == "note") return undoNote(d);
    if (k == "goto" || k == "minimize") {
        if (!restoreWindow(d.prev)) return fail("Couldn't bring the window back");
        return std::string(k == "goto" ? "Back to the previous window" : "Restored the window");
    }
    if (k == "mute" && d.vol >= 0) {
        if (auto st = d_.audio.setAudioMute(d.muted); !st) return fail("Couldn't set the volume");
        return std::string(d.muted ? "Muted again" : "Sound back on");
    }
    if (volumeKind(k) && d.vol >= 0) {
        if (auto st = d_.audio.setVolume(d.vol); !st) return fail("Couldn't set the volume");
        // Sets the mute again if sound was muted before the command; a failure here doesn't change
        // the reply.
        if (d.muted) (void)d_.audio.setAudioMute(true);
        return fmt::format("Volume back to {}%", d.vol);
    }
    if (k == "shutdown" || k == "restart") {
        if (auto st = abortShutdown(); !st) {
            logf("undo {}: {}", k, st.error().message());
            return fail("Too late to cancel");
        }
        return std::string(k == "shutdown" ? "Shutdown canceled" : "Restart canceled");
    }
    return fail(errCantUndo);
}

Result<std::string> Undo::undoNote(const DoneAction& d) {
    if (d.path.empty()) return fail(errCantUndo);
    auto p = u8path(d.path);
    std::error_code ec;
    auto now = std::filesystem::file_size(p, ec);
    // Unless the file has grown since the record, there is no added text to remove. With 500 bytes
    // before and 560 now it is cut back to 500; with none before, the file is deleted.
    if (ec || static_cast<std::int64_t>(now) <= d.size) return fail(errCantUndo);
    if (d.size > 0)
        std::filesystem::resize_file(p, static_cast<std::uintmax_t>(d.size), ec);
    else
        std::filesystem::remove(p, ec);
    if (ec) {
        logf("undo note: {}", ec.message());
        return fail(errCantUndo);
    }
    return std::string("Removed the note");
}

bool Undo::closeWindow(WindowId h) { return h != 0 && d_.desk.isWindow(h) && d_.desk.postClose(h); }

bool Undo::restoreWindow(WindowId h) { return h != 0 && d_.desk.isWindow(h) && d_.desk.restoreAndActivate(h); }

Result<std::string> Undo::closeOpened(const std::string&) {
    if (WindowId h = openedWindow()) {
        // The name is read before closing, while the window still exists to be asked.
        std::string name = appName(d_.desk.windowExe(h), d_.desk.windowTitle(h));
        if (closeWindow(h)) return name.empty() ? std::string("Closed it") : "Closed " + name;
    }
    // Reached when no opened window is known or the close request couldn't be posted; the key then
    // goes to whatever is in front.
    d_.pressKey("alt+f4", 1);
    return std::string("Closed the window");
}

Status Undo::abortShutdown() { return d_.sys.abortShutdown(); }

// For want true one loud sample is enough. For want false it takes five quiet samples in a row, so
// a short gap in the music doesn't count as a pause.
bool Undo::soundWithin(Duration d, bool want) {
    int quiet = 0;
    for (Duration waited{};; waited += soundEvery) {
        bool loud = d_.audio.audioPeakAny() >= silentPeak;
        if (want && loud) return true;
        quiet = loud ? 0 : quiet + 1;
        if (!want && quiet >= 5) return true;
        // Stops before a sleep that would pass d: 300 ms gives samples at 0, 100, 200 and 300 ms.
        if (waited + soundEvery > d) return false;
        d_.sleep(soundEvery);
    }
}

WindowId Undo::playerWindow() {
    for (const auto& w : d_.windows.topLevelWindows()) {
        std::string base = lowerBase(w.exe);
        if (std::find(players.begin(), players.end(), base) != players.end()) return w.id;
    }
    return 0;
}

// Listens before pressing the key, because the same key both starts and pauses and only the
// earlier sound tells which to expect. If nothing is heard after the key, a known player is told
// directly and given another 3 s.
Result<std::string> Undo::playToggle() {
    using namespace std::chrono_literals;
    // With the sound muted the key is pressed without listening, and the empty reply claims no
    // result.
    if (d_.audio.audioMuted()) {
        d_.tapVk(vkMediaPlay);
        return std::string();
    }
    bool playing = soundWithin(300ms, true);
    d_.tapVk(vkMediaPlay);
    // Still hearing sound after 1.5 s gives an empty reply instead of "Paused".
    if (playing) return std::string(soundWithin(1500ms, false) ? "Paused" : "");
    if (soundWithin(3s, true)) return std::string("Playing");
    if (WindowId p = playerWindow()) {
        std::string exe;
        for (const auto& w : d_.windows.topLevelWindows())
            if (w.id == p) exe = lowerBase(w.exe);
        logf("play: no sound after the key; telling {}", exe);
        d_.desk.postPlayPause(p);
        if (soundWithin(3s, true)) return std::string("Playing");
    }
    logLine("play: no sound after the key");
    return fail(errSilent);
}

} // namespace orv
