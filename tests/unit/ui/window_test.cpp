// The portable half of the main window: the page bridge's gates, the window queue and scaling.
#include "ui/window.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace orv {
namespace {

// Each callback logs its name and arguments in `calls` before returning a canned reply, so a test
// can compare the exact sequence that got through the bridge. The lambdas capture `this`, so a
// Recorder must stay where it was built: a copy's callbacks would still write to the original.
struct Recorder {
    std::vector<std::string> calls;
    PageBridge bridge{{.state = [this] {
                           calls.push_back("state");
                           return std::string(R"({"v":1})");
                       },
                       .act = [this](const std::string& n, const std::string& a) {
                           calls.push_back("act " + n + " " + a);
                           return std::string(R"({"v":2})");
                       },
                       .file = [this](const std::string& op, const std::string& a, const std::string& b) {
                           calls.push_back("file " + op + " " + a + " " + b);
                           return std::string("ok");
                       }}};
};

// Only the navigation the host starts goes: one that starts before it (nothing was navigated yet)
// and every one after it are cancelled, and the host cannot start a second one.
TEST(PageBridge, OnlyTheHostsOwnNavigationGoes) {
    Recorder r;
    EXPECT_FALSE(r.bridge.allowNavigation()) << "a navigation before the host's own";
    r.bridge.navigating();
    EXPECT_TRUE(r.bridge.allowNavigation());
    EXPECT_FALSE(r.bridge.allowNavigation());
    r.bridge.navigating();
    EXPECT_FALSE(r.bridge.allowNavigation()) << "a second document";
}

TEST(PageBridge, AnswersCallsOfTheFirstDocumentOnly) {
    Recorder r;
    EXPECT_FALSE(r.bridge.onMessage("about:blank", R"({"id":1,"fn":"orvalescaState","args":[]})")) << "before any document";
    // Refused, since `navigating()` has not been called; the refused attempt must not open the
    // bridge to messages either.
    r.bridge.allowNavigation();
    EXPECT_FALSE(r.bridge.onMessage("about:blank", R"({"id":1,"fn":"orvalescaState","args":[]})"))
        << "from a document the host did not navigate to";
    r.bridge.navigating();
    r.bridge.allowNavigation();
    // Letting the navigation through is not enough: `ready()` turns true only after the state call
    // below.
    EXPECT_FALSE(r.bridge.ready());
    auto reply = r.bridge.onMessage("about:blank", R"({"id":1,"fn":"orvalescaState","args":[]})");
    ASSERT_TRUE(reply);
    // The state travels as a JSON string inside the reply, not as a nested object, so the page has
    // to parse `result` itself.
    EXPECT_EQ(nlohmann::json::parse(*reply), (nlohmann::json{{"id", 1}, {"result", R"({"v":1})"}}));
    EXPECT_TRUE(r.bridge.ready()) << "pushes may go once the page asked for its state";
    EXPECT_FALSE(r.bridge.onMessage("https://evil.example/", R"({"id":2,"fn":"orvalescaAct","args":["uninstall",""]})"));
    auto act = r.bridge.onMessage("about:blank", R"({"id":3,"fn":"orvalescaAct","args":["mode","keys"]})");
    ASSERT_TRUE(act);
    EXPECT_EQ(nlohmann::json::parse(*act)["result"], R"({"v":2})");
    // Two arguments for a callback that takes three: the missing one arrives empty, which leaves
    // the trailing space in "file begin a.txt " below.
    auto file = r.bridge.onMessage("about:blank", R"({"id":4,"fn":"orvalescaFile","args":["begin","a.txt"]})");
    ASSERT_TRUE(file);
    EXPECT_EQ(nlohmann::json::parse(*file)["result"], "ok");
    // In turn: unparsable text, an array instead of an object, no id, an id that is a string, an
    // unknown function and no function. Each must give no reply rather than throw.
    for (const char* bad : {"not json", "[]", R"({"fn":"orvalescaState"})", R"({"id":"5","fn":"orvalescaState"})",
                            R"({"id":6,"fn":"eval","args":[]})", R"({"id":7})"})
        EXPECT_FALSE(r.bridge.onMessage("about:blank", bad)) << bad;
    // Only the three answered calls are logged, so the refused messages never reached a callback.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"state", "act mode keys", "file begin a.txt "}));
}

TEST(PageBridge, NonTextArgumentsArriveEmpty) {
    Recorder r;
    r.bridge.navigating();
    r.bridge.allowNavigation();
    // The object and the number both become empty strings and the third argument is ignored, so
    // the log holds "act", a space, "", a space and "".
    ASSERT_TRUE(r.bridge.onMessage("x", R"({"id":1,"fn":"orvalescaAct","args":[{"a":1},5,"extra"]})"));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"act  "}));
}

TEST(WindowQueue, DrainsInOrderAndDropsWorkOnceClosed) {
    WindowQueue q;
    std::vector<int> ran;
    EXPECT_TRUE(q.push([&] { ran.push_back(1); }));
    // The exception must stay inside `drain()` and must not cost the step queued after it.
    EXPECT_TRUE(q.push([&] { throw std::runtime_error("a failing step"); }));
    EXPECT_TRUE(q.push([&] { ran.push_back(3); }));
    q.drain();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    // Accepted while the queue is open, yet never run, because `close()` comes before the next
    // drain.
    EXPECT_TRUE(q.push([&] { ran.push_back(4); }));
    q.close();
    EXPECT_FALSE(q.push([&] { ran.push_back(5); }));
    q.drain();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(WindowQueue, ManyPushersOneDrainer) {
    WindowQueue q;
    std::atomic<int> sum{0};
    std::vector<std::thread> pushers;
    // Four threads pushing 200 steps each give the 800 expected at the end.
    for (int t = 0; t < 4; ++t)
        pushers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) q.push([&] { sum.fetch_add(1); });
        });
    std::atomic<bool> done{false};
    std::thread drainer([&] {
        while (!done.load()) q.drain();
        // Steps pushed after the loop's last drain would otherwise be left behind. `done` is set
        // only once the pushers are joined, so this pass finds everything that remains.
        q.drain();
    });
    for (auto& p : pushers) p.join();
    done.store(true);
    drainer.join();
    EXPECT_EQ(sum.load(), 800);
}

TEST(Scaled, ByTheSystemDpiNeverBelowIts96DpiSize) {
    EXPECT_EQ(scaledFor(10, 144), 15);
    // 33 * 120 / 96 is 41.25, which comes out as 41.
    EXPECT_EQ(scaledFor(33, 120), 41);
    EXPECT_EQ(scaledFor(33, 96), 33);
    // A DPI of 0 leaves the size unscaled instead of shrinking it to nothing.
    EXPECT_EQ(scaledFor(33, 0), 33);
    EXPECT_EQ(scaledFor(980, 192), 1960);
}

TEST(OfferWebView2, TextNamesThePC) {
    std::string t = offerWebView2Text("DESK-1");
    // The whole text is compared, so a change of wording has to be made here too.
    EXPECT_EQ(t, "Orvalesca is running and phones can type on this PC (DESK-1).\n\nTo open its window, Windows needs the "
                 "free Microsoft Edge WebView2 Runtime. Windows 11 has it built in; this PC doesn't have it yet.\n\n"
                 "Download it from Microsoft now? Run the file the browser saves, then open Orvalesca again from the "
                 "tray.");
}

} // namespace
} // namespace orv
