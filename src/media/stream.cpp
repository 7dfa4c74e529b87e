/*
 * Streams the desktop to phones as JPEG tiles, with one background task per streamer. Messages
 * from a phone change the table of streamers and what each one wants, then signal its Events,
 * where the task waits for a timer, a wake, an acknowledgement or the stop. On a timer tick or
 * wake, StreamTask::look picks the source rectangle, captures it, and sends the tiles that differ
 * from the previous capture. After a frame it holds back until the phone acknowledges it or a
 * deadline passes. Callers never wait for a task except in streamsSettled.
 */
#include "media/stream.h"

#include "base/log.h"
#include "link/status.h"
#include "media/imaging.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace orv {

// ---- Decisions ----

StreamWant streamWantOf(const Msg& m) {
    StreamWant w{.mon = m.Mon, .outW = m.N};
    // A rectangle of the wrong length or without a positive size is left out, and the view fields
    // keep their defaults.
    if (m.R.size() == 4 && m.R[2] > 0 && m.R[3] > 0) {
        w.vx = m.R[0];
        w.vy = m.R[1];
        w.vw = m.R[2];
        w.vh = m.R[3];
    }
    return w;
}

// A monitor number outside the list means the whole desktop. A usable view takes precedence over
// the monitor and is bounded by the desktop, so it may span several monitors.
SourceRect streamSource(const StreamWant& want, const std::vector<ScreenMon>& mons, const SourceRect& desk) {
    SourceRect base = desk;
    if (want.mon >= 0 && want.mon < static_cast<std::int64_t>(mons.size())) {
        const ScreenMon& m = mons[static_cast<std::size_t>(want.mon)];
        base = {m.X, m.Y, m.W, m.H};
    }
    if (want.vw <= 0 || want.vh <= 0 || desk.w <= 0 || desk.h <= 0) return base;
    // Clamped, not added: the phone's numbers may be anywhere in 64 bits.
    std::int64_t w = std::min(want.vw, desk.w), h = std::min(want.vh, desk.h);
    // The view is moved inside rather than cut: on a desktop from 0 and 1920 wide, a view 400 wide
    // at x 1800 lands at 1520. As w is at most desk.w, the upper bound is never below the lower
    // one.
    std::int64_t x = std::clamp(want.vx, desk.x, desk.x + desk.w - w);
    std::int64_t y = std::clamp(want.vy, desk.y, desk.y + desk.h - h);
    if (w < streamMinView || h < streamMinView) return base;
    return {x, y, w, h};
}

// The picture is never wider than its source. The height follows the ratio, rounded down, so
// 1920x1080 at width 1000 gives 562; both sides are at least 1.
OutSize streamOutSize(std::int64_t outW, const SourceRect& src) {
    std::int64_t w = outW < 1 ? streamDefaultPix : std::min(outW, streamMaxPix);
    w = std::max<std::int64_t>(1, std::min(w, src.w));
    std::int64_t h = src.w > 0 ? src.h * w / src.w : 0;
    return {static_cast<int>(w), static_cast<int>(std::max<std::int64_t>(1, h))};
}

std::int64_t lockScreenWidth(std::int64_t outW) {
    return outW >= 1 && outW <= streamMaxPix ? outW : streamDefaultPix;
}

// More than a quarter of the tiles must have changed for the moving quality: 26 of 100 do, 25 do
// not. A first frame has no previous one and goes at normal quality.
int streamQuality(bool hasPrevious, std::size_t changed, std::size_t all) {
    return hasPrevious && all < 4 * changed ? qMoving : qNormal;
}

// The phone picks a monitor by its place in this order, so the list has to be sorted before it is
// sent or indexed.
void sortMonitors(std::vector<ScreenMon>& mons) {
    std::stable_sort(mons.begin(), mons.end(),
                     [](const ScreenMon& a, const ScreenMon& b) { return a.X != b.X ? a.X < b.X : a.Y < b.Y; });
}

std::vector<std::int64_t> cursorField(const CursorPos& p) {
    if (p.shown) return {p.x, p.y};
    return {p.x, p.y, 0};
}

namespace {

int tilesOf(int n) { return (n + streamTile - 1) / streamTile; }

} // namespace

