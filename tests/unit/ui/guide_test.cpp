/*
 * Drives a Guide through fake dependencies and checks its log of heard phrases, its catalogue, its
 * try-it attempts, practice mode and the Enter tip. A test calls a method, moves the virtual
 * clock, runs the queued posts, then reads the result back through guideState() or the in-memory
 * files. Reading is not neutral: building the state is what ends an attempt whose time is up. The
 * fixture's fields outlive the Guide, so remake() acts as a restart that keeps the files, the
 * clock and the counters.
 */
#include "ui/guide.h"

#include "core/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// The guide with every neighbour faked: a virtual clock that sleeps advance, files in memory,
// the worker's posts run when the test says, tasks run inline, a phone that records.
class GuideTest : public ::testing::Test {
public:
    // Not reset by remake(), so a test that makes several guides measures time from its own
    // clock.now(). As localTime reads it, it starts in the first minute of 2027-01-01, which the
    // expected "00:00" and EnterTipDay values rest on.
    VirtualClock clock;
    std::map<std::string, std::string> files;
    std::vector<std::pair<std::string, std::string>> writes; // name, bytes: in the order they ended
    std::function<void(const std::string&)> onWrite;          // runs while a write is under way
    bool failWrites = false;
    std::deque<std::function<void()>> posted;
    bool hasPhone = true, live = false;
    std::vector<Msg> sent;
    int pushes = 0;
    bool buildOnPush = false; // a push builds the state, as the open page does
    std::vector<std::string> pages, lines, logs;
    int fronts = 0;
    Config settings;
    std::function<void()> onPreview;
    // Declared last so that it is destroyed first: the callbacks from deps() capture this and use
    // the fields above.
    std::unique_ptr<Guide> g;

    // Returns a fresh set bound to this fixture, so a test can replace one callback, such as
    // startTask or sleep, and pass the result to remake(). With the default startTask, startTry()
    // returns only after the whole attempt has run, sleeps included.
    GuideDeps deps() {
        return {
            .clock = &clock,
            .localTime = [](WallTime t) {
                // Splits the time without a zone shift, so the expected days and hours do not
                // depend on the machine's time zone.
                auto days = std::chrono::floor<std::chrono::days>(t);
                std::chrono::year_month_day ymd{std::chrono::sys_days(days)};
                std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - days)};
                return LocalTime{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
                                 int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count())};
            },
            .readFile = [this](const std::string& name, std::size_t) -> Result<std::string> {
                auto it = files.find(name);
                if (it == files.end()) return fail(errNotFound);
                return it->second;
            },
            .writeFile = [this](const std::string& name, std::string_view bytes) -> Status {
                // The hook runs before the bytes are stored, so changes it makes arrive while this
                // write is unfinished. A failed write returns before files and writes are touched,
                // which leaves writes as a record of the successful ones alone.
                if (onWrite) onWrite(name);
                if (failWrites) return fail("disk full");
                files[name] = std::string(bytes);
                writes.emplace_back(name, std::string(bytes));
                return {};
            },
            .post = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); },
            .startTask = [](std::string, std::function<void()> fn) { fn(); },
            .sleep = [this](Duration d) { clock.advance(d); },
            .pickPhone = [this]() -> std::optional<GuidePhone> {
                if (!hasPhone) return std::nullopt;
                return GuidePhone{.name = "Pixel <b>",
                                  .send = [this](const Msg& m) { sent.push_back(m); },
                                  .listening = [this] { return live; }};
            },
            .phoneLive = [this] { return live; },
            .pushState = [this] {
                ++pushes;
                if (buildOnPush) (void)g->guideState();
            },
            .showPage = [this](const std::string& p) { pages.push_back(p); },
            .bringToFront = [this] { ++fronts; },
            .previewSet = [this](const std::string& t, bool sticky, int ms) {
                if (onPreview) onPreview();
                lines.push_back(t + "|" + (sticky ? "sticky" : std::to_string(ms)));
            },
            .withConfig = [this](const std::function<void(Config&)>& change) {
                std::lock_guard lk(cfgMu);
                change(settings);
            },
            .enterTipText = [] { return std::string("Tip: say send"); },
            .log = [this](const std::string& l) { logs.push_back(l); },
        };
    }
    void SetUp() override { g = std::make_unique<Guide>(deps()); }
    // A new guide, as at the next start: the old one's writes are done first.
    void remake(GuideDeps d) {
        // Posted functions may still refer to the old guide, so they must run before the
        // assignment destroys it.
        runPosted();
        g = std::make_unique<Guide>(std::move(d));
    }
    void remake() { remake(deps()); }
    void TearDown() override { runPosted(); }

    // Takes a function off the queue before calling it, so that function may post more; the loop
    // goes on until those have run too.
    void runPosted() {
        while (!posted.empty()) {
            auto fn = std::move(posted.front());
            posted.pop_front();
            fn();
        }
    }
    ojson heard() { return g->guideState().heard; }
    // "text:state[:fix]" for each entry, newest first.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        for (auto& e : heard()) {
            std::string r = e["text"].get<std::string>() + ":" + e["state"].get<std::string>();
            if (e.contains("fix")) r += ":" + e["fix"].get<std::string>();
            out.push_back(r);
        }
        return out;
    }
    // Flushes the queue first, since the log reaches the file through posted writes. Indexing
    // files creates an empty entry when nothing was written, so parseHeard() then gets an empty
    // text. The result is oldest first, the reverse of rows().
    std::vector<HeardEntry> fileLog() {
        runPosted();
        return parseHeard(files["heard.json"]);
    }
    ojson tryState() { return g->guideState().tryState; }
};

