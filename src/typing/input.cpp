/*
 * Turns text and key names into synthetic keyboard events, and judges by program and window class
 * how text should go in. buildKeys or buildUnicode splits text into batches; sendInputs sends each
 * batch in chunks, tags the events and counts them through noteInjected, and pressNewline runs
 * between batches when a line break needs its own combination. Deletions and combinations go
 * through pressKey, which lifts modifiers the user holds and presses them again afterwards. Held
 * keys are read while a list is being built, so it should be sent at once.
 */
#include "typing/input.h"

#include "base/log.h"
#include "base/quoted.h"
#include "base/utf.h"
#include "typing/inject.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace orv {

namespace {

// Entries must be lower case, because they are compared with the result of exeBase; the window
// classes below are compared exactly as written.
constexpr std::array<std::string_view, 9> terminalExes = {
    "windowsterminal.exe", "cmd.exe",    "powershell.exe",  "pwsh.exe",     "conhost.exe",
    "putty.exe",           "mintty.exe", "wezterm-gui.exe", "alacritty.exe"};
constexpr std::array<std::string_view, 6> terminalClasses = {
    "ConsoleWindowClass",  "CASCADIA_HOSTING_WINDOW_CLASS", "PuTTY", "mintty",
    "VirtualConsoleClass", "org.wezfurlong.wezterm"};
// Programs for which autoPastes says no however long the text is.
constexpr std::array<std::string_view, 18> pasteShyExes = {
    "mstsc.exe",     "msrdc.exe",     "vmconnect.exe", "vmware.exe",     "vmware-vmx.exe", "virtualboxvm.exe",
    "vncviewer.exe", "tvnviewer.exe", "anydesk.exe",   "teamviewer.exe", "rustdesk.exe",   "parsecd.exe",
    "vim.exe",       "gvim.exe",      "nvim-qt.exe",   "citrix.exe",     "wfica32.exe",    "cdviewer.exe"};
constexpr std::array<std::string_view, 2> unicodeShyExes = {"whatsapp.exe", "whatsapp.root.exe"};

struct NamedRow {
    std::string_view name;
    NamedKey key;
};
// The flag marks extended keys. Without it Windows takes the codes of the arrows, Home, End,
// Insert, Delete and the page keys for those of the numeric keypad.
constexpr std::array<NamedRow, 29> namedKeys = {{
    {"enter", {13, false}},      {"tab", {9, false}},    {"backspace", {8, false}}, {"delete", {46, true}},
    {"escape", {27, false}},     {"esc", {27, false}},   {"space", {32, false}},    {"left", {37, true}},
    {"right", {39, true}},       {"up", {38, true}},     {"down", {40, true}},      {"home", {36, true}},
    {"end", {35, true}},         {"pageup", {33, true}}, {"pagedown", {34, true}},  {"insert", {45, true}},
    {"printscreen", {44, true}}, {"f1", {112, false}},   {"f2", {113, false}},      {"f3", {114, false}},
    {"f4", {115, false}},        {"f5", {116, false}},   {"f6", {117, false}},      {"f7", {118, false}},
    {"f8", {119, false}},        {"f9", {120, false}},   {"f10", {121, false}},     {"f11", {122, false}},
    {"f12", {123, false}},
}};

template <std::size_t N> bool inTable(const std::array<std::string_view, N>& t, std::string_view v) {
    return std::find(t.begin(), t.end(), v) != t.end();
}

// Changes ASCII letters only, so the bytes of other UTF-8 characters pass through intact.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isTerminal(std::string_view base, std::string_view cls) {
    return inTable(terminalExes, base) || inTable(terminalClasses, cls);
}