// Calls put, before returning, once for each final piece, with its image or the reason it failed.
// The recursion ends because every cut leaves fewer tiles in each part, down to a single tile.
void encodePieces(const Frame& f, const PixelRect& r, int quality, std::size_t budget, const PiecePut& put) {
    auto png = encodeRect(f, r, quality);
    if (!png || png->size() <= budget) {
        put(r, std::move(png));
        return;
    }
    const int rows = tilesOf(r.y1 - r.y0), cols = tilesOf(r.x1 - r.x0);
    if (rows <= 1 && cols <= 1) {
        put(r, fail("jpeg: one tile does not fit a line"));
        return;
    }
    // Rows first, into about as many parts as the size asks for and a little more: each part
    // carries a JPEG header of its own. A part still too long is cut again.
    const bool byRows = rows > 1;
    const int tiles = byRows ? rows : cols;
    // An image of 250000 bytes against a budget of 100000 gives 312500 / 100000 + 1 = 4 parts.
    std::size_t want = (png->size() + png->size() / 4) / std::max<std::size_t>(1, budget) + 1;
    png = std::string();
    // No more parts than tiles, so none is empty; ten rows in four parts are cut at 0, 2, 5, 7 and
    // 10.
    const int parts = static_cast<int>(std::clamp<std::size_t>(want, 2, static_cast<std::size_t>(tiles)));
    for (int i = 0; i < parts; ++i) {
        const int from = tiles * i / parts, to = tiles * (i + 1) / parts;
        PixelRect p = r;
        if (byRows) {
            p.y0 = r.y0 + from * streamTile;
            // Cuts fall on whole tiles counted from the rectangle's edge, and the last part stops
            // at r.y1 even when its final tile is not full height.
            p.y1 = std::min(r.y1, r.y0 + to * streamTile);
        } else {
            p.x0 = r.x0 + from * streamTile;
            p.x1 = std::min(r.x1, r.x0 + to * streamTile);
        }
        encodePieces(f, p, quality, budget, put);
    }
}

// ---- The streamers ----

namespace {

// What wakes one streamer task: the timer, a wake, acknowledgements, the stop. Nothing here
// ever waits for the task, so the phone's reader and the timers never block on it.
class Events {
public:
    struct Got {
        bool stop = false;
        std::vector<std::int64_t> acks;
        bool look = false; // the timer or a wake
    };

