/*
 * Answers keyboard queries from three small tables and records injected input, so typing code can
 * be tested without Windows. The German table starts as a copy of the US one and overrides a few
 * keys, while the French one starts empty. FakeKeyboard finds a table by layout id and looks
 * characters and keys up in it; Caps Lock, held keys and window layouts are plain fields that a
 * test sets. FakeInjector keeps sends and sleeps in order, and render turns the recorded events
 * into short strings that a test can compare.
 */
#pragma once
// A keyboard-layout oracle with a few real layouts' answers, the physical key state, and an
// injector that records what would have reached SendInput.
#include "typing/ports.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orv::fake {

constexpr LayoutId layoutUS = 0x04090409;
constexpr LayoutId layoutDE = 0x04070407;
constexpr LayoutId layoutFR = 0x040C040C;

struct Layout {
    // The low byte is the virtual key and the high byte the modifiers: 1 Shift, 2 Ctrl, 4 Alt. In
    // the US table 'A' is 0x141, Shift with key 0x41.
    std::map<char16_t, std::int16_t> scan;      // VkKeyScanExW
    // Holds the unshifted character, but letters in upper case, so the US key 0xBF gives '/' and
    // not '?'.
    std::map<std::uint32_t, std::uint32_t> chr; // virtual key -> character (deadKeyBit for dead keys)
    std::map<std::uint32_t, std::uint32_t> sc;  // virtual key -> scan code
};

// Pairs the strings by index, so vks must be at least as long as order, and order may hold only
// lower-case a to z because the upper-case form is found by arithmetic. A later call overwrites
// earlier entries, which is how the German layout swaps two letters.
inline void addLetters(Layout& l, const std::string& order, const std::string& vks) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        // The French m key is 0xBA: where char is signed, a direct cast would give a negative
        // number and fill the modifier byte with ones.
        auto vk = static_cast<std::int16_t>(static_cast<unsigned char>(vks[i]));
        l.scan[static_cast<char16_t>(order[i])] = vk;
        l.scan[static_cast<char16_t>(order[i] - 'a' + 'A')] = static_cast<std::int16_t>(0x100 | vk);
        l.chr[static_cast<std::uint32_t>(vk)] = static_cast<std::uint32_t>(order[i] - 'a' + 'A');
    }
}

// Set 1 scan codes by physical position, as the US layout names the keys.
inline void addScans(Layout& l) {
    const std::string rows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
    // Codes rise by one along a row from its first key: W is 0x10 + 1 = 0x11 and M is 0x2C + 6 =
    // 0x32.
    const std::uint32_t first[] = {0x10, 0x1E, 0x2C};
    for (int r = 0; r < 3; ++r)
        for (std::size_t i = 0; i < rows[r].size(); ++i)
            l.sc[static_cast<std::uint32_t>(rows[r][i])] = first[r] + static_cast<std::uint32_t>(i);
    for (std::uint32_t d = 1; d <= 9; ++d)
        l.sc['0' + d] = 0x01 + d;
    // Zero sits to the right of nine, so it follows 0x0A and does not fit the formula above.
    l.sc['0'] = 0x0B;
    l.sc[0x20] = 0x39;
    l.sc[0xBE] = 0x34;
    l.sc[0xBC] = 0x33;
    l.sc[0xDC] = 0x2B;
    l.sc[0xBF] = 0x35;
    l.sc[0xBD] = 0x0C;
    l.sc[0xDD] = 0x1B;
}

inline Layout usLayout() {
    Layout l;
    addLetters(l, "abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    for (char d = '0'; d <= '9'; ++d) {
        l.scan[static_cast<char16_t>(d)] = d;
        l.chr[static_cast<std::uint32_t>(d)] = static_cast<std::uint32_t>(d);
    }
    // Indexed by digit, so the shifted zero comes first; '!' is at index 1 and gets 0x131, Shift
    // with the 1 key.
    const char* shifted = ")!@#$%^&*(";
    for (int d = 0; d < 10; ++d)
        l.scan[static_cast<char16_t>(shifted[d])] = static_cast<std::int16_t>(0x130 + d);
    l.scan[u' '] = 0x20;
    l.chr[0x20] = ' ';
    for (auto [c, v] : std::map<char16_t, std::int16_t>{
             {u'.', 0xBE}, {u',', 0xBC}, {u'\\', 0xDC}, {u'/', 0xBF}, {u'?', 0x1BF}, {u'-', 0xBD}, {u'_', 0x1BD}}) {
        l.scan[c] = v;
        // Characters can share a key, as '/' and '?' share 0xBF. The map is walked in character
        // order, so '?' comes later and would replace '/' here if it were not turned back into it.
        l.chr[static_cast<std::uint32_t>(v & 0xFF)] = c == u'?' ? u'/' : c == u'_' ? u'-' : c;
    }
    addScans(l);
    return l;
}

