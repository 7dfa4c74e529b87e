// The screen streamer on the virtual clock: a fake screen captured by fake grabs, and phones on
// fake connections that acknowledge (or not) what they get.
#include "link/status.h"
#include "media/stream.h"
#include "unit/fakes/fake_conn.h"
#include "unit/fakes/log_capture.h"
#include "unit/media/media_world.h"
#include "unit/media/stream_jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::Decoded;

// ---- Decisions ----

TEST(StreamSource, MonitorDesktopOrViewport) {
    // The desktop runs from -1920 to 1920 across and from 0 to 1200 down, with one monitor left of
    // the origin, so clamping has to work with negative coordinates too.
    const SourceRect desk{-1920, 0, 3840, 1200};
    const std::vector<ScreenMon> mons{{-1920, 0, 1920, 1080, false}, {0, 0, 1920, 1200, true}};
    auto view = [](std::int64_t mon, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
        return StreamWant{.mon = mon, .vx = x, .vy = y, .vw = w, .vh = h};
    };
    // A usable viewport wins over the monitor index. It keeps its size and is shifted to fit: at x
    // 3500 with width 640 it moves to 1920 - 640 = 1280, and at y 1000 with height 480 to 1200 -
    // 480 = 720. Below 16 pixels it is ignored and the index decides.
    struct Case {
        const char* what;
        StreamWant want;
        SourceRect src;
    } cases[] = {
        {"the monitor asked for", view(1, 0, 0, 0, 0), {0, 0, 1920, 1200}},
        {"a monitor index past the list: the whole desktop", view(2, 0, 0, 0, 0), desk},
        {"a negative index: the whole desktop", view(-1, 0, 0, 0, 0), desk},
        {"a viewport inside the desktop", view(0, 100, 200, 640, 480), {100, 200, 640, 480}},
        {"a viewport off the left and top moves onto it", view(0, -5000, -300, 640, 480), {-1920, 0, 640, 480}},
        {"a viewport off the right and bottom moves back in", view(0, 3500, 1000, 640, 480), {1280, 720, 640, 480}},
        {"a viewport larger than the desktop is cut to it", view(0, 0, 0, 9000, 9000), desk},
        {"a 10 by 10 viewport falls back to the monitor", view(1, 50, 50, 10, 10), {0, 0, 1920, 1200}},
        {"and to the desktop without one", view(7, 50, 50, 10, 10), desk},
        {"16 pixels is enough", view(0, 50, 50, 16, 16), {50, 50, 16, 16}},
        {"far numbers neither overflow nor escape", view(0, INT64_MAX, INT64_MIN, 100, 100), {1820, 0, 100, 100}},
    };
    for (const auto& c : cases) EXPECT_EQ(streamSource(c.want, mons, desk), c.src) << c.what;
}

TEST(StreamSource, WantOfARequest) {
    // A rectangle counts only with four numbers and a positive width and height. Otherwise the
    // want keeps no usable viewport size, which is what makes streamSource turn to the monitor.
    struct Case {
        const char* what;
        std::vector<std::int64_t> r;
        bool viewport;
    } cases[] = {
        {"four numbers with a size", {10, 20, 300, 200}, true},
        {"no width", {10, 20, 0, 200}, false},
        {"a negative height", {10, 20, 300, -1}, false},
        {"three numbers", {10, 20, 300}, false},
        {"none", {}, false},
    };
    for (const auto& c : cases) {
        StreamWant w = streamWantOf(Msg{.T = "stream", .N = 800, .Mon = 2, .R = c.r, .On = true});
        EXPECT_EQ(w.mon, 2) << c.what;
        EXPECT_EQ(w.outW, 800) << c.what;
        EXPECT_EQ(w.vw > 0 && w.vh > 0, c.viewport) << c.what;
        if (c.viewport) {
            EXPECT_EQ((std::vector<std::int64_t>{w.vx, w.vy, w.vw, w.vh}), c.r) << c.what;
        }
    }
}

TEST(StreamOutSize, WidthRulesAndProportion) {
    // A width of zero or less means 1600, a larger one is capped at 2560, and the source's own
    // width limits both. Height follows in proportion and is cut, not rounded: 2000 × 2560 / 3000
    // = 1706.67 gives 1706. It never drops below 1 here.
    struct Case {
        std::int64_t n;
        SourceRect src;
        OutSize out;
    } cases[] = {
        {0, {0, 0, 3840, 2160}, {1600, 900}},  // none asked: 1600
        {-5, {0, 0, 3840, 2160}, {1600, 900}},
        {0, {0, 0, 1280, 1024}, {1280, 1024}}, // never wider than the source
        {4000, {0, 0, 5120, 1440}, {2560, 720}},
        {4000, {0, 0, 3000, 2000}, {2560, 1706}},
        {800, {0, 0, 1920, 1080}, {800, 450}},
        {1, {0, 0, 1920, 1080}, {1, 1}},
        {300, {0, 0, 3000, 5}, {300, 1}}, // at least one row
    };
    for (const auto& c : cases) EXPECT_EQ(streamOutSize(c.n, c.src), c.out) << c.n << " of " << c.src.w;
    // Unlike streamOutSize, a width outside 1 to 2560 is not capped but replaced by 1600, so 2561
    // gives 1600 and not 2560.
    for (auto [n, w] : {std::pair{0, 1600}, {1, 1}, {2560, 2560}, {2561, 1600}, {-3, 1600}})
        EXPECT_EQ(lockScreenWidth(n), w) << n;
}