    void fire(std::uint64_t arming) {
        std::lock_guard lk(mu_);
        if (arming != arming_) return; // an arming replaced since: never a second tick for it
        tick_ = true;
        cv_.notify_all();
    }
    // Stopping a timer may come too late to hold back its callback. The new number makes fire
    // ignore that callback, and a tick already noted is dropped as well.
    std::uint64_t rearm() {
        std::lock_guard lk(mu_);
        tick_ = false;
        return ++arming_;
    }
    void wake() {
        std::lock_guard lk(mu_);
        wake_ = true;
        cv_.notify_all();
    }
    void ack(std::int64_t n) {
        std::lock_guard lk(mu_);
        // Bounds what a phone can queue. An acknowledgement lost here only means that the streamer
        // waits until the frame's deadline.
        if (acks_.size() >= ackRoom) return;
        acks_.push_back(n);
        cv_.notify_all();
    }
    void stop() {
        std::lock_guard lk(mu_);
        stop_ = true;
        cv_.notify_all();
    }
    // Everything that came since the last call is taken together, so several wakes cost one look.
    // The stop flag is not cleared and stays in force.
    Got wait() {
        std::unique_lock lk(mu_);
        while (!pending()) {
            parked_ = true;
            cv_.notify_all();
            cv_.wait(lk);
        }
        parked_ = false;
        Got g{.stop = stop_, .acks = {acks_.begin(), acks_.end()}, .look = tick_ || wake_};
        acks_.clear();
        tick_ = wake_ = false;
        return g;
    }
    void ended() {
        std::lock_guard lk(mu_);
        ended_ = true;
        cv_.notify_all();
    }
    bool waitSettled(std::chrono::steady_clock::time_point until) {
        std::unique_lock lk(mu_);
        // parked_ alone is not enough: after a signal it stays true until the task has the mutex
        // again, while there is already work pending.
        return cv_.wait_until(lk, until, [&] { return ended_ || (parked_ && !pending()); });
    }

private:
    static constexpr std::size_t ackRoom = 4;
    bool pending() const { return stop_ || tick_ || wake_ || !acks_.empty(); }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::int64_t> acks_;
    std::uint64_t arming_ = 0;
    bool tick_ = false, wake_ = false, stop_ = false, parked_ = false, ended_ = false;
};

struct Streamer {
    explicit Streamer(ClientPtr phone) : c(std::move(phone)) {}
    const ClientPtr c;
    std::mutex mu; // want and stopped
    StreamWant want;
    bool stopped = false;
    // Shared on its own so that timer callbacks can hold the events alone; one that fires late
    // still finds them alive without keeping the phone's client.
    const std::shared_ptr<Events> ev = std::make_shared<Events>();
};
using StreamerPtr = std::shared_ptr<Streamer>;

// Never destroyed: streamer tasks may still run while the process exits. streamsMu before a
// streamer's mu; runMu is a leaf.
struct StreamTable {
    // streams holds the streamer a phone has now, running every one whose task has not ended. A
    // stopped streamer leaves the first at once and the second only when its task is done, so one
    // phone can have two in running for a while.
    std::mutex streamsMu;
    std::map<ClientPtr, StreamerPtr> streams;
    std::mutex runMu;
    std::vector<StreamerPtr> running;
};
StreamTable& table = *new StreamTable;

StreamPorts& streamSlots = *new StreamPorts;
// Null means the system clock. A StreamTask takes its clock once, when it is built, so a change
// reaches only tasks started later.
std::atomic<Clock*> clockOverride{nullptr};
std::atomic<std::size_t> pngBudget{streamPngBudget};

// A Go-style duration rounded to milliseconds, as the frame log prints it.
std::string millisText(std::int64_t ms) {
    if (ms == 0) return "0s";
    if (ms < 1000) return fmt::format("{}ms", ms);
    // 1500 becomes 1.500 and then 1.5s; 2000 loses its zeros and then the bare point, giving 2s.
    std::string s = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + "s";
}

// What the phone is taken to show. It is valid for one source rectangle and output size only; a
// change of either starts a new one with every tile unsent.
struct FrameState {
    SourceRect src;
    OutSize out;
    std::vector<std::uint8_t> pix;
    bool hasPix = false;
    std::vector<int> tileQ; // the quality each tile was last sent with; 0: never
    std::uint64_t generation = 0;
};

// Its fields belong to the one task that calls run and need no lock; what other threads change
// comes through Streamer::want under its mutex and through Events.
class StreamTask {
public:
    explicit StreamTask(StreamerPtr s) : s_(std::move(s)), ev_(s_->ev), clock_(streamClock()) {}

    void run() {
        grab_ = streamSlots.makeGrab();
        lastChange_ = clock_.now();
        arm(Duration::zero());
        for (;;) {
            Events::Got got = ev_->wait();
            if (got.stop) {
                logf("stream: off after {} frames", counter_);
                if (timer_) timer_->stop();
                grab_.reset();
                return;
            }
            // An acknowledgement of any other frame is ignored. The matching one only clears the
            // wait; the next tick or wake does the looking.
            for (std::int64_t n : got.acks)
                if (awaiting_ && n == awaiting_->n) awaiting_.reset();
            if (got.look) look();
        }
    }

private:
    struct Awaited {
        std::int64_t n;
        WallTime deadline;
    };

    // The new number must be drawn before the timer is set, since the callback carries it. One
    // arming is in force at a time.
    void arm(Duration d) {
        if (timer_) timer_->stop();
        std::uint64_t arming = ev_->rearm();
        timer_ = clock_.afterFunc(d, [ev = ev_, arming] { ev->fire(arming); });
    }

    // The pixel buffer goes back to the grabber for reuse, and the next capture has no previous
    // frame to compare with.
    void forgetFrame() {
        if (fs_ && fs_->hasPix && grab_) grab_->giveBack(std::move(fs_->pix));
        fs_.reset();
    }

    void send(const Msg& m) { s_->c->send(m); }

