#pragma once
// The dictation queue and the one task that types what the phones dictate.
#include "base/clock.h"
#include "link/msg.h"
#include "typing/clipboard.h"
#include "typing/input.h"
#include "typing/ports.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orv {

constexpr std::size_t typeQueueSize = 256;
constexpr auto awayReturnAfter = std::chrono::milliseconds(400);
constexpr auto lockedWarnEvery = std::chrono::seconds(30);
constexpr auto adminWarnEvery = std::chrono::seconds(60);
constexpr int warnShowMs = 4000;

// Many senders, one receiver; a sender blocks while the queue is full.
class TypeQueue {
public:
    explicit TypeQueue(std::size_t capacity = typeQueueSize) : cap_(capacity) {}
    void push(Msg m);
    Msg pop();
    std::optional<Msg> popFor(Duration d);
    std::size_t size();

private:
    std::mutex mu_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<Msg> q_;
    std::size_t cap_;
};

extern TypeQueue typeQueue;

// A phone's counts bounded where its message enters the typing road: "del" and "n" are what
// the worker presses and adds up, so a hostile value must not reach either.
void clampPhoneInput(Msg& m);
// The link dispatch's way onto typeQueue: clamps, then queues (blocking while full).
void queueTyping(Msg m);

// Sends text to the last active phone as a failed command reply; nothing when none is active.
void warnPhone(const std::string& text);

using AnchorPtr = std::shared_ptr<FocusAnchor>;

// Where focus anchors plug in.
class AnchorPort {
public:
    virtual ~AnchorPort() = default;
    virtual bool frozen(const AnchorPtr& a) = 0;
    virtual void freeze(const AnchorPtr& a) = 0;
    // Unix ns of the anchor's first typed words; 0 before.
    virtual std::int64_t typedAt(const AnchorPtr& a) = 0;
    virtual void setTypedAt(const AnchorPtr& a, std::int64_t t) = 0;
    // Unix ns of the user's last edit when it was in the anchor's own top-level window; else 0.
    virtual std::int64_t editedInWindow(const AnchorPtr& a) = 0;
    struct Move {
        std::function<void()> back; // empty when the focus was already there
        bool ok = true;
    };
    virtual Move goToAnchor(const AnchorPtr& a) = 0;
    virtual void releaseAnchor(const AnchorPtr& a) = 0;
    // (backspaces, text) for a live replacement; drops answers whether the leading-space rule
    // would drop a single space here.
    virtual std::pair<std::int64_t, std::string>
    liveReplace(const AnchorPtr& a, std::int64_t del, const std::string& text, const std::function<bool()>& drops) = 0;
    // Until the keyboard hook has seen the keys sent, then a pause sized by pending.
    virtual void waitTyped(std::int64_t pending) = 0;
};

// Where the caret rule plugs in: the leading space of a text from what precedes the caret.
class CaretPort {
public:
    virtual ~CaretPort() = default;
    virtual std::string leadingSpace(const std::string& text, const AnchorPtr& atAnchor) = 0;
    virtual bool dropsSpace(const AnchorPtr& atAnchor) = 0;
    virtual void noteTyped() = 0;
};

struct WorkerDeps {
    TypingEngine& engine;
    ClipboardService& clip;
    Desktop& desk;
    Clock& clock;
    AnchorPort& anchors;
    CaretPort& caret;
    std::function<std::string()> mode;                             // getMode
    std::function<void(std::int64_t)> addDictated;                 // statistics
    std::function<void(std::int64_t)> trimmedSpace;                // "trimmed" to the phone
    std::function<void(const std::string&, bool, int)> previewSet; // the preview line
    std::function<void(const std::string&)> warnPhone;             // a failed reply to the last active phone
    std::function<void(Duration)> sleep;
};

class TypeWorker {
public:
    explicit TypeWorker(WorkerDeps d);

    // The worker loop; never returns.
    [[noreturn]] void run(TypeQueue& q);
    // One wait and what follows it.
    void step(TypeQueue& q);
    // One message, from the edit check to the release of its anchor.
    void handle(Msg m);
    // Gives the user their place back.
    void returnUser();
    bool away() const { return away_ != nullptr; }

    void applyInput(const Msg& m);
    void typeText(const std::string& s, const std::string& nl);
    void lostAnchor(const Msg& m);
    void warnIfElevated();

private:
    // handle without the release of the anchor reference.
    void process(const Msg& m);

    WorkerDeps d_;
    bool selfElevated_;
    AnchorPtr away_;
    std::function<void()> back_;
    std::int64_t pending_ = 0;
    AnchorPtr atAnchor;
    struct {
        WindowId hwnd = 0;
        WallTime at{};
    } adminWarn;
};

} // namespace orv
