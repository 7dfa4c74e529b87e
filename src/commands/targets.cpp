/*
 * Finds the clickable controls on screen, numbers them, and later clicks one by its number.
 * scanTargets collects the foreground window, its dialogs or owner and the taskbar, drops
 * duplicates, sorts into reading order and stores a copy. clickTarget looks numbers up in that
 * copy, so a number means what the last stored scan gave it. The list, the shown flag, the
 * deadline and the timer share targetsMu, which is not held while badges are posted or timers
 * stopped. initHotButtons must run before the first scan.
 */
#include "commands/targets.h"

#include "base/log.h"
#include "base/quoted.h"
#include "base/utf.h"
#include "commands/notes.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_set>

namespace orv {

namespace {

struct KindRow {
    int type;
    std::string_view kind;
};
constexpr KindRow controlKinds[] = {
    {uiaButton, "button"},   {uiaHyperlink, "link"}, {uiaTabItem, "tab"},     {uiaMenuItem, "menu"},
    {uiaCheckBox, "checkbox"}, {uiaRadioButton, "radio"}, {uiaComboBox, "combo"}, {uiaEdit, "field"},
    {uiaSplitButton, "button"}, {uiaListItem, "item"}, {uiaTreeItem, "item"},
};

// Written once before any scan; read without a lock after.
std::unordered_set<std::string>& hotNames() {
    static std::unordered_set<std::string> s;
    return s;
}

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool endsWith(std::string_view s, std::string_view t) {
    return s.size() >= t.size() && s.substr(s.size() - t.size()) == t;
}

// The gap on an axis is zero when the spans overlap, and both axes must pass. With right 100 and
// left 106 the gap is 6, within a limit of 6; left 107 is not.
bool touchesWithin(const TargetRect& a, const TargetRect& b, std::int64_t gap) {
    std::int64_t gx = std::max<std::int64_t>(0, std::max(a.left, b.left) - std::min(a.right, b.right));
    std::int64_t gy = std::max<std::int64_t>(0, std::max(a.top, b.top) - std::min(a.bottom, b.bottom));
    return gx <= gap && gy <= gap;
}

bool encloses(const TargetRect& outer, const TargetRect& inner) {
    return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
           outer.bottom >= inner.bottom;
}

bool touches(const TargetRect& a, const TargetRect& b) {
    return a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom;
}

// The position is the rank, and lower ranks survive when dedupeTargets must cut; an unlisted kind
// gets 9 and goes last.
int kindRank(std::string_view k) {
    constexpr std::array<std::string_view, 9> order{"field", "button", "link",  "tab", "menu",
                                                    "checkbox", "radio", "combo", "item"};
    auto it = std::find(order.begin(), order.end(), k);
    return static_cast<int>(it - order.begin());
}

} // namespace

std::string_view kindOf(int controlType) {
    for (const KindRow& r : controlKinds)
        if (r.type == controlType) return r.kind;
    return "button";
}

void initHotButtons() {
    auto& s = hotNames();
    if (!s.empty()) return;
    // Entries are lower case and without closing dots or colons, since isHot strips those before
    // it looks; a new word must keep to that form.
    for (const char* w :
         {"save", "ok", "cancel", "yes", "no", "send", "close", "open", "apply", "next", "back", "finish", "done",
          "submit", "search", "delete", "remove", "continue", "retry", "don't save", "do not save", "save as",
          "install", "update", "accept", "decline", "allow", "deny", "skip", "confirm", "login", "sign in", "log in",
          "sign up", "reply", "forward", "new", "שמור", "שמירה", "אישור", "ביטול", "בטל", "כן", "לא", "שלח", "שליחה",
          "סגור", "סגירה", "פתח", "פתיחה", "החל", "הבא", "הקודם", "סיום", "סיים", "המשך", "חפש", "חיפוש", "מחק", "הסר",
          "אשר", "אל תשמור", "לא לשמור", "התקן", "עדכן", "דלג", "התחבר", "כניסה", "הרשמה", "השב", "העבר", "חדש"})
        s.insert(w);
}

// Tries the label three ways: as trimmed, without the & that marks an access key, and with its
// spaces collapsed. "&Save As..." becomes "&save as", then "save as", which is in the set.
bool isHot(std::string_view label) {
    const auto& names = hotNames();
    std::string s = lowerAscii(std::string(label));
    // Trimmed of white space at both ends, whole characters only.
    std::size_t b = s.size(), e = 0;
    // decodeRune moves i past the character, so at is its start and e ends after the last one that
    // is not a space. A blank label leaves e at 0 and gives an empty string.
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        if (isUnicodeSpace(decodeRune(s, i))) continue;
        b = std::min(b, at);
        e = i;
    }
    s = b < e ? s.substr(b, e - b) : std::string();
    for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view t : {".", "…", ":"})
            if (endsWith(s, t)) {
                s.resize(s.size() - t.size());
                cut = true;
            }
    }
    if (names.contains(s)) return true;
    std::string noAmp;
    for (char c : s)
        if (c != '&') noAmp += c;
    if (names.contains(noAmp)) return true;
    return names.contains(collapseSpace(s));
}