// The first n UTF-16 units of s, as the fixed buffers of the window queries hold them.
std::string firstUnits(const std::string& s, std::size_t n) {
    std::u16string w = toUtf16(s);
    if (w.size() <= n) return s;
    w.resize(n);
    // A cut through a surrogate pair would leave a lone first half, so that is dropped and the
    // result may be n - 1 units long.
    if (!w.empty() && w.back() >= 0xD800 && w.back() <= 0xDBFF) w.pop_back();
    return fromUtf16(w);
}

bool editLike(std::string_view cls) {
    std::string l = lower(cls);
    return l == "edit" || l.starts_with("richedit");
}

} // namespace

// With keyeventfUnicode vk is 0 and scan carries a UTF-16 unit instead of a scan code.
Input keyDown(std::uint16_t vk, std::uint32_t flags, std::uint16_t scan) {
    return Input{.wVk = vk, .wScan = scan, .dwFlags = flags, .dwExtraInfo = injectedTag};
}

Input keyUp(std::uint16_t vk, std::uint32_t flags, std::uint16_t scan) {
    return Input{.wVk = vk, .wScan = scan, .dwFlags = flags | keyeventfKeyUp, .dwExtraInfo = injectedTag};
}

void appendUnicode(std::vector<Input>& out, char32_t r) {
    std::string one;
    appendRune(one, r);
    // A character above U+FFFF takes two units, each with its own press and release: U+1F600
    // becomes D83D and DE00, four events in all.
    for (char16_t u : toUtf16(one)) {
        out.push_back(keyDown(0, keyeventfUnicode, u));
        out.push_back(keyUp(0, keyeventfUnicode, u));
    }
}

std::optional<NamedKey> namedKey(std::string_view name) {
    for (const auto& row : namedKeys)
        if (row.name == name) return row.key;
    return std::nullopt;
}

std::string exeBase(std::string_view exe) {
    // Accepts both kinds of slash: "C:\Tools\PuTTY.EXE" gives "putty.exe", and a bare name is just
    // lowered.
    auto cut = exe.find_last_of("\\/");
    return lower(cut == std::string_view::npos ? exe : exe.substr(cut + 1));
}

bool terminalClass(std::string_view cls) {
    return inTable(terminalClasses, cls);
}

bool autoPastes(std::int64_t chars, std::string_view exe, std::string_view cls) {
    if (chars < autoPasteMin) return false;
    std::string base = exeBase(exe);
    return !inTable(pasteShyExes, base) && !isTerminal(base, cls);
}

bool unicodeShy(std::string_view exe, std::string_view title, std::string_view cls) {
    if (inTable(unicodeShyExes, exeBase(exe))) return true;
    // For windows whose program name gives nothing away the title decides, but only together with
    // this class, so a browser page that mentions the word does not match.
    return cls == "WinUIDesktopWin32WindowClass" && lower(title).find("whatsapp") != std::string::npos;
}

// An explicit choice other than "shift" wins. Empty and "shift" count as the default, which gives
// way to "alt" in Excel and "enter" in terminals; elsewhere it is returned unchanged, and
// pressNewline treats both as Shift+Enter.
std::string smartNewline(std::string_view nl, std::string_view exe, std::string_view cls) {
    if (!nl.empty() && nl != "shift") return std::string(nl);
    std::string base = exeBase(exe);
    if (base == "excel.exe") return "alt";
    if (isTerminal(base, cls)) return "enter";
    return std::string(nl);
}

// Windows keeps a keyboard layout per thread, so the focused control is asked before the top
// window, which also serves as the fallback when the control reports none.
LayoutId inputLayout(Desktop& desk, Keyboard& kb) {
    WindowId fg = desk.foreground();
    if (fg == 0) return 0;
    WindowId focus = desk.focusedChild();
    if (focus == 0) focus = fg;
    // A hosted store app keeps its own thread, and with it its own layout.
    if (focus == fg)
        if (WindowId core = desk.childOfClass(fg, "Windows.UI.Core.CoreWindow")) focus = core;
    LayoutId hkl = kb.windowLayout(focus);
    return hkl != 0 ? hkl : kb.windowLayout(fg);
}

