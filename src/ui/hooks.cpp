/*
 * Decides for each keyboard and mouse event whether it goes on to other programs or is swallowed.
 * The guarded functions wrap the deciders and let the event pass if one throws. Events tagged as
 * the program's own are let through first, then remote control may take the event, then come
 * hotkeys or the island's wheel, and what remains is noted as the user's editing. The caller keeps
 * one KeyHold between key events, which ties repeats and the release to the hotkey press.
 * HookWatch separately detects a hook that no longer sees events.
 */
#include "ui/hooks.h"

#include "base/task.h"
#include "typing/inject.h"
#include "typing/ports.h"

#include <array>

namespace orv {

namespace {

constexpr std::uint16_t vkEnter = 13, vkEsc = 27, vkInsert = 45, vkV = 86;
constexpr std::uint32_t altGr = modCtrl | modAlt;

bool keyDown(std::uint32_t msg) {
    return msg == wmKeyDown || msg == wmSysKeyDown;
}
bool keyUp(std::uint32_t msg) {
    return msg == wmKeyUp || msg == wmSysKeyUp;
}

// AltGr is the right Alt key (Windows adds a left Ctrl to it); left Ctrl with left Alt is the
// Ctrl+Alt that hotkeys are made of.
bool altGrDown(std::uint32_t mods, KeyHookEnv& env) {
    // The first test spares the right Alt query unless Ctrl and Alt are both down.
    return (mods & altGr) == altGr && altGrMods(mods, env.rightAltDown());
}

// The microphone and speaker hotkeys are called directly because their releases matter too; the
// others only start a task.
void runHotkey(std::uintptr_t id, KeyHookEnv& env) {
    switch (id) {
    case hotkeyMic:
        env.micHotkeyDown();
        break;
    case hotkeyLang:
        env.start(KeyTask::switchLanguage);
        break;
    case hotkeyTargets:
        env.start(KeyTask::showTargets);
        break;
    case hotkeySpeaker:
        env.speakerHotkeyDown();
        break;
    case hotkeyRemote:
        env.start(KeyTask::remoteOn);
        break;
    case hotkeyVoice:
        env.start(KeyTask::pcListen);
        break;
    default:
        break;
    }
}

// Called while the fault is in flight.
template <class Env> void logHookFault(const char* hook, Env& env) noexcept {
    try {
        env.logFault(std::string(hook) + ": " + currentExceptionText());
    } catch (...) {
        // Not even the log line could be handed on; the event still goes on.
    }
}

} // namespace

bool modifierKey(std::uint16_t vk) {
    // Shift, Ctrl, Alt, the Windows keys and the lock keys, then from 160 their left and right
    // variants and the browser, volume, media and launch keys. None of them types anything.
    return (vk >= 16 && vk <= 18) || vk == 20 || vk == 91 || vk == 92 || vk == 144 || vk == 145 ||
           (vk >= 160 && vk <= 183);
}

bool altGrMods(std::uint32_t mods, bool rightAltDown) {
    return (mods & altGr) == altGr && (mods & modWin) == 0 && rightAltDown;
}

// Tells whether a key may type or move the caret. Ctrl combinations count, since Ctrl+V edits; Alt
// and Windows combinations, Esc and F1 to F24 (112 to 135) do not.
bool caretKey(std::uint16_t vk, std::uint32_t mods) {
    if (mods & (modAlt | modWin)) return false;
    if (vk == vkEsc) return false;
    return vk < 112 || vk > 135;
}

HookVerdict keyboardDecide(const KeyEvent& e, KeyHookEnv& env, KeyHold& held) {
    if (e.code != 0 || !e.hasRecord) return HookVerdict::pass;
    if (e.extraInfo == injectedTag) {
        injectedSeen.fetch_add(1, std::memory_order_relaxed);
        return HookVerdict::pass;
    }
    const auto vk = static_cast<std::uint16_t>(e.vkCode & 0xFFFF);
    const bool down = keyDown(e.msg), up = keyUp(e.msg);
    auto usVk = [&] {
        std::uint16_t u = env.usKey(e.scanCode);
        return u != 0 ? u : vk;
    };

    // Releases are offered even when remote control is off, so a key pressed during it and let go
    // afterwards can still be completed there.
    if (up || env.remoteOn()) {
        if (env.remoteKey(vk, usVk(), e.scanCode, down)) return HookVerdict::swallow;
    }

    if (down) {
        const std::uint32_t mods = env.mods();
        if ((vk == vkV && (mods & modCtrl)) || (vk == vkInsert && (mods & modShift))) env.otpPasted();
        if (vk == vkTab || vk == vkEnter) env.noteTouched();
        if (vk == vkEnter && held.vk != vkEnter) env.start(KeyTask::noteEnterKey);
        if (vk == vkEsc && env.numbersOn()) env.start(KeyTask::escNumbers);
        const std::uint16_t vkUS = usVk();
        // Auto-repeat of a held hotkey: swallowed without running it again, even if its modifiers
        // have been let go by now.
        if (held.vk != 0 && held.vk == vk) return HookVerdict::swallow;

        // Asked at most once, and only while AltGr is down.
        int charState = -1;
        auto makesChar = [&] {
            if (charState < 0) charState = altGrDown(mods, env) && env.makesChar(vk, e.scanCode, mods) ? 1 : 0;
            return charState == 1;
        };
        const HotkeyTable table = env.hotkeys();
        for (const hotkeyDef& d : table) {
            // Modifiers must match exactly, while the key may match by layout or by US position.
            // On a German keyboard the Z key gives vk 90 and, by position, 89 (Y), so it fires a
            // hotkey defined on either.
            if (d.mods != mods || (d.vk != vk && d.vk != vkUS)) continue;
            // On a layout where this AltGr combination types a letter (Polish ł, German µ), the
            // letter wins and the hotkey stays silent.
            if (makesChar()) break;
            // Stored before the hotkey runs, so that repeats stay swallowed even if running it
            // throws.
            held = {vk, d.id};
            runHotkey(d.id, env);
            return HookVerdict::swallow;
        }
        // caretKey refuses anything with Alt, so letters typed with AltGr count as editing through
        // makesChar.
        if (!modifierKey(vk) && (caretKey(vk, mods) || makesChar())) {
            std::uintptr_t fg = env.foreground();
            env.noteEdited(fg);
            env.noteWorkKey(fg);
        }
        return HookVerdict::pass;
    }

    // Compares the key alone, so the hold ends properly when the modifiers were released first.
    if (up && held.vk != 0 && held.vk == vk) {
        std::uintptr_t id = held.id;
        held = {};
        if (id == hotkeyMic)
            env.micHotkeyUp();
        else if (id == hotkeySpeaker)
            env.speakerHotkeyUp();
    }
    return HookVerdict::pass;
}

HookVerdict mouseDecide(const MouseEvent& e, MouseHookEnv& env) {
    if (e.code != 0 || !e.hasRecord) return HookVerdict::pass;
    // The program's own clicks (the phone's touchpad, numbered targets) are not the user's.
    if (e.extraInfo == injectedTag) return HookVerdict::pass;
    if (env.remoteMouse(e)) return HookVerdict::swallow;
    if (e.msg == wmLButtonDown || e.msg == wmLButtonUp) env.trayMouse(e.msg == wmLButtonDown, e.x, e.y);
    if (e.msg == wmMouseWheel) {
        // The wheel delta is the signed high word: 0xFF880000 gives 0xFF88, which is -120, a notch
        // towards the user.
        int delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(e.mouseData >> 16));
        if (env.islandWheelAt(e.x, e.y, delta)) return HookVerdict::swallow;
    }
    if (e.msg == wmLButtonDown || e.msg == wmRButtonDown) {
        std::uintptr_t w = env.windowAt(e.x, e.y);
        std::uintptr_t preview = env.previewWindow();
        bool onPreview = w != 0 && w == preview;
        // A click on the preview is neither a touch nor an edit. One on the island counts as a
        // touch but not as an edit.
        if (!onPreview) env.noteTouched();
        std::uintptr_t root = w != 0 ? env.rootOf(w) : 0;
        if (w != 0 && !onPreview && w != env.islandWindow() && env.clickInText(root, e.x, e.y)) env.noteEdited(root);
        env.noteWorkWindow(root);
    }
    return HookVerdict::pass;
}

