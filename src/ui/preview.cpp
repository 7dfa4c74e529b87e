/*
 * Holds the one shared status line, chooses what the bubble shows at a given moment and computes
 * where its parts go. Setters store a line under previewMu and post wmPreview; previewPick then
 * works on a copy of it. The layout functions use only their arguments. cfgMu and previewMu are
 * taken in turn, never nested here.
 */
#include "ui/preview.h"

#include "base/utf.h"
#include "core/config.h"
#include "link/client.h"
#include "link/listen.h"
#include "link/status.h"
#include "ui/uiclock.h"
#include "ui/uithread.h"

#include <algorithm>

namespace orv {

std::mutex previewMu;
PreviewLine previewLine;

namespace {

bool rtlRune(char32_t r) {
    return (r >= 0x0590 && r <= 0x08FF) || (r >= 0xFB1D && r <= 0xFDFF) || (r >= 0xFE70 && r <= 0xFEFF);
}

// Letters of any script, told apart from digits, punctuation, symbols and emoji without a
// Unicode table: the blocks below hold no letters.
bool skippedRune(char32_t r) {
    if (r < 0x80) return !((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z'));
    if (r < 0xC0) return true;                   // Latin-1 punctuation and signs
    if (r == 0xD7 || r == 0xF7) return true;     // × ÷
    if (r >= 0x2000 && r <= 0x2BFF) return true; // punctuation, super/subscripts, symbols, arrows
    if (r >= 0x3000 && r <= 0x303F) return true; // CJK punctuation
    if (r >= 0xFE00 && r <= 0xFE0F) return true; // variation selectors
    if (r >= 0xFF00 && r <= 0xFF20) return true; // full-width punctuation and digits
    if (r >= 0x1F000 && r <= 0x1FFFF) return true; // emoji and pictographs
    if (r >= 0xE0000) return true;               // tags
    return r == 0xFFFD;
}

} // namespace

void previewSet(const std::string& text, bool sticky, int ms) {
    bool hidden;
    {
        std::lock_guard lk(cfgMu);
        hidden = cfg.HideBubble;
    }
    // A hidden bubble stores an empty, non-sticky line, which still replaces the line before it.
    std::string t = hidden ? std::string() : text;
    if (hidden) sticky = false;
    int btn = btnNone;
    // While listening, a non-empty line gets the stop button; otherwise start needs the exact
    // micoff text and a connected phone.
    if (!t.empty() && listening.load())
        btn = btnStop;
    else if (t == uiText("micoff") && phoneConnected())
        btn = btnStart;
    WallTime now = uiClock().now();
    {
        std::lock_guard lk(previewMu);
        previewLine.text = std::move(t);
        previewLine.sticky = sticky;
        previewLine.until = now + std::chrono::milliseconds(ms);
        previewLine.btnWant = btn;
    }
    postUI(wmPreview);
}

void setPreview(const std::string& text, bool sticky) {
    previewSet(text, sticky, previewHideAfter);
}
void showPreview(const std::string& text) {
    setPreview(text, false);
}
void showPreviewSticky(const std::string& text) {
    previewSet(text, true, previewHideAfter);
}
void setPreviewFor(const std::string& text, int ms) {
    previewSet(text, false, ms);
}

// Digits, spaces and signs are passed over, so in "12 abc" the letter a decides and the result is
// false. Text without letters also gives false.
bool rtlFirst(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t r = decodeRune(text, i);
        if (rtlRune(r)) return true;
        if (!skippedRune(r)) return false;
    }
    return false;
}

// Order of choice: the time's-up line, then a live status line, then the running countdown, then
// an empty pick.
PreviewPick previewPick(WallTime now) {
    PreviewLine l;
    {
        std::lock_guard lk(previewMu);
        l = previewLine;
    }
    bool hidden;
    {
        std::lock_guard lk(cfgMu);
        hidden = cfg.HideBubble;
    }
    bool counting = l.timerEnd != WallTime{};
    // Only the copy is cleared; the shared line keeps its expired text until the next previewSet.
    if (!l.sticky && l.until <= now) l.text.clear();
    if (!l.timerRang.empty() && now < l.timerRangUntil && !hidden)
        return {.text = l.timerRang, .btn = btnNone, .hideIn = l.timerRangUntil - now, .timerLine = true};
    if (!l.text.empty())
        return {.text = l.text, .btn = l.btnWant, .hideIn = l.sticky ? Duration{} : l.until - now, .timerLine = false};
    if (counting && !hidden) return {.text = countdownText(l.timerEnd - now, l.timerLabel), .timerLine = true};
    return {};
}

PreviewBoxes previewLayout(Rect client, bool button, bool rtl, int margin, int d, int gap) {
    Rect in{client.left + margin, client.top + margin, client.right - margin, client.bottom - margin};
    if (!button) return {.button = {}, .text = in};
    // Centres the button: with a client 100 high, margin 16 and d 30, the inner box runs from 16
    // to 84 and top is 16 + 38 / 2 = 35.
    int top = in.top + (in.bottom - in.top - d) / 2;
    if (rtl)
        return {.button = {in.right - d, top, in.right, top + d}, .text = {in.left, in.top, in.right - d - gap, in.bottom}};
    return {.button = {in.left, top, in.left + d, top + d}, .text = {in.left + d + gap, in.top, in.right, in.bottom}};
}

Point bubblePlace(Rect work, int w, int h, bool moved, std::int64_t bx, std::int64_t by, int bottomGap) {
    if (!moved) return {work.left + (work.right - work.left - w) / 2, work.bottom - h - bottomGap};
    // Saved points come from the file: keep them within int before placing.
    auto clampInt = [](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, -(1 << 28), 1 << 28)); };
    // The saved point is the bottom centre: bx 100 with w 300 gives -50, raised to work.left. The
    // right and bottom limits come last, so a bubble larger than the work area sticks out at the
    // left or top.
    int x = std::max(clampInt(bx) - w / 2, work.left);
    int y = std::max(clampInt(by) - h, work.top);
    if (x + w > work.right) x = work.right - w;
    if (y + h > work.bottom) y = work.bottom - h;
    return {x, y};
}

} // namespace orv
