/*
 * Names the program behind a window, finds the window a spoken name means, and keeps a record of
 * the program last in front. gotoApp filters the top-level windows, scores them against the
 * cleaned name and activates the best, or passes the name to openApp when none matches.
 * ForegroundWatch::step compares the window in front with the one it saw before, updates the
 * record and returns a name only when it is new; foregroundChanged broadcasts such a name. fgMu
 * guards the record, which several threads may use.
 */
#include "commands/apps.h"

#include "base/log.h"
#include "base/quoted.h"
#include "link/client.h"
#include "typing/input.h"

#include <algorithm>
#include <array>
#include <utility>

namespace orv {

// Never freed, like the record it guards, so a thread still running during static destruction can
// lock it.
std::mutex& fgMu = *new std::mutex;

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Keys are compared exactly with the result of exeBase. Several programs may share one name, as
// the two Outlook ones do.
constexpr std::array<Pair, 41> knownExes = {{
    {"whatsapp.exe", "WhatsApp"},
    {"whatsapp.root.exe", "WhatsApp"},
    {"telegram.exe", "Telegram"},
    {"slack.exe", "Slack"},
    {"discord.exe", "Discord"},
    {"ms-teams.exe", "Teams"},
    {"teams.exe", "Teams"},
    {"zoom.exe", "Zoom"},
    {"winword.exe", "Word"},
    {"excel.exe", "Excel"},
    {"powerpnt.exe", "PowerPoint"},
    {"outlook.exe", "Outlook"},
    {"olk.exe", "Outlook"},
    {"onenote.exe", "OneNote"},
    {"notepad.exe", "Notepad"},
    {"notepad++.exe", "Notepad++"},
    {"code.exe", "VS Code"},
    {"cursor.exe", "Cursor"},
    {"explorer.exe", "File Explorer"},
    {"windowsterminal.exe", "Terminal"},
    {"cmd.exe", "Command Prompt"},
    {"powershell.exe", "PowerShell"},
    {"pwsh.exe", "PowerShell"},
    {"spotify.exe", "Spotify"},
    {"claude.exe", "Claude"},
    {"chatgpt.exe", "ChatGPT"},
    {"notion.exe", "Notion"},
    {"obsidian.exe", "Obsidian"},
    {"signal.exe", "Signal"},
    {"messenger.exe", "Messenger"},
    {"thunderbird.exe", "Thunderbird"},
    {"acrobat.exe", "Acrobat"},
    {"chrome.exe", "Chrome"},
    {"msedge.exe", "Edge"},
    {"firefox.exe", "Firefox"},
    {"brave.exe", "Brave"},
    {"opera.exe", "Opera"},
    {"vivaldi.exe", "Vivaldi"},
    {"arc.exe", "Arc"},
    {"mspaint.exe", "Paint"},
    {"calculatorapp.exe", "Calculator"},
}};

// Each of these has a row in knownExes as well, which gives the name when the title holds no known
// site.
constexpr std::array<std::string_view, 7> browserExes = {"chrome.exe", "msedge.exe",  "firefox.exe", "brave.exe",
                                                         "opera.exe",  "vivaldi.exe", "arc.exe"};

// The first word found in a browser's title names the site in front.
constexpr std::array<Pair, 19> knownSites = {{
    {"whatsapp", "WhatsApp"},
    {"gmail", "Gmail"},
    {"chatgpt", "ChatGPT"},
    {"claude", "Claude"},
    {"gemini", "Gemini"},
    {"slack", "Slack"},
    {"discord", "Discord"},
    {"messenger", "Messenger"},
    {"telegram", "Telegram"},
    {"outlook", "Outlook"},
    {"youtube", "YouTube"},
    {"google docs", "Google Docs"},
    {"google sheets", "Google Sheets"},
    {"notion", "Notion"},
    {"github", "GitHub"},
    {"linkedin", "LinkedIn"},
    {"facebook", "Facebook"},
    {"jira", "Jira"},
    {"teams", "Teams"},
}};

// The values are in lower case because matchScore compares them with lowered names and titles. A
// site works as well as a program: "gmail" finds a browser window that appName names after its
// title.
constexpr std::array<Pair, 40> spokenApps = {{
    {"וואטסאפ", "whatsapp"},
    {"ווטסאפ", "whatsapp"},
    {"ואטסאפ", "whatsapp"},
    {"וואצאפ", "whatsapp"},
    {"whats app", "whatsapp"},
    {"טלגרם", "telegram"},
    {"זום", "zoom"},
    {"דיסקורד", "discord"},
    {"סלאק", "slack"},
    {"טימס", "teams"},
    {"ספוטיפיי", "spotify"},
    {"וורד", "word"},
    {"אקסל", "excel"},
    {"פאוורפוינט", "powerpoint"},
    {"אאוטלוק", "outlook"},
    {"כרום", "chrome"},
    {"גוגל כרום", "chrome"},
    {"אדג", "edge"},
    {"אדג'", "edge"},
    {"פיירפוקס", "firefox"},
    {"פנקס", "notepad"},
    {"פנקס רשימות", "notepad"},
    {"סייר", "file explorer"},
    {"סייר הקבצים", "file explorer"},
    {"קבצים", "file explorer"},
    {"טרמינל", "terminal"},
    {"ג'ימייל", "gmail"},
    {"גימייל", "gmail"},
    {"מייל", "gmail"},
    {"יוטיוב", "youtube"},
    {"צ'אט ג'יפיטי", "chatgpt"},
    {"צ'אט גפט", "chatgpt"},
    {"צ'ט ג'יפיטי", "chatgpt"},
    {"chat gpt", "chatgpt"},
    {"קלוד", "claude"},
    {"ג'מיני", "gemini"},
    {"נושן", "notion"},
    {"וי אס קוד", "vs code"},
    {"vscode", "vs code"},
    {"visual studio code", "vs code"},
}};

// Windows of the shell that have a title and no owner but are never what the user means.
constexpr std::array<std::string_view, 3> shellHosts = {"textinputhost.exe", "shellexperiencehost.exe",
                                                        "searchhost.exe"};

// The view returned points into the table's literals, so it stays valid for the life of the
// program.
template <std::size_t N> std::optional<std::string_view> lookup(const std::array<Pair, N>& t, std::string_view k) {
    for (const auto& [key, value] : t)
        if (key == k) return value;
    return std::nullopt;
}

// Changes ASCII letters only; the bytes of Hebrew letters in UTF-8 lie outside A to Z and pass
// untouched.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Works on single bytes, so chars must be ASCII. The result points into s and lives no longer than
// its text.
std::string_view trimChars(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos)
        s.remove_prefix(1);
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos)
        s.remove_suffix(1);
    return s;
}