std::string cleanName(std::string_view label, std::string_view kind) {
    std::string s = collapseSpace(sanitizeUtf8(label));
    if (s.empty()) {
        if (kind == "item") return "Item";
        if (kind == "link") return "Link";
        if (kind == "field") return "Text field";
        return "Button";
    }
    // Counted in characters, not bytes, so none is split: 40 stay as they are, 41 become 39 and
    // the ellipsis, 40 again.
    if (runeCount(s) <= 40) return s;
    std::string out;
    std::size_t i = 0;
    for (int n = 0; n < 39; ++n)
        appendRune(out, decodeRune(s, i));
    return out + "…";
}

std::vector<Target> dedupeTargets(std::vector<Target> targets, bool all) {
    std::vector<Target> kept;
    kept.reserve(targets.size());
    for (Target& t : targets) {
        // The earlier target wins, so scan order matters: the foreground window comes before
        // dialogs and taskbar. An equal rectangle is enough whatever the names; the third test
        // catches a smaller element inside an earlier one of the same name.
        bool dup = std::any_of(kept.begin(), kept.end(), [&](const Target& k) {
            return k.rect == t.rect || (k.Name == t.Name && k.Kind == t.Kind && touchesWithin(k.rect, t.rect, 6)) ||
                   (k.Name == t.Name && encloses(k.rect, t.rect));
        });
        if (!dup) kept.push_back(std::move(t));
    }
    std::size_t limit = all ? maxTargetsAll : maxTargets;
    if (kept.size() > limit) {
        // Targets with an Area (dialog, taskbar) outlive the others, then kinds go by rank; ties
        // keep scan order. The result is in no screen order, so readingOrder must follow.
        std::stable_sort(kept.begin(), kept.end(), [](const Target& a, const Target& b) {
            bool aa = !a.Area.empty(), ba = !b.Area.empty();
            if (aa != ba) return aa;
            return kindRank(a.Kind) < kindRank(b.Kind);
        });
        kept.resize(limit);
    }
    return kept;
}

void readingOrder(std::vector<Target>& targets) {
    // Tops less than 13 pixels apart read as one line. Comparing pairs by that rule is not an
    // order (20, 10 and 0 would go round in a circle): lines are cut first, top down, each
    // beginning at its first target's top.
    std::vector<std::size_t> byTop(targets.size());
    for (std::size_t i = 0; i < byTop.size(); ++i) byTop[i] = i;
    std::stable_sort(byTop.begin(), byTop.end(),
                     [&](std::size_t a, std::size_t b) { return targets[a].rect.top < targets[b].rect.top; });
    std::vector<std::size_t> line(targets.size());
    std::size_t n = 0;
    std::int64_t lineTop = 0;
    for (std::size_t k = 0; k < byTop.size(); ++k) {
        std::int64_t top = targets[byTop[k]].rect.top;
        if (k == 0) {
            lineTop = top;
        } else if (top - lineTop >= 13) {
            ++n;
            lineTop = top;
        }
        line[byTop[k]] = n;
    }
    std::vector<std::size_t> order(targets.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (line[a] != line[b]) return line[a] < line[b];
        return targets[a].rect.left < targets[b].rect.left;
    });
    std::vector<Target> out;
    out.reserve(targets.size());
    for (std::size_t i : order) out.push_back(std::move(targets[i]));
    for (std::size_t i = 0; i < out.size(); ++i) out[i].N = static_cast<std::int64_t>(i + 1);
    targets = std::move(out);
}

