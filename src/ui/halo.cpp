/*
 * Turns a frame record into pixels. renderHaloOn clears the buffer, mixes the frame's colours and
 * splits the cached pixel grid into runs, which FramePool spreads over its threads and the caller.
 * For each grid entry shadePixel blends the layers from back to front and writes only that entry's
 * four bytes, so the runs need no lock between them. The grid and the bar vector are brought up to
 * date before the pool starts and are only read while it runs. stepBars eases the bar heights
 * between frames.
 */
#include "ui/halo.h"

#include "base/log.h"
#include "base/task.h"
#include "ui/icon.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>
#include <utility>

namespace orv {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double degToRad = pi / 180;

struct Seg {
    double start, len;
};
// Degrees, in rising order without overlap, the last ending at 344: none crosses 360, so
// shadePixel can use a plain range test and stop at the first hit.
constexpr Seg haloSegs[] = {{0, 46}, {70, 24}, {120, 62}, {205, 18}, {240, 70}, {330, 14}};

// sqrt is correctly rounded in every C library (hypot is not): both builds get the same bytes.
double len(double x, double y) {
    return std::sqrt(x * x + y * y);
}

double wrap360(double v) {
    v = std::fmod(v, 360.0);
    if (v < 0) v += 360;
    return v;
}

struct Grid {
    std::vector<haloPixel> px;
    int size = -1;
    double scale = 0;
};
// Built and replaced only by the rendering thread.
Grid& grid() {
    static Grid& g = *new Grid;
    return g;
}

// Never destroyed: its workers wait on it for the life of the process.
FramePool& pool() {
    static FramePool& p = *new FramePool([](std::string label, std::function<void()> fn) {
        startTask(std::move(label), std::move(fn));
    });
    return p;
}

struct Colours {
    rgb first, second, wave, end;
    double glow;
};

// The colour so far, premultiplied, on a 0..255 scale with alpha on 0..1. over takes a plain
// colour and its coverage: 200 at 0.5 over an opaque 100 gives 150, and alpha stays 1.
struct Px {
    double r = 0, g = 0, b = 0, a = 0;
    void over(rgb l, double k) {
        r = l.r * k + r * (1 - k);
        g = l.g * k + g * (1 - k);
        b = l.b * k + b * (1 - k);
        a = k + a * (1 - k);
    }
};

std::uint8_t toByte(double v) {
    if (v <= 0) return 0;
    if (v >= 254.5) return 255;
    // Truncation is floor for a positive value; std::floor is a library call on plain x86-64, four
    // of them for every pixel of every frame.
    return static_cast<std::uint8_t>(static_cast<int>(v + 0.5));
}

void shadePixel(std::uint8_t* buf, const haloPixel& p, const haloFrame& f, const Colours& c, int size, double s) {
    const double r = p.r, th = p.th;
    const double e = 22 * s;
    Px px;
    if (p.glow > 0) {
        double h = p.glow * c.glow;
        px.r = c.first.r * h;
        px.g = c.first.g * h;
        px.b = c.first.b * h;
        px.a = h;
    }
    const double barIn = 28 * s;
    // 57.4 is the reach of a bar of height 1.2: 28 + 3 + 26.4. The spare pixel on either side
    // leaves room for the soft edge.
    if (r >= barIn - 1 && r <= 57.4 * s + 1) {
        const double step = 360.0 / haloBars;
        // k is the nearest bar's number, left unwrapped because the distance below needs its real
        // angle; only the index is wrapped. With th 0 and angle 100, k is -5: the bar is 51,
        // centred at -2.1 degrees.
        double k = std::floor((th - 0.3 * f.angle) / step + 0.5);
        int bar = static_cast<int>(std::fmod(k, haloBars));
        if (bar < 0) bar += haloBars;
        double h = f.bars[bar];
        double reach = h * 22 * s + 3 * s + barIn;
        if (r <= reach + 1) {
            // Both distances are in pixels and negative inside the bar; the angle becomes an arc
            // length at r, less half the bar's width.
            double across = std::abs(th - (k * step + 0.3 * f.angle)) * r * degToRad - 1.2 * s;
            double along = std::max(barIn - r, r - reach);
            double cov = cover(across) * cover(along) * (0.55 + 0.45 * std::min(1.0, 2 * h));
            px.over(bar % 2 == 1 ? c.second : c.first, cov);
        }
    }
    const double tickIn = 56 * s;
    if (r >= tickIn - 1 && r <= tickIn + 6 * s) {
        double m = wrap360(th - f.angle);
        // The nearest 5 degree mark, long at every 30 degrees. At m = 358 t is 72, long like the
        // mark at 0, so the two sides of the seam agree.
        double t = std::floor(m / 5 + 0.5);
        double tickLen = static_cast<long>(t) % 6 == 0 ? 5 * s : 2.2 * s;
        double cov = cover(std::max(tickIn - r, r - (tickIn + tickLen))) *
                     cover(std::abs(m - 5 * t) * r * degToRad - 0.6 * s) * 0.55;
        px.over(c.first, cov);
    }
    if (std::abs(r - 66 * s) < 2.5 * s) {
        double rel = wrap360(th - f.arcs);
        for (const Seg& g : haloSegs) {
            if (g.start <= rel && rel <= g.start + g.len) {
                px.over(c.second, cover(std::abs(r - 66 * s) - 1.5 * s) * 0.9);
                break;
            }
        }
    }
    if (std::abs(r - 76 * s) < 1.5 * s && 76 * s < size / 2.0 - 3) {
        double w = wrap360(th - 1.6 * f.angle);
        // An arc of 9 * s in degrees, about 6.8 at any scale since s cancels. The first third of
        // each period is inked.
        double dashLen = 9 * s / (pi * 76 * s / 180);
        if (w <= 250 && std::fmod(w, dashLen) < dashLen / 3) px.over(c.first, cover(std::abs(r - 76 * s) - 0.7 * s) * 0.45);
    }
    if (f.wave >= 0 && f.wave < 1) {
        double q = 1 - f.wave;
        // Fast at first, then slowing: at wave 0.5 the ring has covered 0.875 of the way from the
        // disc to the rim.
        double radius = e + (1 - q * q * q) * (size / 2.0 - 1 - e);
        double width = q * 6 * s + s;
        px.over(c.wave, cover(std::abs(r - radius) - width / 2) * q);
    }
    if (r < e + 1.5 * s) {
        double d = r - e;
        double fill = cover(d) * 0.92;
        double ring = cover(std::abs(d) - 1.2 * s);
        // The same as laying haloNavy over the pixel with fill, then the ring colour with ring.
        px.r = ring * c.first.r + (haloNavy.r * fill + px.r * (1 - fill)) * (1 - ring);
        px.g = ring * c.first.g + (haloNavy.g * fill + px.g * (1 - fill)) * (1 - ring);
        px.b = ring * c.first.b + (haloNavy.b * fill + px.b * (1 - fill)) * (1 - ring);
        px.a = ring + (1 - ring) * (fill + px.a * (1 - fill));
        if (f.done < 1) px.over(rgb{255, 255, 255}, micGlyph(p.gx, p.gy) * (1 - f.done));
        if (f.done > 0) px.over(c.end, markGlyph(f.mark, p.gx, p.gy) * f.done);
    }
    // The colours are already premultiplied, so f.alpha scales all four bytes alike. A skipped
    // pixel keeps the zeros of the cleared buffer.
    if (px.a * f.alpha > 0) {
        std::uint8_t* o = buf + p.o;
        o[0] = toByte(px.b * f.alpha);
        o[1] = toByte(px.g * f.alpha);
        o[2] = toByte(px.r * f.alpha);
        o[3] = toByte(px.a * f.alpha * 255);
    }
}

} // namespace