    // Every path out of here arms the timer once; a path that did not would leave the streamer
    // asleep until the next wake.
    void look() {
        const WallTime now = clock_.now();
        // A wake during this wait does not capture either, it only sets the poll again, so at most
        // one frame is under way to the phone.
        if (awaiting_ && now < awaiting_->deadline) {
            arm(streamAckPoll);
            return;
        }
        awaiting_.reset();
        StreamWant want;
        {
            // Copied, so the lock is not held through the capture and the encoding and a new
            // request can be stored meanwhile.
            std::lock_guard lk(s_->mu);
            want = s_->want;
        }
        if (streamSlots.desktopLocked()) {
            locked(now, want);
            return;
        }
        if (!mons_ || now - monsAt_ > streamMonitorsEvery) {
            auto list = streamSlots.listMonitors();
            sortMonitors(list);
            // A changed list gives the monitor numbers a new meaning, so the phone gets the new
            // list first and then a full frame.
            if (!mons_ || list != *mons_) {
                send(Msg{.T = "smon", .Mons = list});
                forgetFrame();
            }
            mons_ = std::move(list);
            monsAt_ = now;
        }
        SourceRect src = streamSource(want, *mons_, streamSlots.virtualScreen());
        if (src.w < 1 || src.h < 1) {
            arm(streamRetry);
            return;
        }
        OutSize out = streamOutSize(want.outW, src);
        if (!fs_ || fs_->src != src || fs_->out != out) {
            forgetFrame();
            fs_ = FrameState{.src = src,
                             .out = out,
                             .tileQ = std::vector<int>(static_cast<std::size_t>(tilesOf(out.w)) * tilesOf(out.h), 0),
                             .generation = want.generation};
        } else {
            fs_->generation = want.generation;
        }
        captured(now, src, out);
    }

    void locked(WallTime now, const StreamWant& want) {
        // The lock is polled more often than the phone is told: the notice goes out at once and
        // again only after streamLockNotice. The text goes only when logonRoute returns false.
        if (!lastNotice_ || now - *lastNotice_ > streamLockNotice) {
            if (!streamSlots.logonRoute(s_->c, Msg{.T = "screen", .N = lockScreenWidth(want.outW)}))
                send(Msg{.T = "screen", .Error = uiText("lockedscreen")});
            lastNotice_ = now;
        }
        // Forgetting both makes the first look after unlocking send the monitor list and a whole
        // picture again.
        mons_.reset();
        forgetFrame();
        arm(streamLockedPoll);
    }

    void captured(WallTime now, const SourceRect& src, const OutSize& out) {
        const WallTime began = clock_.now();
        // With no grabber the error text is empty, and the phone gets the general message below.
        auto frame = grab_ ? grab_->grab(src, out.w, out.h) : Result<std::vector<std::uint8_t>>(fail(""));
        const std::size_t bytes = static_cast<std::size_t>(out.w) * static_cast<std::size_t>(out.h) * 4;
        if (!frame || frame->size() != bytes) {
            // A frame of another size than asked is no frame: the tiles would not line up.
            std::string why =
                frame || frame.error().message().empty() ? "no screen to capture" : frame.error().message();
            send(Msg{.T = "screen", .Error = why});
            arm(streamRetry);
            return;
        }
        CursorPos cur = streamSlots.cursorAt();
        const bool moved = !lastCursor_ || *lastCursor_ != cur;
        lastCursor_ = cur;

        Frame prev{fs_->pix, out.w, out.h}, now_{*frame, out.w, out.h};
        std::vector<int> changed = diffTiles(fs_->hasPix ? &prev : nullptr, now_);
        int quality = streamQuality(fs_->hasPix, changed.size(), fs_->tileQ.size());
        if (!changed.empty()) {
            lastChange_ = now;
            sharpened_ = false;
        } else if (!sharpened_ && now - lastChange_ > streamSharpen) {
            // Once the picture has been still for streamSharpen, tiles last sent below qSharp are
            // sent again. Tiles that never went stand at 0 and are included.
            for (std::size_t i = 0; i < fs_->tileQ.size(); ++i)
                if (fs_->tileQ[i] < qSharp) changed.push_back(static_cast<int>(i));
            quality = qSharp;
            // Set even when no tile qualified, so the search runs once per quiet spell; the next
            // change clears it.
            sharpened_ = true;
        }
        if (!changed.empty())
            sendFrame(now_, changed, quality, cur, began);
        else if (moved)
            send(Msg{.T = "scur", .Cur = cursorField(cur)});

        // Only now may the old pixels go, since the comparison above reads them. The new ones
        // become the next look's previous frame.
        if (fs_->hasPix && grab_) grab_->giveBack(std::move(fs_->pix));
        fs_->pix = std::move(*frame);
        fs_->hasPix = true;
        // The sharpening pass does not count as a change, so a still picture drops to the idle
        // pace, while a moving cursor alone keeps the fast one.
        arm(now - lastChange_ <= streamIdleFrom || moved ? streamFast : streamIdle);
    }

