#pragma once
// The phone's command catalogue and the log of what it heard, "try it" attempts, the practice
// tutorial's mirror and the Enter-key tip. One Guide per process (guide()); tests make their own.
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "core/config.h"
#include "link/msg.h"
#include "ui/state.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

struct HeardEntry {
    std::string At, Text, State, Fix, Reply;
    std::int64_t T = 0; // Unix milliseconds; strictly increasing over the log; the entry's id
    bool operator==(const HeardEntry&) const = default;
};

struct PracticeState {
    std::int64_t N = 0;
    std::vector<std::string> Steps;
    std::string Key, Lang, Text;
};

struct TryState {
    std::string Phrase, Lang, Stage, Phone;
    std::optional<HeardEntry> Heard;
    WallTime at{};
};

constexpr std::size_t heardMax = 40;
constexpr auto trySilence = std::chrono::seconds(25);
constexpr auto tryLinger = std::chrono::seconds(20);
// Bounds on what is read back from the configuration folder.
constexpr std::size_t guideFileLimit = 8u << 20;
constexpr std::size_t heardFileLimit = 1u << 20;

// The phone a feature started on the PC talks to.
struct GuidePhone {
    std::string name;
    std::function<void(const Msg&)> send;
    std::function<bool()> listening; // its microphone is on
};

struct GuideDeps {
    Clock* clock = nullptr;
    std::function<LocalTime(WallTime)> localTime;
    // A file of the configuration folder, by name.
    std::function<Result<std::string>(const std::string&, std::size_t)> readFile;
    std::function<Status(const std::string&, std::string_view)> writeFile;
    // The guide's one worker: file writes and the Enter-key count run there, in order.
    std::function<void(std::function<void()>)> post;
    std::function<void(std::string, std::function<void()>)> startTask;
    std::function<void(Duration)> sleep;
    std::function<std::optional<GuidePhone>()> pickPhone;
    std::function<bool()> phoneLive;
    std::function<void()> pushState;
    std::function<void(const std::string&)> showPage;
    std::function<void()> bringToFront;
    std::function<void(const std::string&, bool, int)> previewSet;
    std::function<void(const std::function<void(Config&)>&)> withConfig;
    std::function<std::string()> enterTipText;
    std::function<void(const std::string&)> log;
};

// A catalogue is valid only as one whole JSON value with nothing after it, nested no deeper than
// the link allows.
std::optional<nlohmann::ordered_json> parseGuide(std::string_view bytes);
// The heard file: entries with an id out of range or not above the one before are dropped, every
// "pending" reads "sent", the newest heardMax are kept. Not an array: an empty log.
std::vector<HeardEntry> parseHeard(std::string_view bytes);
std::string heardFileJSON(const std::vector<HeardEntry>& log);
nlohmann::ordered_json heardJSON(const HeardEntry& e);

class Guide {
public:
    explicit Guide(GuideDeps d);
    Guide(const Guide&) = delete;
    Guide& operator=(const Guide&) = delete;

    void loadGuide();
    void loadHeard();
    void setGuide(const std::string& bytes);
    void noteHeard(const std::string& text, const std::string& key, const std::string& fix);
    void heardResult(bool ok, const std::string& reply);
    void teachHeard(std::int64_t id, const std::string& meaning);
    void removeHeard(std::int64_t id);
    void clearHeard(bool missesOnly);
    void startTry(const std::string& lang, const std::string& phrase);
    void tryTyped(const std::string& text);
    void endTry();
    bool startPractice(const std::string& text);
    void setPractice(const Msg& m);
    GuideView guideState();

    void notePhoneTyped();
    // The keyboard hook's call on every Enter: one atomic read, and the count is posted to the
    // worker only when the phone typed within the last 15 s.
    void enterPressed();
    void noteEnterKey();

    // Tests: the lock the Enter tip must not hold while it calls out.
    std::mutex& lockForTest() { return guideMu_; }

private:
    struct Pending {
        std::uint64_t seq = 0;
        std::optional<std::string> bytes;
    };
    void addHeard(HeardEntry e);                 // guideMu_ held
    std::uint64_t snapshotHeard(std::string& out); // guideMu_ held
    void queueWrite(bool heard, std::uint64_t seq, std::string bytes);
    void drainWrites();
    std::optional<TryState> tryView(WallTime now, bool phoneLive); // guideMu_ held
    WallTime now() { return deps_.clock->now(); }
    std::string hhmm(WallTime t);

    GuideDeps deps_;

    std::mutex guideMu_;
    std::string guideBytes_;
    nlohmann::ordered_json guideParsed_;
    std::vector<HeardEntry> heardLog_; // oldest first
    std::optional<PracticeState> practiceOn_;
    std::optional<TryState> tryNow_;
    std::uint64_t tryGen_ = 0;
    WallTime lastEnter_{};
    int enterCount_ = 0;
    std::uint64_t heardSeq_ = 0, guideSeq_ = 0;

    std::atomic<std::int64_t> lastPhoneType_{0}; // Unix ns; 0 when unset

    std::mutex writeMu_;
    Pending heardPending_, guidePending_;
    std::uint64_t heardWritten_ = 0, guideWritten_ = 0;
    bool draining_ = false;
};

// The process's guide, made by the composition root.
Guide& guide();
void installGuide(Guide* g);

} // namespace orv