// The returned reference holds until a call with another size or scale refills the vector, so such
// a call must not come while a pool job still reads it.
const std::vector<haloPixel>& haloPixels(int size, double scale) {
    Grid& g = grid();
    if (g.size == size && g.scale == scale) return g.px;
    g.px.clear();
    const double half = size / 2.0;
    const double e = 22 * scale;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double dx = x + 0.5 - half, dy = y + 0.5 - half;
            double r = len(dx, dy);
            if (r > half) continue;
            double th = std::atan2(dy, dx) / degToRad;
            if (th < 0) th += 360;
            double glow = 0;
            if (r > e) {
                double d = (r - e) / (half - 1 - e);
                glow = std::exp(-5 * d * d);
            }
            g.px.push_back(haloPixel{.o = 4 * (x + size * y),
                                     .r = static_cast<float>(r),
                                     .th = static_cast<float>(th),
                                     .gx = static_cast<float>(dx / scale),
                                     .gy = static_cast<float>(dy / scale),
                                     .glow = static_cast<float>(glow)});
        }
    }
    g.size = size;
    g.scale = scale;
    return g.px;
}

void stepBars(haloFrame& f, double dt) {
    if (f.bars.size() != haloBars) f.bars.assign(haloBars, 0.0);
    double pulse = 0.5 + 0.5 * std::sin(f.now * 1000 / 260);
    // Capped at 1 so that a long step lands on the target instead of passing it: 0.033 s moves a
    // bar 59 percent of the way, 0.056 s all of it.
    double rate = std::min(1.0, 18 * dt);
    for (int i = 0; i < haloBars; ++i) {
        double weight = 0.55 + 0.45 * std::sin(2.399 * i);
        double wobble = 0.5 + 0.5 * std::sin(f.now * 7.1 + 0.9 * i);
        double target = 0.12 * f.spin * wobble + (0.6 + 0.4 * wobble) * f.level * weight + weight * pulse * f.ask * 0.2;
        f.bars[i] += (target - f.bars[i]) * rate;
    }
}