// The live retry at the end runs at most once only because findAll reports cached as false when
// useCache is false; a TargetUia must keep to that.
std::vector<Target> scanElementsWith(TargetUia& uia, std::uintptr_t window, const TargetRect& limit, bool useCache) {
    std::vector<Target> out;
    auto found = uia.findAll(window, useCache, [&](const ControlRead& r) {
        // A failed read of offscreen counts as off screen and drops the element; a failed read of
        // enabled counts as enabled and keeps it. Returning true only means go on to the next.
        if (r.offscreen.value_or(true) || !r.enabled.value_or(true)) return true;
        TargetRect rc = r.rect.value_or(TargetRect{});
        if (rc.right - rc.left <= 3 || rc.bottom - rc.top <= 3 || !touches(rc, limit)) return true;
        Target t;
        t.Kind = r.controlType ? std::string(kindOf(*r.controlType)) : "button";
        t.Name = cleanName(r.name.value_or(""), t.Kind);
        t.Hot = t.Kind == "button" && isHot(t.Name);
        t.rect = rc;
        out.push_back(std::move(t));
        return out.size() < maxControlsPerWindow;
    });
    if (!found) return {};
    // Some providers answer a cached search with nothing usable: once more, live.
    if (found->cached && found->length > 0 && out.empty()) return scanElementsWith(uia, window, limit, false);
    return out;
}

Dialogs dialogsOf(const std::vector<TopWin>& windows, std::uintptr_t w) {
    Dialogs d;
    for (const TopWin& t : windows) {
        if (t.id == w)
            d.owner = t.owner;
        else if (t.owner == w)
            d.owned.push_back(t.id);
    }
    return d;
}

Targets::~Targets() {
    std::shared_ptr<Timer> t;
    {
        // The timer is taken out under the lock but stopped outside it: expire() takes the same
        // mutex, and a stop that waited for it would hang.
        std::lock_guard lk(targetsMu);
        t = std::move(expiry_);
    }
    if (t) t->stop();
}

// Without a limit the window's own rectangle serves; when that cannot be read the window gives no
// targets.
std::vector<Target> Targets::scanWindow(TargetUia& uia, std::uintptr_t w, std::optional<TargetRect> limit) {
    if (!limit) limit = env_.windowRect(w);
    if (!limit) return {};
    return scanElementsWith(uia, w, *limit, true);
}