// QWERTZ: y and z swapped, the at sign on AltGr+Q.
inline Layout deLayout() {
    Layout l = usLayout();
    addLetters(l, "yz", "ZY");
    l.scan[u'@'] = 0x651; // Ctrl+Alt (AltGr) + Q
    l.scan[u'\\'] = 0x6DB;
    // Shift+2 was the at sign in the copied US table. That entry has been moved above, so
    // toUnicode finds a single character for this key and state.
    l.scan[u'"'] = 0x132;
    return l;
}

// AZERTY with the circumflex as a dead key and no key of its own for the accented e.
inline Layout frLayout() {
    // Not a copy of the US table, so digits and the full stop, for example, have no entry and
    // vkKeyScan gives -1 for them.
    Layout l;
    // Letters are filed under the key at the same place on a US keyboard: 'a' gets 'Q' and through
    // it scan code 0x10. The m key has no entry in addScans, so its scan code lookup gives 0.
    addLetters(l, "azertyuiopqsdfghjklmwxcvbn",
               "QWERTYUIOPASDFGHJKL"
               "\xBA"
               "ZXCVBN");
    l.scan[u' '] = 0x20;
    l.chr[0x20] = ' ';
    l.scan[u'^'] = 0xDD;
    // The flag shows the dead key to callers of mapVirtualKey and makes toUnicode return -1.
    l.chr[0xDD] = deadKeyBit | u'^';
    addScans(l);
    return l;
}

class FakeKeyboard final : public Keyboard {
public:
    FakeKeyboard() {
        layouts[layoutUS] = usLayout();
        layouts[layoutDE] = deLayout();
        layouts[layoutFR] = frLayout();
    }
    LayoutId inputLayout() override { return layout; }
    LayoutId windowLayout(WindowId h) override {
        auto it = threadLayouts.find(h);
        return it == threadLayouts.end() ? layout : it->second;
    }
    std::int16_t vkKeyScan(char16_t ch, LayoutId hkl) override {
        auto l = layouts.find(hkl);
        if (l == layouts.end()) return -1;
        auto it = l->second.scan.find(ch);
        return it == l->second.scan.end() ? std::int16_t(-1) : it->second;
    }
    std::uint32_t mapVirtualKey(std::uint32_t code, std::uint32_t type, LayoutId hkl) override {
        auto l = layouts.find(hkl);
        if (l == layouts.end()) return 0;
        // Any type other than mapVkToChar is answered with a scan code.
        const auto& m = type == mapVkToChar ? l->second.chr : l->second.sc;
        auto it = m.find(code);
        return it == m.end() ? 0 : it->second;
    }
    bool capsLock() override { return caps; }
    unsigned currentMods() override {
        unsigned m = 0;
        // Only the general Alt, Ctrl and Shift codes count here, so a test must put those into
        // held and not the left or right variants.
        if (held.count(vkMenu)) m |= modAlt;
        if (held.count(vkControl)) m |= modCtrl;
        if (held.count(vkShift)) m |= modShift;
        if (held.count(vkLWin) || held.count(vkRWin)) m |= modWin;
        return m;
    }
    bool keyDown(std::uint16_t vk) override { return held.count(vk) > 0; }

    // ToUnicodeEx from the scan tables: the character whose VkKeyScanEx answer is this key with the
    // state's Shift, Ctrl and Alt; Caps Lock turns a letter's case; a dead key gives -1.
    int toUnicode(std::uint16_t vk, const std::uint8_t* state, char16_t* buf, int cap, LayoutId hkl) const {
        auto l = layouts.find(hkl);
        if (l == layouts.end() || cap < 1) return 0;
        if (auto c = l->second.chr.find(vk); c != l->second.chr.end() && (c->second & deadKeyBit)) return -1;
        // Rebuilds the high byte used in scan; 0x80 in a state byte means the key is down. Shift
        // with key 0x41 gives 0x141, which matches 'A', and Caps Lock then turns it into 'a'.
        int shiftState = (state[0x10] & 0x80 ? 1 : 0) | (state[0x11] & 0x80 ? 2 : 0) | (state[0x12] & 0x80 ? 4 : 0);
        auto want = static_cast<std::int16_t>(shiftState << 8 | vk);
        for (auto [ch, v] : l->second.scan) {
            if (v != want) continue;
            char16_t out = ch;
            // Caps Lock is read from its toggle bit, the lowest, not from the bit that says the
            // key is down.
            if (state[0x14] & 1) {
                if (out >= u'a' && out <= u'z')
                    out = static_cast<char16_t>(out - u'a' + u'A');
                else if (out >= u'A' && out <= u'Z')
                    out = static_cast<char16_t>(out - u'A' + u'a');
            }
            buf[0] = out;
            return 1;
        }
        return 0;
    }

