#pragma once
// Focus anchors: where a spoken sentence started (top-level window, focused child, focused UI
// Automation element), so that every phrase of it is typed there even after the user clicked
// elsewhere, and dropped once the user edited there. The link dispatch opens and attaches them on
// the phones' reader tasks; the typing worker goes to them and releases them.
#include "base/port.h"
#include "link/msg.h"
#include "typing/caret.h"
#include "typing/focus.h"
#include "typing/worker.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace orv {

struct FocusAnchor {
    WindowId hwnd = 0;   // 0: wherever the focus is
    UiaElement el = 0;   // one reference held by the anchor while refs > 0
    WindowId focus = 0;  // focused child of hwnd at capture
    bool touched = false;
    std::int64_t at = 0; // capture time, Unix ns
    int refs = 0;        // under anchorMu
    // The typing worker's alone from here on.
    bool lost = false;
    std::int64_t typedAt = 0;
    bool frozen = false;
    std::int64_t liveLen = 0;   // code points of live text the phone believes are on screen
    std::int8_t liveSpace = 0;  // 0 not decided, 1 keep, -1 drop
    bool spaceOut = false;      // the screen lacks the live text's leading space
};

constexpr auto anchorStale = std::chrono::seconds(10);
constexpr auto typedWaitMax = std::chrono::seconds(3);

// What anchors need of parts above or beside them.
struct AnchorPorts {
    Port<bool()> hookInstalled{"anchor.hookInstalled"};                // the keyboard hook is in place
    Port<bool(WindowId)> workWindow{"anchor.workWindow"};              // a window that may receive text
    Port<std::pair<WindowId, WindowId>()> lastWork{"anchor.lastWork"}; // (top, focus) of the last one
    Port<WindowId()> trayPinned{"anchor.trayPinned"};                  // pinned by a tray-icon press
};
AnchorPorts& anchorPorts();

struct AnchorDeps {
    FocusControl& focus;
    Uia& uia;
    ActivityMarks& marks;
    Clock& clock;
    std::function<bool()> hookInstalled;
    std::function<bool(WindowId)> workWindow;
    std::function<std::pair<WindowId, WindowId>()> lastWork;
    std::function<WindowId()> trayPinned;
    std::function<void(Duration)> sleep;
    Duration uiaWait = uiaFocusWait; // for the focused element
};

class Anchors final : public AnchorPort {
public:
    explicit Anchors(AnchorDeps d) : d_(std::move(d)) {}

    // The link dispatch, on the phones' reader tasks.
    void sentenceHeard(const std::string& text);
    void anchorFor(Msg& m);
    void sentenceEnded();

    // The typing worker.
    bool frozen(const AnchorPtr& a) override { return a->frozen; }
    void freeze(const AnchorPtr& a) override { a->frozen = true; }
    std::int64_t typedAt(const AnchorPtr& a) override { return a->typedAt; }
    void setTypedAt(const AnchorPtr& a, std::int64_t t) override { a->typedAt = t; }
    std::int64_t editedInWindow(const AnchorPtr& a) override;
    Move goToAnchor(const AnchorPtr& a) override;
    void releaseAnchor(const AnchorPtr& a) override;
    std::pair<std::int64_t, std::string> liveReplace(const AnchorPtr& a, std::int64_t del, const std::string& text,
                                                     const std::function<bool()>& drops) override;
    void waitTyped(std::int64_t pending) override;

    // Where the user really is while the worker typed at an anchor; all 0 when it is not away.
    struct Away {
        WindowId fg = 0;
        UiaElement el = 0;
        WindowId focus = 0;
    };
    Away away();
    AnchorPtr openAnchor();

private:
    AnchorPtr captureAnchor();
    void startAnchorLocked();
    void closeLocked();
    void unrefLocked(const AnchorPtr& a);
    void setAway(Away a);

    AnchorDeps d_;
    std::mutex anchorMu;
    AnchorPtr open_;
    WallTime anchorSeen{};
    bool anchorClosing = false;
    std::mutex awayMu;
    Away away_;
};

// The process's own, on the real adapters.
Anchors& focusAnchors();

} // namespace orv
