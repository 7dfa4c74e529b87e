#pragma once
// The leading-space rule, the activity marks it reads, and the UI Automation thread: the one
// operating-system thread on which every UI Automation call of the typing half runs, handed over
// and awaited with a time-out.
#include "base/clock.h"
#include "typing/ports.h"
#include "typing/worker.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace orv {

using UiaElement = std::uintptr_t; // an IUIAutomationElement; 0 is none

// What precedes the caret: the code point before it, or that it is at the start of the text;
// ok false when nothing is known.
struct CaretInfo {
    char32_t prev = 0;
    bool start = false;
    bool ok = false;
    bool operator==(const CaretInfo&) const = default;
};

// The UI Automation object's calls, each run on the UI Automation thread.
class UiaClient {
public:
    virtual ~UiaClient() = default;
    // The focused element with one reference for the caller; 0 on failure.
    virtual UiaElement focused() = 0;
    // CompareElements; nothing when the call failed.
    virtual std::optional<bool> compare(UiaElement a, UiaElement b) = 0;
    virtual bool setFocus(UiaElement el) = 0;
    // The character before the caret of the focused element.
    virtual CaretInfo readCaret() = 0;
};

// How the UI Automation thread gets its client (run once, on that thread: COM is initialised
// there), and how callers add and drop element references on their own threads.
struct UiaBackend {
    std::function<UiaClient*()> make; // nullptr: UI Automation unavailable
    std::function<void(UiaElement)> addRef;
    std::function<void(UiaElement)> release;
};

constexpr auto uiaFocusWait = std::chrono::milliseconds(150);
constexpr auto uiaSameWait = std::chrono::milliseconds(300);
constexpr auto uiaSetFocusWait = std::chrono::milliseconds(500);
constexpr auto caretWait = std::chrono::milliseconds(150);

class Uia {
public:
    explicit Uia(UiaBackend b);
    // Joins the thread (tests); the process's own lives until the end.
    ~Uia();
    Uia(const Uia&) = delete;
    Uia& operator=(const Uia&) = delete;

    // True when the request ran to its end within timeout. One time-out covers the hand-over
    // and the run; a request handed over and not finished in time still runs to its end later.
    bool uiaDo(Duration timeout, std::function<void(UiaClient*)> req);
    // The focused element with one reference for the caller, or 0.
    UiaElement uiaFocused(Duration timeout = uiaFocusWait);
    // (same, known).
    std::pair<bool, bool> uiaSame(UiaElement a, UiaElement b);
    bool uiaSetFocus(UiaElement el);
    CaretInfo charBeforeCaret(Duration timeout = caretWait);

    void addRef(UiaElement el) {
        if (el) b_.addRef(el);
    }
    void release(UiaElement el) {
        if (el) b_.release(el);
    }

private:
    struct Req {
        std::function<void(UiaClient*)> fn;
        bool done = false;
    };
    void run();

    UiaBackend b_;
    std::once_flag once_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<Req> slot_;
    bool idle_ = false;
    bool stop_ = false;
};

// Unix nanoseconds written by the hooks and the typing worker, read across threads.
struct ActivityMarks {
    std::atomic<std::int64_t> touchedAt{0};    // the user's last Enter, Tab or click
    std::atomic<std::int64_t> lastTypedAt{0};  // the program's last typing
    std::atomic<WindowId> lastTypedFg{0};      // the foreground window at that moment
    std::atomic<WindowId> editedWin{0};        // the window of the user's last edit
    std::atomic<std::int64_t> editedAt{0};     // and its time

    bool touchedSinceTyping(WindowId fg) const {
        return touchedAt.load() > lastTypedAt.load() || fg != lastTypedFg.load();
    }
};

// Unicode white space.
bool whiteSpace(char32_t c);

// Why the leading space goes, or nothing when it stays: the caret's answer decides alone; without
// one, the anchor's touched flag (typing at a place the worker moved to) or touchedSinceTyping.
std::optional<std::string> spaceDropReason(const CaretInfo& c, const FocusAnchor* atAnchor, bool touchedSince);

struct CaretDeps {
    Uia& uia;
    ActivityMarks& marks;
    Clock& clock;
    std::function<WindowId()> foreground;
    Duration wait = caretWait; // for the character before the caret
};

class Caret final : public CaretPort {
public:
    explicit Caret(CaretDeps d) : d_(std::move(d)) {}
    std::string leadingSpace(const std::string& text, const AnchorPtr& atAnchor) override;
    bool dropsSpace(const AnchorPtr& atAnchor) override;
    void noteTyped() override;
    bool touchedSinceTyping() { return d_.marks.touchedSinceTyping(d_.foreground()); }

private:
    std::optional<std::string> dropReason(const AnchorPtr& atAnchor);
    CaretDeps d_;
};

// The process's own (real adapters on Windows; on the host UI Automation is unavailable).
UiaBackend systemUiaBackend();
Uia& systemUia();
ActivityMarks& activityMarks();
Caret& caretRule();

// The hooks' marks: noteTouched on the user's Enter, Tab and clicks; noteEdited with the window
// of the user's edit.
void noteTouched();
void noteEdited(WindowId win);

} // namespace orv
