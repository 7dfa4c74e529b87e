/*
 * Turns the program's state into the island's picture in separate steps: islandPick reduces the
 * inputs to one view, islandLayout turns that view and the measured text into boxes, and
 * islandPaint, then islandShape, write pixels into the caller's buffer. The drawing keeps nothing
 * between calls, as the animation lives in the islandAnim that stepIsland advances. islandShape
 * has to come last in a frame, since it multiplies the colours by the outline's coverage and sets
 * the alpha that blend leaves alone. Only the look setting touches shared data, the program's
 * config.
 */
#include "ui/island.h"

#include "base/utf.h"
#include "core/config.h"
#include "link/pair.h"
#include "ui/icon.h"
#include "ui/tray.h"
#include "ui/uithread.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <vector>

namespace orv {

namespace {

constexpr double pi = std::numbers::pi;

double len(double x, double y) {
    return std::sqrt(x * x + y * y);
}


bool hasHebrew(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t r = decodeRune(s, i);
        if (r >= 0x0590 && r <= 0x05FF) return true;
    }
    return false;
}

islandView view(int kind, std::string text, int lines, rgb c, int btn = btnNone, int mark = markCheck) {
    return {.kind = kind, .text = std::move(text), .color = c, .mark = mark, .btn = btn, .lines = lines};
}

struct KindLay {
    int margin, gap, tb, leastH, icon;
};

KindLay kindLay(int kind) {
    switch (kind) {
    case islandCompact: return {14, 8, 5, 28, 8};
    case islandListen: return {16, 10, 11, 38, 33};
    case islandThink: return {16, 10, 11, 38, 31};
    case islandEnded: return {16, 10, 11, 40, 20};
    case islandDictate: return {18, 10, 11, 46, 9};
    case islandTimer: return {16, 10, 11, 34, 10};
    default: return {16, 10, 11, 38, 10}; // ask, text
    }
}

std::uint8_t clampByte(double v) {
    // Rounds to nearest and saturates before the cast, because converting an out-of-range double
    // to a byte is undefined: 127.5 gives 128, 300 gives 255.
    double q = std::floor(v + 0.5);
    if (q <= 0) return 0;
    return q >= 255 ? 255 : static_cast<std::uint8_t>(q);
}

auto disc(double radius) {
    return [radius](double x, double y) { return cover(len(x, y) - radius); };
}

void paintButton(islandBuf& b, const islandView& v, const islandLay& l, double dx) {
    if (v.btn == btnNone || l.btn.empty()) return;
    double h = (l.btn.x1 - l.btn.x0) / 2.0;
    double cx = (l.btn.x0 + l.btn.x1) / 2.0 + dx, cy = (l.btn.y0 + l.btn.y1) / 2.0;
    constexpr rgb white{255, 255, 255};
    if (v.btn == btnStart) {
        b.shape(disc(h), cx, cy, h, islandGo, 1);
        double a = 0.42 * h, a2 = 0.9 * a;
        b.shape(
            [a, a2](double x, double y) {
                // The largest of three edge values is negative only inside all three edges, which
                // makes a triangle pointing right: its left side lies 0.55a left of the centre,
                // its tip at x2 = 2 * a2 = 1.8a.
                double x2 = x + 0.55 * a;
                return cover(std::max({-x2, y + x2 / 2 - a2, x2 / 2 - y - a2}));
            },
            cx, cy, 1 + a, white, 1);
        return;
    }
    b.shape(disc(h), cx, cy, h, islandStopCol, 1);
    b.shape([h](double x, double y) { return cover(std::max(std::abs(x), std::abs(y)) - 0.36 * h); }, cx, cy, h, white,
            1);
}

} // namespace

void islandBuf::blend(int x, int y, rgb c, double a) {
    // The test on x keeps a pixel past the row's end from landing in the next row: with a stride
    // of 40, x = 10 would need 44 bytes and is dropped.
    if (a <= 0 || x < 0 || y < 0 || 4 * static_cast<std::size_t>(x) + 4 > static_cast<std::size_t>(stride)) return;
    std::size_t o = static_cast<std::size_t>(y) * stride + 4 * static_cast<std::size_t>(x);
    if (o + 4 > bytes) return;
    a = std::min(a, 1.0);
    std::uint8_t* p = px + o;
    p[0] = clampByte(c.b * a + p[0] * (1 - a));
    p[1] = clampByte(c.g * a + p[1] * (1 - a));
    p[2] = clampByte(c.r * a + p[2] * (1 - a));
}