using Rows = std::vector<std::string>;

TEST_F(GuideTest, HeardLogChanges) {
    struct Case {
        const char* name;
        std::function<void(GuideTest&)> steps;
        Rows want; // newest first
    };
    // A fix may join an earlier entry for 60 s: after 30 s it joins, after 70 s it does not. Typed
    // text refines the last typed entry for under 10 s: at 9 s it replaces the text, at exactly 10
    // s it starts a new entry. A result still finds its pending entry after 59 s but not after 61
    // s.
    const std::vector<Case> cases = {
        {"a heard phrase waits for its result", [](GuideTest& t) { t.g->noteHeard("  open chrome ", "", ""); },
         {"open chrome:pending"}},
        {"blank text is ignored", [](GuideTest& t) { t.g->noteHeard("   ", "", ""); }, {}},
        {"fix within 60 s turns that entry",
         [](GuideTest& t) {
             t.g->noteHeard("volum up", "", "");
             t.clock.advance(30s);
             t.g->noteHeard("volum up", "fix", "volume up");
         },
         {"volum up:fix:volume up"}},
        {"fix after 70 s is an entry of its own",
         [](GuideTest& t) {
             t.g->noteHeard("volum up", "", "");
             t.clock.advance(70s);
             t.g->noteHeard("volum up", "fix", "volume up");
         },
         {"volum up:fix:volume up", "volum up:pending"}},
        {"typed refined within 10 s",
         [](GuideTest& t) {
             t.g->noteHeard("see you", "typed", "");
             t.clock.advance(9s);
             t.g->noteHeard("see you tomorrow", "typed", "send");
         },
         {"see you tomorrow:typed:send"}},
        {"typed after 10 s is new",
         [](GuideTest& t) {
             t.g->noteHeard("see you", "typed", "");
             t.clock.advance(10s);
             t.g->noteHeard("again", "typed", "");
         },
         {"again:typed", "see you:typed"}},
        {"result within 60 s resolves the newest pending",
         [](GuideTest& t) {
             t.g->noteHeard("one", "", "");
             t.g->noteHeard("two", "", "");
             t.clock.advance(59s);
             // Results carry no id, so a result goes to the newest entry that is still pending:
             // the first resolves "two", and with that settled the second falls to "one".
             t.g->heardResult(true, "Done.");
             t.g->heardResult(false, "No.");
         },
         {"two:ok", "one:fail"}},
        {"result after 61 s leaves it pending",
         [](GuideTest& t) {
             t.g->noteHeard("one", "", "");
             t.clock.advance(61s);
             t.g->heardResult(true, "Done.");
         },
         {"one:pending"}},
        {"teach marks every entry of the text but the ok one",
         [](GuideTest& t) {
             t.g->noteHeard("lite", "", "");
             t.g->heardResult(true, "ok");
             t.g->noteHeard("lite", "", "");
             t.g->heardResult(false, "");
             t.g->noteHeard("lite", "", "");
             t.g->noteHeard("other", "", "");
             // Newest first, index 2 is the failed "lite". Its id names the text to teach, so the
             // pending "lite" at index 1 changes too, while the resolved one at index 3 keeps ok.
             t.g->teachHeard(t.heard()[2]["t"].get<std::int64_t>(), " lights on ");
         },
         {"other:pending", "lite:taught:lights on", "lite:taught:lights on", "lite:ok"}},
        {"teach without a phone does nothing",
         [](GuideTest& t) {
             t.g->noteHeard("lite", "fix", "light");
             t.hasPhone = false;
             t.g->teachHeard(t.heard()[0]["t"].get<std::int64_t>(), "lights on");
         },
         {"lite:fix:light"}},
        {"clear with misses only",
         [](GuideTest& t) {
             t.g->noteHeard("a", "fix", "b");
             t.g->noteHeard("c", "", "");
             t.g->heardResult(false, "");
             t.g->noteHeard("d", "", "");
             t.g->heardResult(true, "");
             t.g->noteHeard("e", "typed", "");
             t.g->clearHeard(true);
         },
         {"e:typed", "d:ok"}},
        {"clear all",
         [](GuideTest& t) {
             t.g->noteHeard("a", "fix", "b");
             t.g->noteHeard("d", "", "");
             t.g->clearHeard(false);
         },
         {}},
        {"remove by id, an unknown id changes nothing",
         [](GuideTest& t) {
             t.g->noteHeard("a", "", "");
             t.g->noteHeard("b", "", "");
             t.g->removeHeard(t.heard()[1]["t"].get<std::int64_t>());
             t.g->removeHeard(12345);
         },
         {"b:pending"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing before remake() works because fileLog() emptied the queue at the end of the
        // last case; a write still posted would put the old log back.
        files.clear();
        sent.clear();
        hasPhone = true;
        remake();
        c.steps(*this);
        EXPECT_EQ(rows(), c.want);
        // What is on disk is what is shown, oldest first.
        auto onDisk = fileLog();
        Rows disk;
        // Walks backwards to match the newest-first order of want. A phrase still pending on
        // screen counts as sent once read from the file, so the expected rows swap the 8
        // characters of ":pending" for ":sent" before the comparison.
        for (auto it = onDisk.rbegin(); it != onDisk.rend(); ++it)
            disk.push_back(it->Text + ":" + (it->State == "pending" ? std::string("sent") : it->State) +
                           (it->Fix.empty() ? "" : ":" + it->Fix));
        Rows shown = c.want;
        for (auto& r : shown)
            if (auto at = r.find(":pending"); at != std::string::npos) r.replace(at, 8, ":sent");
        if (!c.want.empty()) {
            EXPECT_EQ(disk, shown);
        }
    }
}

TEST_F(GuideTest, TeachSendsThePhraseAndItsMeaning) {
    g->noteHeard("lite", "fix", "light");
    g->teachHeard(heard()[0]["t"].get<std::int64_t>(), "lights on");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].T, "teach");
    EXPECT_EQ(sent[0].Text, "lite");
    EXPECT_EQ(sent[0].Fix, "lights on");
    EXPECT_EQ(logs.back(), "teach: a phrase now means a command");
    sent.clear();
    g->teachHeard(heard()[0]["t"].get<std::int64_t>(), "   "); // no meaning
    g->teachHeard(1, "x");                                     // no such entry
    EXPECT_TRUE(sent.empty());
}