constexpr std::string_view space = " \t\r\n\v\f";

// The base name after the last separator, in its own letter case.
std::string_view baseName(std::string_view path) {
    auto cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

Foreground& fgRecord() {
    // Callers hold fgMu for as long as they use the reference.
    static Foreground& r = *new Foreground;
    return r;
}

} // namespace

std::string appName(std::string_view exe, std::string_view title) {
    std::string base = exeBase(exe);
    if (std::find(browserExes.begin(), browserExes.end(), base) != browserExes.end()) {
        std::string t = lower(title);
        // The first row found wins, so the order counts: "ChatGPT tips - Gmail" gives Gmail. The
        // array's size must equal its rows, since a spare one would have an empty word, which
        // every title contains.
        for (const auto& [word, name] : knownSites)
            if (contains(t, word)) return std::string(name);
    }
    if (auto name = lookup(knownExes, base)) return std::string(*name);
    std::string own(baseName(exe));
    // An unlisted program is named after its file: "C:\Tools\myTool.exe" gives "MyTool". A dot at
    // the very start is not taken for an extension, and an empty path gives an empty name.
    if (auto dot = own.rfind('.'); dot != std::string::npos && dot != 0) own.resize(dot);
    if (!own.empty() && own[0] >= 'a' && own[0] <= 'z') own[0] = static_cast<char>(own[0] - 'a' + 'A');
    return own;
}

// Reduces speech to the word to search for: "The WhatsApp window." is lowered, loses the full
// stop, then "the ", then " window", and leaves "whatsapp".
std::string cleanSpoken(std::string_view spoken) {
    std::string s = lower(trimChars(spoken, space));
    s = std::string(trimChars(s, ".,!?"));
    // Each prefix is tried once in this order: "the my notes" loses both, "my the notes" only the
    // first. The longer Hebrew prefix stands before the shorter, which would leave the article on
    // the word.
    for (std::string_view p : {"the ", "my ", "את ה", "את "})
        if (s.starts_with(p)) s.erase(0, p.size());
    // Also a single pass: "chrome tab window" comes down to "chrome", while "chrome window tab"
    // keeps "window".
    for (std::string_view x : {" window", " app", " tab", " חלון", " אפליקציה", " לשונית"}) {
        // A spoken name that itself ends like a suffix ("whats app") is kept whole.
        if (lookup(spokenApps, trimChars(s, space))) break;
        if (s.ends_with(x)) s.resize(s.size() - x.size());
    }
    s = std::string(trimChars(s, space));
    if (auto word = lookup(spokenApps, s)) return std::string(*word);
    constexpr std::string_view article = "ה";
    // The Hebrew article is dropped only when a known app remains, because another name may simply
    // begin with that letter.
    if (s.starts_with(article) && s.size() > article.size())
        if (auto word = lookup(spokenApps, std::string_view(s).substr(article.size()))) return std::string(*word);
    return s;
}