// The order of the tests is the priority: the first match wins, so a halo state beats the bubble's
// line, and that beats the speaker and the idle views.
islandView islandPick(const islandIn& in) {
    if (in.away || in.hidden) return {};
    std::string line = in.text;
    // Only the listening branch uses line: when the bubble holds the timer, the listening text or
    // the microphone-off text, it is emptied so that the branch falls back to listenTxt.
    if (in.timerLine || in.text == in.listenTxt || in.text == in.micOff) line.clear();
    haloLook st = haloLookFor(in.halo);
    if (st.ask) return view(islandAsk, in.caption, 3, haloLilac);
    if (st.ended) return view(islandEnded, in.caption, 2, st.tint, btnNone, st.mark);
    if (st.think) return view(islandThink, in.caption.empty() ? in.moment : in.caption, 1, haloViolet);
    if (st.on) {
        std::string t = line;
        if (t.empty()) {
            std::string_view l = in.listenTxt;
            constexpr std::string_view mic = "\xF0\x9F\x8E\xA4"; // U+1F3A4
            if (l.starts_with(mic)) l.remove_prefix(mic.size());
            t = trimSpace(l);
        }
        return view(islandListen, std::move(t), 1, haloCyan);
    }
    if (!in.text.empty()) {
        if (in.timerLine) return view(islandTimer, in.text, 1, haloAmber);
        // Has to stand before the next test, which would also match the get-ready text and show it
        // in the recording colour.
        if (in.listening && in.btn == btnStop && in.text == in.getReady)
            return view(islandDictate, in.text, 1, haloAmber, btnStop);
        if (in.listening && in.btn == btnStop)
            return view(islandDictate, in.text == in.listenTxt ? in.typing : in.text, 1, islandRec, btnStop);
        bool grey = in.btn == btnStart || in.text == in.micOff;
        return view(islandText, in.text, 3, grey ? islandGrey : haloCyan, in.btn);
    }
    if (!in.speaker.empty() && in.connected && !in.fullFg)
        return view(islandListen, in.speaker, 1, haloAmber, btnSpeakerOff);
    if (in.connected) {
        if (in.always && !in.fullFg) return view(islandCompact, islandWake(in.wake, in.hebrew), 1, haloMint);
        return {};
    }
    if (!in.offline.empty() && in.always && !in.fullFg) return view(islandCompact, in.offline, 1, islandGrey);
    return {};
}

std::string islandWake(std::string_view names, bool hebrew) {
    std::vector<std::string> list;
    for (std::size_t at = 0; at <= names.size();) {
        std::size_t comma = names.find(',', at);
        if (comma == std::string_view::npos) comma = names.size();
        std::string n = trimSpace(names.substr(at, comma - at));
        if (!n.empty()) list.push_back(n);
        at = comma + 1;
    }
    for (const std::string& n : list)
        if (hasHebrew(n) == hebrew) return n;
    // Names such as "," hold no name at all: the default one is shown rather than nothing.
    return list.empty() ? std::string("computer") : list.front();
}

namespace {

// Everything of a row but its text.
int islandFixedW(const islandView& v, int auxW, double s) {
    auto px = [s](double l) { return static_cast<int>(std::lround(l * s)); };
    KindLay k = kindLay(v.kind);
    int g = px(k.gap);
    // Must add up as in islandLayout with text, or the cut text would not fit. A dictation at
    // scale 1 with a 40 wide timer and a button takes 36 + 9 + 10, then 50, then 36: 141, which
    // leaves 499 of 640.
    int w = 2 * px(k.margin) + px(k.icon) + g;
    if (auxW > 0) w += g + auxW;
    if (v.btn != btnNone) w += g + px(26);
    return w;
}

} // namespace

int islandTextRoom(const islandView& v, int auxW, double s, int maxW) {
    return std::max(0, maxW - islandFixedW(v, auxW, s));
}