TEST_F(GuideTest, IdsAreUniqueAndTheNewest40Stay) {
    for (int i = 0; i < 41; ++i) g->noteHeard("p" + std::to_string(i), "", ""); // all in one millisecond
    auto h = heard();
    ASSERT_EQ(h.size(), heardMax);
    EXPECT_EQ(h[0]["text"], "p40");
    EXPECT_EQ(h[39]["text"], "p1");
    for (std::size_t i = 1; i < h.size(); ++i) EXPECT_EQ(h[i - 1]["t"].get<std::int64_t>(), h[i]["t"].get<std::int64_t>() + 1);
    // The first phrase takes the clock's millisecond as its id and each later one adds 1: p0 gets
    // now, p1 now + 1, p40 now + 40. With 41 entries and room for 40, p0 is dropped and p1 is the
    // oldest left.
    EXPECT_EQ(h[39]["t"].get<std::int64_t>(), unixMillis(clock.now()) + 1);
    EXPECT_EQ(h[0]["at"], "00:00");
    EXPECT_EQ(fileLog().size(), heardMax);
}

TEST_F(GuideTest, ResultsResolveOnlyWhatIsPendingAndPushOnlyOnChange) {
    g->heardResult(true, "nothing pending");
    EXPECT_EQ(pushes, 0);
    g->noteHeard("what time is it", "", "");
    g->heardResult(true, "It's 10:00");
    auto h = heard();
    EXPECT_EQ(h[0]["reply"], "It's 10:00");
    EXPECT_EQ(pushes, 2);
}