TEST(StreamQuality, MovingPictureAndMonitorOrder) {
    // The arguments are whether a frame went before, the changed tiles and all tiles. Of 60 tiles,
    // 15 are exactly a quarter and stay at the normal quality, while 16 tip it. A first frame
    // changes everything without counting as movement.
    EXPECT_EQ(streamQuality(false, 60, 60), qNormal) << "the first frame";
    EXPECT_EQ(streamQuality(true, 16, 60), qMoving) << "more than a quarter";
    EXPECT_EQ(streamQuality(true, 15, 60), qNormal) << "a quarter exactly";
    EXPECT_EQ(streamQuality(true, 1, 60), qNormal);

    // The sizes 1 to 4 serve as labels. Two monitors share the position 100,0, so the result also
    // shows that the sort is stable.
    std::vector<ScreenMon> mons{{100, 0, 1, 1, false}, {0, 50, 2, 2, true}, {0, 0, 3, 3, false}, {100, 0, 4, 4, true}};
    sortMonitors(mons);
    EXPECT_EQ(mons, (std::vector<ScreenMon>{{0, 0, 3, 3, false}, {0, 50, 2, 2, true}, {100, 0, 1, 1, false},
                                            {100, 0, 4, 4, true}}))
        << "by x, then y, equals in their order";
    // A pointer whose last field is true is sent as two numbers; false adds a trailing 0.
    EXPECT_EQ(cursorField({5, -6, true}), (std::vector<std::int64_t>{5, -6}));
    EXPECT_EQ(cursorField({5, -6, false}), (std::vector<std::int64_t>{5, -6, 0}));
}

// ---- Pieces of one rectangle ----

std::vector<std::uint8_t> noise(int w, int h, unsigned seed) {
    // Four bytes per pixel. Random bytes compress badly, which gives the tests large JPEGs, and
    // the same seed gives the same picture.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    std::mt19937 rng(seed);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    return px;
}

TEST(EncodePieces, CutAlongTilesToFitTheBudget) {
    const int w = 320, h = 256;
    auto px = noise(w, h, 1);
    Frame f{px, w, h};
    // Budgets are set from sizes measured here, so the cases hold whatever the encoder makes of
    // the noise.
    const std::size_t whole = encodeRect(f, {0, 0, w, h}, qNormal)->size();
    const std::size_t row = encodeRect(f, {0, 128, w, 192}, qNormal)->size();
    struct Case {
        const char* what;
        PixelRect r;
        std::size_t budget;
        std::size_t minPieces;
    } cases[] = {
        {"room for all: one piece", {0, 0, w, h}, whole, 1},
        {"a fifth of the room: five pieces or more", {0, 0, w, h}, whole / 5, 5},
        {"one tile row: cut by columns", {0, 128, w, 192}, row / 3, 3},
        {"a narrow last column and row", {256, 192, w, h}, whole, 1},
    };
    for (const auto& c : cases) {
        // Counts how often each pixel is covered. Requiring exactly 1 inside the rectangle and 0
        // outside catches gaps, overlaps and pieces that stray, which a count of pieces would
        // miss.
        std::vector<int> cover(static_cast<std::size_t>(w) * h, 0);
        std::size_t pieces = 0;
        encodePieces(f, c.r, qNormal, c.budget, [&](const PixelRect& p, Result<std::string> png) {
            ASSERT_TRUE(png) << c.what << ": " << png.error().message();
            EXPECT_LE(png->size(), c.budget) << c.what;
            // Cuts fall only on multiples of 64 from the rectangle's corner, so a piece holds
            // whole tiles except where the rectangle itself ends.
            EXPECT_EQ(p.x0 % 64, c.r.x0 % 64) << c.what;
            EXPECT_EQ(p.y0 % 64, c.r.y0 % 64) << c.what;
            Decoded d = test::decodeBase64Jpeg(*png);
            EXPECT_EQ(d.w, p.x1 - p.x0) << c.what;
            EXPECT_EQ(d.h, p.y1 - p.y0) << c.what;
            for (int y = p.y0; y < p.y1; ++y)
                for (int x = p.x0; x < p.x1; ++x) cover[static_cast<std::size_t>(y) * w + x]++;
            ++pieces;
        });
        EXPECT_GE(pieces, c.minPieces) << c.what;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                bool in = x >= c.r.x0 && x < c.r.x1 && y >= c.r.y0 && y < c.r.y1;
                ASSERT_EQ(cover[static_cast<std::size_t>(y) * w + x], in ? 1 : 0) << c.what << " at " << x << "," << y;
            }
    }
}

TEST(EncodePieces, ATileThatCannotFitComesWithAnError) {
    auto px = noise(128, 64, 2);
    Frame f{px, 128, 64};
    std::vector<PixelRect> failed, went;
    // At 500 bytes neither noisy tile fits even alone. Cutting stops at a single tile, so each
    // comes back as its own rectangle with an error, and the caller learns exactly which tiles did
    // not go.
    encodePieces(f, {0, 0, 128, 64}, qSharp, 500, [&](const PixelRect& p, Result<std::string> png) {
        (png ? went : failed).push_back(p);
    });
    EXPECT_TRUE(went.empty());
    EXPECT_EQ(failed, (std::vector<PixelRect>{{0, 0, 64, 64}, {64, 0, 128, 64}}));
}

// ---- The streamer ----

// The desktop the fake grabs copy from, scaled to what each grab asks (nearest pixel).
struct Screen {
    // Guards the fields below, since grabs arrive on the streamers' threads while the test paints
    // from its own.
    std::mutex mu;
    std::condition_variable cv;
    int w = 0, h = 0;
    std::vector<std::uint8_t> px;
    // Each grab paints this square anew first: a picture that never stands still.
    std::optional<PixelRect> animate;
    // Wraps from 255 to 0, but two grabs in a row still get different values, so the animated
    // square differs each time.
    std::uint8_t tick = 0;
    // This many further grabs fail, counted down by one with each failure.
    int failNext = 0;
    // Grabs of this output width wait until released.
    int holdWidth = 0;
    // A grab waits only while this is set and its output width equals holdWidth, so one phone can
    // be stuck while another with a different width goes on.
    bool holding = false;
    struct Grab {
        SourceRect src;
        OutSize out;
    };
    // Records each request before it can wait or fail, so held and failed grabs are counted too.
    std::vector<Grab> grabs;

