#pragma once
// The halo look's frames, free of Win32: when the halo starts and stops, its placement, the 33 ms
// animation of the frame record, and the caption pill below it. The window adapter performs what
// it decides through HaloEnv; tests drive it on a virtual clock.
#include "base/clock.h"
#include "ui/halo.h"
#include "ui/preview.h"

#include <cstdint>
#include <optional>
#include <string>

namespace orv {

inline constexpr unsigned haloTimerID = 1;
inline constexpr int haloFrameMs = 33;

struct HaloSettings {
    bool hideBubble = false;
    bool haloMoved = false, bubbleMoved = false;
    std::int64_t haloX = 0, haloY = 0, bubbleX = 0, bubbleY = 0;
};

// The halo's top-left corner: at the user's centre when moved, else over the bubble's anchor,
// pulled back into the work area (the top edge winning). gap, bubbleH and overlap are the scaled
// 28, 54 and 18 pixels.
Point haloPlace(Rect work, int size, const HaloSettings& s, int gap, int bubbleH, int overlap);

// v moved towards target by at most step, never past it.
double approach(double v, double target, double step);

// A COLORREF: red in the low byte.
std::uint32_t haloInk(rgb c);

class HaloEnv {
public:
    virtual ~HaloEnv() = default;
    virtual HaloSettings settings() = 0; // under cfgMu
    virtual bool away() = 0;             // no one at the PC
    virtual Rect workArea() = 0;
    virtual int scaled(int px) = 0;
    virtual void frameTimer(bool on) = 0; // timer 1 every 33 ms
    // The halo (and the grip centred on it) shown at (x, y).
    virtual void place(int x, int y) = 0;
    virtual void hide() = 0; // halo and grip
    // The halo window's current top-left (the drag moves it).
    virtual Point haloAt() = 0;
    // Paints the frame into the halo and the grip and updates both windows.
    virtual void render(haloFrame& f) = 0;
    // The caption window; nothing of the rest is called without one.
    virtual bool hasCaption() = 0;
    virtual int capWidth(const std::string& text) = 0;
    virtual void capText(const std::string& text, std::uint32_t ink, bool rtl) = 0;
    virtual void capAlpha(int alpha) = 0;
    virtual void capPlace(Rect r) = 0; // shown, pill-shaped
    virtual void capHide() = 0;
};

class HaloFrames {
public:
    HaloFrames(HaloEnv& env, int size, double scale) : env_(env), size_(size), scale_(scale) {}

    void changed(WallTime now); // wmHalo and a look change, in the halo look
    void stop();                // to the island look
    void tick(WallTime now);    // timer 1
    void placeHalo();
    void dragging(bool on) { dragging_ = on; }

    bool on() const { return on_; }
    const haloFrame& frame() const { return f_; }
    const std::string& shown() const { return shown_; }
    bool capOn() const { return capOn_; }
    const std::string& capText() const { return capText_; }
    std::uint32_t capInk() const { return capInk_; }
    int capW() const { return capW_; }
    Rect capAt() const { return capAt_; }

private:
    void capTick(const std::string& state, const std::string& want, double alpha);
    void capHide();

    HaloEnv& env_;
    int size_;
    double scale_;
    bool on_ = false, dragging_ = false;
    haloFrame f_;
    std::optional<WallTime> last_;
    WallTime wave_{};
    std::string shown_ = "off";

    std::string capText_;
    std::uint32_t capInk_ = 0;
    bool capOn_ = false;
    int capW_ = 0;
    Rect capAt_{};
};

} // namespace orv

namespace orv {

// UI thread: the halo look's three windows (none on the host). haloChanged starts the halo when
// the wanted state is on; haloStop hides it at once (the island look).
void createHaloWindows();
void haloChanged();
void haloStop();

} // namespace orv
