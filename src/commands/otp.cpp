/*
 * Puts a one-time code on the clipboard, announces it and later takes it off again. handleOtp
 * checks the digits, writes them and starts the clear timer, while otpPasted starts a shorter one;
 * both lead to otpClear through the spawn hook. runMu covers a whole write or clear, and otpMu
 * only the held state, with the clipboard calls made outside it. Where both are taken, runMu comes
 * first.
 */
#include "commands/otp.h"

#include "base/log.h"
#include "base/utf.h"
#include "link/status.h"
#include "typing/clipboard.h"

#include <fmt/format.h>

namespace orv {

std::optional<std::string> otpDigits(std::string_view code) {
    std::string_view t = trimAscii(code);
    // Eleven characters are ten digits and one separator.
    if (t.size() < 3 || t.size() > 11) return std::nullopt;
    std::string digits;
    int gaps = 0;
    for (char ch : t) {
        if (ch >= '0' && ch <= '9')
            digits += ch;
        else if (ch == ' ' || ch == '-')
            ++gaps;
        else
            return std::nullopt;
    }
    // "123-456" has one gap and gives "123456"; "12 34 56" has two and is refused.
    if (gaps > 1 || digits.size() < 3 || digits.size() > 10) return std::nullopt;
    return digits;
}

// Any key other than "copied" gives the failure text.
std::string otpText(std::string_view key, std::string_view code, std::string_view lang) {
    bool he = hebrew(lang);
    if (key == "copied")
        return he ? fmt::format("🔑 הקוד {} הועתק. הדביקו עם Ctrl+V", code)
                  : fmt::format("🔑 Code {} copied. Paste it with Ctrl+V", code);
    return he ? fmt::format("🔑 הגיע קוד {}, אבל לא הצלחתי להעתיק אותו", code)
              : fmt::format("🔑 Code {} arrived, but couldn't be copied", code);
}

OneTimeCodes::OneTimeCodes(ClipboardService& clip, Clock& clock, Hooks hooks)
    : clip_(clip), clock_(clock), hooks_(std::move(hooks)) {
    // Without a hook the work runs at once on the calling thread, so the timers can call spawn
    // unchecked.
    if (!hooks_.spawn) hooks_.spawn = [](std::function<void()> fn) { fn(); };
}

OneTimeCodes::~OneTimeCodes() {
    std::lock_guard lk(otpMu);
    if (otpTimer) otpTimer->stop();
    if (pasteTimer_) pasteTimer_->stop();
}

bool OneTimeCodes::held() {
    std::lock_guard lk(otpMu);
    return !otpLast.empty();
}

void OneTimeCodes::handleOtp(const std::string& code) {
    auto digits = otpDigits(code);
    if (!digits) {
        logf("otp: ignored a malformed code ({} chars)", trimAscii(code).size());
        return;
    }
    std::lock_guard run(runMu);
    bool first;
    {
        std::lock_guard lk(otpMu);
        // A restore already held means an earlier code may still be on the clipboard; a new
        // snapshot would later bring that code back.
        first = !otpRestore;
    }
    std::function<void()> snapshot;
    if (first) snapshot = clip_.snapshotClipboard();
    std::string lang = hooks_.phoneLang ? hooks_.phoneLang() : std::string();
    // A failed write returns before any state changes, so an earlier code keeps its timer and its
    // restore.
    if (!clip_.writeClipboardPrivate(*digits)) {
        logLine("otp: clipboard busy, code not copied");
        if (hooks_.previewSet) hooks_.previewSet(otpText("fail", *digits, lang), false, 6000);
        return;
    }
    logf("otp: code copied ({} digits)", digits->size());
    if (hooks_.previewSet) hooks_.previewSet(otpText("copied", *digits, lang), false, 8000);
    std::lock_guard lk(otpMu);
    otpLast = *digits;
    if (!otpRestore) otpRestore = std::move(snapshot);
    if (otpTimer) otpTimer->stop();
    std::uint64_t gen = ++gen_;
    otpTimer = clock_.afterFunc(otpClearAfter, [this, gen] { hooks_.spawn([this, gen] { clearIfCurrent(gen); }); });
}

void OneTimeCodes::otpPasted() {
    std::lock_guard lk(otpMu);
    if (otpLast.empty()) return;
    // A further paste starts the short wait again.
    if (pasteTimer_) pasteTimer_->stop();
    pasteTimer_ = clock_.afterFunc(otpPasteServed, [this] { hooks_.spawn([this] { otpClear(); }); });
}

void OneTimeCodes::clearIfCurrent(std::uint64_t gen) {
    {
        std::lock_guard lk(otpMu);
        // A later code restarted the wait; this timer fired too late to be stopped.
        if (gen != gen_) return;
    }
    otpClear();
}

void OneTimeCodes::otpClear() {
    std::lock_guard run(runMu);
    std::string code;
    std::function<void()> restore;
    {
        std::lock_guard lk(otpMu);
        // Taken out under the lock before the clipboard is touched, so a second clear finds no
        // code and returns.
        code = std::move(otpLast);
        otpLast.clear();
        restore = std::move(otpRestore);
        otpRestore = nullptr;
        if (otpTimer) otpTimer->stop();
        otpTimer.reset();
    }
    if (code.empty()) return;
    auto now = clip_.readClipboard();
    // The user copied something meanwhile, or the clipboard cannot be read: left alone.
    if (!now || *now != code) return;
    if (restore) {
        restore();
        logLine("otp: code off the clipboard, what was there before is back");
    } else {
        clip_.emptyClipboard();
        logLine("otp: code wiped from the clipboard");
    }
}

} // namespace orv