    // The tiles of a piece that went: their quality is what the phone now shows.
    void sent(const PixelRect& r, int quality) {
        // Tiles are numbered row by row: with 10 to a row, column 3 of row 2 is 23. The upper
        // bounds round up, so a partial tile at the edge counts too.
        const int tw = tilesOf(fs_->out.w);
        for (int ty = r.y0 / streamTile; ty < tilesOf(r.y1); ++ty)
            for (int tx = r.x0 / streamTile; tx < tilesOf(r.x1); ++tx)
                fs_->tileQ[static_cast<std::size_t>(tx + tw * ty)] = quality;
    }

    void sendFrame(const Frame& f, const std::vector<int>& changed, int quality, const CursorPos& cur,
                   WallTime began) {
        // Taken over into counter_ only if a piece went, so a frame that failed entirely leaves
        // its number to the next one.
        const std::int64_t n = counter_ + 1;
        const SourceRect& src = fs_->src;
        // One piece is held back until the next is ready, so the end marker rides on the last
        // one that really goes, whichever pieces fail.
        std::optional<Msg> held;
        std::size_t b64 = 0;
        for (const PixelRect& r : tileRects(changed, f.width, f.height)) {
            encodePieces(f, r, quality, pngBudget.load(), [&](const PixelRect& p, Result<std::string> png) {
                if (!png) {
                    logf("stream: frame {}: a rectangle of {}x{} at {},{} left out: {}", n, p.x1 - p.x0, p.y1 - p.y0,
                         p.x0, p.y0, png.error().message());
                    return;
                }
                if (held) send(*held);
                b64 += png->size();
                held = Msg{.T = "sframe",
                           .N = n,
                           .R = {src.x, src.y, src.w, src.h},
                           .Png = std::move(*png),
                           .Sw = f.width,
                           .Sh = f.height,
                           .X = p.x0,
                           .Y = p.y0};
                // The piece is still held at this point, but it is certain to be sent: by the next
                // piece or after the loop.
                sent(p, quality);
            });
        }
        if (!held) return; // nothing went: nothing to wait for
        held->Fin = true;
        held->Cur = cursorField(cur);
        send(*held);
        const WallTime done = clock_.now();
        // The deadline runs from the end of sending, so slow encoding does not use up the phone's
        // time to answer.
        awaiting_ = Awaited{n, done + streamAckWait};
        counter_ = n;
        // Logs frames 1, 61, 121 and so on. In the size, base64 carries 3 bytes in 4 characters,
        // so 40960 characters are 30 KB.
        if (n % 60 == 1) {
            auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(done - began + std::chrono::microseconds(500));
            logf("stream: frame {}, {}x{} of {}x{} at {},{}, {} tiles, {} KB, q{}, {}", n, f.width, f.height, src.w,
                 src.h, src.x, src.y, changed.size(), b64 * 3 / 4096, quality, millisText(ms.count()));
        }
    }