    std::map<LayoutId, Layout> layouts;
    // GetKeyboardLayoutList: the installed layouts in their order.
    std::vector<LayoutId> layoutList{layoutUS, layoutDE};
    LayoutId layout = layoutUS;
    std::map<WindowId, LayoutId> threadLayouts; // by window: its thread's layout, else layout
    bool caps = false;
    std::set<std::uint16_t> held;
};

class FakeInjector final : public Injector {
public:
    std::size_t sendInput(std::span<const Input> events, std::string& err) override {
        std::lock_guard lk(mu);
        std::size_t n = events.size();
        // The limit holds for each call, not for the total. With a limit of 2 and 5 events the
        // result is 2, err is set, and only the first 2 are delivered.
        if (acceptAtMost && *acceptAtMost < n) {
            n = *acceptAtMost;
            err = "Access is denied.";
        }
        // The whole batch is recorded, refused events included, so calls shows what was asked for
        // and deliver what got in.
        calls.emplace_back(events.begin(), events.end());
        timeline.push_back("send " + std::to_string(events.size()));
        // deliver runs with mu held, so it must not call back into this injector, whose methods
        // lock the same mutex.
        for (std::size_t i = 0; i < n; ++i)
            if (deliver) deliver(events[i]);
        return n;
    }
    // Returns at once; only the wanted duration is recorded, cut to whole milliseconds in the
    // timeline.
    void sleep(Duration d) override {
        std::lock_guard lk(mu);
        sleeps.push_back(d);
        timeline.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    }
    std::vector<Input> all() {
        std::lock_guard lk(mu);
        std::vector<Input> out;
        for (const auto& c : calls)
            out.insert(out.end(), c.begin(), c.end());
        return out;
    }
    void clear() {
        std::lock_guard lk(mu);
        calls.clear();
        sleeps.clear();
        timeline.clear();
    }

    // A test that reads the lists directly while another thread may send has to hold this; all()
    // takes it itself.
    std::mutex mu;
    std::vector<std::vector<Input>> calls;
    std::vector<Duration> sleeps;
    std::vector<std::string> timeline;
    std::optional<std::size_t> acceptAtMost;
    std::function<void(const Input&)> deliver; // each inserted event, as the target would get it
};

// A compact form of event lists for test tables: "+Shift +H -H -Shift", "+U05E9 -U05E9";
// a "*" marks the extended flag, " | " separates SendInput calls.
inline std::string keyName(std::uint16_t vk) {
    static const std::map<std::uint16_t, std::string> names = {
        {8, "Bksp"}, {9, "Tab"},    {13, "Enter"}, {16, "Shift"},   {17, "Ctrl"},     {18, "Alt"},
        {27, "Esc"}, {32, "Space"}, {35, "End"},   {36, "Home"},    {37, "Left"},     {39, "Right"},
        {46, "Del"}, {91, "Win"},   {92, "RWin"},  {232, "NoMenu"}, {0xBE, "Period"}, {0xDC, "Backslash"}};
    if (auto it = names.find(vk); it != names.end()) return it->second;
    if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')) return std::string(1, static_cast<char>(vk));
    if (vk >= 112 && vk <= 123) return "F" + std::to_string(vk - 111);
    char buf[8];
    std::snprintf(buf, sizeof buf, "vk%02X", vk);
    return buf;
}

inline std::string render(const std::vector<Input>& events) {
    std::string out;
    for (const auto& e : events) {
        if (!out.empty()) out += ' ';
        out += (e.dwFlags & keyeventfKeyUp) ? '-' : '+';
        if (e.dwFlags & keyeventfUnicode) {
            char buf[8];
            // A Unicode event carries a UTF-16 unit in wScan, so a character outside the basic
            // plane shows as two U entries.
            std::snprintf(buf, sizeof buf, "U%04X", e.wScan);
            out += buf;
        } else {
            out += keyName(e.wVk);
        }
        if (e.dwFlags & keyeventfExtended) out += '*';
    }
    return out;
}

inline std::string render(const std::vector<std::vector<Input>>& calls) {
    std::string out;
    for (const auto& c : calls) {
        // An empty call in the middle still gets its separator, but one at the very start leaves
        // no trace, because out is still empty.
        if (!out.empty()) out += " | ";
        out += render(c);
    }
    return out;
}

} // namespace orv::fake
