/*
 * Turns a spoken name, English or Hebrew, into something the desktop can start, and returns the
 * reply for the phone. The name is trimmed and lowered, then looked up among fixed aliases;
 * failing that it becomes search words, by table or by sound. Those words are tried on the
 * shortcut folders and then the Start apps, and after them the name itself on a few web pages and
 * the shell. The first place that matches decides, and everything that touches the PC goes through
 * OpenDesk.
 */
#include "commands/open.h"

#include "base/log.h"
#include "base/quoted.h"
#include "base/utf.h"
#include "commands/soundalike.h"

#include <algorithm>
#include <array>

namespace orv {

namespace {

using OpenPair = std::pair<std::string_view, std::string_view>;

constexpr std::string_view youtubeSite = "https://www.youtube.com/";
constexpr std::string_view gmailSite = "https://mail.google.com/";
constexpr std::string_view netflixSite = "https://www.netflix.com/";
constexpr std::string_view whatsappSite = "https://web.whatsapp.com/";
constexpr std::string_view spotifySite = "https://open.spotify.com/";

// Keys are compared with text from lowerName, so a capital letter in a key would never match.
// Values go to startShell as they stand. The size must equal the number of rows: a larger one
// would put empty names into aliasNames.
constexpr std::array<OpenPair, 49> appAliases = {{
    {"chrome", "chrome"},
    {"כרום", "chrome"},
    {"google chrome", "chrome"},
    {"גוגל כרום", "chrome"},
    {"edge", "msedge"},
    {"אדג", "msedge"},
    {"אדג'", "msedge"},
    {"browser", "msedge"},
    {"דפדפן", "msedge"},
    {"firefox", "firefox"},
    {"פיירפוקס", "firefox"},
    {"notepad", "notepad"},
    {"פנקס", "notepad"},
    {"פנקס רשימות", "notepad"},
    {"calculator", "calc"},
    {"מחשבון", "calc"},
    {"explorer", "explorer"},
    {"files", "explorer"},
    {"file explorer", "explorer"},
    {"סייר", "explorer"},
    {"קבצים", "explorer"},
    {"סייר הקבצים", "explorer"},
    {"settings", "ms-settings:"},
    {"הגדרות", "ms-settings:"},
    {"terminal", "wt"},
    {"טרמינל", "wt"},
    {"command prompt", "cmd"},
    {"cmd", "cmd"},
    {"word", "winword"},
    {"וורד", "winword"},
    {"excel", "excel"},
    {"אקסל", "excel"},
    {"powerpoint", "powerpnt"},
    {"פאוורפוינט", "powerpnt"},
    {"outlook", "outlook"},
    {"אאוטלוק", "outlook"},
    {"vlc", "vlc"},
    {"youtube", youtubeSite},
    {"יוטיוב", youtubeSite},
    {"gmail", gmailSite},
    {"ג'ימייל", gmailSite},
    {"mail", gmailSite},
    {"מייל", gmailSite},
    {"netflix", netflixSite},
    {"נטפליקס", netflixSite},
    {"task manager", "taskmgr"},
    {"מנהל המשימות", "taskmgr"},
    {"paint", "mspaint"},
    {"צייר", "mspaint"},
}};

// The right side is not launched but searched for, as the name that shortcuts and Start apps are
// expected to carry.
constexpr std::array<OpenPair, 10> spokenAliases = {{
    {"וואטסאפ", "whatsapp"},
    {"ווטסאפ", "whatsapp"},
    {"טלגרם", "telegram"},
    {"זום", "zoom"},
    {"דיסקורד", "discord"},
    {"ספוטיפיי", "spotify"},
    {"וורד", "word"},
    {"אקסל", "excel"},
    {"פאוורפוינט", "powerpoint"},
    {"אאוטלוק", "outlook"},
}};

// Reached only when no shortcut or Start app matched. The lookup uses the spoken key, not the
// search words, which is why the Hebrew spellings have rows of their own.
constexpr std::array<OpenPair, 5> webFallbacks = {{
    {"whatsapp", whatsappSite},
    {"וואטסאפ", whatsappSite},
    {"ווטסאפ", whatsappSite},
    {"spotify", spotifySite},
    {"ספוטיפיי", spotifySite},
}};

template <std::size_t N> std::optional<std::string_view> openLookup(const std::array<OpenPair, N>& t, std::string_view k) {
    for (const auto& [key, value] : t)
        if (key == k) return value;
    return std::nullopt;
}

constexpr std::string_view hebrewArticle = "ה";
// Folders deeper than this under a root are not walked.
constexpr int shortcutDepth = 24;

// Lowers Latin, Greek and Cyrillic capitals by fixed distances, without the system locale. Hebrew
// has no case and comes back unchanged.
char32_t lowerRune(char32_t r) {
    if (r >= U'A' && r <= U'Z') return r + 32;
    // 0xD7 is the multiplication sign, which sits among the capitals and has no small form.
    if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
    // Latin Extended-A pairs a capital with the small letter after it.
    bool evenPairs = (r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177);
    // In these ranges the capital is the odd one: 0x139 becomes 0x13A, while in the even ranges
    // 0x100 becomes 0x101.
    bool oddPairs = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if ((evenPairs && r % 2 == 0) || (oddPairs && r % 2 == 1)) return r + 1;
    // The small letter of this one lies back in Latin-1, outside the pairs.
    if (r == 0x178) return 0xFF;
    if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
    if (r >= 0x410 && r <= 0x42F) return r + 32;
    // These Cyrillic capitals stand before the main alphabet and their small letters after it,
    // hence 80 and not 32: 0x401 becomes 0x451.
    if (r >= 0x400 && r <= 0x40F) return r + 80;
    return r;
}

// Characters that end a word of a name: ASCII that is neither letter nor digit, white space,
// punctuation.
bool wordEnd(char32_t r) {
    if (r < 0x80) return !((r >= U'a' && r <= U'z') || (r >= U'A' && r <= U'Z') || (r >= U'0' && r <= U'9'));
    if (isUnicodeSpace(r)) return true;
    // The three single values are the Hebrew maqaf, geresh and gershayim; the ranges are general
    // and CJK punctuation.
    return (r >= 0x2000 && r <= 0x206F) || r == 0x05BE || r == 0x05F3 || r == 0x05F4 || (r >= 0x3000 && r <= 0x303F);
}

char32_t runeBefore(std::string_view s, std::size_t at) {
    // The edge of the text counts as a space, so a word at the very start or end of a name is
    // still whole.
    if (at == 0) return U' ';
    std::size_t i = at - 1;
    // UTF-8 continuation bytes have the top bits 10; stepping back over them reaches the first
    // byte of the character.
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
        --i;
    return decodeRune(s, i);
}

char32_t runeAt(std::string_view s, std::size_t at) {
    if (at >= s.size()) return U' ';
    return decodeRune(s, at);
}

bool wholeWordIn(std::string_view name, std::string_view word) {
    // Goes on after a hit inside another word: for "it" in "git it", the hit at 1 follows a "g"
    // and fails, the one at 4 passes. A word whose own edge is punctuation needs no boundary on
    // that side.
    for (auto at = name.find(word); at != std::string_view::npos; at = name.find(word, at + 1)) {
        bool startOk = wordEnd(runeBefore(name, at)) || wordEnd(runeAt(word, 0));
        std::size_t last = word.size();
        bool endOk = wordEnd(runeAt(name, at + word.size())) || wordEnd(runeBefore(word, last));
        if (startOk && endOk) return true;
    }
    return false;
}

// White space at either end, Unicode's as well as ASCII's.
std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        std::size_t i = 0;
        // decodeRune moves i past the character, so i is then the number of bytes to drop.
        if (!isUnicodeSpace(decodeRune(s, i))) break;
        s.remove_prefix(i);
    }
    while (!s.empty()) {
        std::size_t at = s.size() - 1;
        while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80)
            --at;
        std::size_t i = at;
        if (!isUnicodeSpace(decodeRune(s, i))) break;
        s.remove_suffix(s.size() - at);
    }
    return s;
}