islandLay islandLayout(const islandView& v, int textW, int textH, int auxW, double s, bool rtl, int maxW) {
    auto px = [s](double l) { return static_cast<int>(std::lround(l * s)); };
    KindLay k = kindLay(v.kind);
    bool hasText = !v.text.empty();
    int margin = px(k.margin), icon = px(k.icon), tb = px(k.tb);
    int tw = hasText ? textW : 0, g = hasText ? px(k.gap) : 0;
    if (hasText && maxW > 0) tw = std::min(tw, islandTextRoom(v, auxW, s, maxW));
    int btn = v.btn != btnNone ? px(26) : 0;
    int leastW = px(v.kind == islandCompact ? 110 : 150);

    islandLay l;
    int w = margin + icon + g + tw;
    if (auxW > 0) w += g + auxW;
    if (btn > 0) w += g + btn;
    w += margin;
    if (w < leastW) {
        // Half of the missing width goes to the left margin, the rest stays at the right: at scale
        // 1 a listening view with 50 of text needs 125, so the margin grows from 16 to 28 to reach
        // 150.
        margin += (leastW - w) / 2;
        w = leastW;
    }
    int h = std::max(textH + 2 * tb, px(k.leastH));
    l.w = w;
    l.h = h;
    l.radius = px(std::min(20.0, k.leastH / 2.0));

    int ix = hasText ? margin : (w - icon) / 2;
    l.icon = {ix, h / 2 - icon / 2, ix + icon, h / 2 - icon / 2 + icon};
    ibox last = l.icon;
    if (tw > 0) {
        int x0 = margin + icon + g, y0 = h / 2 - textH / 2;
        l.text = {x0, y0, x0 + tw, y0 + textH};
        last = l.text;
    }
    if (auxW > 0) {
        int x0 = last.x1 + g;
        l.aux = {x0, l.text.empty() ? h / 2 - textH / 2 : l.text.y0, x0 + auxW,
                 l.text.empty() ? h / 2 - textH / 2 + textH : l.text.y1};
        last = l.aux;
    }
    if (btn > 0) {
        int x0 = last.x1 + g, y0 = h / 2 - btn / 2;
        l.btn = {x0, y0, x0 + btn, y0 + btn};
    }
    if (rtl) {
        // Swaps and reflects the x edges: 28..61 in a width of 150 becomes 89..122. Unused boxes
        // stay all zero, because a mirrored one would no longer count as empty.
        for (ibox* b : {&l.icon, &l.text, &l.aux, &l.btn})
            if (!b->empty()) *b = {w - b->x1, b->y0, w - b->x0, b->y1};
    }
    return l;
}

void stepIsland(islandAnim& a, double level, double dt) {
    a.now += dt;
    a.level += (level - a.level) * std::min(1.0, 14 * dt);
    double rate = std::min(1.0, 18 * dt);
    for (int i = 0; i < 6; ++i) {
        double seed = std::sin(2.399 * i);
        double wobble = 0.5 + 0.5 * std::sin(7.1 * a.now + 1.3 * i);
        // With a.level at 0 the target still moves between 0.18 and 0.28, so the bars keep
        // stirring in silence. seed is fixed for each bar and sets its share of the level.
        double target = 0.18 + (0.6 + 0.4 * wobble) * (0.55 + 0.45 * seed) * 0.82 * a.level + 0.1 * wobble;
        a.bars[i] += (target - a.bars[i]) * rate;
    }
}

void islandPaint(islandBuf& b, const islandAnim& a, double dx, double s, const islandView& v, const islandLay& l) {
    double cx = (l.icon.x0 + l.icon.x1) / 2.0 + dx, cy = (l.icon.y0 + l.icon.y1) / 2.0;
    double left = dx + l.icon.x0;
    switch (v.kind) {
    case islandCompact: {
        double g = 9 * s;
        b.shape(
            [g](double x, double y) {
                double t = std::max(0.0, 1 - len(x, y) / g);
                return t * t;
            },
            cx, cy, g, v.color, 0.35);
        b.shape(disc(4 * s), cx, cy, 4 * s, v.color, 1);
        break;
    }
    case islandListen:
        for (int i = 0; i < 6; ++i) {
            // hh is half the bar's height with its round ends, reach the half-length between the
            // centres of those ends. A bar value of 0 gives hh = 2 at scale 1, above r, so reach
            // stays positive.
            double r = 1.5 * s, hh = (7 * a.bars[i] + 2) * s, reach = hh - r;
            // The bounding square must reach the capsule's ends: its half-height, not its radius.
            b.shape([r, reach](double x, double y) { return cover(segDist(x, y, 0, -reach, 0, reach) - r); },
                    left + r + 6 * s * i, cy, std::max(hh, r), i % 2 == 0 ? v.color : haloBlue, 1);
        }
        break;
    case islandThink:
        for (int i = 0; i < 3; ++i) {
            // Each dot runs 0.9 radians behind the one before, in a cycle of 1.2 s; cutting the
            // negative half of the sine lets it rest for half of the cycle.
            double k = std::max(0.0, std::sin(a.now * 2 * pi / 1.2 - 0.9 * i));
            double r = 3.5 * s;
            b.shape(disc(r), left + r + 12 * s * i, cy - 3 * s * k, r, v.color, 0.45 + 0.55 * k);
        }
        break;
    case islandEnded: {
        double r = 10 * s, u = 0.62 * s;
        int mark = v.mark;
        b.shape(disc(r), cx, cy, r, v.color, 1);
        b.shape([mark, u](double x, double y) { return markGlyph(mark, x / u, y / u); }, cx, cy, r, islandBg, 1);
        break;
    }
    case islandDictate:
        b.shape(disc(4.5 * s), cx, cy, 4.5 * s, v.color, 0.65 + 0.35 * (0.5 + 0.5 * std::sin(a.now * 2 * pi / 1.2)));
        break;
    case islandAsk:
    case islandText:
    case islandTimer: b.shape(disc(5 * s), cx, cy, 5 * s, v.color, 1); break;
    default: break;
    }
    paintButton(b, v, l, dx);
}