TargetScan Targets::scanTargets(bool all) {
    using namespace std::chrono_literals;
    long hr = 0;
    std::unique_ptr<TargetUia> uia = env_.makeUia(hr);
    if (!uia) {
        logf("targets: UI Automation unavailable ({:x})", static_cast<unsigned long>(hr));
        return {};
    }
    WallTime start = env_.clock->now();
    std::uintptr_t fg = env_.foreground();
    TargetRect screen = env_.virtualScreen();
    TargetScan scan;
    std::vector<Target>& found = scan.items;
    if (fg != 0) {
        scan.title = env_.title(fg);
        std::optional<TargetRect> rect = env_.windowRect(fg);
        found = scanWindow(*uia, fg, rect);
        // One more try after a pause, for a window whose controls were not there yet.
        if (found.empty() && rect) {
            env_.sleep(600ms);
            found = scanWindow(*uia, fg, rect);
        }
        Dialogs d = dialogsOf(env_.topLevelWindows(), fg);
        for (std::uintptr_t dlg : d.owned)
            for (Target& t : scanWindow(*uia, dlg, std::nullopt)) {
                t.Area = "dialog";
                found.push_back(std::move(t));
            }
        // Here the foreground window is itself the dialog: its targets get the area, and the
        // owner's are added behind without one.
        if (d.owner != 0 && d.owned.empty()) {
            for (Target& t : found) t.Area = "dialog";
            for (Target& t : scanWindow(*uia, d.owner, std::nullopt)) found.push_back(std::move(t));
        }
    }
    std::uintptr_t bar = env_.taskbar();
    if (bar != 0 && bar != fg)
        for (Target& t : scanElementsWith(*uia, bar, screen, true)) {
            t.Area = "taskbar";
            found.push_back(std::move(t));
        }
    // Cut before the deduplication, so links and items neither displace another target nor use up
    // the limit of 60.
    if (!all)
        std::erase_if(found, [](const Target& t) { return t.Kind == "link" || t.Kind == "item"; });
    found = dedupeTargets(std::move(found), all);
    readingOrder(found);

    // A newer scan's expiry replaces this one's: one timer, however many scans.
    {
        std::lock_guard lk(targetsMu);
        // A copy, so the numbers the caller gets are those clickTarget looks up later.
        targetsList = found;
        targetsShown = true;
        targetsExpire = env_.clock->now() + targetsTTL;
    }
    env_.postBadges();
    armExpiry(targetsExpiry);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(env_.clock->now() - start).count();
    logf("targets: {} controls in {} ({} ms)", found.size(), orv::quoted(scan.title), ms);
    return scan;
}

// The new timer goes in before the old one is stopped. If the old one fires in between, expire()
// sees the later deadline and arms again.
void Targets::armExpiry(Duration d) {
    auto timer = env_.clock->afterFunc(d, [this] { expire(); });
    {
        std::lock_guard lk(targetsMu);
        std::swap(expiry_, timer);
    }
    if (timer) timer->stop();
}

void Targets::expire() {
    Duration early{};
    {
        std::lock_guard lk(targetsMu);
        // numbersOn() runs under targetsMu, so it must not call back into this class. While it is
        // true the badges stay up and no new timer is armed here.
        if (!targetsShown || env_.numbersOn()) return;
        WallTime now = env_.clock->now();
        if (now < targetsExpire)
            early = targetsExpire - now; // a later scan's timer lost the race to this one
        else
            targetsShown = false;
    }
    // With 20 s left the timer is set for 21: the extra second puts it past the deadline. Armed
    // outside the lock, because armExpiry takes it.
    if (early > Duration::zero()) {
        armExpiry(early + (targetsExpiry - targetsTTL));
        return;
    }
    env_.postBadges();
}

// The list stays, so clickTarget still finds a number after the badges are gone.
void Targets::hideTargets() {
    {
        std::lock_guard lk(targetsMu);
        targetsShown = false;
    }
    env_.postBadges();
}

Targets::Current Targets::current() {
    std::lock_guard lk(targetsMu);
    return {targetsList, targetsShown};
}

bool Targets::clickTarget(std::int64_t n, const std::string& btn) {
    using namespace std::chrono_literals;
    // A copy, taken under the lock and used after it: hideTargets() locks the same mutex, and a
    // new scan may replace the list meanwhile.
    std::optional<Target> t;
    {
        std::lock_guard lk(targetsMu);
        for (const Target& x : targetsList)
            if (x.N == n) t = x;
    }
    if (!t) return false;
    // The badges are told to hide and given 60 ms before the click, so that they are out of its
    // way.
    hideTargets();
    env_.sleep(60ms);
    std::int64_t x = (t->rect.left + t->rect.right) / 2, y = (t->rect.top + t->rect.bottom) / 2;
    // On failure the badges are already hidden and numbersAfterClick() is not called.
    if (!env_.clickAt(x, y, btn, 1)) return false;
    logf("targets: clicked {} {} ({}) at {},{}", n, orv::quoted(t->Name), btn, x, y);
    env_.numbersAfterClick();
    return true;
}

} // namespace orv