    void reset(int w_, int h_, bool noisy = false) {
        std::lock_guard lk(mu);
        w = w_;
        h = h_;
        px = noisy ? noise(w, h, 5) : std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4);
        if (!noisy)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    auto* p = at(x, y);
                    // A smooth gradient keeps the JPEG small while neighbouring areas still
                    // differ. The fourth byte of a pixel stays 0.
                    p[0] = static_cast<std::uint8_t>(x / 3);
                    p[1] = static_cast<std::uint8_t>(y / 2);
                    p[2] = 90;
                }
    }
    // Takes no lock: the caller holds mu, or no streamer is running yet.
    std::uint8_t* at(int x, int y) { return px.data() + (static_cast<std::size_t>(y) * w + x) * 4; }
    // Needs mu held already. The mutex is not recursive, so calling paint from inside grab would
    // deadlock.
    void paintLocked(const PixelRect& r, std::uint8_t v) {
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x) {
                auto* p = at(x, y);
                p[0] = v;
                p[1] = static_cast<std::uint8_t>(255 - v);
                p[2] = static_cast<std::uint8_t>(v ^ 0x5a);
            }
    }
    void paint(const PixelRect& r, std::uint8_t v) {
        std::lock_guard lk(mu);
        paintLocked(r, v);
    }
    void release() {
        std::lock_guard lk(mu);
        holding = false;
        cv.notify_all();
    }

    // The order matters: the request is noted, then a hold is waited out, then a failure is used
    // up, and only a grab that succeeds advances the animation.
    Result<std::vector<std::uint8_t>> grab(const SourceRect& s, int ow, int oh) {
        std::unique_lock lk(mu);
        grabs.push_back({s, {ow, oh}});
        // Waiting gives up mu, so other grabs and paint can carry on while this one hangs.
        if (ow == holdWidth) cv.wait(lk, [&] { return !holding; });
        if (failNext > 0) {
            --failNext;
            return fail("no screen to capture");
        }
        if (animate) paintLocked(*animate, ++tick);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(ow) * oh * 4);
        // An unscaled grab of the full screen is copied in one go, which spares the per-pixel loop
        // in the most frequent case.
        if (s.x == 0 && s.y == 0 && s.w == w && s.h == h && ow == w && oh == h) {
            std::copy(px.begin(), px.end(), out.begin());
            return out;
        }
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
                // Maps the output column to a source column by whole division: with 2000 source
                // pixels shown in 500, column 3 reads source pixel 12. The clamp keeps a source
                // reaching past the screen inside the buffer.
                std::int64_t sx = std::clamp<std::int64_t>(s.x + x * s.w / ow, 0, w - 1);
                std::int64_t sy = std::clamp<std::int64_t>(s.y + y * s.h / oh, 0, h - 1);
                std::copy_n(at(static_cast<int>(sx), static_cast<int>(sy)), 4,
                            out.data() + (static_cast<std::size_t>(y) * ow + x) * 4);
            }
        return out;
    }
};

// A thin adapter: makeGrab builds a new one on each call, but all share one Screen, so a test
// controls them together.
class FakeGrab final : public ScreenGrab {
public:
    explicit FakeGrab(std::shared_ptr<Screen> s) : s_(std::move(s)) {}
    Result<std::vector<std::uint8_t>> grab(const SourceRect& src, int ow, int oh) override {
        return s_->grab(src, ow, oh);
    }
    // Each grab allocates a fresh buffer, so a returned one is simply freed.
    void giveBack(std::vector<std::uint8_t>) override {}

private:
    std::shared_ptr<Screen> s_;
};

// What one phone received, stamped with the virtual time it was written.
struct Got {
    WallTime at;
    Msg m;
    // Length of the line without its newline; left at 0 for messages noted by the sign-in route.
    std::size_t bytes;
};

// The sframes of one frame, its end marker last.
struct FrameSeen {
    // n and at come from the frame's first part; qualities holds the distinct JPEG qualities found
    // among the parts.
    std::int64_t n = 0;
    WallTime at;
    std::vector<Msg> parts;
    std::set<int> tiles; // tile indices covered, by the decoded sizes
    std::set<int> qualities;
};

// Runs the real streamer with its outside world replaced through streamPorts. A request goes
// through streamMsg to a streamer task, which captures from Screen and writes to a fake
// connection; the write handler decodes each line and files it under the phone. Time moves only
// when run advances the clock, and a test reads results after settling, when no streamer has work
// left for the current instant.
class StreamWorld : public ::testing::Test {
protected:
    static constexpr int W = 640, H = 384; // 10 by 6 tiles
    // Real time a step may take: long only under ThreadSanitizer on a busy machine.
    static constexpr std::chrono::seconds settleMost{60};

    void SetUp() override {
        // Saved before anything is replaced, so TearDown can put the ports back for later tests.
        saved = streamPorts();
        setStreamClock(&clock);
        screen->reset(W, H);
        desk = {0, 0, W, H};
        mons = {{0, 0, W, H, true}};
        auto& p = streamPorts();
        // Holds the screen by shared pointer, so a grab never outlives the picture it copies from.
        p.makeGrab = [s = screen] { return std::make_unique<FakeGrab>(s); };
        // The port functions are called from streamer tasks, so they lock mu, and a test changing
        // the lists or the pointer takes the same lock.
        p.listMonitors = [this] {
            std::lock_guard lk(mu);
            return mons;
        };
        p.virtualScreen = [this] {
            std::lock_guard lk(mu);
            return desk;
        };
        p.cursorAt = [this] {
            std::lock_guard lk(mu);
            return cursor;
        };
        p.desktopLocked = [this] { return locked.load(); };
        // Notes the offered message even when it declines. The return value says whether the route
        // has taken over the answer.
        p.logonRoute = [this](const ClientPtr&, const Msg& m) {
            std::lock_guard lk(mu);
            routed.push_back({clock.now(), m, 0});
            return routeTakes.load();
        };
        p.startTask = [tasks = tasks](std::string label, std::function<void()> fn) {
            // Counted before the task starts, not inside it. Otherwise waitNone could see zero
            // between the launch and the first line of the task.
            tasks->begin();
            startTask(std::move(label), [tasks, fn = std::move(fn)] {
                struct End {
                    // The destructor lowers the count however fn leaves. The task holds its own
                    // shared pointer to the counter, so this works even if the fixture is already
                    // gone.
                    test::TaskCount& t;
                    ~End() { t.end(); }
                } end{*tasks};
                fn();
            });
        };
        phone = addPhone();
    }