std::string joinCrLf(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Drops a CR only when an LF follows: "a\r\nb\rc" becomes "a\nb\rc". The builders can then
        // treat LF alone as the line break.
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        out.push_back(s[i]);
    }
    return out;
}

// Works on copies, so the caller's list stays untouched. After a short send the remaining chunks
// still go out, and what was not sent is not tried again.
void TypingEngine::sendInputs(std::span<const Input> events) {
    std::array<Input, inputChunk> chunk;
    for (std::size_t at = 0; at < events.size(); at += inputChunk) {
        if (at > 0) inj_.sleep(inputChunkGap);
        std::size_t n = std::min(inputChunk, events.size() - at);
        for (std::size_t i = 0; i < n; ++i) {
            chunk[i] = events[at + i];
            // Set on every event whatever the caller filled in, since the hook recognises the
            // program's own input by this tag and the counts depend on it.
            chunk[i].dwExtraInfo = injectedTag;
        }
        std::string err;
        std::size_t sent = std::min(n, inj_.sendInput(std::span(chunk.data(), n), err));
        // The hook counts keyboard events only, so only they are counted here.
        noteInjected(std::count_if(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(sent),
                                   [](const Input& e) { return e.typ == Input::keyboard; }));
        if (sent < n && !quiet_)
            logf("SendInput sent {}/{}: {} (target may be running as admin)", sent, n, err);
    }
}

LayoutKey TypingEngine::layoutKey(char32_t r, LayoutId hkl) {
    // Control characters are not looked up, and characters above 65535 do not fit the single
    // UTF-16 unit vkKeyScan takes.
    if (r < 32 || r > 65535) return {};
    std::int16_t v = kb_.vkKeyScan(static_cast<char16_t>(r), hkl);
    if (v == -1) return {};
    auto vk = static_cast<std::uint16_t>(static_cast<std::uint16_t>(v) & 0xFF);
    auto state = static_cast<unsigned>(static_cast<std::uint16_t>(v) >> 8);
    // The low byte is the key, the high byte the modifiers, with 1 for Shift. "A" on a US layout
    // gives 0x0141, key 0x41 with Shift. Anything needing Ctrl or Alt is refused, such as "@" on a
    // German layout (state 6, AltGr), and goes out as Unicode instead.
    if (vk == 0 || vk == 0xFF || (state & ~1u) != 0) return {};
    // A dead key prints nothing by itself and would merge with the next character, so it is
    // refused too.
    if (kb_.mapVirtualKey(vk, mapVkToChar, hkl) & deadKeyBit) return {};
    return {vk, (state & 1u) != 0, true};
}

// True when every character can go out as a real key. Caps Lock or a held modifier would change
// what those keys produce; line breaks and tabs are skipped because they do not depend on the
// layout lookup.
bool TypingEngine::layoutTypes(std::string_view s, LayoutId hkl) {
    if (hkl == 0 || kb_.capsLock() || kb_.currentMods() != 0) return false;
    for (std::size_t i = 0; i < s.size();) {
        char32_t r = decodeRune(s, i);
        if (r == '\n' || r == '\r' || r == '\t') continue;
        if (!layoutKey(r, hkl).ok) return false;
    }
    return true;
}