// The best match so far, passed through the whole walk; length counts characters, not bytes.
struct ShortcutBest {
    std::string path;
    std::size_t length = 0;
};

void walkShortcuts(OpenDesk& desk, const std::string& dir, int depth, std::string_view words, ShortcutBest& best) {
    std::vector<FolderEntry> entries = desk.listFolder(dir);
    // Sorted so the result doesn't depend on the order of the listing: among names of equal
    // length, the first one met is kept.
    std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    for (const auto& e : entries) {
        // A link could lead back to a folder above and have it walked again.
        if (e.link) continue;
        if (e.folder) {
            if (depth < shortcutDepth) walkShortcuts(desk, e.path, depth + 1, words, best);
            continue;
        }
        // The size test comes first because size() - 4 would wrap around on a shorter name.
        if (e.name.size() < 4 || lowerName(std::string_view(e.name).substr(e.name.size() - 4)) != ".lnk") continue;
        std::string_view stem = e.name;
        if (stem.ends_with(".lnk")) stem.remove_suffix(4);
        std::string name = lowerName(stem);
        // An uninstaller's shortcut usually carries the program's name too, so it would match the
        // same words.
        if (name.find("uninstall") != std::string::npos || name.find("הסר") != std::string::npos) continue;
        if (!nameHasWords(name, words)) continue;
        std::size_t len = runeCount(name);
        // The shortest name is the closest: for "word", "word" with 4 characters beats "wordpad"
        // with 7.
        if (best.path.empty() || len < best.length) best = {e.path, len};
    }
}