    void TearDown() override {
        // A capture still held would keep its streamer from ending, so it is released before the
        // waits. Ports and clock are restored only after the tasks are done, because running
        // streamers use them.
        screen->release();
        for (auto& [c, _] : phones) streamGone(c);
        EXPECT_TRUE(streamsSettled(settleMost));
        EXPECT_TRUE(tasks->waitNone(settleMost)) << "a streamer outlived its test";
        EXPECT_EQ(streamTasks(), 0u);
        streamPorts() = saved;
        setStreamClock(nullptr);
        setStreamPngBudget(streamPngBudget);
    }

public:
    ClientPtr addPhone() {
        auto [c, conn] = test::fakeClient();
        c->authed = true;
        // Captures the bare pointer, which serves only as the key into received. The handler runs
        // on whichever thread writes, hence the lock around the store.
        conn->onWrite([this, c = c.get()](std::string_view bytes) {
            std::string line(bytes);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            auto m = decodeMsg(line);
            ASSERT_TRUE(m) << "not a message: " << line.substr(0, 200);
            std::lock_guard lk(mu);
            received[c].push_back({clock.now(), *m, line.size()});
        });
        phones.emplace_back(c, conn);
        return c;
    }

    // Virtual time passes a millisecond at a time, each step handled before the next.
    void run(std::chrono::milliseconds d) {
        // One large jump would stamp all output of the span with its last instant. Stepping by a
        // millisecond gives the exact times the pacing tests compare.
        for (auto i = 0ms; i < d; i += 1ms) {
            clock.advance(1ms);
            ASSERT_TRUE(streamsSettled(settleMost)) << "a streamer did not settle";
        }
    }
    void settle() { ASSERT_TRUE(streamsSettled(settleMost)); }
    // Settles before returning, so whatever the request triggers at the current instant, such as a
    // first frame, has already been received.
    void send(const ClientPtr& c, Msg m) {
        streamMsg(c, m);
        settle();
    }
    // A width of 0 leaves the choice to the streamer; without a client the fixture's own phone
    // asks.
    void on(std::int64_t n = W, const ClientPtr& c = nullptr) {
        send(c ? c : phone, Msg{.T = "stream", .N = n, .On = true});
    }
    void ack(std::int64_t n, const ClientPtr& c = nullptr) { send(c ? c : phone, Msg{.T = "sack", .N = n}); }

    // Everything the phone got since the last take.
    std::vector<Got> take(const ClientPtr& c = nullptr) {
        std::lock_guard lk(mu);
        auto& all = received[(c ? c : phone).get()];
        // received only grows. taken remembers how far this phone was read, so each call returns
        // just the new messages.
        std::vector<Got> out(all.begin() + static_cast<std::ptrdiff_t>(taken[(c ? c : phone).get()]), all.end());
        taken[(c ? c : phone).get()] = all.size();
        return out;
    }
    static std::vector<Got> ofKind(const std::vector<Got>& got, const std::string& t) {
        std::vector<Got> out;
        for (const auto& g : got)
            if (g.m.T == t) out.push_back(g);
        return out;
    }
    // The frames among what was got; a frame without its end marker fails the test.
    static std::vector<FrameSeen> frames(const std::vector<Got>& got) {
        std::vector<FrameSeen> out;
        std::optional<FrameSeen> cur;
        for (const auto& g : got) {
            if (g.m.T != "sframe") continue;
            // The first sframe after a finished frame opens the next one. Other kinds of message
            // in between are skipped.
            if (!cur) cur = FrameSeen{.n = g.m.N, .at = g.at};
            EXPECT_EQ(g.m.N, cur->n) << "a frame's parts carry its number";
            EXPECT_LE(g.bytes, maxLine) << "a line past the link's limit";
            cur->parts.push_back(g.m);
            Decoded d = test::decodeBase64Jpeg(g.m.Png);
            cur->qualities.insert(test::streamQualityOf(d));
            // Tile columns are rounded up, so an output 500 wide has (500 + 63) / 64 = 8, the last
            // one narrower than 64.
            const int tw = (static_cast<int>(g.m.Sw) + 63) / 64;
            // Walks the part in steps of 64 from its corner, so a cut-off tile at the right or
            // bottom edge still counts. The index is column plus columns × row: pixel 200,130 in a
            // 640 wide frame is tile 3 + 10 × 2 = 23.
            for (auto y = g.m.Y; y < g.m.Y + d.h; y += 64)
                for (auto x = g.m.X; x < g.m.X + d.w; x += 64)
                    EXPECT_TRUE(cur->tiles.insert(static_cast<int>(x / 64 + tw * (y / 64))).second) << "a tile twice";
            if (g.m.Fin) {
                EXPECT_FALSE(g.m.Cur.empty()) << "the end marker carries the pointer";
                out.push_back(std::move(*cur));
                cur.reset();
            } else {
                EXPECT_TRUE(g.m.Cur.empty());
            }
        }
        EXPECT_FALSE(cur) << "a frame without its end marker";
        return out;
    }
    // Both directions round up: 640 by 384 gives 10 × 6 = 60 tiles, and 500 by 375 gives 8 × 6 =
    // 48.
    static std::set<int> allTiles(int w = W, int h = H) {
        std::set<int> s;
        for (int i = 0; i < ((w + 63) / 64) * ((h + 63) / 64); ++i) s.insert(i);
        return s;
    }
    std::size_t grabCount() {
        std::lock_guard lk(screen->mu);
        return screen->grabs.size();
    }
    Screen::Grab lastGrab() {
        std::lock_guard lk(screen->mu);
        return screen->grabs.back();
    }
    static std::int64_t ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