    StreamerPtr s_;
    std::shared_ptr<Events> ev_;
    Clock& clock_;
    std::shared_ptr<Timer> timer_;
    std::unique_ptr<ScreenGrab> grab_;
    std::optional<FrameState> fs_;
    std::optional<std::vector<ScreenMon>> mons_;
    WallTime monsAt_{};
    std::optional<WallTime> lastNotice_;
    std::optional<CursorPos> lastCursor_;
    WallTime lastChange_{};
    bool sharpened_ = true;
    std::optional<Awaited> awaiting_;
    std::int64_t counter_ = 0;
};

StreamerPtr findStreamer(const ClientPtr& c) {
    std::lock_guard lk(table.streamsMu);
    auto it = table.streams.find(c);
    return it == table.streams.end() ? nullptr : it->second;
}

void startStreamer(const StreamerPtr& s) {
    streamSlots.startTask("stream", [s] {
        // The destructor also runs when the task ends by an exception. By then the StreamTask is
        // gone, and its grabber with it.
        struct End {
            const StreamerPtr& s;
            ~End() {
                {
                    // A task that ended on a fault leaves no streamer behind that nothing runs.
                    std::lock_guard lk(table.streamsMu);
                    auto it = table.streams.find(s->c);
                    // The phone may have started a new streamer since this one was stopped; that
                    // entry must stay.
                    if (it != table.streams.end() && it->second == s) table.streams.erase(it);
                }
                {
                    std::lock_guard lk(table.runMu);
                    std::erase(table.running, s);
                }
                s->ev->ended();
            }
        } end{s};
        StreamTask(s).run();
    });
}

// The entry goes before the task has ended, so a later start gets a fresh streamer and does not
// revive the stopping one.
void stopStream(const ClientPtr& c) {
    std::lock_guard lk(table.streamsMu);
    auto it = table.streams.find(c);
    if (it == table.streams.end()) return;
    StreamerPtr s = std::move(it->second);
    table.streams.erase(it);
    std::lock_guard sl(s->mu);
    if (!s->stopped) {
        s->stopped = true;
        s->ev->stop();
    }
}

// A phone that already streams keeps its task and only gets a new want. Lookup and insertion share
// one hold of streamsMu, so two requests at once cannot create two streamers for one phone.
void streamOn(const ClientPtr& c, const Msg& m) {
    StreamerPtr s;
    bool fresh = false;
    {
        std::lock_guard lk(table.streamsMu);
        auto it = table.streams.find(c);
        if (it != table.streams.end()) {
            s = it->second;
        } else {
            std::lock_guard rl(table.runMu);
            // Stopped streamers still finishing count as well, so quick switching off and on
            // cannot exceed the limit.
            if (table.running.size() >= maxStreamTasks) {
                logf("stream: refused for {}: {} streams already run", phoneText(c->device), table.running.size());
                return;
            }
            s = std::make_shared<Streamer>(c);
            table.running.push_back(s);
            table.streams.emplace(c, s);
            fresh = true;
        }
        StreamWant w = streamWantOf(m);
        std::lock_guard sl(s->mu);
        w.generation = s->want.generation + 1;
        s->want = w;
    }
    if (fresh) {
        logf("stream: on (monitor {}, {} px)", m.Mon, m.N);
        // Started with no lock held, because the task's clean-up takes streamsMu and runMu itself.
        startStreamer(s);
    }
    // Comes after the new want is stored, so the look it causes sees it. If the task is not
    // waiting yet, the wake is kept until it is.
    s->ev->wake();
}

} // namespace

StreamPorts& streamPorts() { return streamSlots; }

Clock& streamClock() {
    Clock* c = clockOverride.load();
    return c ? *c : systemClock();
}
void setStreamClock(Clock* c) { clockOverride.store(c); }

void streamMsg(const ClientPtr& c, const Msg& m) {
    if (m.T == "sack") {
        // An acknowledgement for a phone without a streamer, such as one just switched off, is
        // dropped.
        if (auto s = findStreamer(c)) s->ev->ack(m.N);
        return;
    }
    if (m.T != "stream") return;
    if (m.On)
        streamOn(c, m);
    else
        stopStream(c);
}

void streamGone(const ClientPtr& c) { stopStream(c); }

void streamKick(const ClientPtr& c) {
    auto s = findStreamer(c);
    if (!s) return;
    // On the clock's timer thread: no thread of its own per key press, and a wake never waits.
    streamClock().afterFunc(streamKickDelay, [ev = s->ev] { ev->wake(); });
}

bool streamsSettled(std::chrono::milliseconds most) {
    auto until = std::chrono::steady_clock::now() + most;
    std::vector<StreamerPtr> run;
    {
        // The list is copied because a task that ends needs runMu to take itself off; waiting with
        // it held would block that. All the waits share one deadline, so the whole call is bounded
        // by most.
        std::lock_guard lk(table.runMu);
        run = table.running;
    }
    for (auto& s : run)
        if (!s->ev->waitSettled(until)) return false;
    return true;
}

void setStreamPngBudget(std::size_t budget) { pngBudget.store(budget); }

std::size_t streamTasks() {
    std::lock_guard lk(table.runMu);
    return table.running.size();
}

} // namespace orv
