#pragma once
// The assistant halo's software renderer: one frame of the ring into a square premultiplied BGRA
// buffer, from a small frame record. Deterministic for a given frame, size and scale; no window,
// lock or clock is touched.
#include "ui/palette.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

inline constexpr int markCheck = 0;
inline constexpr int markQuestion = 1;
inline constexpr int markCross = 2;
inline constexpr int haloBars = 56;

struct haloLook {
    bool on = false, think = false, ask = false, ended = false;
    rgb tint{};
    int mark = markCheck;
};

inline haloLook haloLookFor(std::string_view s) {
    if (s == "wake") return {.on = true};
    if (s == "think") return {.on = true, .think = true};
    if (s == "ask") return {.on = true, .ask = true};
    if (s == "done") return {.on = true, .ended = true, .tint = haloMint, .mark = markCheck};
    if (s == "miss") return {.on = true, .ended = true, .tint = haloAmber, .mark = markQuestion};
    if (s == "err") return {.on = true, .ended = true, .tint = haloRed, .mark = markCross};
    return {};
}

struct haloFrame {
    double alpha = 0, level = 0, spin = 0, hue = 0, angle = 0, arcs = 0;
    double wave = -1, done = 0;
    rgb tint{};
    int mark = markCheck;
    double ask = 0, now = 0;
    std::vector<double> bars;
};

struct haloPixel {
    std::int32_t o; // byte offset in the buffer
    float r, th, gx, gy, glow;
};

// The grid of the pixels inside the inscribed circle, cached for one (size, scale).
const std::vector<haloPixel>& haloPixels(int size, double scale);

void stepBars(haloFrame& f, double dt);

// Anti-aliased coverage of a signed distance in pixels.
inline double cover(double d) {
    if (d <= -0.5) return 1;
    if (d >= 0.5) return 0;
    return 0.5 - d;
}

double micGlyph(double x, double y);
double checkGlyph(double x, double y);
double questionGlyph(double x, double y);
double crossGlyph(double x, double y);
double markGlyph(int mark, double x, double y);

// Paints f into buf (size x size, 4 bytes a pixel). Brings f.bars to 56 entries first.
void renderHalo(std::uint8_t* buf, int size, haloFrame& f, double scale);
// The same on a given number of workers (1..4); renderHalo uses haloWorkers().
void renderHaloOn(std::uint8_t* buf, int size, haloFrame& f, double scale, int workers);
// Half the processors at process start, at least 1 and at most 4.
int haloWorkers();

// Long-lived workers for the frames: starting threads per frame would cost more than the frame.
// A worker that could not be started is left out: its part of a job runs on the caller.
class FramePool {
public:
    using Start = std::function<void(std::string label, std::function<void()> fn)>; // throws on failure
    explicit FramePool(Start start);
    // Ends the workers and waits for them (tests); the process's own pool is never destroyed.
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // Runs job(0) .. job(n - 1), job(0) on the caller, and returns when all have ended.
    void run(int n, const std::function<void(int)>& job);
    int workers();

private:
    void loop(int id);

    Start start_;
    std::mutex runMu_;
    std::mutex mu_;
    std::condition_variable cv_, done_;
    const std::function<void(int)>* job_ = nullptr;
    std::uint64_t gen_ = 0;
    int threads_ = 0, active_ = 0, pending_ = 0, alive_ = 0;
    bool stop_ = false, failLogged_ = false;
};

// The centre disc of radius r of the size x size halo image src into the g x g image dst.
void gripDisc(std::uint8_t* dst, int g, const std::uint8_t* src, int size, double r);

rgb haloCapColor(std::string_view state);

} // namespace orv
