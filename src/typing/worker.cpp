/*
 * Takes dictated messages from a bounded queue and types them one at a time. Senders push and
 * block while the queue is full; the worker's step pops a message, drops its text if the user has
 * edited that place meanwhile, moves the focus to the message's anchor if it has one, and types or
 * pastes. After a move the worker stays away, with the way back in back_, until another place is
 * wanted or the queue stays quiet for 400 ms. The worker's fields have no lock, so one thread must
 * make all its calls.
 */
#include "typing/worker.h"

#include "base/log.h"
#include "base/quoted.h"
#include "base/task.h"
#include "base/utf.h"
#include "core/presence.h"
#include "link/client.h"
#include "link/status.h"

#include <algorithm>

namespace orv {

TypeQueue typeQueue(typeQueueSize);

void TypeQueue::push(Msg m) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(m));
    notEmpty_.notify_one();
}

Msg TypeQueue::pop() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return !q_.empty(); });
    Msg m = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return m;
}

std::optional<Msg> TypeQueue::popFor(Duration d) {
    std::unique_lock lk(mu_);
    if (!notEmpty_.wait_for(lk, d, [&] { return !q_.empty(); })) return std::nullopt;
    Msg m = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return m;
}

std::size_t TypeQueue::size() {
    std::lock_guard lk(mu_);
    return q_.size();
}

void clampPhoneInput(Msg& m) {
    m.Del = std::clamp<std::int64_t>(m.Del, 0, maxKeyPresses);
    m.N = std::clamp<std::int64_t>(m.N, 0, maxKeyPresses);
}

void queueTyping(Msg m) {
    clampPhoneInput(m);
    typeQueue.push(std::move(m));
}

void warnPhone(const std::string& text) {
    ClientPtr c;
    {
        // Only the copy is made under the lock; a slow send would otherwise keep clientsMu from
        // everyone else.
        std::lock_guard lk(clientsMu);
        c = lastActive;
    }
    if (c) c->send({.T = "cmd_result", .Text = text, .Ok = false});
}

namespace {

bool isText(const Msg& m) {
    return m.T == "type" || m.T == "replace";
}

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::int64_t u16len(std::string_view s) {
    return static_cast<std::int64_t>(utf16Length(s));
}

} // namespace

// d_ is declared before selfElevated_ and so is already filled when desk is read; the parameter d
// has been moved from by then.
TypeWorker::TypeWorker(WorkerDeps d) : d_(std::move(d)), selfElevated_(d_.desk.selfElevated()) {}

void TypeWorker::run(TypeQueue& q) {
    for (;;)
        step(q);
}

void TypeWorker::step(TypeQueue& q) {
    if (!away()) {
        handle(q.pop());
        return;
    }
    if (auto m = q.popFor(awayReturnAfter))
        handle(std::move(*m));
    else
        returnUser();
}

void TypeWorker::returnUser() {
    // The away state goes first: a failing wait or way back must not leave the worker away.
    auto back = std::move(back_);
    std::int64_t pending = pending_;
    away_.reset();
    atAnchor.reset();
    back_ = nullptr;
    pending_ = 0;
    // The keys must have landed before the focus moves, or the last of them could go to the user's
    // own window.
    guard("typing", [&] { d_.anchors.waitTyped(pending); });
    if (back) guard("typing", back);
}

void TypeWorker::handle(Msg m) {
    const AnchorPtr a = m.anchor;
    // A fault anywhere in here, the anchor port's included, loses this message only.
    guard("typing", [&] { process(m); });
    m.anchor.reset();
    if (a) guard("typing", [&] { d_.anchors.releaseAnchor(a); });
}

void TypeWorker::process(const Msg& m) {
    const AnchorPtr& a = m.anchor;
    if (isText(m) && a) {
        if (d_.anchors.frozen(a)) return;
        std::int64_t typed = d_.anchors.typedAt(a);
        // Both are Unix ns: with words first typed at 100, an edit at 150 freezes the anchor and
        // one at 90 does not. Before the first words typed is 0, and no edit counts.
        if (typed != 0 && d_.anchors.editedInWindow(a) > typed) {
            d_.anchors.freeze(a);
            logLine("the user edited where the sentence is being typed: its later words are left out");
            d_.previewSet(uiText("liveedit"), false, warnShowMs);
            return;
        }
    }
    // A message stays at the present place if it carries the same anchor, or is a key without one.
    // Text without an anchor belongs at the user's own place, so it brings the user back first.
    bool here = away() && ((a && a == away_) || (!a && m.T == "key"));
    if (away() && !here) returnUser();
    if (!here) {
        atAnchor.reset();
        // Focus anchors plug in here: a message that carries one is typed at its place.
        if (a) {
            AnchorPort::Move mv = d_.anchors.goToAnchor(a);
            if (!mv.ok) {
                lostAnchor(m);
                return;
            }
            // An empty back means the focus was there already: there is nothing to undo, so the
            // worker does not count as away and atAnchor stays null.
            if (mv.back) {
                away_ = a;
                back_ = std::move(mv.back);
                atAnchor = a;
            }
        }
    }
    // Guarded apart from the rest: after a fault part of the text may already be out, and the
    // steps below must still record it.
    guard("typing", [&] { applyInput(m); });
    if (isText(m) && a && d_.anchors.typedAt(a) == 0) d_.anchors.setTypedAt(a, unixNanos(d_.clock.now()));
    // Sizes the pause in waitTyped: del 3, text "hello" and n 0 add 3 + 5 + 1 = 9.
    if (away()) pending_ += m.Del + u16len(m.Text) + std::max<std::int64_t>(m.N, 1);
}