// Shift stays down across a run of characters that need it: "ABc" becomes Shift down, A, B, Shift
// up, c. Unless nl is "enter", a line break ends the batch: "Hi\nyo" gives one batch for "Hi" with
// newlineAfter set and one for "yo" without it.
std::vector<TypingEngine::Batch> TypingEngine::buildKeys(std::string_view s, std::string_view nl, LayoutId hkl,
                                                         int* byKeys, int* byUnicode) {
    std::string t = joinCrLf(s);
    std::vector<Batch> out;
    std::vector<Input> cur;
    cur.reserve(t.size() * 2 + 8);
    bool shift = false;
    int keys = 0, uni = 0;
    // Runs before Tab, Enter, Unicode characters and the end of a batch; a Shift left down would
    // turn Tab into Shift+Tab, or stay pressed in the target.
    auto releaseShift = [&] {
        if (shift) cur.push_back(keyUp(vkShift));
        shift = false;
    };
    for (std::size_t i = 0; i < t.size();) {
        char32_t r = decodeRune(t, i);
        if (r == '\t') {
            releaseShift();
            cur.push_back(keyDown(vkTab));
            cur.push_back(keyUp(vkTab));
        } else if (r == '\n') {
            releaseShift();
            if (nl == "enter") {
                cur.push_back(keyDown(vkReturn));
                cur.push_back(keyUp(vkReturn));
            } else {
                // The line break gets no events here, because pressNewline has to look at the keys
                // held at the moment it is sent.
                out.push_back({std::move(cur), true});
                cur = {};
            }
        } else if (LayoutKey k = layoutKey(r, hkl); !k.ok) {
            releaseShift();
            appendUnicode(cur, r);
            ++uni;
        } else {
            if (k.shift != shift) cur.push_back(k.shift ? keyDown(vkShift) : keyUp(vkShift));
            shift = k.shift;
            auto scan = static_cast<std::uint16_t>(kb_.mapVirtualKey(k.vk, mapVkToScan, hkl));
            cur.push_back(keyDown(k.vk, 0, scan));
            cur.push_back(keyUp(k.vk, 0, scan));
            ++keys;
        }
    }
    releaseShift();
    // The last batch is added even when empty, as after a trailing line break; sendInputs does
    // nothing with an empty list.
    out.push_back({std::move(cur), false});
    if (byKeys) *byKeys = keys;
    if (byUnicode) *byUnicode = uni;
    return out;
}

// Splits batches as buildKeys does but never touches the layout or Shift, so it works whatever the
// keyboard state.
std::vector<TypingEngine::Batch> TypingEngine::buildUnicode(std::string_view s, std::string_view nl) {
    std::string t = joinCrLf(s);
    std::vector<Batch> out;
    std::vector<Input> cur;
    cur.reserve(t.size() * 2 + 8);
    for (std::size_t i = 0; i < t.size();) {
        char32_t r = decodeRune(t, i);
        if (r == '\t') {
            cur.push_back(keyDown(vkTab));
            cur.push_back(keyUp(vkTab));
        } else if (r == '\n' && nl == "enter") {
            cur.push_back(keyDown(vkReturn));
            cur.push_back(keyUp(vkReturn));
        } else if (r == '\n') {
            out.push_back({std::move(cur), true});
            cur = {};
        } else {
            appendUnicode(cur, r);
        }
    }
    out.push_back({std::move(cur), false});
    return out;
}

void TypingEngine::typeKeys(std::string_view s, std::string_view nl) {
    LayoutId hkl = kb_.inputLayout();
    bool caps = kb_.capsLock();
    unsigned mods = kb_.currentMods();
    auto [cls, title] = foregroundInfo();
    // Keys give the right characters only with a known layout, Caps Lock off and no modifier held.
    // This is checked once, before the first batch, and otherwise the whole text goes by Unicode.
    if (hkl == 0 || caps || mods != 0) {
        if (!quiet_)
            logf("typing: unicode fallback (layout={:x} caps={} mods={:x}) into {} {}", hkl, caps ? 1 : 0, mods,
                 quoted(cls), quoted(title));
        typeUnicode(s, nl);
        return;
    }
    int keys = 0, uni = 0;
    for (const Batch& b : buildKeys(s, nl, hkl, &keys, &uni)) {
        sendInputs(b.events);
        if (b.newlineAfter) pressNewline(nl);
    }
    if (!quiet_)
        logf("typing: {} chars by keys, {} by unicode, layout={:x} into {} {}", keys, uni, hkl, quoted(cls),
             quoted(title));
}