void islandShape(islandBuf& b, int w, int h, int r, double s) {
    const double e = 1.2 * s;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double px = x + 0.5, py = y + 0.5;
            double d;
            // d is the signed distance to the outline, negative inside. Only the lower corners are
            // rounded, and the last case has no term for the top edge, so that side stays square
            // and has no border line.
            if (py > h - r && px < r)
                d = len(px - r, py - (h - r)) - r;
            else if (py > h - r && px > w - r)
                d = len(px - (w - r), py - (h - r)) - r;
            else
                d = std::max({-px, px - w, py - h});
            std::size_t o = static_cast<std::size_t>(y) * b.stride + 4 * static_cast<std::size_t>(x);
            if (o + 4 > b.bytes || 4 * x + 4 > b.stride) continue;
            std::uint8_t* p = b.px + o;
            if (d < -e - 1) {
                // Well inside the outline the colours stay, but alpha must be written: GDI text
                // leaves zero in that byte.
                p[3] = 255;
                continue;
            }
            b.blend(x, y, islandEdge, 0.9 * cover(std::abs(d + e / 2) - e / 2));
            // Colour is multiplied by the same coverage as alpha, the premultiplied form
            // UpdateLayeredWindow expects: at k = 0.5 a 200 becomes 100 with alpha 128. A second
            // run over the same pixels would darken the rim.
            double k = cover(d);
            p[0] = clampByte(p[0] * k);
            p[1] = clampByte(p[1] * k);
            p[2] = clampByte(p[2] * k);
            p[3] = clampByte(255 * k);
        }
    }
}

std::string islandTail(std::string_view text, const std::function<bool(std::string_view)>& fits) {
    if (fits(text)) return std::string(text);
    std::vector<std::size_t> at; // byte offset of each character
    for (std::size_t i = 0; i < text.size();) {
        at.push_back(i);
        decodeRune(text, i);
    }
    const std::size_t n = at.size();
    auto from = [&](std::size_t k) {
        std::string_view rest = k < n ? text.substr(at[k]) : std::string_view();
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        return "\xE2\x80\xA6" + std::string(rest);
    };
    // The smallest k in 1..n whose tail fits; when none does, k stays n and only "…" is left.
    std::size_t lo = 1, hi = n;
    // Relies on fits being monotone: if a tail fits, each shorter one must too. About ten
    // measurements settle a text of 1000 characters.
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (fits(from(mid)))
            hi = mid;
        else
            lo = mid + 1;
    }
    // An empty text that does not fit leaves lo at 1 with n at 0; the minimum brings k back to 0.
    std::size_t k = std::min(lo, n);
    // Moves the cut forward to the next word start, at most 11 characters on: "hello brave world"
    // cut at 8, inside "brave", moves to 12 and gives "…world". With no space that near, the word
    // stays cut.
    for (std::size_t i = k; i < n && i < k + 12; ++i) {
        if (i >= 1 && text[at[i - 1]] == ' ') {
            k = i;
            break;
        }
    }
    return from(k);
}

bool islandOn() {
    std::lock_guard lk(cfgMu);
    return cfg.Look != "halo";
}

void setLook(const std::string& look) {
    std::string v = look == "halo" ? "halo" : "island";
    withConfig([&](Config& c) { c.Look = v; });
    postUI(wmLook);
    refreshStatus();
}

} // namespace orv
