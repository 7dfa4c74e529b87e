#pragma once
// The island's frames, free of Win32: what to show, when to run frames and at which rate, the
// fades, the size animation, translucency under the mouse, the button, the wheel and drop mode.
// The window adapter performs what it decides through IslandEnv; tests drive it on a virtual clock.
#include "base/clock.h"
#include "ui/island.h"
#include "ui/preview.h"

#include <array>
#include <optional>
#include <string>

namespace orv {

inline constexpr int islandFastMs = 33;
inline constexpr int islandSlowMs = 100;
inline constexpr unsigned islandTimerID = 1;
inline constexpr unsigned islandWatchID = 2;

struct IslandScreen {
    Rect work;
    bool full = false;
};

struct IslandMeasured {
    std::string shown; // the text after the tail cut
    bool rtl = false;
    islandLay lay;
};

class IslandEnv {
public:
    virtual ~IslandEnv() = default;
    // Everything but the bubble's line and the full-screen flag, which the frames own.
    virtual islandIn input(WallTime now) = 0;
    virtual bool lookOn() = 0;
    virtual bool listeningNow() = 0;
    virtual IslandScreen screen() = 0;
    virtual IslandMeasured measure(const islandView& v, const std::string& aux) = 0;
    virtual Point cursor() = 0;
    virtual bool leftDown() = 0; // the primary button, as the user set the buttons
    virtual int opacity() = 0;   // the bubble's, 0 to 255: a change is pushed even to a still island
    virtual double level(const islandView& v) = 0;
    virtual void showWindow() = 0;
    virtual void hideWindow() = 0;
    virtual void frameTimer(int ms) = 0; // 0 stops it
    virtual void watchTimer(bool on) = 0;
    virtual void render(int w, int h, int dx) = 0;
    virtual void blit(int x, int y, int w, int h, double alpha) = 0; // alpha before the bubble's opacity
    virtual void setStyle(bool clickThrough, bool acceptFiles) = 0;
    virtual void dropMode(bool on) = 0; // the prompt, and the message filter for drops
    virtual void button(int btn) = 0;   // a task
    virtual void wheel(int notches) = 0;
};

class IslandFrames {
public:
    explicit IslandFrames(IslandEnv& env, double scale, int maxW, int maxH)
        : env_(env), s_(scale), maxW_(maxW), maxH_(maxH) {}

    // The bubble's line in the island look.
    std::string preText;
    int preBtn = btnNone;
    bool preTimer = false;

    void refresh(WallTime now);
    void tick(WallTime now);
    void stop();
    void watch(WallTime now); // timer 2
    bool wheelAt(std::int32_t x, std::int32_t y, int delta);
    void buttonUp();
    bool takesClicks() const { return hot_ || drop_; }
    // A drop arrived: true when it is to be acted on (drop mode was on); drop mode ends.
    bool dropArrived();

    bool ticking() const { return ticking_; }
    bool dropOn() const { return drop_; }
    bool hot() const { return hot_; }
    double alpha() const { return alpha_; }
    double nearness() const { return near_; }
    const islandView& current() const { return cur_; }
    const islandView& wanted() const { return want_; }
    const islandLay& layout() const { return lay_; }
    const std::string& shown() const { return shown_; }
    const std::string& aux() const { return aux_; }
    bool rtl() const { return rtl_; }
    const islandAnim& anim() const { return an_; }

private:
    struct Picked {
        islandView view;
        std::string aux;
    };
    Picked pick(WallTime now);
    void screenCheck(WallTime now);
    void setHot(bool on);
    void setDrop(bool on);
    bool dropWatch(bool inside, WallTime now);

    IslandEnv& env_;
    double s_;
    int maxW_, maxH_;

    islandView want_, cur_;
    islandLay lay_;
    std::string shown_, aux_, wantAux_;
    bool rtl_ = false;

    double w_ = 0, h_ = 0, alpha_ = 0, near_ = 0;
    islandAnim an_;
    std::optional<WallTime> last_;
    bool ticking_ = false, fast_ = false;
    std::optional<std::string> drawn_;
    std::array<int, 6> at_{};

    Rect work_;
    bool full_ = false;
    std::optional<WallTime> screenAt_;

    bool hot_ = false, clicked_ = false, wasOn_ = false;
    WallTime listenAt_{};
    Rect wheelBox_;
    int wheelAcc_ = 0;

    bool drop_ = false, dropDown_ = false, dropOut_ = false;
    std::optional<WallTime> dropSince_, dropOff_;
};

// The inputs of the pick from the program's state (the bubble's line and full-screen flag left
// empty).
islandIn islandInput(WallTime now);

} // namespace orv

namespace orv {

// Wheel notches over the island, handed to the volume one batch at a time on one worker, so
// that quick turns neither race each other nor get lost.
void queueWheel(int notches);

} // namespace orv