void TypingEngine::typeUnicode(std::string_view s, std::string_view nl) {
    for (const Batch& b : buildUnicode(s, nl)) {
        sendInputs(b.events);
        if (b.newlineAfter) pressNewline(nl);
    }
}

void TypingEngine::typeByPaste(std::string_view s, std::string_view nl) {
    auto paste = [this](const std::string& part) {
        // Without a paste hook the part is typed instead, with Enter for any line break in it.
        if (paste_)
            paste_(part);
        else
            typeUnicode(part, "enter");
    };
    std::string t = joinCrLf(s);
    // One paste is enough when there are no line breaks, or when a plain Enter is wanted and the
    // pasted breaks can serve.
    if (nl == "enter" || t.find('\n') == std::string::npos) {
        paste(t);
        return;
    }
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        std::size_t lf = t.find('\n', start);
        std::string part = t.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        // Pressed before every part but the first, and empty parts are not pasted: "a\n\nb" gives
        // paste, newline, newline, paste, and a trailing break still presses its newline.
        if (!first) pressNewline(nl);
        if (!part.empty()) paste(part);
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
}

// Fills before with releases of the modifiers held now and after with presses that restore them,
// except those in keep. The caller must send both around its own events, or the target is left
// with the wrong modifiers.
void TypingEngine::wrapHeld(std::vector<Input>& before, std::vector<Input>& after,
                            const std::vector<std::uint16_t>& keep) {
    auto kept = [&](std::uint16_t vk) {
        // Combinations name the left Windows key only, so a held right one is matched against it.
        if (vk == vkRWin) vk = vkLWin;
        return std::find(keep.begin(), keep.end(), vk) != keep.end();
    };
    std::vector<std::uint16_t> held;
    for (std::uint16_t vk : {vkControl, vkMenu, vkShift, vkLWin, vkRWin})
        if (!kept(vk) && kb_.keyDown(vk)) held.push_back(vk);
    if (held.empty()) return;
    // Releasing Alt or the Windows key alone would open the menu bar or the Start menu.
    before.push_back(keyDown(vkNoMenu));
    before.push_back(keyUp(vkNoMenu));
    for (std::uint16_t vk : held) {
        std::uint32_t ext = vk == vkLWin || vk == vkRWin ? keyeventfExtended : 0;
        before.push_back(keyUp(vk, ext));
        after.push_back(keyDown(vk, ext));
    }
}

