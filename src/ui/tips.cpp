/*
 * Suggests a voice command that suits the application just switched to, once per table row.
 * maybeTip drives it: tipKey finds the row by whole-word search in the lower-cased name, tipNow
 * applies the time gap and the list of rows already tipped, and tipText builds the English or
 * Hebrew sentence. The row index links these steps, while the row's first word is what the
 * configuration remembers.
 */
#include "ui/tips.h"

#include "base/utf.h"
#include "link/status.h"
#include "ui/island.h"

#ifndef PCRE2_CODE_UNIT_WIDTH
// Has to stand before pcre2.h, which maps the plain pcre2_ names to the functions of this width;
// the text matched here is UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace orv {

namespace {

// Compiled on the first call and shared afterwards, since matching only reads it. If compiling
// throws, the static stays unset and the next call tries again.
pcre2_code* wordRuneCode() {
    static pcre2_code* code = [] {
        static constexpr std::string_view re = "^[\\p{L}\\p{Nd}]$";
        int err = 0;
        PCRE2_SIZE at = 0;
        pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re.data()), re.size(), PCRE2_UTF | PCRE2_UCP, &err,
                                      &at, nullptr);
        if (!c) throw std::runtime_error("word character pattern does not compile");
        return c;
    }();
    return code;
}

std::string encode(char32_t r) {
    std::string s;
    appendRune(s, r);
    return s;
}

// The character that ends right before byte i, read backwards; U+FFFD when the bytes there are
// not one whole character.
char32_t runeBefore(std::string_view s, std::size_t i) {
    std::size_t from = i;
    // Four bytes is the longest UTF-8 character; the walk ends earlier at a byte that is not a
    // continuation byte (10xxxxxx).
    for (int n = 0; n < 4 && from > 0; ++n) {
        --from;
        if ((static_cast<unsigned char>(s[from]) & 0xC0) != 0x80) break;
    }
    std::size_t at = from;
    char32_t r = decodeRune(s, at);
    // Decoding must end exactly at i. For "a\x80" and i = 2 the walk goes back to 'a', decoding
    // stops at 1, and the result is U+FFFD.
    return at == i ? r : U'\uFFFD';
}

} // namespace

// Order matters, as tipKey takes the first row that matches: "YouTube Music" has to meet "youtube
// music" before the plain "youtube" of the next row. Changing a row's first word makes its tip due
// again, because that word is the stored key.
const std::vector<appTip>& appTips() {
    static const std::vector<appTip> rows = {
        {{"spotify", "youtube music", "vlc", "media player", "itunes", "deezer"}, "next", "\xD7\x94\xD7\x91\xD7\x90"},
        {{"youtube"}, "pause", "\xD7\x94\xD7\xA9\xD7\x94\xD7\x94"},
        {{"chrome", "edge", "firefox", "brave", "opera"},
         "go to Gmail",
         "\xD7\xA2\xD7\x91\xD7\x95\xD7\xA8 \xD7\x9C\xD7\x92'\xD7\x99\xD7\x99\xD7\x9E\xD7\x99\xD7\x99\xD7\x9C"},
        {{"word", "notepad", "outlook", "acrobat", "pdf"}, "read this", "\xD7\xAA\xD7\xA7\xD7\xA8\xD7\x99\xD7\x90"},
        {{"whatsapp", "telegram"},
         "read my messages",
         "\xD7\xAA\xD7\xA7\xD7\xA8\xD7\x99\xD7\x90 \xD7\x9C\xD7\x99 \xD7\x90\xD7\xAA "
         "\xD7\x94\xD7\x94\xD7\x95\xD7\x93\xD7\xA2\xD7\x95\xD7\xAA"},
        {{"teams", "zoom", "meet", "webex"},
         "transcribe the meeting",
         "\xD7\xAA\xD7\xAA\xD7\x9E\xD7\x9C\xD7\x9C \xD7\x90\xD7\xAA \xD7\x94\xD7\xA4\xD7\x92\xD7\x99\xD7\xA9\xD7\x94"},
        {{"excel", "powerpoint"},
         "open the calculator",
         "\xD7\xA4\xD7\xAA\xD7\x97 \xD7\x9E\xD7\x97\xD7\xA9\xD7\x91\xD7\x95\xD7\x9F"},
        {{"explorer", "files"},
         "show the desktop",
         "\xD7\x94\xD7\xA6\xD7\x92 \xD7\xA9\xD7\x95\xD7\x9C\xD7\x97\xD7\x9F \xD7\xA2\xD7\x91\xD7\x95\xD7\x93\xD7\x94"},
    };
    return rows;
}

