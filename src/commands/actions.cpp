/*
 * Turns a command's kind into keystrokes, system calls or calls through ports, and reads the
 * selection by way of the clipboard. performAction compares the kind with each known one and
 * returns an empty string for a success without words of its own. Before keystrokes
 * keysReachForeground turns down an elevated window in front, and volume and mute commands hand
 * the sound over from the media quieting to the user. copySelection holds the clipboard for itself
 * while copyLocked copies, reads and puts the saved content back.
 */
#include "commands/actions.h"

#include "base/log.h"
#include "base/utf.h"
#include "commands/run.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace orv {

namespace {

// The whole argument must be the word: "Unmute" matches, "unmute it" does not. Lower-casing goes
// byte by byte and serves the English word.
bool unmuteWord(std::string_view word) {
    std::string w(word);
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return w == "unmute" || w == "בטל השתקה";
}

bool onlySpace(std::string_view s) {
    return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// At most n code points of s.
std::string firstRunes(std::string_view s, std::size_t n) {
    // decodeRune moves i past one code point at a time, so the cut never splits a character: with
    // n = 2, four Hebrew letters of two bytes each are cut to 4 bytes.
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k)
        decodeRune(s, i);
    return std::string(s.substr(0, i));
}

} // namespace

std::uint16_t mediaScan(std::uint16_t vk) {
    switch (vk) {
    case vkMediaPlay:
        return 0x22;
    case vkMediaNext:
        return 0x19;
    case vkMediaPrev:
        return 0x10;
    case vkMediaStop:
        return 0x24;
    case vkVolumeMute:
        return 0x20;
    case vkVolumeDown:
        return 0x2E;
    case vkVolumeUp:
        return 0x30;
    default:
        return 0;
    }
}

std::vector<Input> mediaTaps(std::uint16_t vk, int n) {
    std::vector<Input> out;
    // A negative n would become a huge size in the cast, so it counts as 0 here, and the loop
    // below then adds nothing.
    out.reserve(static_cast<std::size_t>(std::max(n, 0)) * 2);
    for (int i = 0; i < n; ++i) {
        out.push_back(keyDown(vk, keyeventfExtended, mediaScan(vk)));
        out.push_back(keyUp(vk, keyeventfExtended, mediaScan(vk)));
    }
    return out;
}

ActionPorts& actionPorts() {
    // Never freed, so a task still running while static objects are destroyed can call the ports.
    static ActionPorts& p = *new ActionPorts;
    return p;
}

void Actions::tapVk(std::uint16_t vk, int n) {
    auto events = mediaTaps(vk, n);
    d_.engine.sendInputs(events);
}

Status Actions::keysReachForeground() {
    Desktop& desk = d_.engine.desktop();
    WindowId fg = desk.foreground();
    // No window in front (0) passes, and so does an elevated one when this process is elevated
    // too.
    if (fg != 0 && desk.windowElevated(fg) && !desk.selfElevated()) return fail(errAdmin);
    return {};
}

Result<std::string> Actions::keys(std::string_view combo) {
    if (auto st = keysReachForeground(); !st) return fail(st.error());
    d_.engine.pressKey(combo, 1);
    return std::string();
}

Result<std::string> Actions::setVolumeTo(const std::string& arg) {
    int n = -1;
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
    // The number must fill the whole argument: "50%" stops at the sign and fails, an empty
    // argument fails to parse, and "-5" parses but is out of range.
    if (ec != std::errc() || end != arg.data() + arg.size() || n < 0 || n > 100) return fail("Volume must be 0 to 100");
    // The hand-over below waits for success: after a failure the quieting keeps whatever it held.
    if (auto st = d_.audio.setVolume(n); !st) {
        logf("volume: {}", st.error().message());
        return fail("Couldn't set the volume");
    }
    // The sound is the user's now: a mute the quieting made must not come back undone later.
    d_.media.handOver();
    return "Volume " + std::to_string(n) + "%";
}

bool Actions::unmute() {
    // Not the toggle key, which would mute a sound that plays. A mute the quieting held becomes
    // the user's, taken back: dictation's end has nothing left to give back.
    if (auto st = d_.audio.setAudioMute(false); !st) {
        logf("unmute: {}: pressing the mute key", st.error().message());
        // performAction then falls back to the mute key.
        return false;
    }
    d_.media.handOver();
    return true;
}

Result<std::string> Actions::power(bool restart) {
    std::string comment =
        restart ? "Orvalesca: restart requested from your phone" : "Orvalesca: shutdown requested from your phone";
    // Success means the request was accepted; the PC goes down powerDelay (10 seconds) later.
    if (auto st = d_.sys.shutdown(restart, powerDelay, comment); !st) {
        logf("{}: {}", restart ? "restart" : "shutdown", st.error().message());
        return fail(st.error());
    }
    return std::string();
}