TEST_F(GuideTest, LoadingTheHeardFile) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::int64_t> ids;
    };
    auto entry = [](std::string t, const char* state = "ok") {
        return R"({"at":"10:00","text":"x","state":")" + std::string(state) + R"(","t":)" + t + "}";
    };
    std::string forty;
    for (int i = 1; i <= 45; ++i) forty += (i > 1 ? "," : "") + entry(std::to_string(1000 + i));
    // An id that is out of range or not above the one before drops just that entry: 5, 5, 4, 6
    // loads as 5, 6. A wrong type, text after the array or deep nesting rejects the whole file,
    // good entries included. The 500 brackets are balanced, so depth alone is the reason there.
    const std::vector<Case> cases = {
        {"in order", "[" + entry("5") + "," + entry("7") + "]", {5, 7}},
        {"not above the one before", "[" + entry("5") + "," + entry("5") + "," + entry("4") + "," + entry("6") + "]", {5, 6}},
        {"out of range", "[" + entry("0") + "," + entry("-3") + "," + entry("253402300800000") + "," +
                             entry("18446744073709551615") + "," + entry("9") + "]",
         {9}},
        {"the newest 40", "[" + forty + "]", {}},
        {"not an array", R"({"t":5})", {}},
        {"an entry of the wrong shape", "[" + entry("5") + R"(,{"t":"6"}])", {}},
        {"not a whole value", "[" + entry("5") + "] x", {}},
        {"too deep", std::string(500, '[') + std::string(500, ']'), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files = {{"heard.json", c.file}};
        remake();
        g->loadHeard();
        std::vector<std::int64_t> ids;
        for (auto& e : heard()) ids.insert(ids.begin(), e["t"].get<std::int64_t>());
        if (std::string(c.name) == "the newest 40") {
            ASSERT_EQ(ids.size(), heardMax);
            EXPECT_EQ(ids.front(), 1006);
            EXPECT_EQ(ids.back(), 1045);
        } else {
            EXPECT_EQ(ids, c.ids);
        }
    }
}

TEST_F(GuideTest, ARestartTurnsPendingIntoSentAndKeepsTheRest) {
    g->noteHeard("open chrome", "", "");
    g->noteHeard("volum", "fix", "volume");
    runPosted();
    remake();
    g->loadHeard();
    EXPECT_EQ(rows(), (Rows{"volum:fix:volume", "open chrome:sent"}));
    // A new entry after the restart still gets a larger id.
    g->noteHeard("again", "", "");
    auto h = heard();
    // The clock has not moved since the first phrase, so its millisecond alone would repeat a
    // loaded id; the new id has to build on the largest loaded one.
    EXPECT_GT(h[0]["t"].get<std::int64_t>(), h[1]["t"].get<std::int64_t>());
}