    StreamPorts saved;
    VirtualClock clock;
    std::shared_ptr<test::TaskCount> tasks = std::make_shared<test::TaskCount>();
    std::shared_ptr<Screen> screen = std::make_shared<Screen>();
    // Guards desk, mons, cursor, routed, received and taken. The screen has a mutex of its own.
    std::mutex mu;
    SourceRect desk;
    std::vector<ScreenMon> mons;
    CursorPos cursor{10, 20, true};
    // Atomic because streamer tasks read them while the test sets them without taking mu.
    std::atomic<bool> locked{false}, routeTakes{false};
    std::vector<Got> routed;
    std::vector<std::pair<ClientPtr, std::shared_ptr<test::FakeConn>>> phones;
    std::map<Client*, std::vector<Got>> received;
    std::map<Client*, std::size_t> taken;
    ClientPtr phone;
    test::LogCapture log;
};

TEST_F(StreamWorld, FirstFrameIsWholeThenOnlyWhatChanged) {
    on(0);
    EXPECT_TRUE(log.has("stream: on (monitor 0, 0 px)"));
    auto got = take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].m.T, "smon") << "the monitor list comes first";
    EXPECT_EQ(got[0].m.Mons, mons);
    auto fs = frames(got);
    ASSERT_EQ(fs.size(), 1u);
    const Msg& first = fs[0].parts.back();
    EXPECT_EQ(fs[0].parts.size(), 1u) << "one rectangle for the whole output";
    EXPECT_EQ(fs[0].n, 1);
    EXPECT_EQ(first.X, 0);
    EXPECT_EQ(first.Y, 0);
    EXPECT_EQ(first.Sw, W) << "no width asked and a narrower source: the source's width";
    EXPECT_EQ(first.Sh, H);
    EXPECT_EQ(first.R, (std::vector<std::int64_t>{0, 0, W, H}));
    EXPECT_EQ(first.Cur, (std::vector<std::int64_t>{10, 20}));
    EXPECT_EQ(fs[0].tiles, allTiles());
    EXPECT_EQ(fs[0].qualities, (std::set<int>{qNormal}));
    EXPECT_TRUE(log.has("stream: frame 1, 640x384 of 640x384 at 0,0, 60 tiles, "));

    // One pixel in the corner tile, one in the middle: those two tiles only, as two rectangles.
    ack(1);
    screen->paint({639, 383, 640, 384}, 7);
    screen->paint({200, 130, 201, 131}, 7);
    // A little more than the 66 ms between frames, so one further frame is due and a second is
    // not.
    run(70ms);
    fs = frames(take());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].n, 2);
    EXPECT_EQ(fs[0].tiles, (std::set<int>{3 + 10 * 2, 9 + 10 * 5}));
    EXPECT_EQ(fs[0].qualities, (std::set<int>{qNormal}));
    EXPECT_EQ(fs[0].parts.size(), 2u);

    // Most of the screen moves: the low quality.
    ack(2);
    // 200 rows reach into a fourth tile row, so 4 × 10 = 40 of the 60 tiles change. That is well
    // over a quarter and selects qMoving.
    screen->paint({0, 0, 640, 200}, 9);
    run(70ms);
    fs = frames(take());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].qualities, (std::set<int>{qMoving}));
    EXPECT_EQ(fs[0].tiles.size(), 40u);
}

TEST_F(StreamWorld, AStillPictureIsSentSharpOnceThenOnlyThePointer) {
    on();
    auto start = clock.now();
    ack(1);
    take();
    // The sharp pass comes after 450 ms without change, and a look may fall up to one 66 ms
    // interval later. 600 ms therefore covers the resend with some room.
    run(600ms);
    auto got = take();
    auto fs = frames(got);
    ASSERT_EQ(fs.size(), 1u) << "one sharp resend";
    EXPECT_EQ(fs[0].tiles, allTiles());
    EXPECT_EQ(fs[0].qualities, (std::set<int>{qSharp}));
    EXPECT_GT(ms(fs[0].at - start), 450);
    EXPECT_LE(ms(fs[0].at - start), 450 + 66);
    ack(fs[0].n);

    // Still: nothing but the pointer when it moves.
    run(1000ms);
    EXPECT_TRUE(take().empty());
    {
        std::lock_guard lk(mu);
        cursor = {300, 40, false};
    }
    // With the picture still, captures are further apart, so the pointer gets 300 ms to be
    // noticed. It goes out as a small message of its own, without a frame.
    run(300ms);
    got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].m.T, "scur");
    EXPECT_EQ(got[0].m.Cur, (std::vector<std::int64_t>{300, 40, 0}));

    // One tile changes: it goes at the normal quality, then alone again at the sharp one.
    screen->paint({70, 70, 80, 80}, 3);
    run(300ms);
    fs = frames(take());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].tiles, (std::set<int>{11}));
    EXPECT_EQ(fs[0].qualities, (std::set<int>{qNormal}));
    ack(fs[0].n);
    run(600ms);
    fs = frames(take());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].tiles, (std::set<int>{11})) << "only the tiles sent below the sharp quality";
    EXPECT_EQ(fs[0].qualities, (std::set<int>{qSharp}));
}

