/*
 * Remembers where the focus was when a sentence began, so its text can be typed there even after
 * the user has moved on. Sentence events open, refresh and close one shared anchor under anchorMu;
 * anchorFor hands counted references to messages and releaseAnchor gives them back. For the
 * typing, goToAnchor moves the focus and returns a back step, liveReplace works out backspaces and
 * text, and waitTyped lets injected keys arrive. During such a move the user's own place is kept
 * under awayMu, so a sentence starting meanwhile is anchored there.
 */
#include "typing/anchor.h"

#include "base/log.h"
#include "base/quoted.h"
#include "base/utf.h"
#include "typing/inject.h"

#include <algorithm>
#include <thread>

namespace orv {

using std::chrono::milliseconds;

namespace {

constexpr auto typedPoll = milliseconds(10);
constexpr int typedPolls = 300; // 3 s
constexpr auto typedPause = milliseconds(150);
constexpr auto typedPerKey = milliseconds(6);
constexpr auto typedPauseMax = milliseconds(1500);

} // namespace

// Allocated once and never deleted, so no destructor runs at process exit while another thread may
// still call a port.
AnchorPorts& anchorPorts() {
    static AnchorPorts& p = *new AnchorPorts;
    return p;
}

// The returned pointer keeps the object alive but isn't counted in refs: the last counted holder
// may release its element and zero el meanwhile.
AnchorPtr Anchors::openAnchor() {
    std::lock_guard lk(anchorMu);
    return open_;
}

Anchors::Away Anchors::away() {
    std::lock_guard lk(awayMu);
    return away_;
}

void Anchors::setAway(Away a) {
    std::lock_guard lk(awayMu);
    away_ = a;
}

AnchorPtr Anchors::captureAnchor() {
    auto a = std::make_shared<FocusAnchor>();
    a->at = unixNanos(d_.clock.now());
    {
        // The worker is typing elsewhere: the user's real place is where the sentence goes.
        std::lock_guard lk(awayMu);
        if (away_.fg) {
            a->hwnd = away_.fg;
            a->el = away_.el;
            // Taken while awayMu is held: the back steps clear away_ before they release the
            // element, so an element seen here still has its reference.
            d_.uia.addRef(a->el);
            a->focus = away_.focus;
            a->touched = true;
            return a;
        }
    }
    if (WindowId pin = d_.trayPinned()) {
        logf("a sentence started from the tray icon: it goes to {}", quoted(d_.focus.windowTitle(pin)));
        a->hwnd = pin;
        a->focus = d_.focus.guiFocus(pin).second;
        a->touched = true;
        return a;
    }
    WindowId fg = d_.focus.windows().foreground();
    // With no foreground window the anchor keeps hwnd 0, and goToAnchor then moves nothing.
    if (fg == 0 || d_.workWindow(fg)) {
        a->hwnd = fg;
        a->touched = d_.marks.touchedSinceTyping(fg);
        if (fg) {
            a->focus = d_.focus.guiFocus(fg).second;
            a->el = d_.uia.uiaFocused(d_.uiaWait);
        }
        return a;
    }
    auto [top, focus] = d_.lastWork();
    logf("a sentence started with the focus on {}: it goes to {}", d_.focus.windowClass(fg),
         quoted(d_.focus.windowTitle(top)));
    a->hwnd = top;
    a->focus = top ? focus : 0;
    a->touched = true;
    return a;
}

// Needs anchorMu. The refs count, not the shared pointer's own, decides when the element is
// released: one for open_ and one for each message it was attached to.
void Anchors::unrefLocked(const AnchorPtr& a) {
    if (--a->refs > 0) return;
    d_.uia.release(a->el);
    a->el = 0;
}

void Anchors::closeLocked() {
    if (open_) unrefLocked(open_);
    open_.reset();
    anchorClosing = false;
}

void Anchors::startAnchorLocked() {
    closeLocked();
    AnchorPtr a = captureAnchor();
    a->refs = 1;
    open_ = std::move(a);
    anchorSeen = d_.clock.now();
}

// Empty text only marks the anchor as closing, because the sentence's last message may still need
// it. The next non-empty text then starts a new anchor, as it does after more than anchorStale of
// silence.
void Anchors::sentenceHeard(const std::string& text) {
    std::lock_guard lk(anchorMu);
    WallTime now = d_.clock.now();
    if (!text.empty()) {
        if (!open_ || anchorClosing || now - anchorSeen > anchorStale) startAnchorLocked();
        anchorSeen = d_.clock.now();
    } else if (open_) {
        anchorClosing = true;
    }
}

void Anchors::anchorFor(Msg& m) {
    std::lock_guard lk(anchorMu);
    const bool fresh = open_ && d_.clock.now() - anchorSeen <= anchorStale;
    auto attach = [&] {
        ++open_->refs;
        m.anchor = open_;
    };
    if (m.T == "type") {
        if (fresh) attach();
        // The message keeps its own reference: refs goes from 1 to 2 on attaching and back to 1
        // here, and releaseAnchor takes it to 0.
        closeLocked();
    } else if (m.T == "replace") {
        // After this open_ is set in either case, which attach relies on; a new start also clears
        // anchorClosing, so that sentence stays open below.
        if (!fresh) startAnchorLocked();
        anchorSeen = d_.clock.now();
        attach();
        // A "replace" after an empty "preview" is the sentence's last.
        if (anchorClosing) closeLocked();
    } else if (m.T == "key") {
        // A key neither opens an anchor nor extends or closes the current one.
        if (fresh) attach();
    }
}

void Anchors::sentenceEnded() {
    std::lock_guard lk(anchorMu);
    closeLocked();
}

void Anchors::releaseAnchor(const AnchorPtr& a) {
    if (!a) return;
    std::lock_guard lk(anchorMu);
    unrefLocked(a);
}

std::int64_t Anchors::editedInWindow(const AnchorPtr& a) {
    if (d_.marks.editedWin.load() != a->hwnd) return 0;
    return d_.marks.editedAt.load();
}

AnchorPort::Move Anchors::goToAnchor(const AnchorPtr& a) {
    if (a->hwnd == 0) return {};
    // Set once a move has landed in the wrong place: later messages of the sentence fail at once
    // instead of pulling the focus about again.
    if (a->lost) return {.ok = false};
    FocusControl& f = d_.focus;
    Uia& uia = d_.uia;
    const WindowId fg = f.windows().foreground();

    if (fg == a->hwnd) {
        // Without a touch later than the capture, the focus is taken to be in the same box still,
        // and the element lookup is spared.
        if (!a->el || d_.marks.touchedAt.load() <= a->at) return {};
        UiaElement cur = uia.uiaFocused(d_.uiaWait);
        if (!cur) return {};
        auto [same, known] = uia.uiaSame(cur, a->el);
        // A comparison that gives no answer counts as the same box, so the focus stays put.
        if (!known || same) {
            uia.release(cur);
            return {};
        }
        // Recorded before the move: a sentence that starts meanwhile belongs where the user is.
        setAway({fg, cur, 0});
        if (!uia.uiaSetFocus(a->el)) {
            setAway({});
            uia.release(cur);
            return {.ok = false};
        }
        logf("typing where the sentence started: back to its box in {}", quoted(f.windowTitle(fg)));
        // The reference to cur passes to the back step, which has to run once: until then away_
        // stays set and the element stays held.
        return {.back =
                    [this, cur] {
                        setAway({});
                        d_.uia.uiaSetFocus(cur);
                        d_.uia.release(cur);
                    },
                .ok = true};
    }

    WindowPort& w = f.windows();
    if (!w.isWindow(a->hwnd) || w.isIconic(a->hwnd)) return {.ok = false};

    const UiaElement userEl = uia.uiaFocused(d_.uiaWait);
    const WindowId userFocus = fg ? f.guiFocus(fg).second : 0;
    // The window comes first, then its child, then the element, each inside the one before.
    // Clearing away_ ahead of the release keeps captureAnchor from picking up an element being
    // given up.
    auto back = [this, fg, userEl, userFocus] {
        setAway({});
        if (fg) {
            d_.focus.activate(fg);
            d_.focus.restoreFocus(fg, userFocus);
        }
        if (userEl) {
            d_.uia.uiaSetFocus(userEl);
            d_.uia.release(userEl);
        }
    };
    // Recorded before the move, which may take seconds: a phrase of a new sentence arriving
    // meanwhile must be anchored where the user is, not where the worker is going.
    setAway({fg, userEl, userFocus});
    if (!f.activate(a->hwnd)) {
        setAway({});
        uia.release(userEl);
        return {.ok = false};
    }
    const bool restored = f.restoreFocus(a->hwnd, a->focus);
    bool confirmed = false;
    if (a->el) {
        uia.uiaSetFocus(a->el);
        confirmed = f.waitFocus(a->el, waitFocusLimit);
    }
    const WindowId now = f.guiFocus(a->hwnd).second;
    logf("typing where the sentence started: {} (the focus had moved to {}); focus on {}, started on {} (restored: "
         "{}), box confirmed: {}",
         quoted(f.windowTitle(a->hwnd)), quoted(f.windowTitle(fg)), f.windowClass(now), f.windowClass(a->focus),
         restored, confirmed);
    // With an element only its confirmation counts: in a browser every field is the same child
    // window, so the child says nothing about the field.
    const bool wrongPlace = a->el ? !confirmed : (a->focus != 0 && now != a->focus);
    if (wrongPlace) {
        back();
        a->lost = true;
        return {.ok = false};
    }
    return {.back = std::move(back), .ok = true};
}

std::pair<std::int64_t, std::string> Anchors::liveReplace(const AnchorPtr& a, std::int64_t del,
                                                          const std::string& text,
                                                          const std::function<bool()>& drops) {
    if (!a) return {del, text};
    const auto count = static_cast<std::int64_t>(runeCount(text));
    const std::int64_t old = a->liveLen;
    // The sentence's length after this edit: 5 live, 2 deleted and 3 added give 6. Deleting all 5
    // or more leaves just the new text's count.
    a->liveLen = old - del <= 0 ? count : old - del + count;
    std::int64_t backspaces = del;
    // Never more than the live text on screen: past it lies text this sentence did not type.
    if (old > 0) backspaces = std::min(del, old - (a->spaceOut ? 1 : 0));
    const bool fromStart = del >= old;
    if (fromStart && a->spaceOut) a->spaceOut = false;
    if (fromStart && text.starts_with(' ')) {
        // Asked once per anchor and then kept, so later rewrites from the start treat their
        // leading space the same way.
        if (a->liveSpace == 0) a->liveSpace = drops() ? -1 : 1;
        if (a->liveSpace == -1) {
            a->spaceOut = true;
            return {backspaces, text.substr(1)};
        }
    }
    return {backspaces, text};
}

void Anchors::waitTyped(std::int64_t pending) {
    int polls = 0;
    // Without the hook nothing is waited for here, and only the pause below remains.
    while (d_.hookInstalled() && injectedSeen.load() < injectedSent.load()) {
        if (polls++ >= typedPolls) {
            logf("keys still on their way after 3 s ({}/{})", injectedSeen.load(), injectedSent.load());
            // Credited in one exchange against the count of this moment: the hook may still be
            // counting, and may already have seen keys another sender has yet to count.
            creditUnseen(injectedSeen, injectedSent);
            break;
        }
        d_.sleep(typedPoll);
    }
    // 100 pending keys give 150 + 600 = 750 ms; from 225 keys on the pause stays at 1500 ms.
    Duration pause = typedPause + typedPerKey * std::max<std::int64_t>(pending, 0);
    d_.sleep(std::min<Duration>(pause, typedPauseMax));
}

Caret& caretRule() {
    static Caret& c = *new Caret({.uia = systemUia(),
                                  .marks = activityMarks(),
                                  .clock = systemClock(),
                                  .foreground = [] { return systemWindows().foreground(); }});
    return c;
}

// The port lambdas look up anchorPorts() at each call, so ports set after this object is built
// still take effect.
Anchors& focusAnchors() {
    static Anchors& a = *new Anchors({.focus = focusControl(),
                                      .uia = systemUia(),
                                      .marks = activityMarks(),
                                      .clock = systemClock(),
                                      .hookInstalled = [] { return anchorPorts().hookInstalled(); },
                                      .workWindow = [](WindowId h) { return anchorPorts().workWindow(h); },
                                      .lastWork = [] { return anchorPorts().lastWork(); },
                                      .trayPinned = [] { return anchorPorts().trayPinned(); },
                                      .sleep = [](Duration d) { std::this_thread::sleep_for(d); }});
    return a;
}

} // namespace orv
