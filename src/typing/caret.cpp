/*
 * Runs UI Automation requests one at a time on a thread of their own, and uses what they tell
 * about the caret to decide whether a phrase keeps its leading space. The Uia methods pass a
 * closure through uiaDo to run by way of slot_ and wait for it on cv_. A request can outlive its
 * caller's wait, so answers are written to shared boxes, not to the caller's stack. Caret asks for
 * the character before the caret first and falls back on the anchor or the activity marks.
 */
#include "typing/caret.h"

#include "base/log.h"
#include "base/task.h"
#include "typing/anchor.h"

#include <chrono>
#include <initializer_list>
#include <vector>

namespace orv {

Uia::Uia(UiaBackend b) : b_(std::move(b)) {}

Uia::~Uia() {
    {
        // Set under mu_, so run cannot test the flag, miss the notify and then sleep. A request
        // already running ends before the join returns; one still in slot_ is dropped.
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    // The first uiaDo starts the thread, so without a request there is nothing to join.
    if (thread_.joinable()) thread_.join();
}

void Uia::run() {
    setThreadName("uia");
    guard("uia", [this] {
        // A null client does not end the loop: requests still run with nullptr and leave their
        // empty answer, so callers need not sit out their time-out.
        UiaClient* client = b_.make ? b_.make() : nullptr;
        if (!client) logLine("UI Automation unavailable");
        for (;;) {
            std::shared_ptr<Req> r;
            {
                std::unique_lock lk(mu_);
                // Waiting callers of uiaDo and this thread share cv_, hence notify_all here and at
                // the hand-over.
                idle_ = true;
                cv_.notify_all();
                cv_.wait(lk, [&] { return slot_ != nullptr || stop_; });
                if (stop_) return;
                r = std::move(slot_);
                slot_.reset();
            }
            guard("uia call", [&] { r->fn(client); });
            // What the request holds goes with its end, before its caller hears of it.
            r->fn = nullptr;
            {
                std::lock_guard lk(mu_);
                r->done = true;
            }
            cv_.notify_all();
        }
    });
}

bool Uia::uiaDo(Duration timeout, std::function<void(UiaClient*)> req) {
    // Fixed once for both waits: with a timeout of 150 ms, 100 ms spent waiting for the thread
    // leave 50 ms for the run.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::call_once(once_, [this] { thread_ = std::thread([this] { run(); }); });
    auto r = std::make_shared<Req>();
    r->fn = std::move(req);
    std::unique_lock lk(mu_);
    // The hand-over: only an idle thread takes a request, so one given up on here leaves nothing.
    if (!cv_.wait_until(lk, deadline, [&] { return (idle_ && !slot_) || stop_; }) || stop_) return false;
    slot_ = r;
    // Once run has emptied slot_, this flag is what holds back the next caller until the current
    // request has ended.
    idle_ = false;
    cv_.notify_all();
    return cv_.wait_until(lk, deadline, [&] { return r->done; });
}

UiaElement Uia::uiaFocused(Duration timeout) {
    // Outlives this call: a late answer finds "too late" and releases what it got.
    struct Box {
        std::mutex mu;
        bool late = false;
        UiaElement el = 0;
    };
    auto box = std::make_shared<Box>();
    auto release = b_.release;
    bool ok = uiaDo(timeout, [box, release](UiaClient* c) {
        UiaElement e = c ? c->focused() : 0;
        std::lock_guard lk(box->mu);
        if (box->late) {
            if (e) release(e);
            return;
        }
        box->el = e;
    });
    std::lock_guard lk(box->mu);
    // After a time-out the request may already have stored its element, which is released here, or
    // may store it later, when it sees late and releases it itself. The box's mutex makes it one
    // or the other.
    if (!ok) {
        box->late = true;
        if (box->el) release(box->el);
        box->el = 0;
    }
    return box->el;
}

namespace {

// References of the request's own to the elements it uses, given back when the request ends:
// a request given up on still runs, and its caller releases its elements at once.
class HeldElements {
public:
    HeldElements(const UiaBackend& b, std::initializer_list<UiaElement> els) : release_(b.release) {
        for (UiaElement e : els) {
            if (!e) continue;
            b.addRef(e);
            els_.push_back(e);
        }
    }
    ~HeldElements() {
        for (UiaElement e : els_)
            release_(e);
    }
    HeldElements(const HeldElements&) = delete;
    HeldElements& operator=(const HeldElements&) = delete;

private:
    std::function<void(UiaElement)> release_;
    std::vector<UiaElement> els_;
};

} // namespace

std::pair<bool, bool> Uia::uiaSame(UiaElement a, UiaElement b) {
    if (!a || !b) return {false, false};
    struct Box {
        std::mutex mu;
        std::optional<bool> same;
    };
    auto box = std::make_shared<Box>();
    auto held = std::make_shared<HeldElements>(b_, std::initializer_list<UiaElement>{a, b});
    bool ok = uiaDo(uiaSameWait, [box, held, a, b](UiaClient* c) {
        if (!c) return;
        auto same = c->compare(a, b);
        std::lock_guard lk(box->mu);
        box->same = same;
    });
    // Drops this side's share; if the request is still running, its closure keeps the references
    // until it ends.
    held.reset();
    std::lock_guard lk(box->mu);
    if (!ok || !box->same) return {false, false};
    return {*box->same, true};
}

bool Uia::uiaSetFocus(UiaElement el) {
    if (!el) return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<HeldElements>(b_, std::initializer_list<UiaElement>{el});
    bool ok = uiaDo(uiaSetFocusWait, [done, held, el](UiaClient* c) {
        if (c && c->setFocus(el)) done->store(true);
    });
    held.reset();
    // A focus change that succeeds after the time-out still reports false here.
    return ok && done->load();
}

CaretInfo Uia::charBeforeCaret(Duration timeout) {
    struct Box {
        std::mutex mu;
        CaretInfo info;
    };
    auto box = std::make_shared<Box>();
    bool ok = uiaDo(timeout, [box](UiaClient* c) {
        if (!c) return;
        CaretInfo info = c->readCaret();
        std::lock_guard lk(box->mu);
        box->info = info;
    });
    // The empty CaretInfo has ok false, which sends spaceDropReason to its other evidence.
    if (!ok) return {};
    std::lock_guard lk(box->mu);
    return box->info;
}

bool whiteSpace(char32_t c) {
    // The ranges include both ends: 0x200A counts as white space, 0x200B does not.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A known caret outranks the flags: with 'a' before it the space stays even if the user clicked
// since. With an anchor, touchedSince is not looked at.
std::optional<std::string> spaceDropReason(const CaretInfo& c, const FocusAnchor* atAnchor, bool touchedSince) {
    if (c.ok) {
        if (c.start || whiteSpace(c.prev)) return "caret at the start of a line";
        return std::nullopt;
    }
    if (atAnchor) {
        if (atAnchor->touched) return "a key, click or window switch before the sentence";
        return std::nullopt;
    }
    if (touchedSince) return "a key, click or window switch since the last phrase";
    return std::nullopt;
}

std::optional<std::string> Caret::dropReason(const AnchorPtr& atAnchor) {
    CaretInfo c = d_.uia.charBeforeCaret(d_.wait);
    // touchedSinceTyping reads the foreground: only when the caret gave no answer.
    bool touched = !c.ok && !atAnchor && touchedSinceTyping();
    return spaceDropReason(c, atAnchor.get(), touched);
}

std::string Caret::leadingSpace(const std::string& text, const AnchorPtr& atAnchor) {
    // Text without a leading space returns before the caret is read, which can take up to d_.wait.
    if (!text.starts_with(' ')) return text;
    auto why = dropReason(atAnchor);
    if (!why) return text;
    logf("leading space dropped: {}", *why);
    // The whole run of spaces goes, not just one: "  hi" becomes "hi", and text of spaces alone
    // becomes empty.
    std::size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

bool Caret::dropsSpace(const AnchorPtr& atAnchor) {
    return dropReason(atAnchor).has_value();
}

void Caret::noteTyped() {
    // Both marks are needed: touchedSinceTyping reports a touch when touchedAt is later than this
    // time or the foreground window differs from this one.
    d_.marks.lastTypedFg.store(d_.foreground());
    d_.marks.lastTypedAt.store(unixNanos(d_.clock.now()));
}

Uia& systemUia() {
    // Deliberately not destroyed: ~Uia would join a thread that may still be inside a call at
    // exit.
    static Uia& u = *new Uia(systemUiaBackend());
    return u;
}

ActivityMarks& activityMarks() {
    static ActivityMarks& m = *new ActivityMarks;
    return m;
}

void noteTouched() {
    activityMarks().touchedAt.store(unixNanos(systemClock().now()));
}

void noteEdited(WindowId win) {
    ActivityMarks& m = activityMarks();
    // The window goes in before the time, so a reader that loads the new time first then finds
    // this window or a later one.
    m.editedWin.store(win);
    m.editedAt.store(unixNanos(systemClock().now()));
}

} // namespace orv