// The phone's acknowledgements pace a screen that never stands still.
TEST_F(StreamWorld, PacedByAcknowledgements) {
    // Each grab repaints the square, so there is always something new to send and only the pacing
    // holds a frame back.
    screen->animate = PixelRect{0, 0, 8, 8};
    // With the acknowledgement in hand the next frame comes at the 66 ms interval. Without it the
    // streamer gives up waiting after 2500 ms, and a late one releases the frame almost at once.
    // Only the number of the outstanding frame counts, so 2, 0 and -1 leave the full wait in
    // place.
    struct Case {
        const char* what;
        std::function<void(StreamWorld&)> meanwhile; // between the first frame and the second
        std::int64_t least, most;                    // when the second frame comes, after the first
    } cases[] = {
        {"acknowledged at once", [](StreamWorld& w) { w.ack(1); }, 66, 66},
        {"never acknowledged", [](StreamWorld&) {}, 2500, 2515},
        {"acknowledged a second late",
         [](StreamWorld& w) {
             w.run(1000ms);
             w.ack(1);
         },
         1001, 1015},
        {"acknowledged out of order: other numbers do not count",
         [](StreamWorld& w) {
             w.ack(2);
             w.ack(0);
             w.run(300ms);
             w.ack(-1);
         },
         2500, 2515},
    };
    for (const auto& c : cases) {
        on();
        auto fs = frames(take());
        ASSERT_EQ(fs.size(), 1u) << c.what;
        c.meanwhile(*this);
        // Runs to 2600 ms after the first frame however much time the case used up already: after
        // a second spent in meanwhile, 1600 ms remain.
        run(2600ms - std::chrono::milliseconds(ms(clock.now() - fs[0].at)));
        auto next = frames(take());
        ASSERT_GE(next.size(), 1u) << c.what;
        EXPECT_EQ(next[0].n, 2) << c.what;
        auto gap = ms(next[0].at - fs[0].at);
        EXPECT_GE(gap, c.least) << c.what;
        EXPECT_LE(gap, c.most) << c.what;
        // A request without On stops the stream. The next case then starts a new streamer, whose
        // frames count from 1 again.
        send(phone, Msg{.T = "stream"});
        settle();
        take();
    }
}

TEST_F(StreamWorld, CapturesFourTimesASecondOnceStill) {
    on();
    ack(1);
    run(600ms); // the sharp resend
    ack(2);
    // Together with the time already passed this leaves more than two seconds without change,
    // which is when the slower captures begin.
    run(2400ms);
    take();
    auto before = grabCount();
    run(1000ms);
    EXPECT_EQ(grabCount() - before, 4u) << "250 ms apart after 2 s without change";
    // The phone's own input: a look 40 ms later, not at the next idle tick.
    screen->paint({0, 0, 4, 4}, 1);
    auto kicked = clock.now();
    streamKick(phone);
    run(45ms);
    auto fs = frames(take());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(ms(fs[0].at - kicked), 40);
    // Another phone's input wakes no stream and starts none for that phone.
    auto stranger = addPhone();
    auto grabs = grabCount();
    streamKick(stranger);
    run(45ms);
    EXPECT_EQ(grabCount(), grabs) << "another phone's kick woke this stream";
    EXPECT_TRUE(take(stranger).empty());
    EXPECT_EQ(streamTasks(), 1u);
}

TEST_F(StreamWorld, MonitorsAndSizes) {
    {
        std::lock_guard lk(mu);
        desk = {0, 0, 3000, 1500};
        // Listed right to left on purpose: once sorted by x, the monitor at 0,300 becomes index 0.
        mons = {{1000, 0, 2000, 1500, false}, {0, 300, 1000, 800, true}};
    }
    screen->reset(3000, 1500);
    // Index 9 does not exist and selects the desktop. The viewport at 2900,1400 is shifted to
    // 2700,1300 to fit its 300 by 200, and its own width limits the output to 300 though 500 was
    // asked. The 10 by 10 one is too small, so monitor 1 is used and 1500 × 500 / 2000 gives 375
    // rows.
    struct Case {
        Msg m;
        SourceRect src;
        OutSize out;
    } cases[] = {
        {{.T = "stream", .N = 0, .Mon = 9, .On = true}, {0, 0, 3000, 1500}, {1600, 800}},
        {{.T = "stream", .N = 4000, .Mon = 9, .On = true}, {0, 0, 3000, 1500}, {2560, 1280}},
        // The list is sorted: index 0 is the monitor on the left.
        {{.T = "stream", .N = 500, .Mon = 0, .On = true}, {0, 300, 1000, 800}, {500, 400}},
        {{.T = "stream", .N = 500, .Mon = 1, .R = {2900, 1400, 300, 200}, .On = true}, {2700, 1300, 300, 200},
         {300, 200}},
        {{.T = "stream", .N = 500, .Mon = 1, .R = {5, 5, 10, 10}, .On = true}, {1000, 0, 2000, 1500}, {500, 375}},
    };
    for (const auto& c : cases) {
        send(phone, c.m);
        auto g = lastGrab();
        EXPECT_EQ(g.src, c.src) << c.m.N << " monitor " << c.m.Mon;
        EXPECT_EQ(g.out, c.out) << c.m.N << " monitor " << c.m.Mon;
        auto fs = frames(take());
        ASSERT_EQ(fs.size(), 1u);
        EXPECT_EQ(fs[0].tiles, allTiles(c.out.w, c.out.h)) << "a new view is sent whole";
        // Acknowledges and lets an interval pass, so the next case does not start with a frame
        // outstanding.
        ack(fs[0].n);
        run(70ms);
    }
    take();

    // A monitor plugged in: a new list within about 3 s, and a complete frame after it.
    {
        std::lock_guard lk(mu);
        mons.push_back({3000, 0, 800, 600, false});
    }
    run(3500ms);
    auto got = take();
    auto smon = ofKind(got, "smon");
    ASSERT_EQ(smon.size(), 1u);
    EXPECT_EQ(smon[0].m.Mons.size(), 3u);
    auto fs = frames(got);
    ASSERT_GE(fs.size(), 1u);
    EXPECT_EQ(fs.back().tiles, allTiles(500, 375));
    EXPECT_EQ(got.back().m.T, "sframe") << "the complete frame follows the list";
    // Looks at the last frame's parts and the one message before them. Finding an smon there
    // proves that the list came directly ahead of the complete frame.
    EXPECT_EQ(ofKind(std::vector<Got>(got.end() - static_cast<std::ptrdiff_t>(fs.back().parts.size()) - 1, got.end()),
                     "smon")
                  .size(),
              1u);
}