bool isWordRune(char32_t r) {
    if (r < 0x80) return (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
    // Surrogates and values above U+10FFFF have no UTF-8 form, so they never reach the encoder.
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    std::string s = encode(r);
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(
        pcre2_match_data_create_from_pattern(wordRuneCode(), nullptr), pcre2_match_data_free);
    if (!md) return false;
    // PCRE2 returns a negative number both for no match and for an error, so either counts as not
    // a word character.
    return pcre2_match(wordRuneCode(), reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md.get(), nullptr) >= 0;
}

bool hasWords(std::string_view s, std::string_view w) {
    if (w.empty()) return false;
    // An occurrence inside a longer word does not end the search. For "edge" in "knowledge edge"
    // the hit at 5 fails on the 'l' before it, and the one at 10 passes, with a space before it
    // and the end of the text after it.
    for (std::size_t at = s.find(w); at != std::string_view::npos; at = s.find(w, at + 1)) {
        char32_t before = at == 0 ? U' ' : runeBefore(s, at);
        std::size_t end = at + w.size();
        char32_t after = end >= s.size() ? U' ' : decodeRune(s, end);
        if (!isWordRune(before) && !isWordRune(after)) return true;
    }
    return false;
}

int tipKey(std::string_view app) {
    if (app.empty()) return -1;
    std::string low(app);
    // Only ASCII is lowered; bytes from 0x80 up belong to multi-byte characters and must stay as
    // they are.
    std::transform(low.begin(), low.end(), low.begin(),
                   [](unsigned char c) { return static_cast<char>(c < 0x80 ? std::tolower(c) : c); });
    const auto& rows = appTips();
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::string_view w : rows[i].apps)
            if (hasWords(low, w)) return static_cast<int>(i);
    return -1;
}

bool hasHebrewRune(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t r = decodeRune(s, i);
        if (r >= 0x0590 && r <= 0x05FF) return true;
    }
    return false;
}

std::string wakeFor(std::string_view wakes, bool he) { return islandWake(wakes, he); }

std::string tipText(std::string_view app, int row, std::string_view lang, std::string_view wakes) {
    const auto& rows = appTips();
    if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) return {};
    const bool he = hebrew(lang);
    const std::string wake = wakeFor(wakes, he);
    const appTip& t = rows[static_cast<std::size_t>(row)];
    if (!he) return "In " + std::string(app) + ", try: \xE2\x80\x9C" + wake + ", " + std::string(t.en) + "\xE2\x80\x9D";
    // A name without Hebrew letters gets a hyphen between the prefix and itself.
    std::string s = hasHebrewRune(app) ? "\xD7\x91" : "\xD7\x91-";
    s += app;
    s += " \xD7\x90\xD7\xA4\xD7\xA9\xD7\xA8 \xD7\x9C\xD7\xA0\xD7\xA1\xD7\x95\xD7\xAA: \xE2\x80\x9E" + wake + ", " +
         std::string(t.he) + "\xE2\x80\x9D";
    return s;
}

// A refused tip leaves lastTipAt alone, so it does not extend the wait. After a tip at 12:00 a
// switch at 12:04 gives nothing, and one at 12:05 may tip again. The key stands for the whole row:
// a tip shown for Chrome also uses up Firefox's.
std::pair<std::string, int> tipNow(std::string_view app, const std::vector<std::string>& tipped, WallTime now,
                                   WallTime& lastTipAt) {
    int row = tipKey(app);
    if (row < 0) return {"", -1};
    std::string key(appTips()[static_cast<std::size_t>(row)].apps.front());
    if (lastTipAt != WallTime{} && now - lastTipAt < tipEvery) return {"", -1};
    if (std::find(tipped.begin(), tipped.end(), key) != tipped.end()) return {"", -1};
    lastTipAt = now;
    return {key, row};
}

void Tips::maybeTip(const std::string& app) {
    if (!deps_.phoneSignedIn() || deps_.pcLocked()) return;
    Config c = deps_.readConfig();
    if (c.HideBubble) return;
    auto [key, row] = tipNow(app, c.TippedApps, deps_.clock->now(), lastTipAt_);
    if (row < 0) return;
    // c was a copy, so the live list is searched again before adding, which keeps the key from
    // being stored twice. key is captured by reference, so the change must run before this method
    // returns.
    deps_.withConfig([&key](Config& cf) {
        if (std::find(cf.TippedApps.begin(), cf.TippedApps.end(), key) == cf.TippedApps.end()) cf.TippedApps.push_back(key);
    });
    deps_.previewSet(tipText(app, row, deps_.phoneLang(), deps_.phoneWake()), false, 7000);
}

} // namespace orv