double micGlyph(double x, double y) {
    // A capsule of radius 4, then the lower half of a circle of radius 7 around (0, -1), a stem
    // and a foot. max joins them, so overlaps do not add up past 1.
    double c = cover(segDist(x, y, 0, -5.5, 0, -0.5) - 4);
    if (y > -1) c = std::max(c, cover(std::abs(len(x, y + 1) - 7) - 0.9));
    if (y > 6 && y < 10.5) c = std::max(c, cover(std::abs(x) - 0.9));
    if (std::abs(y - 10.5) < 1) c = std::max(c, cover(std::abs(x) - 3.5));
    return c;
}

double checkGlyph(double x, double y) {
    double d = std::min(segDist(x, y, -8, 0.5, -2.5, 6), segDist(x, y, -2.5, 6, 8.5, -6));
    return cover(d - 1.8);
}

double crossGlyph(double x, double y) {
    double d = std::min(segDist(x, y, -6, -6, 6, 6), segDist(x, y, -6, 6, 6, -6));
    return cover(d - 1.8);
}

double questionGlyph(double x, double y) {
    const double c45 = 5 * std::cos(pi / 4), s45 = 5 * std::sin(pi / 4) - 4;
    double a = std::atan2(y + 4, x) / degToRad;
    double d;
    // The bow is an arc of radius 5 around (0, -4), open between 45 and 170 degrees. In that gap
    // the distance is taken to the nearer of its ends, (-5, -4) and (c45, s45).
    if ((a >= -180 && a <= 45) || a >= 170)
        d = std::abs(len(x, y + 4) - 5);
    else
        d = std::min(len(x + 5, y + 4), len(x - c45, y - s45));
    d = std::min({d, segDist(x, y, c45, s45, 0, 3), segDist(x, y, 0, 3, 0, 4)});
    return std::max(cover(d - 1.6), cover(len(x, y - 8.5) - 1.9));
}

double markGlyph(int mark, double x, double y) {
    if (mark == markQuestion) return questionGlyph(x, y);
    if (mark == markCross) return crossGlyph(x, y);
    return checkGlyph(x, y);
}

int haloWorkers() {
    // hardware_concurrency may report 0 when it does not know; the clamp makes that 1.
    static const int n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
    return n;
}

void renderHalo(std::uint8_t* buf, int size, haloFrame& f, double scale) {
    renderHaloOn(buf, size, f, scale, haloWorkers());
}