// Reads a combination such as "ctrl+shift+left" into modifiers and one key, then sends everything
// as one list. The two delete words are actions of their own and do not pass through the parser.
// The repeat count is capped at maxKeyPresses.
void TypingEngine::pressKey(std::string_view combo, std::int64_t n) {
    std::string lc = lower(combo);
    std::int64_t reps = std::min(n, maxKeyPresses);
    if (lc == "deleteline") {
        for (std::int64_t i = 0; i < reps; ++i)
            deleteLine();
        return;
    }
    if (lc == "deleteword") {
        for (std::int64_t i = 0; i < reps; ++i)
            deleteWord();
        return;
    }
    std::vector<std::uint16_t> mods;
    std::optional<NamedKey> key;
    bool onlyMods = true;
    for (std::size_t start = 0;;) {
        std::size_t plus = lc.find('+', start);
        std::string_view part = std::string_view(lc).substr(start, plus == std::string::npos ? plus : plus - start);
        if (part == "ctrl")
            mods.push_back(vkControl);
        else if (part == "alt")
            mods.push_back(vkMenu);
        else if (part == "shift")
            mods.push_back(vkShift);
        else if (part == "win")
            mods.push_back(vkLWin);
        else {
            onlyMods = false;
            if (auto k = namedKey(part))
                key = k;
            else if (part.size() == 1 && part[0] >= 'a' && part[0] <= 'z')
                key = NamedKey{static_cast<std::uint16_t>(part[0] - 'a' + 'A'), false};
            else if (part.size() == 1 && part[0] >= '0' && part[0] <= '9')
                key = NamedKey{static_cast<std::uint16_t>(part[0]), false};
        }
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    // With nothing but modifiers the last one becomes the key: "ctrl+shift" taps Shift while Ctrl
    // is down, and "win" taps the Windows key. onlyMods keeps a misspelt key, as in "ctrl+foo",
    // from being sent as a bare Ctrl.
    if (!key && onlyMods && !mods.empty()) {
        key = NamedKey{mods.back(), mods.back() == vkLWin};
        mods.pop_back();
    }
    if (!key) {
        if (!quiet_) logf("unknown key: {}", combo);
        return;
    }
    // The key itself is kept as well, because it may be a modifier that wrapHeld would otherwise
    // release and press again around it.
    std::vector<std::uint16_t> keep = mods;
    keep.push_back(key->vk);
    std::vector<Input> before, after, list;
    wrapHeld(before, after, keep);
    list = before;
    // A modifier of the combination that the user already holds stays as it is.
    std::vector<std::uint16_t> ours;
    // Releasing a modifier the user holds would end their own press early. For the Windows key
    // either side counts as held.
    for (std::uint16_t m : mods)
        if (!kb_.keyDown(m) && (m != vkLWin || !kb_.keyDown(vkRWin))) ours.push_back(m);
    for (std::uint16_t m : ours)
        list.push_back(keyDown(m, m == vkLWin ? keyeventfExtended : 0));
    std::uint32_t ext = key->ext ? keyeventfExtended : 0;
    // The modifiers stay down over all repetitions, so "alt+tab" three times moves three steps
    // rather than switching back and forth.
    for (std::int64_t i = 0; i < reps; ++i) {
        list.push_back(keyDown(key->vk, ext));
        list.push_back(keyUp(key->vk, ext));
    }
    // Ours are released in reverse order, and only then are the user's own keys pressed again.
    for (auto it = ours.rbegin(); it != ours.rend(); ++it)
        list.push_back(keyUp(*it, *it == vkLWin ? keyeventfExtended : 0));
    list.insert(list.end(), after.begin(), after.end());
    sendInputs(list);
}

void TypingEngine::pressNewline(std::string_view nl) {
    if (nl == "alt")
        pressKey("alt+enter", 1);
    else if (nl == "ctrl")
        pressKey("ctrl+enter", 1);
    else if (nl == "enter")
        pressKey("enter", 1);
    else if (nl == "backslash") {
        // Types a backslash and then Enter, the line continuation of Unix shells. An empty keep
        // list lifts every held modifier, so the backslash cannot become part of a shortcut.
        std::vector<Input> before, after, list;
        wrapHeld(before, after, {});
        list = before;
        appendUnicode(list, U'\\');
        list.insert(list.end(), after.begin(), after.end());
        sendInputs(list);
        pressKey("enter", 1);
    } else
        pressKey("shift+enter", 1);
}

void TypingEngine::pressPaste() {
    // If the user already holds Ctrl it is used as it is; a release sent here would cut their
    // press short. The other modifiers are lifted, because Ctrl+Shift+V, for one, can mean
    // something else.
    bool ctrlDown = kb_.keyDown(vkControl);
    std::vector<std::uint16_t> held;
    for (std::uint16_t vk : {vkMenu, vkShift, vkLWin, vkRWin})
        if (kb_.keyDown(vk)) held.push_back(vk);
    std::vector<Input> list;
    if (!held.empty()) {
        list.push_back(keyDown(vkNoMenu));
        list.push_back(keyUp(vkNoMenu));
    }
    auto extOf = [](std::uint16_t vk) { return vk == vkLWin || vk == vkRWin ? keyeventfExtended : 0u; };
    for (std::uint16_t vk : held)
        list.push_back(keyUp(vk, extOf(vk)));
    if (!ctrlDown) list.push_back(keyDown(vkControl));
    list.push_back(keyDown('V'));
    list.push_back(keyUp('V'));
    if (!ctrlDown) list.push_back(keyUp(vkControl));
    for (std::uint16_t vk : held)
        list.push_back(keyDown(vk, extOf(vk)));
    sendInputs(list);
}

// End and Shift+Home select the line, the first Backspace removes its text and the second the line
// break before it. The pauses give the target time to handle the keys before the next step, above
// all before the selection is read.
void TypingEngine::deleteLine() {
    pressKey("end", 1);
    inj_.sleep(std::chrono::milliseconds(40));
    pressKey("shift+home", 1);
    inj_.sleep(std::chrono::milliseconds(60));
    // On an empty line the first Backspace already takes the line break, and a second one would
    // eat the end of the line above; an EDIT-like control tells whether anything was selected.
    bool emptyLine = false;
    // If the control is not EDIT-like or reports no selection, the line is taken to have text and
    // both Backspaces are sent.
    if (auto [h, cls] = focusedControl(); h != 0 && editLike(cls))
        if (auto sel = desk_.selection(h)) emptyLine = sel->first == sel->second;
    pressKey("backspace", 1);
    inj_.sleep(std::chrono::milliseconds(40));
    if (emptyLine) return;
    pressKey("backspace", 1);
    inj_.sleep(std::chrono::milliseconds(40));
}

void TypingEngine::deleteWord() {
    auto [h, cls] = focusedControl();
    // A plain Edit control can insert a control character on Ctrl+Backspace instead of deleting,
    // so there the word is selected first. When that is not possible the shortcut is used after
    // all.
    if (cls == "Edit" && selectPreviousWord(h))
        pressKey("backspace", 1);
    else
        pressKey("ctrl+backspace", 1);
}

// Returns false without touching the selection when the text is empty or very long, something is
// already selected, or the caret is at the start or past the text that was read. On success the
// caller's Backspace deletes the selected range.
bool TypingEngine::selectPreviousWord(WindowId h) {
    std::size_t len = desk_.textLength(h);
    if (len == 0 || len > 200000) return false;
    std::u16string t = desk_.text(h, len + 1);
    if (t.empty()) return false;
    auto sel = desk_.selection(h);
    if (!sel) return false;
    auto [s, e] = *sel;
    if (s != e || e == 0 || e > t.size()) return false;
    std::size_t start;
    // Right after a line break just that break is selected, with both units of a CR LF pair so
    // that no lone CR remains.
    if (t[e - 1] == u'\n') {
        start = e >= 2 && t[e - 2] == u'\r' ? e - 2 : e - 1;
    } else {
        std::size_t i = e;
        // Skips blanks, then the word before them: in "one two  " with the caret at 9 this goes
        // back to 7 and then 4, leaving "one ". Neither loop crosses a line break.
        while (i > 0 && (t[i - 1] == u' ' || t[i - 1] == u'\t'))
            --i;
        while (i > 0 && t[i - 1] != u' ' && t[i - 1] != u'\t' && t[i - 1] != u'\n')
            --i;
        start = i;
    }
    desk_.select(h, start, e);
    return true;
}

std::pair<WindowId, std::string> TypingEngine::focusedControl() {
    WindowId h = desk_.focusedChild();
    if (h == 0) return {0, ""};
    return {h, firstUnits(desk_.windowClass(h), 64)};
}

// Empty strings when nothing is in front. The cut at 127 units matches a 128-unit window buffer
// with its terminating null.
std::pair<std::string, std::string> TypingEngine::foregroundInfo() {
    WindowId fg = desk_.foreground();
    if (fg == 0) return {"", ""};
    return {firstUnits(desk_.windowClass(fg), 127), firstUnits(desk_.windowTitle(fg), 127)};
}

} // namespace orv