std::string_view pathBase(std::string_view p) {
    auto cut = p.find_last_of("\\/");
    return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

bool driveLetterPath(std::string_view s) {
    // The backslash is required, so "c:\music" passes but "c:" and the drive-relative "c:music"
    // don't.
    return s.size() >= 3 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) && s[1] == ':' &&
           s[2] == '\\';
}

// The reply is given only once the shell has accepted the target; otherwise its error goes back
// instead.
Result<std::string> launched(OpenDesk& desk, std::string_view target, std::string reply) {
    if (auto st = desk.startShell(std::string(target)); !st) return fail(st.error());
    return reply;
}

} // namespace

// Prints one "name|id" line per app, the form matchStartApp reads. The output encoding is set
// first so that names outside the console's code page, Hebrew ones for instance, arrive intact.
const std::string_view startAppsCommand =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
    "Get-StartApps | ForEach-Object { $_.Name + '|' + $_.AppID }";

std::string lowerName(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        char32_t r = decodeRune(s, i);
        char32_t l = lowerRune(r);
        if (l == r) out.append(s.substr(at, i - at)); // invalid bytes stay as they were
        else appendRune(out, l);
    }
    return out;
}

// The names soundsLike may choose from: words that are either a key of appAliases or fit to search
// for. Built on first use and never destroyed. A name found in several tables appears more than
// once.
const std::vector<std::string>& aliasNames() {
    static const std::vector<std::string>& names = *[] {
        auto* v = new std::vector<std::string>;
        for (const auto& [k, _] : appAliases) v->emplace_back(k);
        for (const auto& [_, w] : spokenAliases) v->emplace_back(w);
        for (const auto& [k, _] : webFallbacks) v->emplace_back(k);
        std::sort(v->begin(), v->end());
        return v;
    }();
    return names;
}

// The words must stand in the name together and in order: "visual code" is not found in "visual
// studio code". Case is not folded here, so callers pass both sides lowered.
bool nameHasWords(std::string_view name, std::string_view words) {
    if (words.empty() || name.find(words) == std::string_view::npos) return false;
    // A word of one or two letters is found inside nearly every name ("it" in "git"): it must be
    // a word of the name.
    std::size_t i = 0;
    while (i < words.size()) {
        while (i < words.size() && words[i] == ' ')
            ++i;
        std::size_t end = words.find(' ', i);
        if (end == std::string_view::npos) end = words.size();
        std::string_view w = words.substr(i, end - i);
        // Counted in characters, since two Hebrew letters already take four bytes.
        if (!w.empty() && runeCount(w) <= 2 && !wholeWordIn(name, w)) return false;
        i = end;
    }
    return true;
}

std::string findShortcut(OpenDesk& desk, std::string_view words) {
    // One best for all roots: a shorter name in a later root wins, and a tie stays with the
    // earlier root.
    ShortcutBest best;
    for (const auto& root : desk.shortcutRoots()) {
        if (root.empty()) continue;
        walkShortcuts(desk, root, 0, words, best);
    }
    return best.path;
}

std::pair<std::string, std::string> matchStartApp(std::string_view output, std::string_view words) {
    std::string text = sanitizeUtf8(output);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        // Trimming also removes the carriage return of a Windows line end, which would otherwise
        // stick to the id.
        std::string_view line = trimSpace(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Split at the last bar, because a name may contain one: "A|B|id" gives "A|B" and "id".
        auto bar = line.rfind('|');
        if (bar == std::string_view::npos || bar == 0) continue;
        std::string_view name = trimSpace(line.substr(0, bar));
        std::string_view id = trimSpace(line.substr(bar + 1));
        if (name.empty() || id.empty()) continue;
        // Returned as copies, since the views point into the local text. Unlike with shortcuts,
        // the first match wins, not the shortest.
        if (nameHasWords(lowerName(name), words)) return {std::string(name), std::string(id)};
    }
    return {};
}

