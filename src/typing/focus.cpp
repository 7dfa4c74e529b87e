/*
 * Brings a window to the front and puts the keyboard focus on a control, confirming both by
 * polling. restoreFocus ties the focus steps together: settle waits until the focus stops moving,
 * setFocusWindow moves it and focusHolds checks that it stays. Thread input is attached just
 * around the acting calls and detached again before they return. waitFocus asks UI Automation
 * instead of the window port. The free functions at the end forward to one process-wide
 * FocusControl.
 */
#include "typing/focus.h"

#include "base/log.h"

#include <fmt/format.h>

namespace orv {

using std::chrono::milliseconds;

namespace {

// Together with activateEvery this caps the wait for the foreground at 15 x 20 = 300 ms.
constexpr int activateChecks = 15;
constexpr auto activateEvery = milliseconds(20);
constexpr auto activateSettle = milliseconds(80);
constexpr auto settleEvery = milliseconds(20);
constexpr int settleReads = 25; // 500 ms
constexpr int settleSame = 5;
constexpr auto holdsEvery = milliseconds(25);
constexpr auto holdFor = milliseconds(150);
constexpr int restoreTries = 3;
constexpr auto waitFocusAsk = milliseconds(100);
constexpr auto waitFocusEvery = milliseconds(30);

} // namespace

std::string shortDuration(Duration d) {
    auto ms = std::chrono::duration_cast<milliseconds>(d).count();
    // Whole seconds are tested first, so 0 gives "0s" and 2000 gives "2s"; 1500 falls through to
    // "1.5s" and 600 to "600ms".
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    if (ms > 1000) return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
    return fmt::format("{}ms", ms);
}

bool FocusControl::activate(WindowId h) {
    if (h == 0) return false;
    WindowId fg = w_.foreground();
    if (fg == h) return true;
    const std::uint32_t me = w_.currentThread();
    const std::uint32_t theirs = fg ? w_.threadOf(fg) : 0;
    // A thread attached to the foreground thread may move the foreground; a failure to attach
    // still leaves the plain call, which works when Windows allows it anyway.
    const bool attached = theirs != 0 && theirs != me && w_.attachInput(me, theirs, true);
    w_.setForegroundWindow(h);
    w_.bringWindowToTop(h);
    bool front = false;
    for (int i = 0; i < activateChecks && !front; ++i) {
        w_.sleep(activateEvery);
        front = w_.foreground() == h;
    }
    // The extra pause runs while the input is still attached; the detach below must name the same
    // thread pair as the attach.
    if (front) w_.sleep(activateSettle);
    if (attached) w_.attachInput(me, theirs, false);
    return front;
}

std::pair<WindowId, WindowId> FocusControl::guiFocus(WindowId top) {
    if (top == 0) return {0, 0};
    std::uint32_t t = w_.threadOf(top);
    if (t == 0) return {0, 0};
    auto info = w_.guiThreadInfo(t);
    if (!info) return {0, 0};
    auto [active, focus] = *info;
    // The thread may have its focus in another of its windows; that counts as no focus for top.
    if (focus != 0 && focus != top && !w_.isChild(top, focus)) focus = 0;
    return {active, focus};
}

void FocusControl::setFocusWindow(WindowId h) {
    const std::uint32_t t = w_.threadOf(h);
    if (t == 0) return;
    const std::uint32_t me = w_.currentThread();
    const bool other = t != me;
    // SetFocus only reaches a window of a thread whose input this one shares.
    if (other && !w_.attachInput(me, t, true)) return;
    w_.setFocus(h);
    if (other) w_.attachInput(me, t, false);
}

bool FocusControl::settle(WindowId top) {
    WindowId last = 0;
    int same = 0;
    for (int i = 0; i < settleReads; ++i) {
        auto [active, focus] = guiFocus(top);
        // A changed focus restarts the count at 1, a missing one at 0. At best five equal reads
        // with four pauses between them succeed after about 80 ms.
        if (active == top && focus != 0 && focus == last) {
            if (++same >= settleSame) return true;
        } else {
            same = active == top && focus != 0 ? 1 : 0;
        }
        last = focus;
        w_.sleep(settleEvery);
    }
    return false;
}

bool FocusControl::focusHolds(WindowId top, WindowId h, Duration d) {
    // Counts the pauses, not real time: for 150 ms that is seven reads with six pauses of 25 ms,
    // and one wrong read ends it.
    for (Duration held{0};; held += holdsEvery) {
        if (guiFocus(top).second != h) return false;
        if (held >= d) return true;
        w_.sleep(holdsEvery);
    }
}

bool FocusControl::restoreFocus(WindowId top, WindowId h) {
    if (h == 0) return true;
    if (!w_.isWindow(h)) return false;
    settle(top);
    for (int i = 0; i < restoreTries; ++i) {
        // Sets the focus again only if it has moved, since settle or an earlier try may have found
        // it already in place.
        if (guiFocus(top).second != h) setFocusWindow(h);
        if (focusHolds(top, h, holdFor)) return true;
    }
    logf("couldn't keep the focus on {} (it went to {})", windowClass(h), windowClass(guiFocus(top).second));
    return false;
}

bool FocusControl::waitFocus(UiaElement el, Duration limit) {
    const WallTime start = clock_.now();
    // The limit is tested between rounds, so the last query and pause can run past it.
    while (clock_.now() - start < limit) {
        if (UiaElement f = uia_.uiaFocused(waitFocusAsk)) {
            bool same = uia_.uiaSame(f, el).first;
            uia_.release(f);
            if (same) return true;
        }
        w_.sleep(waitFocusEvery);
    }
    logf("the box where the sentence started didn't take the focus in {}", shortDuration(limit));
    return false;
}

std::string FocusControl::windowClass(WindowId h) {
    if (h == 0) return "(none)";
    return w_.className(h);
}

std::string FocusControl::windowTitle(WindowId h) {
    if (h == 0) return "";
    return w_.text(h);
}

FocusControl& focusControl() {
    // Deliberately never destroyed, so code running during static destruction can still use it.
    static FocusControl& f = *new FocusControl(systemWindows(), systemUia(), systemClock());
    return f;
}

bool activate(WindowId h) {
    return focusControl().activate(h);
}
bool restoreFocus(WindowId top, WindowId h) {
    return focusControl().restoreFocus(top, h);
}
std::pair<WindowId, WindowId> guiFocus(WindowId top) {
    return focusControl().guiFocus(top);
}

} // namespace orv