int matchScore(std::string_view query, const winInfo& w) {
    std::string name = lower(appName(w.exe, w.title));
    std::string exe = exeBase(w.exe);
    if (exe.ends_with(".exe")) exe.resize(exe.size() - 4);
    // An exact name beats a partial one: for "notepad", Notepad scores 4 and Notepad++ scores 3,
    // whichever comes first in the list.
    if (name == query || exe == query) return 4;
    // A query of one or two bytes is not searched for inside the file name, where it would hit by
    // chance: "ms" does not find Edge through "msedge".
    if (contains(name, query) || (query.size() > 2 && contains(exe, query))) return 3;
    if (contains(lower(w.title), query)) return 2;
    return 0;
}

int matchWindow(std::string_view spoken, const std::vector<winInfo>& windows) {
    std::string q = cleanSpoken(spoken);
    // Every name contains the empty string, so an empty query would match the first window.
    if (q.empty()) return -1;
    int best = -1, bestScore = 0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        int s = matchScore(q, windows[i]);
        if (s > bestScore) {
            best = static_cast<int>(i);
            bestScore = s;
            if (s == 4) break; // nothing later can beat it, and ties keep the earlier window
        }
    }
    return best;
}

// Keeps the order of the list, on which matchWindow relies for ties. A cloaked window is one
// Windows counts as visible but does not draw.
std::vector<TopWindow> switchTargets(const std::vector<TopWindow>& all) {
    std::vector<TopWindow> out;
    for (const auto& w : all) {
        if (w.owned || w.title.empty() || w.ownProcess || w.cloaked) continue;
        std::string base = exeBase(w.exe);
        if (std::find(shellHosts.begin(), shellHosts.end(), base) != shellHosts.end()) continue;
        out.push_back(w);
    }
    return out;
}

AppPorts& appPorts() {
    static AppPorts& p = *new AppPorts;
    return p;
}

Result<std::string> gotoApp(WindowSwitch& desk, std::string_view spoken) {
    std::vector<TopWindow> kept = switchTargets(desk.topLevelWindows());
    // Runs parallel to kept, so the index matchWindow returns fits both.
    std::vector<winInfo> infos;
    infos.reserve(kept.size());
    for (const auto& w : kept)
        infos.push_back({w.exe, w.title});
    int i = matchWindow(spoken, infos);
    if (i < 0) {
        logf("go to {}: no window, opening it", quoted(spoken));
        return appPorts().openApp(cleanSpoken(spoken));
    }
    const TopWindow& w = kept[static_cast<std::size_t>(i)];
    std::string name = appName(w.exe, w.title);
    // Comes before activate, since bringing a minimised window to the front does not in itself
    // restore it.
    desk.restoreIfIconic(w.id);
    if (!desk.activate(w.id)) return fail("Windows didn't let me switch to " + name);
    return "Switched to " + name;
}

Foreground foregroundApp() {
    std::lock_guard lk(fgMu);
    // The copy is made under the lock, so the caller can read it without one.
    return fgRecord();
}

void resetForeground() {
    std::lock_guard lk(fgMu);
    // A ForegroundWatch remembers its last window separately, so the record stays empty until step
    // sees another window or title.
    fgRecord() = {};
}

std::optional<std::string> ForegroundWatch::step() {
    std::uintptr_t h = desk_.foreground();
    if (h == 0) return std::nullopt;
    std::string title = desk_.title(h);
    // The title counts too: another browser tab can mean another site in the same window.
    if (h == lastWin_ && title == lastTitle_) return std::nullopt;
    // Remembered before the test for our own windows, so coming back from one counts as a change
    // and is looked at again. The record meanwhile keeps the program that was in front before.
    lastWin_ = h;
    lastTitle_ = title;
    if (desk_.ownProcess(h)) return std::nullopt;
    std::string exe = desk_.windowExe(h);
    std::string cls = desk_.windowClass(h);
    std::string name = appName(exe, title);
    // Locked only now, after the questions to the desktop, so readers of the record never wait on
    // those.
    std::lock_guard lk(fgMu);
    Foreground& r = fgRecord();
    r.exe = std::move(exe);
    r.cls = std::move(cls);
    // exe and cls are already updated here, as two programs can share a name. An empty name leaves
    // the last known one in place.
    if (name.empty() || name == r.name) return std::nullopt;
    r.name = name;
    return name;
}

// Works from its argument and not from the record, so it needs no lock.
void foregroundChanged(const std::string& name) {
    broadcast(Msg{.T = "fg", .Name = name});
    appPorts().maybeTip(name);
}

} // namespace orv