std::pair<std::string, std::string> findStartApp(OpenDesk& desk, std::string_view words) {
    auto out = desk.powershell(std::string(startAppsCommand));
    // A failed PowerShell run counts as no match, so openApp goes on to its next place.
    if (!out) return {};
    return matchStartApp(*out, words);
}

bool shellKnows(OpenDesk& desk, std::string_view name) {
    if (name.find(':') != std::string_view::npos) {
        // The name comes from the phone: only web pages, settings pages and drive paths, never
        // any other scheme the PC has a handler for.
        std::string scheme = lowerName(name.substr(0, name.find(':')));
        return scheme == "http" || scheme == "https" || scheme == "ms-settings" || driveLetterPath(name);
    }
    // From here on only a bare program name is accepted, not a path or a command line with
    // arguments.
    if (name.find_first_of(" \\/\"") != std::string_view::npos) return false;
    std::string n(name);
    if (desk.onSearchPath(n)) return true;
    // App Paths entries are named with their extension, so "winword" is asked for as
    // "winword.exe".
    if (!lowerName(n).ends_with(".exe")) n += ".exe";
    return desk.appPathKnown(n);
}

Result<std::string> openApp(OpenDesk& desk, const std::string& spoken) {
    // name keeps the spoken capitals for replies, while key is the lowered form used in lookups.
    std::string name(trimSpace(spoken));
    std::string key = lowerName(name);
    if (key.empty()) return fail("open what?");
    constexpr std::string_view opening = "Opening ";
    if (auto t = openLookup(appAliases, key)) return launched(desk, *t, std::string(opening) + name);

    // The Hebrew article is written joined to its noun, so "הדפדפן" is retried as "דפדפן". The
    // full form was looked up first because a name may itself begin with that letter, as "הגדרות"
    // does. The minimum of 4 leaves at least three letters.
    if (runeCount(key) >= 4 && key.starts_with(hebrewArticle)) {
        std::string bare = key.substr(hebrewArticle.size());
        if (auto t = openLookup(appAliases, bare)) return launched(desk, *t, std::string(opening) + bare);
        // Without a known alias the letter stays, as it may belong to the name.
        if (openLookup(spokenAliases, bare)) key = bare;
    }

    std::string words;
    if (auto w = openLookup(spokenAliases, key)) {
        words = *w;
    } else if (hasHebrewLetter(key)) {
        // Hebrew text that is in no table may be an English name as it was heard, so it is matched
        // by sound. When nothing is close, the Hebrew itself is searched for, since a shortcut may
        // have a Hebrew name.
        words = soundsLike(key, aliasNames());
        if (!words.empty()) {
            logf("open: {} sounds like {}", quoted(key), quoted(words));
            if (auto t = openLookup(appAliases, words)) return launched(desk, *t, std::string(opening) + words);
        } else {
            words = key;
        }
    } else {
        words = key;
    }

    // PowerShell is started only when no shortcut matches. Once something is found, a failed
    // launch is the answer and no later place is tried.
    if (std::string lnk = findShortcut(desk, words); !lnk.empty()) {
        std::string_view base = pathBase(lnk);
        if (base.ends_with(".lnk")) base.remove_suffix(4);
        return launched(desk, lnk, std::string(opening) + std::string(base));
    }
    // Store apps may have no shortcut file; the AppsFolder path starts them by their id.
    if (auto [display, id] = findStartApp(desk, words); !id.empty())
        return launched(desk, "shell:AppsFolder\\" + id, std::string(opening) + display);
    if (auto web = openLookup(webFallbacks, key)) return launched(desk, *web, std::string(opening) + name + " (web)");
    if (shellKnows(desk, key)) {
        // The shell's own error is dropped here, so the phone hears the same answer as for an
        // unknown name.
        if (!desk.startShell(key)) return fail("Couldn't find " + name);
        return std::string(opening) + name;
    }
    logf("open: nothing called {}", quoted(key));
    return fail("Couldn't find " + name);
}

} // namespace orv
