/*
 * Simulates windows as a map from id to FakeWindow, each with its own edit control. A test adds
 * windows, sets the focus and passes key events to deliver(), which applies them to the focused
 * window's control; the Desktop queries then read the resulting text and selection back. Unknown
 * windows give empty, zero or false answers in the queries, while win() and select() throw for
 * them.
 */
#pragma once
// A simulated desktop: top-level windows with their class, title, process and elevation, the
// foreground and the focused child, and EDIT controls that take key events like the real one.
#include "typing/ports.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orv::fake {

// An EDIT control: text, anchor and caret; lines end in CR LF.
struct FakeEdit {
    std::u16string text;
    // The caret is the end that moves and the anchor the end that stays, so either may be the
    // larger; selStart() and selEnd() put them in order.
    std::size_t anchor = 0, caret = 0;
    bool shift = false, ctrl = false; // what the injected keys hold down
    bool answersSel = true;

    void setText(std::u16string t, std::size_t c) {
        text = std::move(t);
        anchor = caret = c;
    }
    std::size_t selStart() const { return std::min(anchor, caret); }
    std::size_t selEnd() const { return std::max(anchor, caret); }
    void insert(std::u16string_view s) {
        // Replaces the selection, if there is one. In "abcd" with anchor 3 and caret 1, inserting
        // "X" gives "aXd" with both at 2.
        text.replace(selStart(), selEnd() - selStart(), s);
        anchor = caret = selStart() + s.size();
    }
    std::size_t lineStart(std::size_t at) const {
        // Stops just after a line feed: in "ab\r\ncd", position 5 gives 4.
        while (at > 0 && text[at - 1] != u'\n')
            --at;
        return at;
    }
    std::size_t lineEnd(std::size_t at) const {
        // Stops before the CR, so that End does not land between CR and LF.
        while (at < text.size() && text[at] != u'\r' && text[at] != u'\n')
            ++at;
        return at;
    }
    void apply(const Input& e) {
        if (e.typ != Input::keyboard) return;
        bool up = e.dwFlags & keyeventfKeyUp;
        if (e.dwFlags & keyeventfUnicode) {
            // A Unicode event types on key down only, and returns before the virtual key is looked
            // at.
            if (!up) insert(std::u16string(1, static_cast<char16_t>(e.wScan)));
            return;
        }
        // Modifiers must be updated before the return for key-up events, or a released Shift would
        // stay held and later Home and End would keep selecting.
        if (e.wVk == vkShift) shift = !up;
        if (e.wVk == vkControl) ctrl = !up;
        if (up) return;
        switch (e.wVk) {
        case 35: // End
            caret = lineEnd(caret);
            if (!shift) anchor = caret;
            break;
        case 36: // Home
            caret = lineStart(caret);
            if (!shift) anchor = caret;
            break;
        case vkReturn:
            insert(u"\r\n");
            break;
        case vkBack:
            if (selStart() != selEnd()) {
                insert(u"");
            } else if (caret > 0) {
                // A CR LF pair before the caret goes as one: in "ab\r\ncd" with the caret at 4,
                // Backspace leaves "abcd" and the caret at 2.
                std::size_t n = caret >= 2 && text.compare(caret - 2, 2, u"\r\n") == 0 ? 2 : 1;
                text.erase(caret - n, n);
                anchor = caret = caret - n;
            }
            break;
        default:
            break;
        }
    }
};

struct FakeWindow {
    std::string cls, title, exe;
    bool elevated = false;
    WindowId parent = 0;
    FakeEdit edit;
};

class FakeDesktop final : public Desktop {
public:
    WindowId add(FakeWindow w) {
        std::lock_guard lk(mu);
        // Ids start above 0, which stands for no window.
        WindowId id = next++;
        windows[id] = std::move(w);
        return id;
    }
    // Makes a window the foreground window with the focus on itself.
    void focus(WindowId top, WindowId child = 0) {
        std::lock_guard lk(mu);
        fg = top;
        focused = child ? child : top;
    }
    FakeWindow& win(WindowId h) { return windows.at(h); }
    // Delivers an injected event to the focused control.
    void deliver(const Input& e) {
        std::lock_guard lk(mu);
        // Only the focus decides who gets the event; if it names no known window, the event is
        // dropped.
        if (auto it = windows.find(focused); it != windows.end()) it->second.edit.apply(e);
    }

    WindowId foreground() override { return fg; }
    WindowId focusedChild() override { return fg ? focused : 0; }
    WindowId childOfClass(WindowId parent, std::string_view cls) override {
        std::lock_guard lk(mu);
        // The map is sorted by id, so among several matches the one added first wins.
        for (const auto& [id, w] : windows)
            if (w.parent == parent && w.cls == cls) return id;
        return 0;
    }
    std::string windowClass(WindowId h) override { return get(h, &FakeWindow::cls); }
    std::string windowTitle(WindowId h) override { return get(h, &FakeWindow::title); }
    std::string windowExe(WindowId h) override { return get(h, &FakeWindow::exe); }
    bool windowElevated(WindowId h) override {
        std::lock_guard lk(mu);
        auto it = windows.find(h);
        return it != windows.end() && it->second.elevated;
    }
    bool desktopLocked() override { return locked; }
    bool selfElevated() override { return self; }
    std::size_t textLength(WindowId h) override {
        std::lock_guard lk(mu);
        auto it = windows.find(h);
        return it == windows.end() ? 0 : it->second.edit.text.size();
    }
    std::u16string text(WindowId h, std::size_t n) override {
        std::lock_guard lk(mu);
        auto it = windows.find(h);
        // n counts room for a terminator, so 5 gives at most 4 units. Zero must return first,
        // since n - 1 would wrap round and yield the whole text.
        if (it == windows.end() || n == 0) return {};
        return it->second.edit.text.substr(0, n - 1);
    }
    std::optional<std::pair<std::size_t, std::size_t>> selection(WindowId h) override {
        std::lock_guard lk(mu);
        auto it = windows.find(h);
        if (it == windows.end() || !it->second.edit.answersSel) return std::nullopt;
        return std::pair{it->second.edit.selStart(), it->second.edit.selEnd()};
    }
    void select(WindowId h, std::size_t start, std::size_t end) override {
        std::lock_guard lk(mu);
        auto& e = windows.at(h).edit;
        // The order is kept, so a start beyond the end leaves the caret at the lower position,
        // while selection() still reports the lower one first.
        e.anchor = start;
        e.caret = end;
        ++selects;
    }

    std::mutex mu;
    std::map<WindowId, FakeWindow> windows;
    WindowId next = 0x100;
    WindowId fg = 0, focused = 0;
    bool locked = false;
    bool self = false;
    int selects = 0;

private:
    std::string get(WindowId h, std::string FakeWindow::*field) {
        std::lock_guard lk(mu);
        auto it = windows.find(h);
        return it == windows.end() ? std::string() : it->second.*field;
    }
};

} // namespace orv::fake