void renderHaloOn(std::uint8_t* buf, int size, haloFrame& f, double scale, int workers) {
    std::fill_n(buf, static_cast<std::size_t>(size) * size * 4, std::uint8_t{0});
    if (f.alpha <= 0.003) return;
    if (f.bars.size() != haloBars) f.bars.assign(haloBars, 0.0);
    const std::vector<haloPixel>& px = haloPixels(size, scale);

    Colours c;
    c.end = f.tint == rgb{} ? haloMint : f.tint;
    c.first = mix(mix(haloCyan, haloViolet, 0.85 * f.hue), c.end, f.done);
    c.second = mix(mix(haloBlue, haloViolet, f.hue), c.end, 0.7 * f.done);
    c.wave = mix(haloCyan, c.end, f.done);
    c.glow = 0.38 + 0.1 * std::max(f.level, (0.5 + 0.5 * std::sin(f.now * 1000 / 260)) * f.ask);

    workers = std::clamp(workers, 1, 4);
    const std::size_t n = px.size();
    // Rounded up so that the runs reach n. Five pixels on 4 workers give runs of 2, 2, 1 and 0;
    // min keeps the last one's start within the grid.
    const std::size_t chunk = (n + workers - 1) / workers;
    const haloFrame& frame = f;
    // Captures locals by reference, which needs run to return only after every part has ended.
    std::function<void(int)> job = [&](int w) {
        std::size_t from = std::min(n, chunk * w), to = std::min(n, from + chunk);
        for (std::size_t i = from; i < to; ++i)
            shadePixel(buf, px[i], frame, c, size, scale);
    };
    pool().run(workers, job);
}

void gripDisc(std::uint8_t* dst, int g, const std::uint8_t* src, int size, double r) {
    const int off = (size - g) / 2;
    const double mid = g / 2.0;
    for (int y = 0; y < g; ++y) {
        for (int x = 0; x < g; ++x) {
            std::uint8_t* o = dst + 4 * (x + g * y);
            int sx = x + off, sy = y + off;
            bool inside = len(x + 0.5 - mid, y + 0.5 - mid) <= r && sx >= 0 && sy >= 0 && sx < size && sy < size;
            if (!inside) {
                std::fill_n(o, 4, std::uint8_t{0});
                continue;
            }
            std::copy_n(src + 4 * (sx + size * sy), 4, o);
        }
    }
}

rgb haloCapColor(std::string_view state) {
    if (state == "ask") return haloLilac;
    haloLook l = haloLookFor(state);
    if (l.ended) return l.tint;
    return haloMint;
}

FramePool::FramePool(Start start) : start_(std::move(start)) {}

FramePool::~FramePool() {
    std::unique_lock lk(mu_);
    stop_ = true;
    cv_.notify_all();
    // Start hands back no thread to join, so each loop counts itself out of alive_ instead. The
    // wait frees mu_ for them.
    done_.wait(lk, [this] { return alive_ == 0; });
}

int FramePool::workers() {
    std::lock_guard lk(mu_);
    return threads_;
}

void FramePool::run(int n, const std::function<void(int)>& job) {
    // One job at a time, as job_, pending_ and gen_ describe a single one. A job must not call run
    // on its own pool: it would wait for itself.
    std::lock_guard one(runMu_);
    int helpers = 0;
    if (n > 1) {
        // Held from starting the threads to publishing the job: a new worker, with seen at 0, gets
        // its first look only when the job is in place.
        std::unique_lock lk(mu_);
        while (threads_ < n - 1) {
            const int id = threads_;
            try {
                start_("halo worker", [this, id] { loop(id); });
            } catch (const std::exception& e) {
                // Counted only once started: no frame waits for a worker that never came.
                if (!std::exchange(failLogged_, true)) logf("halo worker not started: {}", e.what());
                break;
            }
            ++threads_;
            ++alive_;
        }
        helpers = std::min(n - 1, threads_);
        job_ = &job;
        active_ = helpers;
        pending_ = helpers;
        ++gen_;
        cv_.notify_all();
    }
    job(0);
    // Parts without a worker: with n = 4 and two helpers, they take 1 and 2, the caller 0 and 3.
    for (int w = helpers + 1; w < n; ++w)
        job(w);
    if (helpers > 0) {
        std::unique_lock lk(mu_);
        done_.wait(lk, [this] { return pending_ == 0; });
        job_ = nullptr;
    }
}

void FramePool::loop(int id) {
    std::uint64_t seen = 0;
    for (;;) {
        const std::function<void(int)>* job;
        {
            std::unique_lock lk(mu_);
            // The generation lets a worker take a job once, however often it wakes. One beyond
            // active_ sleeps on. run waits for pending_ to reach 0 before it publishes again, so
            // an active worker cannot miss a job.
            cv_.wait(lk, [&] { return stop_ || (gen_ != seen && id < active_); });
            if (stop_) {
                --alive_;
                done_.notify_all();
                return;
            }
            seen = gen_;
            job = job_;
        }
        (*job)(id + 1);
        std::lock_guard lk(mu_);
        if (--pending_ == 0) done_.notify_all();
    }
}

} // namespace orv