Result<std::string> Actions::performAction(const Action& a) {
    const std::string& k = a.Kind;
    auto& ports = actionPorts();
    if (k == "cut") return keys("ctrl+x");
    if (k == "copy") {
        if (terminalClass(d_.engine.foregroundInfo().first))
            return fail("Can't copy in a terminal: Ctrl+C would stop the program there");
        return keys("ctrl+c");
    }
    if (k == "paste") {
        // Checked before clipboardBack, so a paste that is refused here leaves the clipboard
        // service alone. keys checks again, as another window may have come to the front since.
        if (auto st = keysReachForeground(); !st) return fail(st.error());
        d_.clip.clipboardBack();
        return keys("ctrl+v");
    }
    if (k == "selectall") return keys("ctrl+a");
    if (k == "desktop") return keys("win+d");
    if (k == "minimize") {
        WindowId fg = d_.engine.desktop().foreground();
        if (fg == 0 || !d_.sys.minimize(fg)) return fail("Couldn't minimize the window");
        return std::string();
    }
    if (k == "close") {
        // With an argument this closes a window opened earlier; without one, Alt+F4 goes to
        // whatever is in front.
        if (!a.Arg.empty()) return ports.closeOpened(a.Arg);
        return keys("alt+f4");
    }
    if (k == "play") {
        if (auto st = keysReachForeground(); !st) return fail(st.error());
        return ports.playToggle();
    }
    struct Tap {
        std::string_view kind;
        std::uint16_t vk;
        int n;
    };
    // A row is a kind, its key and the number of taps. The row that matches always returns, so
    // only a kind in none of them reaches the tests below the loop.
    for (Tap t : {Tap{"next", vkMediaNext, 1}, Tap{"prev", vkMediaPrev, 1}, Tap{"mediastop", vkMediaStop, 1},
                  Tap{"mute", vkVolumeMute, 1}, Tap{"volup", vkVolumeUp, volumeTaps},
                  Tap{"voldown", vkVolumeDown, volumeTaps}}) {
        if (k != t.kind) continue;
        // The mute kind serves both directions, told apart by its argument. An unmute sets the
        // device directly and needs no keystroke unless that call fails.
        const bool unmuting = t.vk == vkVolumeMute && unmuteWord(a.Arg);
        if (unmuting && unmute()) return std::string();
        if (auto st = keysReachForeground(); !st) return fail(st.error());
        // The mute key toggles: while the quieting holds the sound muted it would unmute it. The
        // user asked for a mute, so the sound stays muted, and the mute is theirs from now on.
        bool sound = t.vk == vkVolumeMute || t.vk == vkVolumeUp || t.vk == vkVolumeDown;
        // handOver stands before the tests on the mute key because it must run for the volume keys
        // too. For "volup" its result changes nothing and the taps still go out; only a plain mute
        // can end here.
        if (sound && d_.media.handOver() && t.vk == vkVolumeMute && !unmuting) return std::string();
        tapVk(t.vk, t.n);
        return std::string();
    }
    if (k == "volset") return setVolumeTo(a.Arg);
    if (k == "lock") {
        if (!d_.sys.lockWorkStation()) return fail("Couldn't lock the PC");
        return std::string();
    }
    if (k == "sleep") {
        if (auto st = d_.sys.suspend(); !st) {
            logf("sleep: {}", st.error().message());
            return fail("Couldn't put the PC to sleep");
        }
        return std::string();
    }
    if (k == "shutdown" || k == "restart") return power(k == "restart");
    if (k == "open") return appPorts().openApp(a.Arg);
    if (k == "goto") return gotoApp(d_.windows, a.Arg);
    if (k == "spkphone" || k == "spkpc") {
        bool on = k == "spkphone";
        // The lambda copies on, since it may run after this call has returned. The empty reply
        // says nothing of whether the speaker switched.
        ports.startTask("phone speaker", [on] { actionPorts().speakerSet(on, "voice"); });
        return std::string();
    }
    return fail("unknown command");
}

Result<std::string> Actions::copySelection(std::size_t limit) {
    Desktop& desk = d_.engine.desktop();
    if (desk.desktopLocked()) return fail(errLocked);
    if (auto st = keysReachForeground(); !st) return fail(st.error());
    if (terminalClass(d_.engine.foregroundInfo().first)) return fail(errTerminal);
    Result<std::string> out = fail(errNothingSelected);
    // Alone with the clipboard: a dictation paste waiting to put the user's clipboard back would
    // otherwise save our copy as the user's, or put theirs back over it.
    d_.clip.exclusive([&] {
        // Saved before Ctrl+C is pressed. When saving fails nothing is copied, as there would be
        // nothing to put back afterwards.
        auto saved = d_.clip.saveClipboard();
        if (!saved) {
            out = fail(saved.error());
            return;
        }
        out = copyLocked(limit, *saved);
    });
    return out;
}

Result<std::string> Actions::copyLocked(std::size_t limit, const std::vector<ClipItem>& saved) {
    // Read before the keys go out: taken later, a quick copy would already be counted and look
    // like no change.
    std::uint32_t seq = d_.clip.sequence();
    d_.engine.pressKey("ctrl+c", 1);
    bool changed = false;
    // Adds up the pauses asked for, not the time passed: 1200 ms in steps of 25 ms makes at most
    // 48 looks.
    for (Duration waited{}; waited < copyWait; waited += copyPoll) {
        d_.sys.sleep(copyPoll);
        if (d_.clip.sequence() != seq) {
            changed = true;
            break;
        }
    }
    if (!changed) return fail(errNothingSelected);
    // The sequence number can move as soon as the clipboard is emptied, with the text still to
    // follow.
    d_.sys.sleep(copySettle);
    auto text = d_.clip.readClipboard();
    // Put back before the text is judged, so a failed read or a blank selection gives the
    // clipboard back too. A failure here is only logged, and the text is still returned.
    if (!d_.clip.restoreClipboard(saved)) logLine("read this: couldn't put the clipboard back");
    if (!text || onlySpace(*text)) return fail(errNothingSelected);
    std::string cut = firstRunes(*text, limit);
    // Only the length is logged, which keeps the selected text out of the log.
    logf("read this: {} characters", runeCount(cut));
    return cut;
}

} // namespace orv