// A slow write never lets an older snapshot land over a newer one, for both files.
TEST_F(GuideTest, ASlowWriteNeverOverwritesANewerSnapshot) {
    for (std::string file : {"heard.json", "guide.json"}) {
        SCOPED_TRACE(file);
        files.clear();
        writes.clear();
        remake();
        // Lets the hook act on the first write alone; without it each later write would bring new
        // changes and the queue would not drain.
        bool once = true;
        // While the first write is under way, newer changes arrive.
        onWrite = [&](const std::string& name) {
            if (!once || name != file) return;
            once = false;
            if (file == "heard.json") {
                g->noteHeard("second", "", "");
                g->noteHeard("third", "", "");
            } else {
                g->setGuide(R"({"v":2})");
                g->setGuide(R"({"v":3})");
            }
        };
        if (file == "heard.json")
            g->noteHeard("first", "", "");
        else
            g->setGuide(R"({"v":1})");
        runPosted();
        // The hook refers to once, which ends with this loop pass, so it has to go before a later
        // write could call it.
        onWrite = nullptr;
        if (file == "heard.json") {
            auto log = parseHeard(files[file]);
            ASSERT_EQ(log.size(), 3u);
            EXPECT_EQ(log.back().Text, "third");
        } else {
            EXPECT_EQ(files[file], R"({"v":3})");
        }
        // The last write to end holds the newest snapshot, and the one in between was skipped.
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back().second, files[file]);
        // Three changes give two writes: the first snapshot, already under way, then the newest.
        // For guide.json that is v 1, then v 3, with v 2 never written.
        EXPECT_EQ(writes.size(), 2u);
    }
}

TEST_F(GuideTest, AFailedWriteIsIgnoredAndTheNextChangeWritesAgain) {
    failWrites = true;
    g->noteHeard("one", "", "");
    runPosted();
    EXPECT_EQ(files.count("heard.json"), 0u);
    EXPECT_EQ(rows(), (Rows{"one:pending"}));
    EXPECT_NE(logs.back().find("write heard.json: disk full"), std::string::npos);
    failWrites = false;
    g->noteHeard("two", "", "");
    EXPECT_EQ(fileLog().size(), 2u);
}

TEST_F(GuideTest, TheCatalogue) {
    const std::string cat = R"({"lang":"he","catalog":{"v":3,"groups":[]}})";
    g->setGuide(cat);
    g->setGuide(cat); // the same again: written once, pushed each time
    runPosted();
    EXPECT_EQ(writes.size(), 1u);
    EXPECT_EQ(files["guide.json"], cat);
    EXPECT_EQ(pushes, 2);
    EXPECT_EQ(g->guideState().guide["catalog"]["v"], 3);
    // Each text is refused as a whole: empty, cut short, followed by more, with a trailing comma,
    // or nested too deep. The catalogue from before stays in force and, as the count below shows,
    // nothing is written.
    for (const std::string& bad : std::vector<std::string>{"", "{", R"({"a":1} x)", R"({"a":1}{"b":2})", "[1,]",
                                                            std::string(300, '[') + std::string(300, ']')}) {
        SCOPED_TRACE(bad);
        g->setGuide(bad);
        EXPECT_EQ(g->guideState().guide["catalog"]["v"], 3);
    }
    runPosted();
    EXPECT_EQ(writes.size(), 1u);

    // Loaded again at the next start, byte for byte; an invalid file leaves none.
    remake();
    g->loadGuide();
    EXPECT_EQ(g->guideState().guide["lang"], "he");
    files["guide.json"] = R"({"lang":"he"} trailing)";
    remake();
    g->loadGuide();
    EXPECT_TRUE(g->guideState().guide.is_null());
}

TEST_F(GuideTest, TheStateKeys) {
    GuideView v = g->guideState();
    EXPECT_TRUE(v.guide.is_null());
    EXPECT_TRUE(v.heard.is_array() && v.heard.empty());
    EXPECT_TRUE(v.practice.is_null());
    EXPECT_TRUE(v.tryState.is_null());
    g->noteHeard("a", "fix", "b");
    g->heardResult(true, ""); // nothing pending
    auto e = heard()[0];
    std::vector<std::string> keys;
    for (auto& [k, _] : e.items()) keys.push_back(k);
    // Key order is checked as well as the names. There is no "reply", since a fix entry is not
    // pending and the result above did not touch it.
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "text", "state", "fix", "t"}));
}

