#pragma once
// The island's model, free of windowing: its inputs, the pick of what to show, the layout, the
// animation state, the software painting into a 32-bit buffer, the cut of long dictation and the
// look setting.
#include "ui/halo.h"
#include "ui/palette.h"
#include "ui/preview.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orv {

inline constexpr int islandHidden = 0;
inline constexpr int islandCompact = 1;
inline constexpr int islandListen = 2;
inline constexpr int islandThink = 3;
inline constexpr int islandEnded = 4;
inline constexpr int islandAsk = 5;
inline constexpr int islandDictate = 6;
inline constexpr int islandText = 7;
inline constexpr int islandTimer = 8;

struct islandIn {
    std::string halo = "off", caption, text;
    int btn = btnNone;
    bool timerLine = false, listening = false;
    std::string listenTxt, typing, micOff, getReady, moment;
    bool connected = false;
    std::string offline;
    bool away = false, hidden = false, fullFg = false, always = false;
    std::string wake;
    bool hebrew = false;
    std::string speaker;
};

struct islandView {
    int kind = islandHidden;
    std::string text;
    rgb color{};
    int mark = markCheck;
    int btn = btnNone;
    int lines = 1;
    bool operator==(const islandView&) const = default;
};

struct ibox {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 == 0 && y0 == 0 && x1 == 0 && y1 == 0; }
    bool operator==(const ibox&) const = default;
};

struct islandLay {
    int w = 0, h = 0;
    ibox icon, text, aux, btn;
    int radius = 0;
    bool operator==(const islandLay&) const = default;
};

struct islandAnim {
    double now = 0, level = 0;
    std::array<double, 6> bars{};
};

// A view of 32-bit pixels (blue, green, red, alpha), rows top-down.
struct islandBuf {
    std::uint8_t* px = nullptr;
    int stride = 0;        // bytes a row
    std::size_t bytes = 0; // the whole buffer

    void blend(int x, int y, rgb c, double a);
    template <class F> void shape(F f, double cx, double cy, double r, rgb c, double alpha) {
        for (int y = static_cast<int>(cy - r - 1); y <= static_cast<int>(cy + r + 1); ++y)
            for (int x = static_cast<int>(cx - r - 1); x <= static_cast<int>(cx + r + 1); ++x)
                blend(x, y, c, alpha * f(x + 0.5 - cx, y + 0.5 - cy));
    }
};

islandView islandPick(const islandIn& in);
std::string islandWake(std::string_view names, bool hebrew);
// The island window's widest, at scale 1.
inline constexpr int islandMaxLayout = 640;
// The widest text that leaves the icon, the timer and the button inside maxW.
int islandTextRoom(const islandView& v, int auxW, double s, int maxW);
// maxW 0: no limit; otherwise the text gives way so that the whole fits, the button included.
islandLay islandLayout(const islandView& v, int textW, int textH, int auxW, double s, bool rtl, int maxW = 0);
void stepIsland(islandAnim& a, double level, double dt);
void islandPaint(islandBuf& b, const islandAnim& a, double dx, double s, const islandView& v, const islandLay& l);
void islandShape(islandBuf& b, int w, int h, int r, double s);
// The end of a text that does not fit, after "…", cut between words when a space is near.
std::string islandTail(std::string_view text, const std::function<bool(std::string_view)>& fits);

// The island look is on (the setting is not "halo"). Takes cfgMu.
bool islandOn();
// "halo" stays "halo", anything else becomes "island"; saved, then the UI thread is told.
void setLook(const std::string& look);

} // namespace orv
