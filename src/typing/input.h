#pragma once
// The typing engine: the one place keyboard input is synthesised, the three ways of typing a
// text, key combinations written as text, line breaks, the paste keystroke and the
// per-application tables.
#include "typing/ports.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

constexpr std::size_t inputChunk = 64;
constexpr auto inputChunkGap = std::chrono::milliseconds(4);
constexpr std::int64_t maxKeyPresses = 2000;
constexpr std::int64_t autoPasteMin = 16;

// Key events by the one rule; every event carries injectedTag.
Input keyDown(std::uint16_t vk, std::uint32_t flags = 0, std::uint16_t scan = 0);
Input keyUp(std::uint16_t vk, std::uint32_t flags = 0, std::uint16_t scan = 0);
// A down/up pair per UTF-16 unit of r.
void appendUnicode(std::vector<Input>& out, char32_t r);

struct LayoutKey {
    std::uint16_t vk = 0;
    bool shift = false;
    bool ok = false;
};

struct NamedKey {
    std::uint16_t vk;
    bool ext;
};
// The key-name table of pressKey; nothing for a name it lacks.
std::optional<NamedKey> namedKey(std::string_view name);

// The base name of an image path (after the last "\" or "/"), lower-cased.
std::string exeBase(std::string_view exe);
// A terminal's window class, where Ctrl+C stops the program instead of copying.
bool terminalClass(std::string_view cls);
bool autoPastes(std::int64_t chars, std::string_view exe, std::string_view cls);
bool unicodeShy(std::string_view exe, std::string_view title, std::string_view cls);
std::string smartNewline(std::string_view nl, std::string_view exe, std::string_view cls);

// The layout of the thread that owns the focused control of the foreground window: a hosted
// CoreWindow's when the foreground window holds the focus itself, the foreground thread's when
// the focused one's thread has none; 0 without a foreground window.
LayoutId inputLayout(Desktop& desk, Keyboard& kb);

// Replaces every CR LF by LF.
std::string joinCrLf(std::string_view s);

class TypingEngine {
public:
    TypingEngine(Injector& inj, Keyboard& kb, Desktop& desk) : inj_(inj), kb_(kb), desk_(desk) {}

    // The paste method (the clipboard service's pasteText); until set, pastes type as Unicode.
    void setPaster(std::function<void(const std::string&)> paste) { paste_ = std::move(paste); }
    // Quiet: nothing of what is typed is logged, not even counts (the sign-in helper types PINs).
    void setQuiet(bool q) { quiet_ = q; }

    void sendInputs(std::span<const Input> events);
    void typeKeys(std::string_view s, std::string_view nl);
    void typeUnicode(std::string_view s, std::string_view nl);
    void typeByPaste(std::string_view s, std::string_view nl);
    void pressKey(std::string_view combo, std::int64_t n);
    void pressNewline(std::string_view nl);
    void pressPaste();
    LayoutKey layoutKey(char32_t r, LayoutId hkl);
    bool layoutTypes(std::string_view s, LayoutId hkl);
    void deleteWord();
    bool selectPreviousWord(WindowId h);
    std::pair<WindowId, std::string> focusedControl();
    std::pair<std::string, std::string> foregroundInfo();

    // The event lists, before they are sent (for the benchmark and tests).
    struct Batch {
        std::vector<Input> events;
        bool newlineAfter = false; // the batch is followed by pressNewline
    };
    std::vector<Batch> buildKeys(std::string_view s, std::string_view nl, LayoutId hkl, int* byKeys, int* byUnicode);
    static std::vector<Batch> buildUnicode(std::string_view s, std::string_view nl);

    Keyboard& keyboard() { return kb_; }
    Desktop& desktop() { return desk_; }

private:
    void deleteLine();
    // Held modifiers other than those in keep: their release before a key, and their press after.
    void wrapHeld(std::vector<Input>& before, std::vector<Input>& after, const std::vector<std::uint16_t>& keep);

    Injector& inj_;
    Keyboard& kb_;
    Desktop& desk_;
    std::function<void(const std::string&)> paste_;
    std::atomic<bool> quiet_{false};
};

} // namespace orv