// Nothing may be thrown into the system's hook call, and a failed decision must not cost the user
// a key press.
HookVerdict keyboardGuarded(const KeyEvent& e, KeyHookEnv& env, KeyHold& held) noexcept {
    try {
        return keyboardDecide(e, env, held);
    } catch (...) {
        logHookFault("keyboard hook", env);
    }
    return HookVerdict::pass;
}

HookVerdict mouseGuarded(const MouseEvent& e, MouseHookEnv& env) noexcept {
    try {
        return mouseDecide(e, env);
    } catch (...) {
        logHookFault("mouse hook", env);
    }
    return HookVerdict::pass;
}

bool clickInTextDecide(std::uintptr_t root, std::uintptr_t fg, const ScreenRect* client, std::int32_t x,
                       std::int32_t y) {
    // A click in a window that is not in front merely brings it forward, so it is not taken as
    // placing the caret. Without a client rectangle, any point in the front window counts.
    if (root == 0 || root != fg) return false;
    if (client == nullptr) return true;
    return client->left <= x && x < client->right && client->top <= y && y < client->bottom;
}

std::string layoutTag(std::uintptr_t hkl) {
    struct Lang {
        unsigned primary;
        const char* tag;
    };
    static constexpr std::array<Lang, 13> langs{{{1, "ar"},
                                                 {7, "de-DE"},
                                                 {9, "en-US"},
                                                 {10, "es-ES"},
                                                 {12, "fr-FR"},
                                                 {13, "he-IL"},
                                                 {16, "it-IT"},
                                                 {19, "nl-NL"},
                                                 {21, "pl-PL"},
                                                 {22, "pt-BR"},
                                                 {25, "ru-RU"},
                                                 {31, "tr-TR"},
                                                 {34, "uk-UA"}}};
    // The low byte carries the language without its region: 0x0407 and 0x0807 both give 7 and so
    // "de-DE". An unlisted language gives an empty tag.
    unsigned primary = static_cast<unsigned>(hkl & 0xFF);
    for (const auto& l : langs)
        if (l.primary == primary) return l.tag;
    return {};
}

// Reports a stall when events were sent but the seen count has stood still for stallAfter_. With
// sent 5 and seen 3, the first sample starts the clock; if seen is still 3 once that time has
// passed, the result is true. Any progress restarts it.
bool HookWatch::stalled(std::int64_t sent, std::int64_t seen, WallTime now) {
    // Timed from the first sample that found events outstanding, or the last one seen.
    if (!waiting_ || seen != lastSeen_ || sent - seen <= 0) {
        waiting_ = sent - seen > 0;
        lastSeen_ = seen;
        since_ = now;
        return false;
    }
    if (now - since_ < stallAfter_) return false;
    // Restarting the clock makes a lasting stall report once per period, not on every sample.
    since_ = now;
    return true;
}

} // namespace orv
