/*
 * Takes in what the phone reports, keeps it in memory under guideMu_, and turns it into the view
 * the page reads through guideState. A change is made under that lock together with a numbered
 * snapshot; after the lock is released the snapshot goes to queueWrite and pushState tells the
 * page. File writes have their own lock, writeMu_, and are drained on the worker behind
 * deps_.post, so callers do not wait for the disk.
 */
#include "ui/guide.h"

#include "base/quoted.h"
#include "link/pair.h"

#include <fmt/format.h>

#include <algorithm>

namespace orv {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Valid as the parser reads it, nested no deeper than the link's messages may be; iterative, so a
// deep file costs no stack.
struct DepthCheck : nlohmann::json_sax<ojson> {
    int depth = 0;
    bool deep = false;
    // Returning false makes the SAX parser stop at once, so the rest of a too deep input is not
    // read.
    bool open() {
        if (++depth > maxJsonDepth) deep = true;
        return !deep;
    }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return --depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Two passes: the first checks syntax and depth without building anything, so the second only
// builds a tree whose depth is bounded. Comments and trailing text are refused.
std::optional<ojson> parseStrict(std::string_view bytes) {
    DepthCheck check;
    if (!ojson::sax_parse(bytes, &check, ojson::input_format_t::json, true, false) || check.deep) return std::nullopt;
    ojson j = ojson::parse(bytes, nullptr, false, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// The latest year a local time is worth rebuilding for: 9999-12-31.
constexpr std::int64_t maxHeardT = 253402300799999;

WallTime fromMillis(std::int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

// The states clearHeard removes when only misses are asked for; a "taught" entry is not among them
// and stays.
bool isMiss(const HeardEntry& e) { return e.State == "fail" || e.State == "fix"; }

ojson practiceJSON(const PracticeState& p) {
    ojson j = ojson::object();
    j["n"] = p.N;
    j["steps"] = p.Steps;
    j["key"] = p.Key;
    j["lang"] = p.Lang;
    j["text"] = p.Text;
    return j;
}

ojson tryJSON(const TryState& t) {
    ojson j = ojson::object();
    j["phrase"] = t.Phrase;
    j["lang"] = t.Lang;
    j["stage"] = t.Stage;
    j["phone"] = t.Phone;
    if (t.Heard) j["heard"] = heardJSON(*t.Heard);
    return j;
}

// Not owned here; installGuide's caller keeps the object alive.
Guide* installed = nullptr;

} // namespace

std::optional<ojson> parseGuide(std::string_view bytes) { return parseStrict(bytes); }

// Serves both the file and the page. Empty fix and reply are left out, which parseHeard reads back
// as empty strings.
ojson heardJSON(const HeardEntry& e) {
    ojson j = ojson::object();
    j["at"] = e.At;
    j["text"] = e.Text;
    j["state"] = e.State;
    if (!e.Fix.empty()) j["fix"] = e.Fix;
    if (!e.Reply.empty()) j["reply"] = e.Reply;
    j["t"] = e.T;
    return j;
}

std::string heardFileJSON(const std::vector<HeardEntry>& log) {
    ojson a = ojson::array();
    for (const auto& e : log) a.push_back(heardJSON(e));
    // Invalid UTF-8 in a phrase is replaced; the default handler would throw and the log could not
    // be saved.
    return a.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// A field of the wrong type rejects the whole file, while a bad id costs only its own entry.
std::vector<HeardEntry> parseHeard(std::string_view bytes) {
    auto j = parseStrict(bytes);
    if (!j || !j->is_array()) return {};
    std::vector<HeardEntry> log;
    // With need false a missing key passes and leaves the field empty, but a value that is not a
    // string fails.
    auto text = [](const ojson& o, const char* k, std::string& out, bool need) {
        auto it = o.find(k);
        if (it == o.end()) return !need;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    for (const ojson& o : *j) {
        if (!o.is_object()) return {};
        HeardEntry e;
        if (!text(o, "at", e.At, false) || !text(o, "text", e.Text, false) || !text(o, "state", e.State, false) ||
            !text(o, "fix", e.Fix, false) || !text(o, "reply", e.Reply, false))
            return {};
        auto t = o.find("t");
        // The id must be a JSON integer. In the unsigned test below, 0 minus 1 wraps to the
        // largest value, so one comparison refuses both 0 and ids above maxHeardT.
        if (t == o.end() || !t->is_number_integer()) return {};
        // An id out of range, or not above the one before, would make two entries one for teach
        // and delete: such an entry is dropped.
        const bool inRange = t->is_number_unsigned()
                                 ? t->get<std::uint64_t>() - 1 < static_cast<std::uint64_t>(maxHeardT)
                                 : t->get<std::int64_t>() > 0 && t->get<std::int64_t>() <= maxHeardT;
        if (!inRange) continue;
        e.T = t->get<std::int64_t>();
        if (!log.empty() && e.T <= log.back().T) continue;
        // heardResult looks for "pending" entries, so one read from the file must not be left to
        // catch a result meant for a new phrase.
        if (e.State == "pending") e.State = "sent";
        log.push_back(std::move(e));
    }
    // The log is oldest first: of 43 entries the first 3 go.
    if (log.size() > heardMax) log.erase(log.begin(), log.end() - heardMax);
    return log;
}

Guide::Guide(GuideDeps d) : deps_(std::move(d)) {}

std::string Guide::hhmm(WallTime t) {
    LocalTime lt = deps_.localTime(t);
    return fmt::format("{:02}:{:02}", lt.hour, lt.minute);
}

// A missing, empty or invalid file leaves the catalogue as it was. Bytes and parsed value are set
// under one lock because guideState takes non-empty bytes to mean that guideParsed_ is valid.
void Guide::loadGuide() {
    auto bytes = deps_.readFile("guide.json", guideFileLimit);
    if (!bytes || bytes->empty()) return;
    auto parsed = parseGuide(*bytes);
    if (!parsed) return;
    std::lock_guard lk(guideMu_);
    guideBytes_ = std::move(*bytes);
    guideParsed_ = std::move(*parsed);
}

// Replaces the log outright, so call it before anything is heard; entries added earlier would be
// lost.
void Guide::loadHeard() {
    auto bytes = deps_.readFile("heard.json", heardFileLimit);
    if (!bytes) return;
    auto log = parseHeard(*bytes);
    std::lock_guard lk(guideMu_);
    heardLog_ = std::move(log);
}

// Parses outside the lock, so a large catalogue does not hold up other callers. Invalid bytes
// change nothing and are not announced.
void Guide::setGuide(const std::string& bytes) {
    if (bytes.empty()) return;
    bool same; // nothing to parse or write, but the page still hears of it
    {
        std::lock_guard lk(guideMu_);
        same = bytes == guideBytes_;
    }
    std::uint64_t seq = 0;
    if (!same) {
        auto parsed = parseGuide(bytes);
        if (!parsed) return;
        std::lock_guard lk(guideMu_);
        // Compared again because another thread may have stored the same bytes during the parse.
        // The number is taken under the lock that guards the store, so a higher number means newer
        // contents.
        if (bytes != guideBytes_) {
            guideBytes_ = bytes;
            guideParsed_ = std::move(*parsed);
            seq = ++guideSeq_;
        }
    }
    if (seq) queueWrite(false, seq, bytes);
    deps_.pushState();
}

void Guide::addHeard(HeardEntry e) {
    std::int64_t ms = unixMillis(now());
    // Keeps ids strictly rising when the clock stands still or steps back: after an entry at 5000,
    // a reading of 4990 gives 5001.
    if (!heardLog_.empty() && heardLog_.back().T >= ms) ms = heardLog_.back().T + 1;
    e.T = ms;
    e.At = hhmm(fromMillis(ms));
    heardLog_.push_back(std::move(e));
    if (heardLog_.size() > heardMax) heardLog_.erase(heardLog_.begin(), heardLog_.end() - heardMax);
}

// The text and its number are taken under one hold of guideMu_, so queueWrite can tell the newer
// of two snapshots even if they arrive out of order.
std::uint64_t Guide::snapshotHeard(std::string& out) {
    out = heardFileJSON(heardLog_);
    return ++heardSeq_;
}

// Each file has one waiting slot, and a newer snapshot replaces the one in it. If 5, 6 and 7
// arrive while 4 is being written, only 7 is written next.
void Guide::queueWrite(bool heard, std::uint64_t seq, std::string bytes) {
    bool start = false;
    {
        std::lock_guard lk(writeMu_);
        Pending& p = heard ? heardPending_ : guidePending_;
        std::uint64_t written = heard ? heardWritten_ : guideWritten_;
        // A snapshot that reaches here after a newer one was handed out is already stale.
        if (seq <= written || seq <= p.seq) return;
        p.seq = seq;
        p.bytes = std::move(bytes);
        // draining_ changes only under writeMu_, and drainWrites clears it in the same hold in
        // which it finds both slots empty. So one drain runs at a time and no snapshot is left
        // waiting without one.
        if (!draining_) start = draining_ = true;
    }
    if (start) deps_.post([this] { drainWrites(); });
}

void Guide::drainWrites() {
    for (;;) {
        std::string name, bytes;
        {
            std::lock_guard lk(writeMu_);
            // The slot is emptied and its number recorded under the lock, but the file is written
            // after release, so new snapshots can queue meanwhile.
            Pending* p = heardPending_.bytes ? &heardPending_ : guidePending_.bytes ? &guidePending_ : nullptr;
            if (!p) {
                draining_ = false;
                return;
            }
            const bool heard = p == &heardPending_;
            name = heard ? "heard.json" : "guide.json";
            (heard ? heardWritten_ : guideWritten_) = p->seq;
            bytes = std::move(*p->bytes);
            p->bytes.reset();
        }
        // A failure leaves the old file; memory stays right and the next change writes again.
        if (auto st = deps_.writeFile(name, bytes); !st) deps_.log(fmt::format("guide: write {}: {}", name, st.error().message()));
    }
}

// The key picks the path: "fix" marks a recent entry with the same text, "typed" may merge with
// the last entry, and anything else adds a "pending" entry that waits for heardResult.
void Guide::noteHeard(const std::string& text0, const std::string& key, const std::string& fix) {
    std::string text = trimSpace(text0);
    if (text.empty()) return;
    std::string bytes;
    std::uint64_t seq;
    {
        std::lock_guard lk(guideMu_);
        const WallTime t = now();
        auto age = [&](const HeardEntry& e) { return t - fromMillis(e.T); };
        bool done = false;
        if (key == "fix") {
            // Only the newest entry with this text counts. If it is 60 s old or more, the search
            // still ends and a new "fix" entry is added.
            for (auto it = heardLog_.rbegin(); it != heardLog_.rend(); ++it)
                if (it->Text == text) {
                    if (age(*it) < 60s) {
                        it->State = "fix";
                        it->Fix = fix;
                        done = true;
                    }
                    break;
                }
            if (!done) addHeard({.Text = text, .State = "fix", .Fix = fix});
        } else if (key == "typed") {
            if (!heardLog_.empty()) {
                HeardEntry& b = heardLog_.back();
                // A merge keeps the entry's id, so the 10 s run from the first text: texts at 0, 4
                // and 8 s share one entry, and one at 12 s starts another.
                if (b.State == "typed" && b.Fix.empty() && age(b) < 10s) {
                    b.Text = text;
                    b.Fix = fix;
                    done = true;
                }
            }
            if (!done) addHeard({.Text = text, .State = "typed", .Fix = fix});
        } else {
            addHeard({.Text = text, .State = "pending"});
        }
        seq = snapshotHeard(bytes);
    }
    queueWrite(true, seq, std::move(bytes));
    deps_.pushState();
}

// The result names no phrase, so it goes to the newest "pending" entry less than 60 s old. Without
// one, nothing is written or pushed.
void Guide::heardResult(bool ok, const std::string& reply) {
    std::string bytes;
    std::uint64_t seq = 0;
    {
        std::lock_guard lk(guideMu_);
        const WallTime t = now();
        for (auto it = heardLog_.rbegin(); it != heardLog_.rend(); ++it) {
            // Ids rise along the log, so the entries before this one are older still and the
            // search can end.
            if (t - fromMillis(it->T) >= 60s) break;
            if (it->State != "pending") continue;
            it->Reply = reply;
            it->State = ok ? "ok" : "fail";
            seq = snapshotHeard(bytes);
            break;
        }
    }
    if (!seq) return;
    queueWrite(true, seq, std::move(bytes));
    deps_.pushState();
}

// The lock is released while the phone is picked and sent to, so the log may change in between; an
// unknown id or no phone ends it with nothing changed.
void Guide::teachHeard(std::int64_t id, const std::string& meaning0) {
    std::string meaning = trimSpace(meaning0);
    if (meaning.empty()) return;
    std::string text;
    {
        std::lock_guard lk(guideMu_);
        auto it = std::find_if(heardLog_.begin(), heardLog_.end(), [&](const HeardEntry& e) { return e.T == id; });
        if (it == heardLog_.end()) return;
        text = it->Text;
    }
    auto phone = deps_.pickPhone();
    if (!phone) return;
    phone->send(Msg{.T = "teach", .Text = text, .Fix = meaning});
    deps_.log("teach: a phrase now means a command");
    std::string bytes;
    std::uint64_t seq;
    {
        std::lock_guard lk(guideMu_);
        // Matched by text, not id, so repeats of the phrase are marked too; entries that already
        // worked stay "ok".
        for (auto& e : heardLog_)
            if (e.Text == text && e.State != "ok") {
                e.State = "taught";
                e.Fix = meaning;
            }
        seq = snapshotHeard(bytes);
    }
    queueWrite(true, seq, std::move(bytes));
    deps_.pushState();
}

// An unknown id writes nothing, but the page is still refreshed and drops an entry it may be
// showing.
void Guide::removeHeard(std::int64_t id) {
    std::string bytes;
    std::uint64_t seq = 0;
    {
        std::lock_guard lk(guideMu_);
        auto it = std::find_if(heardLog_.begin(), heardLog_.end(), [&](const HeardEntry& e) { return e.T == id; });
        if (it != heardLog_.end()) {
            heardLog_.erase(it);
            seq = snapshotHeard(bytes);
        }
    }
    if (seq) queueWrite(true, seq, std::move(bytes));
    deps_.pushState();
}

void Guide::clearHeard(bool missesOnly) {
    std::string bytes;
    std::uint64_t seq;
    {
        std::lock_guard lk(guideMu_);
        if (missesOnly)
            std::erase_if(heardLog_, isMiss);
        else
            heardLog_.clear();
        seq = snapshotHeard(bytes);
    }
    queueWrite(true, seq, std::move(bytes));
    deps_.pushState();
}

// Without a phone the attempt is still recorded, as "nophone", so the page can show why nothing
// starts.
void Guide::startTry(const std::string& lang0, const std::string& phrase0) {
    std::string phrase = trimSpace(phrase0);
    if (phrase.empty()) return;
    auto phone = deps_.pickPhone();
    if (!phone) {
        deps_.log("try it: no phone connected");
        {
            std::lock_guard lk(guideMu_);
            tryNow_ = TryState{.Phrase = phrase, .Lang = lang0, .Stage = "nophone", .at = now()};
            ++tryGen_;
        }
        deps_.pushState();
        return;
    }
    deps_.log(fmt::format("try it: {} on {}", orv::quoted(std::string_view(phrase)), phone->name));
    // Any language other than "he" is treated as English.
    const bool he = lang0 == "he";
    const std::string speech = he ? "he-IL" : "en-US";
    std::uint64_t gen;
    {
        std::lock_guard lk(guideMu_);
        tryNow_ = TryState{.Phrase = phrase, .Lang = he ? "he" : "en", .Phone = phone->name, .at = now()};
        // Marks this attempt. A later startTry or endTry raises tryGen_, and the task below then
        // leaves its loop at the next check.
        gen = ++tryGen_;
    }
    phone->send(Msg{.T = "practice_start", .Text = phrase});
    // The task captures this and can run for more than 47 s, so the Guide must outlive it.
    deps_.startTask("try it", [this, gen, speech, p = *phone] {
        deps_.sleep(700ms);
        if (!p.listening()) p.send(Msg{.T = "toggle", .Lang = speech, .Want = "on"});
        // The stage is worked out only when the state is read, so the page needs a push each
        // second to see it move. 47 rounds outlast the 45 s of trySilence plus tryLinger.
        for (int i = 0; i < 47; ++i) {
            {
                std::lock_guard lk(guideMu_);
                if (!tryNow_ || tryGen_ != gen) break;
            }
            deps_.pushState();
            deps_.sleep(1s);
        }
        deps_.pushState();
    });
}

// Works out the stage from the clock on each call and drops the attempt once its time is over, so
// reading the state can also end it.
std::optional<TryState> Guide::tryView(WallTime t, bool live) {
    if (!tryNow_) return std::nullopt;
    TryState v = *tryNow_;
    const std::int64_t startMs = unixMillis(v.at);
    // An entry belongs to the attempt if its id is not before the start; the newest one is shown.
    if (!heardLog_.empty() && heardLog_.back().T >= startMs) v.Heard = heardLog_.back();
    bool keep;
    if (v.Stage == "nophone") {
        keep = t - v.at <= tryLinger;
    } else if (v.Heard) {
        // An entry still "pending" after 60 s never gets its result: it counts as finished then.
        WallTime finished = fromMillis(v.Heard->T);
        // An entry heard at 0 s and still "pending" is shown until 80 s, while one with a result
        // goes after 20 s.
        if (v.Heard->State == "pending") finished += 60s;
        keep = v.Heard->State == "pending" && t < finished ? true : t - finished <= tryLinger;
        v.Stage = "heard";
    } else {
        keep = t - v.at <= trySilence + tryLinger;
        // With nothing heard, the attempt reads "listening" or "starting" up to 25 s, then
        // "silent" until it is dropped after 45 s.
        v.Stage = t - v.at > trySilence ? "silent" : live ? "listening" : "starting";
    }
    if (!keep) {
        tryNow_.reset();
        return std::nullopt;
    }
    return v;
}

// The first text typed during an attempt adds an entry and later pieces are joined to it with a
// space. The 200-byte limit is tested before joining, so the result may pass it.
void Guide::tryTyped(const std::string& text0) {
    std::string text = trimSpace(text0);
    std::string bytes;
    std::uint64_t seq = 0;
    {
        std::lock_guard lk(guideMu_);
        if (!tryNow_ || text.empty()) return;
        const std::int64_t startMs = unixMillis(tryNow_->at);
        if (!heardLog_.empty() && heardLog_.back().T >= startMs) {
            HeardEntry& b = heardLog_.back();
            if (b.State == "typed" && b.Fix.empty() && b.Text.size() < 200) {
                b.Text = trimSpace(b.Text + " " + text);
                seq = snapshotHeard(bytes);
            }
        } else {
            addHeard({.Text = text, .State = "typed"});
            seq = snapshotHeard(bytes);
        }
    }
    if (seq) queueWrite(true, seq, std::move(bytes));
    deps_.pushState();
}

void Guide::endTry() {
    {
        std::lock_guard lk(guideMu_);
        tryNow_.reset();
        // Stops the startTry task even if a new attempt has filled tryNow_ by its next check.
        ++tryGen_;
    }
    deps_.pushState();
}

bool Guide::startPractice(const std::string& text) {
    auto phone = deps_.pickPhone();
    if (!phone) return false;
    phone->send(Msg{.T = "practice_start", .Text = trimSpace(text)});
    return true;
}

// Only a change between on and off switches the page; a new step while practice is on just
// refreshes the state.
void Guide::setPractice(const Msg& m) {
    bool was;
    {
        std::lock_guard lk(guideMu_);
        was = practiceOn_.has_value();
        if (m.On)
            practiceOn_ = PracticeState{.N = m.N, .Steps = m.Steps, .Key = m.Key, .Lang = m.Lang, .Text = m.Text};
        else
            practiceOn_.reset();
    }
    if (m.On && !was) {
        deps_.showPage("practice");
        deps_.startTask("practice front", [this] {
            deps_.sleep(600ms);
            deps_.bringToFront();
        });
    } else if (!m.On && was) {
        deps_.showPage("remote");
    } else {
        deps_.pushState();
    }
}

GuideView Guide::guideState() {
    const bool live = deps_.phoneLive(); // the registry's lock, never beside ours
    const WallTime t = now();
    std::lock_guard lk(guideMu_);
    GuideView v;
    if (!guideBytes_.empty()) v.guide = guideParsed_;
    // The log is oldest first, and the page gets it newest first.
    for (auto it = heardLog_.rbegin(); it != heardLog_.rend(); ++it) v.heard.push_back(heardJSON(*it));
    // A default ojson is null, so absent practice or attempt reaches the page as null.
    v.practice = practiceOn_ ? practiceJSON(*practiceOn_) : ojson();
    auto tv = tryView(t, live);
    v.tryState = tv ? tryJSON(*tv) : ojson();
    return v;
}

void Guide::notePhoneTyped() { lastPhoneType_.store(unixNanos(now())); }

namespace {
bool typedWithin(std::int64_t at, WallTime now) {
    return at != 0 && unixNanos(now) - at <= std::chrono::nanoseconds(15s).count();
}
} // namespace

void Guide::enterPressed() {
    if (!typedWithin(lastPhoneType_.load(), now())) return;
    // Posted because this runs inside the keyboard hook, which must return quickly; the locks and
    // settings are left to the worker.
    deps_.post([this] { noteEnterKey(); });
}

void Guide::noteEnterKey() {
    bool third = false;
    const WallTime t = now();
    {
        std::lock_guard lk(guideMu_);
        // Checked again because an Enter posted earlier may have used up the stamp since
        // enterPressed read it.
        if (practiceOn_ || !typedWithin(lastPhoneType_.load(), t)) return;
        lastPhoneType_.store(0); // one Enter counts once per phone phrase
        // A gap of more than 10 minutes starts the count over, so three Enters spread over a day
        // do not bring up the tip.
        if (t - lastEnter_ > 10min) enterCount_ = 0;
        lastEnter_ = t;
        third = ++enterCount_ == 3;
        if (enterCount_ > 2) enterCount_ = 0;
    }
    if (!third) return;
    LocalTime lt = deps_.localTime(t);
    const std::string today = fmt::format("{:04}-{:02}-{:02}", lt.year, lt.month, lt.day);
    bool show = false;
    deps_.withConfig([&](Config& c) {
        // The day is kept in the settings, so the tip comes at most once per local date, even
        // after a restart if they were saved.
        if (c.EnterTipDay == today) return;
        c.EnterTipDay = today;
        show = true;
    });
    // Shown once the settings lock is released: the status line takes locks of its own.
    if (show) deps_.previewSet(deps_.enterTipText(), false, 6000);
}

// installGuide must have run first, since the pointer is not checked.
Guide& guide() { return *installed; }
void installGuide(Guide* g) { installed = g; }

} // namespace orv