TEST_F(StreamWorld, ARepeatedRequestContinuesAndANewWidthStartsAgain) {
    on();
    ack(1);
    take();
    screen->paint({0, 0, 2, 2}, 4);
    // The request neither restarts the numbering nor forgets what was sent, so the reply holds
    // just the painted tile.
    on(); // the same view: only what changed
    auto fs = frames(take());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].tiles, (std::set<int>{0}));
    ack(fs[0].n);
    on(320);
    fs = frames(take());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].parts.back().Sw, 320);
    EXPECT_EQ(fs[0].tiles, allTiles(320, 192));
    // The log line is written when a streamer starts, so a count of 1 shows that the request for
    // 320 reused the running one.
    EXPECT_EQ(log.count("stream: on ("), 1) << "one streamer, its view changed";
}

TEST_F(StreamWorld, LockedThePhoneSeesTheSignInRouteOrTheLockedText) {
    on();
    ack(1);
    run(100ms);
    take();
    locked = true;
    auto since = clock.now();
    // Leaves room for notices at about 0, 2000 and 4000 ms. With polls each 500 ms, the 1.5 s
    // minimum works out to 2 s between them.
    run(4100ms);
    auto got = take();
    EXPECT_TRUE(frames(got).empty()) << "no frames while locked";
    auto errs = ofKind(got, "screen");
    ASSERT_EQ(errs.size(), 3u) << "a notice at once, then every 2 s (polls of 500 ms, at least 1.5 s apart)";
    for (const auto& e : errs) EXPECT_EQ(e.m.Error, uiText("lockedscreen"));
    EXPECT_EQ(ms(errs[1].at - errs[0].at), 2000);
    {
        std::lock_guard lk(mu);
        ASSERT_EQ(routed.size(), 3u) << "each notice is offered to the sign-in route first";
        EXPECT_EQ(routed[0].m.T, "screen");
        EXPECT_EQ(routed[0].m.N, W);
        EXPECT_LT(ms(routed[0].at - since), 70);
        routed.clear();
    }
    // The route takes it (the sign-in helper answered the phone itself): no text of ours.
    routeTakes = true;
    // One notice period, so the route is asked exactly once more.
    run(2000ms);
    EXPECT_TRUE(take().empty());
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(routed.size(), 1u);
    }
    // Unlocked: a new list and a complete frame.
    locked = false;
    // Longer than one 500 ms poll, so the unlock is noticed and the first complete frame is out.
    run(600ms);
    got = take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].m.T, "smon");
    auto fs = frames(got);
    ASSERT_GE(fs.size(), 1u);
    EXPECT_EQ(fs[0].tiles, allTiles());
}

TEST_F(StreamWorld, ALockedRequestAsksForTheHelpersWidth) {
    locked = true;
    // While locked the width follows lockScreenWidth, so 4000 turns into 1600 and not the 2560 a
    // normal stream would get.
    for (auto [n, want] : {std::pair{0, 1600}, {4000, 1600}, {800, 800}}) {
        {
            std::lock_guard lk(mu);
            routed.clear();
        }
        on(n);
        run(2000ms);
        std::lock_guard lk(mu);
        ASSERT_FALSE(routed.empty()) << "asked " << n;
        for (const auto& r : routed) EXPECT_EQ(r.m.N, want) << "asked " << n;
    }
}

TEST_F(StreamWorld, CaptureFailuresAndAnEmptySourceAreRetriedAfterASecond) {
    // The first attempt comes with the request and the second a second later, each reporting its
    // error. The third, after two seconds, succeeds.
    screen->failNext = 2;
    on();
    auto got = take();
    auto errs = ofKind(got, "screen");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].m.Error, "no screen to capture");
    run(1000ms);
    EXPECT_EQ(ofKind(take(), "screen").size(), 1u) << "tried again 1 s later";
    run(1000ms);
    EXPECT_EQ(frames(take()).size(), 1u);

    // No screen at all: nothing said, looked at again each second.
    send(phone, Msg{.T = "stream"});
    {
        std::lock_guard lk(mu);
        // Without a desktop or monitors there is no source, so the streamer must not even try a
        // grab; grabCount stays the same.
        desk = {};
        mons.clear();
    }
    auto before = grabCount();
    on();
    run(2500ms);
    got = take();
    EXPECT_EQ(grabCount(), before);
    EXPECT_TRUE(ofKind(got, "screen").empty());
    EXPECT_TRUE(frames(got).empty());
    {
        std::lock_guard lk(mu);
        // The monitor list stays empty here. The desktop alone is enough, since an index past the
        // list means the whole of it.
        desk = {0, 0, W, H};
    }
    run(1000ms);
    EXPECT_EQ(frames(take()).size(), 1u);
}

// A full picture of noise: its JPEG is a few times the link's line limit.
TEST_F(StreamWorld, NoLinePassesTheLineLimit) {
    const int w = 1920, h = 1080;
    {
        std::lock_guard lk(mu);
        desk = {0, 0, w, h};
        mons = {{0, 0, w, h, true}};
    }
    screen->reset(w, h, true);
    {
        std::lock_guard lk(screen->mu);
        auto whole = encodeRect(Frame{screen->px, w, h}, {0, 0, w, h}, qNormal);
        // Checks the premise: if the whole picture fitted into one line, the splitting asserted
        // below would go untested.
        ASSERT_GT(whole->size(), maxLine) << "a picture that would not fit one line";
    }
    on(w);
    auto got = take();
    auto fs = frames(got); // checks each line against the limit, and the end marker last
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_GE(fs[0].parts.size(), 2u);
    EXPECT_EQ(fs[0].tiles, allTiles(w, h));
    EXPECT_EQ(got.back().m.T, "sframe");
    EXPECT_TRUE(got.back().m.Fin);
}