TEST_F(GuideTest, StartTrySendsThePhraseThenTurnsTheMicOn) {
    for (bool listening : {false, true}) {
        SCOPED_TRACE(listening);
        sent.clear();
        live = listening;
        remake();
        g->startTry("he", "  volume 20 ");
        ASSERT_GE(sent.size(), 1u);
        EXPECT_EQ(sent[0].T, "practice_start");
        EXPECT_EQ(sent[0].Text, "volume 20");
        // A phone that already listens gets the phrase alone. Otherwise a toggle follows, with
        // "he" widened to "he-IL"; the next test shows "fr" becoming "en-US".
        if (listening) {
            EXPECT_EQ(sent.size(), 1u);
        } else {
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[1].T, "toggle");
            EXPECT_EQ(sent[1].Lang, "he-IL");
            EXPECT_EQ(sent[1].Want, "on");
        }
        EXPECT_NE(std::find(logs.begin(), logs.end(), "try it: \"volume 20\" on Pixel <b>"), logs.end());
    }
}

TEST_F(GuideTest, TheMicIsAskedFor700msAfterTheStart) {
    // A task port that keeps the attempt, so the test drives its sleeps.
    std::function<void()> attempt;
    auto d = deps();
    d.startTask = [&](std::string, std::function<void()> fn) { attempt = std::move(fn); };
    Duration slept{};
    d.sleep = [&](Duration s) {
        // slept is still zero just for the first sleep, the wait between the phrase and the
        // toggle. Later sleeps only add to it and move the clock.
        if (slept == Duration{}) {
            EXPECT_EQ(s, 700ms);
            EXPECT_EQ(sent.size(), 1u) << "the toggle went out before the wait";
        }
        slept += s;
        clock.advance(s);
    };
    remake(d);
    g->startTry("fr", "open chrome");
    ASSERT_TRUE(attempt);
    attempt();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].Lang, "en-US");
    EXPECT_EQ(tryState().is_null(), true); // gone after 45 s without anything heard
}

TEST_F(GuideTest, AnAttemptPushesOnceASecondForAtMost47s) {
    WallTime start = clock.now();
    g->startTry("en", "open chrome"); // nothing builds the state: nothing ends the attempt
    // After the 700 ms wait come 47 seconds, with one push for each and one more, which makes 48.
    EXPECT_EQ(pushes, 48);
    EXPECT_EQ(clock.now() - start, 700ms + 47s);

    // With the page open, the attempt ends by itself after 45 s and the pushes stop.
    buildOnPush = true;
    pushes = 0;
    start = clock.now();
    g->startTry("en", "open chrome");
    EXPECT_EQ(pushes, 47);
    EXPECT_LT(clock.now() - start, 47s);
    EXPECT_TRUE(tryState().is_null());
}