void TypeWorker::applyInput(const Msg& m) {
    std::string nl = m.Nl;
    if (m.T != "key" && m.Text.find('\n') != std::string::npos) {
        if (WindowId fg = d_.desk.foreground()) nl = smartNewline(nl, d_.desk.windowExe(fg), d_.desk.windowClass(fg));
    }
    // Unsure counts as locked, as for the message line before it: neither the text nor a key name
    // (keys can spell the PIN) may come back here.
    if ((!m.Text.empty() || !m.Key.empty()) && (d_.desk.desktopLocked() || pcLockedForLog())) {
        std::string key =
            m.Key.empty() ? std::string("\"\"") : fmt::format("<{} chars, PC locked: not logged>", u16len(m.Key));
        logf("input {} text=<{} chars, PC locked: not logged> del={} key={}", m.T, u16len(m.Text), m.Del, key);
    } else {
        logf("input {} text={} del={} key={} nl={}", m.T, quoted(m.Text), m.Del, quoted(m.Key), quoted(m.Nl));
    }
    warnIfElevated();

    if (m.T == "type") {
        std::string s = d_.caret.leadingSpace(m.Text, atAnchor);
        typeText(s, nl);
        d_.caret.noteTyped();
        d_.addDictated(u16len(s));
        if (s != m.Text) d_.trimmedSpace(u16len(m.Text) - u16len(s));
    } else if (m.T == "replace") {
        AnchorPtr here = atAnchor;
        auto [backspaces, s] =
            d_.anchors.liveReplace(m.anchor, m.Del, m.Text, [this, here] { return d_.caret.dropsSpace(here); });
        if (backspaces > 0) d_.engine.pressKey("backspace", backspaces);
        typeText(s, nl);
        d_.caret.noteTyped();
        // The net change: 5 backspaces and 7 new units add 2, and a shorter replacement gives a
        // negative count.
        d_.addDictated(u16len(s) - backspaces);
    } else if (m.T == "key") {
        std::int64_t n = std::max<std::int64_t>(m.N, 1);
        bool paste = lowerAscii(m.Key) == "ctrl+v";
        // The user's own clipboard is what a spoken or phone Ctrl+V means to paste.
        if (paste) d_.clip.clipboardBack();
        d_.engine.pressKey(m.Key, n);
        // Gives the target time to read the clipboard before the next message can change it.
        if (paste) d_.sleep(std::chrono::milliseconds(200));
    }
}

// Mode clipboard pastes whatever the window, and mode auto pastes when autoPastes says so for the
// length, program and window class. Other text is typed, except into windows that unicodeShy picks
// out: there keys are used if the mode is not unicode and layoutTypes accepts the text, and a
// paste is the last resort.
void TypeWorker::typeText(const std::string& s, const std::string& nl) {
    if (s.empty()) return;
    std::string mode = d_.mode();
    if (mode == "clipboard") {
        d_.engine.typeByPaste(s, nl);
        return;
    }
    WindowId fg = d_.desk.foreground();
    std::string exe, cls, title;
    if (fg) {
        exe = d_.desk.windowExe(fg);
        cls = d_.desk.windowClass(fg);
        title = d_.desk.windowTitle(fg);
    }
    auto chars = static_cast<std::int64_t>(runeCount(s));
    if (mode == "auto" && fg && autoPastes(chars, exe, cls)) {
        logf("typing: pasted {} chars (automatic) into {}", chars, quoted(cls));
        d_.engine.typeByPaste(s, nl);
        return;
    }
    if (!fg || !unicodeShy(exe, title, cls)) {
        if (mode == "unicode")
            d_.engine.typeUnicode(s, nl);
        else
            d_.engine.typeKeys(s, nl);
        return;
    }
    if (mode != "unicode" && d_.engine.layoutTypes(s, d_.engine.keyboard().inputLayout())) {
        d_.engine.typeKeys(s, nl);
        return;
    }
    logLine("typing: pasted (the keyboard layout can't type it, and this app drops Unicode keys)");
    d_.engine.typeByPaste(s, nl);
}

void TypeWorker::lostAnchor(const Msg& m) {
    logf("can't get back to where the sentence started: {} not typed", m.T);
    if (m.T != "type") return;
    // "  hi" goes to the clipboard as "hi"; a text of spaces alone leaves the clipboard as it was.
    std::size_t first = m.Text.find_first_not_of(' ');
    if (first == std::string::npos) return;
    // Telling the user it is on the clipboard when it is not would lose the text for good.
    if (!d_.clip.writeClipboard(std::string_view(m.Text).substr(first))) {
        logLine("clipboard: the text could not be put on the clipboard");
        return;
    }
    d_.previewSet(uiText("copiedback"), false, warnShowMs);
}

// Warns but does not stop the typing that follows. adminWarn keeps the last warning only: hwnd 1
// stands for the locked PC, which stays quiet for 30 s, and another value is the elevated window
// last warned about, quiet for 60 s.
void TypeWorker::warnIfElevated() {
    WallTime now = d_.clock.now();
    if (adminWarn.hwnd == 1 && now - adminWarn.at < lockedWarnEvery) return;
    if (d_.desk.desktopLocked()) {
        adminWarn = {1, now};
        logLine("the PC is locked: nothing can be typed");
        d_.warnPhone(uiText("locked"));
        return;
    }
    WindowId fg = d_.desk.foreground();
    if (!fg || selfElevated_) return;
    if (fg == adminWarn.hwnd && now - adminWarn.at < adminWarnEvery) return;
    if (!d_.desk.windowElevated(fg)) return;
    adminWarn = {fg, now};
    logLine("the foreground window runs as administrator: Windows blocks typing into it");
    std::string text = uiText("admin");
    d_.previewSet(text, false, warnShowMs);
    d_.warnPhone(text);
}

} // namespace orv