// A rectangle that cannot be sent: the frame still ends, and the tile counts as never sent.
TEST_F(StreamWorld, AFailedRectangleEndsTheFrameAndIsTriedAgain) {
    // Flat tiles fit the short line; the noisy bottom-right tile, last in the frame, does not.
    {
        std::lock_guard lk(screen->mu);
        auto n = noise(64, 64, 9);
        // A row of the tile is 64 pixels of 4 bytes, hence 256. The target 576,320 is column 9 and
        // row 5, which makes it tile 59.
        for (int y = 0; y < 64; ++y) std::copy_n(n.data() + y * 256, 256, screen->at(576, 320 + y));
    }
    setStreamPngBudget(3000);
    on();
    EXPECT_TRUE(log.has("left out"));
    auto got = take();
    auto fs = frames(got);
    ASSERT_EQ(fs.size(), 1u) << "the frame ends on the last piece that went";
    auto all = allTiles();
    all.erase(59);
    EXPECT_EQ(fs[0].tiles, all);
    // The frame number is acknowledged as usual, although one of its tiles is missing.
    ack(1);
    run(500ms); // the sharp pass fails on it again
    fs = frames(take());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_FALSE(fs[0].tiles.count(59));
    ack(fs[0].n);

    // Room again: the next sharp pass sends the tile, as it was never sent at any quality.
    setStreamPngBudget(streamPngBudget);
    // Changing another tile gets the stream going again. The normal frame carries only tile 0, and
    // the sharp pass after it picks up 59 along with it.
    screen->paint({0, 0, 4, 4}, 2);
    run(100ms);
    fs = frames(take());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].tiles, (std::set<int>{0}));
    ack(fs[0].n);
    run(500ms);
    fs = frames(take());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].tiles, (std::set<int>{0, 59}));
    EXPECT_EQ(fs[0].qualities, (std::set<int>{qSharp}));
}

TEST_F(StreamWorld, StopsWhenThePhoneLeavesOrAsks) {
    on();
    ASSERT_EQ(streamTasks(), 1u);
    streamGone(phone);
    settle();
    EXPECT_EQ(streamTasks(), 0u);
    // The count covers this streamer's frames; a new streamer begins again at 1, as checked at the
    // end.
    EXPECT_TRUE(log.has("stream: off after 1 frames"));
    take();
    run(3000ms);
    EXPECT_TRUE(take().empty()) << "nothing after the stop";
    // Neither a stop nor an acknowledgement for a phone without a stream does anything.
    auto lines = log.lines().size();
    send(phone, Msg{.T = "stream"});
    send(phone, Msg{.T = "sack", .N = 1});
    streamGone(phone);
    // An unchanged number of log lines shows that the three calls did nothing worth reporting.
    EXPECT_EQ(log.lines().size(), lines);
    // Asked again: a new streamer, a complete first frame.
    on();
    auto fs = frames(take());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].n, 1);
    send(phone, Msg{.T = "stream", .On = false});
    EXPECT_EQ(streamTasks(), 0u);
}

// One phone's capture hangs: the other phone's stream, and every reader call, go on.
TEST_F(StreamWorld, OneStuckCaptureBlocksNoOtherPhone) {
    ClientPtr other = addPhone();
    {
        std::lock_guard lk(screen->mu);
        screen->holdWidth = 320;
        screen->holding = true;
    }
    // Never settled while held: the reader's calls are timed by the real clock instead.
    auto quick = [](std::function<void()> f) {
        auto done = std::async(std::launch::async, std::move(f));
        return done.wait_for(2s) == std::future_status::ready;
    };
    EXPECT_TRUE(quick([&] { streamMsg(phone, Msg{.T = "stream", .N = 320, .On = true}); }));
    EXPECT_TRUE(quick([&] { streamMsg(other, Msg{.T = "stream", .N = W, .On = true}); }));
    EXPECT_TRUE(quick([&] {
        for (int i = 0; i < 100; ++i) {
            // Repeats what a reader may do while the capture hangs: acknowledge, kick and ask
            // again for the same view. None of these may wait for the streamer.
            streamMsg(phone, Msg{.T = "sack", .N = i});
            streamKick(phone);
            streamMsg(phone, Msg{.T = "stream", .N = 320, .On = true});
        }
    }));
    bool framed = false;
    // Polls in real time for up to about four seconds. The virtual clock stands still, which is
    // enough because a first frame needs no time to pass.
    for (int i = 0; i < 400 && !framed; ++i) {
        std::this_thread::sleep_for(10ms);
        for (const auto& g : take(other)) framed = framed || (g.m.T == "sframe" && g.m.Fin);
    }
    EXPECT_TRUE(framed) << "the other phone got its first frame";
    EXPECT_TRUE(quick([&] { streamMsg(phone, Msg{.T = "stream"}); })) << "the stop does not wait for the capture";
    // The stopped streamer can end only once its capture returns. After that settling is possible
    // again, and the one remaining task belongs to the other phone.
    screen->release();
    settle();
    EXPECT_EQ(streamTasks(), 1u);
}

TEST_F(StreamWorld, AFloodOfStreamsIsBounded) {
    std::vector<ClientPtr> many;
    // One phone more than there are places. The fixture's own phone never asks, so it takes none.
    for (std::size_t i = 0; i < maxStreamTasks + 1; ++i) many.push_back(addPhone());
    for (auto& c : many) on(64, c);
    EXPECT_EQ(streamTasks(), maxStreamTasks);
    EXPECT_TRUE(log.has("stream: refused for "));
    // The refused phone gets nothing, not even the monitor list.
    EXPECT_TRUE(take(many.back()).empty());
    streamGone(many.front());
    settle();
    on(64, many.back());
    EXPECT_EQ(frames(take(many.back())).size(), 1u) << "room again once one ended";
}

} // namespace
} // namespace orv