TEST_F(GuideTest, TryItStages) {
    // The attempt task is kept, so the test moves the clock itself.
    auto d = deps();
    d.startTask = [](std::string, std::function<void()>) {};
    // Takes a time since start, not a step: asking for 25 s after 1 s moves the clock by 24 s. The
    // times in a case must therefore rise.
    auto at = [&](Duration since, WallTime start) {
        clock.advance(start + since - clock.now());
        auto t = tryState();
        return t.is_null() ? std::string("gone") : t["stage"].get<std::string>();
    };
    struct Case {
        const char* name;
        bool phone, live;
        std::function<void(Guide&)> heard; // at 2 s
        std::vector<std::pair<Duration, std::string>> want;
    };
    // Limits are inclusive: a stage still holds at the limit and changes 1 ms later. Silence shows
    // after 25 s and the attempt goes after 45 s; without a phone it goes after 20 s. A phrase
    // resolved at 2 s lingers for 20 s, to 22 s. One never resolved counts as finished at 2 + 60 =
    // 62 s and lingers to 82 s.
    const std::vector<Case> cases = {
        {"no phone", false, false, nullptr, {{0s, "nophone"}, {20s, "nophone"}, {20s + 1ms, "gone"}}},
        {"nothing heard", true, false, nullptr,
         {{1s, "starting"}, {25s, "starting"}, {25s + 1ms, "silent"}, {45s, "silent"}, {45s + 1ms, "gone"}}},
        {"listening", true, true, nullptr, {{1s, "listening"}, {26s, "silent"}}},
        {"heard and done", true, false,
         [](Guide& g) {
             g.noteHeard("open chrome", "", "");
             g.heardResult(true, "Opened");
         },
         {{1s, "starting"}, {2s, "heard"}, {22s, "heard"}, {22s + 1ms, "gone"}}},
        // Never resolved: counts as finished 60 s after it was heard, then lingers.
        {"heard, never resolved", true, false, [](Guide& g) { g.noteHeard("open chrome", "", ""); },
         {{2s, "heard"}, {61s, "heard"}, {82s, "heard"}, {82s + 1ms, "gone"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hasPhone = c.phone;
        live = c.live;
        remake(d);
        WallTime start = clock.now();
        g->startTry("en", "open chrome");
        bool heardDone = false;
        for (auto& [when, stage] : c.want) {
            // The phrase is heard once, at 2 s, before the first check due at or after that time.
            // The at() call here serves to move the clock; its result is not used.
            if (c.heard && !heardDone && when >= 2s) {
                at(2s, start);
                c.heard(*g);
                heardDone = true;
            }
            EXPECT_EQ(at(when, start), stage) << (when / 1ms) << " ms";
        }
    }
    // The heard entry travels with the attempt; an entry from before the start does not.
    hasPhone = true;
    remake(d);
    g->noteHeard("earlier", "", "");
    // Moves the start past the entry's time; within the same millisecond the two times could not
    // show which came first.
    clock.advance(1ms);
    g->startTry("en", "open chrome");
    EXPECT_FALSE(tryState().contains("heard"));
    g->noteHeard("open crome", "fix", "open chrome");
    auto t = tryState();
    EXPECT_EQ(t["heard"]["fix"], "open chrome");
    EXPECT_EQ(t["phone"], "Pixel <b>");
    EXPECT_EQ(t["lang"], "en");
    g->endTry();
    EXPECT_TRUE(tryState().is_null());
}

TEST_F(GuideTest, TypedTextDuringAnAttempt) {
    auto d = deps();
    d.startTask = [](std::string, std::function<void()>) {};
    remake(d);
    g->tryTyped("no attempt, nothing");
    EXPECT_TRUE(heard().empty());
    g->startTry("en", "volume 20");
    g->tryTyped("  volume ");
    g->tryTyped("20");
    // Pieces typed during one attempt join in one entry: "  volume " and "20" give "volume 20",
    // with the outer blanks gone.
    EXPECT_EQ(rows(), (Rows{"volume 20:typed"}));
    // The joined text is what the file holds too.
    auto disk = fileLog();
    ASSERT_EQ(disk.size(), 1u);
    EXPECT_EQ(disk[0].Text, "volume 20");
    EXPECT_EQ(tryState()["heard"]["text"], "volume 20");
    // A newer entry in another state is left alone.
    g->noteHeard("mute", "", "");
    g->tryTyped("more");
    EXPECT_EQ(rows(), (Rows{"mute:pending", "volume 20:typed"}));
}

TEST_F(GuideTest, PracticeOnAndOff) {
    Msg on{.T = "practice", .Text = "Say: hello", .Key = "ok", .N = 2, .Lang = "he", .On = true};
    on.Steps = {"a", "b", "c"};
    struct Step {
        bool on;
        std::vector<std::string> pages;
        int pushes, fronts;
    };
    // Pages and counts are totals since the start of the test, not changes per step. Turning on
    // shows the page in place of a push, so pushes stays at 1 there; the last step likewise adds a
    // page and no push.
    const std::vector<Step> steps = {
        {false, {}, 1, 0},                      // off and was off
        {true, {"practice"}, 1, 1},             // newly on: the page, then the front
        {true, {"practice"}, 2, 1},             // on again: a push
        {false, {"practice", "remote"}, 2, 1},  // off: back to the Voice control page
    };
    for (const auto& s : steps) {
        Msg m = on;
        m.On = s.on;
        g->setPractice(m);
        EXPECT_EQ(pages, s.pages);
        EXPECT_EQ(pushes, s.pushes);
        EXPECT_EQ(fronts, s.fronts);
        if (s.on) {
            auto p = g->guideState().practice;
            EXPECT_EQ(p, ojson::parse(R"({"n":2,"steps":["a","b","c"],"key":"ok","lang":"he","text":"Say: hello"})"));
        } else {
            EXPECT_TRUE(g->guideState().practice.is_null());
        }
    }
    // Blank text still starts practice: it is trimmed to nothing and sent. Without a phone there
    // is nowhere to send it, and the call returns false.
    EXPECT_TRUE(g->startPractice("  "));
    EXPECT_EQ(sent.back().T, "practice_start");
    EXPECT_EQ(sent.back().Text, "");
    hasPhone = false;
    EXPECT_FALSE(g->startPractice(""));
}

// Neither the settings lock nor the guide's own is held while the status line is shown: checked
// from another thread, since a mutex cannot say who holds it.
TEST_F(GuideTest, TheEnterTip) {
    std::vector<std::string> held;
    onPreview = [&] {
        // The thread is joined before the hook returns, so held needs no lock and both probes
        // happen while the guide is inside previewSet.
        std::thread([&] {
            if (cfgMu.try_lock())
                cfgMu.unlock();
            else
                held.push_back("cfgMu");
            if (g->lockForTest().try_lock())
                g->lockForTest().unlock();
            else
                held.push_back("guideMu");
        }).join();
    };
    // Phone typing, then Enter 5 s later, well within the 15 s in which an Enter counts. The work
    // is posted, so the queue must run before lines can change.
    auto press = [&] {
        g->notePhoneTyped();
        clock.advance(5s);
        g->enterPressed();
        runPosted();
    };
    press();
    press();
    EXPECT_TRUE(lines.empty());
    press();
    // The tip needs three such presses, and it is shown for 6000 ms, not sticky. The day goes into
    // the settings, where it keeps the tip to once a day.
    EXPECT_EQ(lines, (std::vector<std::string>{"Tip: say send|6000"}));
    EXPECT_EQ(settings.EnterTipDay, "2027-01-01");
    // held.front() is evaluated only when the check fails, which means held has an element.
    EXPECT_TRUE(held.empty()) << held.front();
    // The same again on the same day: nothing.
    press(), press(), press();
    EXPECT_EQ(lines.size(), 1u);
    // An Enter without phone typing first posts nothing at all; one past 15 s neither.
    g->enterPressed();
    EXPECT_TRUE(posted.empty());
    g->notePhoneTyped();
    clock.advance(15s + 1ms);
    g->enterPressed();
    EXPECT_TRUE(posted.empty());

    // The next day it shows again, but not while practice is on.
    clock.advance(24h);
    settings.EnterTipDay = "2027-01-01";
    g->setPractice(Msg{.T = "practice", .On = true});
    press(), press(), press();
    EXPECT_EQ(lines.size(), 1u);
    g->setPractice(Msg{.T = "practice"});
    press(), press(), press();
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(settings.EnterTipDay, "2027-01-02");
    EXPECT_TRUE(held.empty());
}

TEST_F(GuideTest, EnterPressesCountWithinTenMinutes) {
    auto press = [&](Duration gap) {
        clock.advance(gap);
        g->notePhoneTyped();
        g->enterPressed();
        runPosted();
    };
    // The presses fall at 0:00, 10:01, 11:01 and 12:01. The first has aged out by the third,
    // leaving two; the fourth press makes three and shows the tip.
    press(0s);
    press(10min + 1s); // the count starts over
    press(1min);
    EXPECT_TRUE(lines.empty());
    press(1min);
    EXPECT_EQ(lines.size(), 1u);
    // One phone phrase counts one Enter only.
    settings.EnterTipDay.clear();
    g->notePhoneTyped();
    for (int i = 0; i < 3; ++i) {
        g->enterPressed();
        g->noteEnterKey();
    }
    runPosted();
    EXPECT_EQ(lines.size(), 1u);
}

} // namespace
} // namespace orv
