/*
 * Sends files through the real queue and sender to a scripted phone and checks both the messages
 * on the wire and the lines shown to the user. A transfer runs start, ready, numbered base64 data
 * with acks, end, saved; runPhone installs the handler that plays the phone's half. That handler
 * has to be in place before files are queued, and waitIdle and stopPhone come before the checks so
 * that the records no longer change. Several tests hold clientsMu, which the sender needs to pick
 * a phone, to freeze a job halfway. The end checks the base64 codec.
 */
#include "core/base64.h"
#include "media/base64.h"
#include "media/filesend.h"
#include "unit/media/media_world.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class FileSend : public MediaWorld {};

// chunks lists the sizes before base64, in sending order; window is how many chunks may be under
// way without an ack.
struct ChunkCase {
    bool bluetooth;
    std::size_t size;
    std::vector<std::size_t> chunks;
    std::int64_t window;
    // The phone names the transfer in its answers; phones of the current protocol do not.
    bool echoesId = true;
};

class FileSendChunks : public FileSend, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(FileSendChunks, ChunkSizesAndWindowFollowTheTransport) {
    const auto& c = GetParam();
    bluetooth = c.bluetooth;
    std::string bytes;
    // As 7 is odd, 256 bytes in a row take on every byte value, so the base64 step is tried with
    // binary data and not just with text.
    for (std::size_t i = 0; i < c.size; ++i)
        bytes.push_back(static_cast<char>(i * 7 + 3));
    auto p = dir / "data.bin";
    std::ofstream(p, std::ios::binary) << bytes;

    // Acknowledges late: only when the PC has stopped for the window, two chunks at a time.
    std::mutex m;
    // Starting at -1 makes chunk number 0 count as one outstanding. With a window of 2, chunks 0
    // and 1 give 1 - (-1) = 2, and that is when the ack goes out.
    std::int64_t highest = -1, acked = -1, worst = 0;
    std::string received;
    runPhone([&](const Msg& msg) {
        std::lock_guard lk(m);
        std::string id = c.echoesId ? msg.ID : "";
        if (msg.Key == "start") reply({.Key = "ready", .ID = id});
        if (msg.Key == "data") {
            highest = msg.N;
            received += *unbase64(msg.Au);
            // Taken before the ack below resets the distance, so it keeps the peak.
            worst = std::max(worst, highest - acked);
            // The second condition serves the tail: 300000 bytes make three chunks, which never
            // fill a window of 6, so without it the last chunks would get no ack.
            if (highest - acked >= c.window || received.size() == c.size) {
                acked = highest;
                reply({.Key = "ack", .N = highest, .ID = id});
            }
        }
        // The phone may store the file under another name. The shown line and the log must carry
        // this one, not the name that was sent.
        if (msg.Key == "end") reply({.Key = "saved", .Name = "data (1).bin", .ID = id});
    });
    sendFilesToPhone({pathText(p)});
    waitIdle();
    stopPhone();

    std::vector<std::size_t> sizes;
    for (const auto& d : sentOf("data"))
        sizes.push_back(unbase64(d.Au)->size());
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_EQ(received, bytes);
    EXPECT_LE(worst, c.window);
    ASSERT_EQ(sentOf("end").size(), 1u);
    // The end message carries the number of chunks, so the phone can tell whether some are
    // missing.
    EXPECT_EQ(sentOf("end")[0].N, static_cast<std::int64_t>(c.chunks.size()));
    EXPECT_EQ(sentOf("start")[0].Size, static_cast<std::int64_t>(c.size));
    EXPECT_TRUE(shows("📥 data (1).bin is in the phone's Download folder|6000"));
    EXPECT_TRUE(log.has("send to phone: data.bin saved as \"data (1).bin\""));
}

// The last chunk is the remainder: 100000 - 6 * 16384 = 1696 and 300000 - 2 * 131072 = 37856.
// Exact multiples must end on a full chunk with no empty one after it, and nine chunks against a
// window of 6 force the sender to wait.
INSTANTIATE_TEST_SUITE_P(
    Transports, FileSendChunks,
    ::testing::Values(ChunkCase{true, 100000, {16384, 16384, 16384, 16384, 16384, 16384, 1696}, 2},
                      ChunkCase{false, 300000, {131072, 131072, 37856}, 6},
                      ChunkCase{false, 131072 * 9, std::vector<std::size_t>(9, 131072), 6},
                      ChunkCase{true, 16384, {16384}, 2}));

// The phone's answers carry no id: each is taken as the running transfer's.
INSTANTIATE_TEST_SUITE_P(AnswersWithoutId, FileSendChunks,
                         ::testing::Values(ChunkCase{false, 300000, {131072, 131072, 37856}, 6, false},
                                           ChunkCase{true, 40000, {16384, 16384, 7232}, 2, false}));

TEST_F(FileSend, EmptyFileHasNoSizeNoDataAndAnEndWithoutN) {
    auto p = file("empty.txt", 0);
    runPhone([this](const Msg& m) { answerAll(m); });
    sendFilesToPhone({pathText(p)});
    waitIdle();
    stopPhone();
    auto lines = conn->lines();
    // Just the start and the end. The raw lines are searched because the fields must be absent
    // from the JSON, not merely zero.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr("\"size\"")));
    EXPECT_TRUE(sentOf("data").empty());
    EXPECT_THAT(lines[1], ::testing::Not(::testing::HasSubstr("\"n\"")));
    EXPECT_TRUE(shows("📥 empty.txt is in the phone's Download folder"));
}

TEST_F(FileSend, JobIdsAreTimeAndSequence) {
    auto a = file("a.txt", 3), b = file("b.txt", 3);
    runPhone([this](const Msg& m) { answerAll(m); });
    sendFilesToPhone({pathText(a), pathText(b)});
    waitIdle();
    stopPhone();
    auto starts = sentOf("start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_THAT(starts[0].ID, ::testing::MatchesRegex("f[0-9]+-[0-9]+"));
    // Both jobs are queued by one call and may share the time part, so the sequence part has to
    // keep the ids apart.
    EXPECT_NE(starts[0].ID, starts[1].ID);
    EXPECT_EQ(starts[0].Name, "a.txt");
    EXPECT_EQ(starts[1].Name, "b.txt");
}

// A late answer of a transfer that timed out must not feed the next one.
TEST_F(FileSend, AnswersWithAnotherIdAreIgnored) {
    auto a = file("a.txt", 10), b = file("b.txt", 10);
    // The last wait alone is short: the first transfer gets its ready and its ack at once and then
    // hears nothing after its end.
    setFxTimeouts({std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::milliseconds(300)});
    std::string firstId;
    runPhone([&](const Msg& m) {
        if (m.Key == "start") {
            // The first transfer's late "saved" and "error" arrive with the second start.
            if (!firstId.empty()) {
                reply({.Key = "saved", .ID = firstId});
                reply({.Key = "error", .ID = firstId, .Error = "space"});
                reply({.Key = "ack", .N = 5, .ID = firstId});
            } else firstId = m.ID;
            // Sent after the three stale answers, so the sender meets those first. If ids were not
            // compared, the old "space" error would end b.txt.
            reply({.Key = "ready", .ID = m.ID});
        }
        if (m.Key == "data") reply({.Key = "ack", .N = m.N, .ID = m.ID});
        // The first end is never answered: that transfer times out.
        if (m.Key == "end" && m.ID != firstId) reply({.Key = "saved", .ID = m.ID});
    });
    sendFilesToPhone({pathText(a), pathText(b)});
    waitIdle();
    stopPhone();
    EXPECT_TRUE(shows("📤 The phone stopped answering. Try again|7000"));
    EXPECT_TRUE(shows("📥 b.txt is in the phone's Download folder"));
    EXPECT_FALSE(shows("Not enough space"));
    EXPECT_FALSE(shows("📥 a.txt"));
}

// Only the transfer's phone answers it, whether or not it names the transfer, and no phone can
// say that it is gone.
TEST_F(FileSend, AnswersFromAnotherPhoneAreIgnored) {
    auto a = file("a.txt", 10);
    setFxTimeouts({std::chrono::milliseconds(300), std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    auto [other, otherConn] = fakeClient("127.0.0.1:50001");
    runPhone([&, other = other](const Msg& m) {
        if (m.Key == "start") {
            // Tried with the id and without it: an answer without an id counts for the running
            // transfer, but only when it comes from that transfer's phone.
            fxFromPhone(other, Msg{.T = "fx", .Key = "ready", .ID = m.ID});
            fxFromPhone(other, Msg{.T = "fx", .Key = "ready"});
            // Only the disconnect clean-up says that.
            reply({.Key = "lost", .ID = m.ID});
            reply({.Key = "lost"});
        }
    });
    sendFilesToPhone({pathText(a)});
    waitIdle();
    stopPhone();
    // No valid ready has arrived, so the wait for it runs out and no data is sent.
    EXPECT_TRUE(shows("📤 The phone stopped answering. Try again|7000"));
    EXPECT_FALSE(shows("disconnected"));
    EXPECT_TRUE(sentOf("data").empty());
}

// The phone of a finished transfer leaves while the next job, for another phone, is being
// prepared: that job must not take the leaving phone's "lost" for its own.
TEST_F(FileSend, APhoneLeavingAfterItsTransferDoesNotFailTheNextOne) {
    auto a = file("a.txt", 10), b = file("b.txt", 10);
    auto [old, oldConn] = fakeClient("127.0.0.1:50001");
    old->device = "Old";
    old->proto = 7;
    old->authed = true;
    {
        // lastActive decides who gets a.txt: the old phone, although the scripted one is connected
        // too. Nothing answers for the old phone by itself, so the test reads its lines and
        // replies by hand.
        std::lock_guard lk(clientsMu);
        clients = {old, phone};
        lastActive = old;
    }
    // The scripted phone is the one that stays; it gets b.
    runPhone([this](const Msg& m) { answerAll(m); });
    sendFilesToPhone({pathText(a), pathText(b)});
    std::string startA;
    // Waits up to about two seconds for the start and takes the id from it; the error below must
    // name that transfer.
    for (int i = 0; i < 2000 && startA.empty(); ++i) {
        for (const auto& l : oldConn->lines())
            if (auto m = decodeMsg(l); m && m->Key == "start") startA = m->ID;
        if (startA.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(startA.empty());
    {
        // Held while the sender picks b's phone: b has left the queue and has its inbox, and
        // no phone yet.
        std::unique_lock lk(clientsMu);
        // Ends the transfer of a.txt, which lets the sender take b.txt from the queue and then
        // block on clientsMu.
        fxFromPhone(old, Msg{.T = "fx", .Key = "error", .ID = startA, .Error = "io"});
        for (int i = 0; i < 2000 && fxQueueLength() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(fxQueueLength(), 0u);
        // The registry is switched while the sender still waits, so b.txt can only go to the
        // staying phone. The leaving phone is reported after that, with b.txt's inbox already
        // open, which is the moment when its "lost" could be mistaken.
        clients = {phone};
        lastActive = phone;
        fxGone(old);
    }
    waitIdle();
    stopPhone();
    EXPECT_TRUE(shows("📤 The phone couldn't save a.txt|7000"));
    EXPECT_TRUE(shows("📥 b.txt is in the phone's Download folder|6000")) << ::testing::PrintToString(shown());
    EXPECT_FALSE(shows("disconnected"));
    ASSERT_EQ(sentOf("start").size(), 1u);
    EXPECT_EQ(sentOf("start")[0].Name, "b.txt");
}

// answer plays the phone for a.txt, line is the text the user must see, and dropsQueue says
// whether b.txt is given up as well.
struct FailCase {
    std::string name;
    std::function<void(FileSend*, const Msg&)> answer;
    std::string line;
    bool dropsQueue;
};

class FileSendFailures : public FileSend, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FileSendFailures, EachFailureHasItsLineAndQueueRule) {
    const auto& c = GetParam();
    // Short waits, because several cases rest on the phone staying silent until the time runs out.
    setFxTimeouts({std::chrono::milliseconds(300), std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    auto a = file("a.txt", 200000), b = file("b.txt", 5);
    runPhone([&](const Msg& m) {
        // Messages for b.txt get normal answers, so its fate shows the queue rule alone. Its start
        // is known by name; what follows is known by two starts having gone out.
        if (m.Name == "b.txt" || (m.Key != "start" && sentOf("start").size() == 2)) return answerAll(m);
        c.answer(this, m);
    });
    sendFilesToPhone({pathText(a), pathText(b)});
    waitIdle();
    stopPhone();
    EXPECT_TRUE(shows(c.line + "|7000")) << ::testing::PrintToString(shown());
    // One start means that the queue was dropped with a.txt, two that b.txt had its turn.
    EXPECT_EQ(sentOf("start").size(), c.dropsQueue ? 1u : 2u);
    EXPECT_EQ(shows("📥 b.txt"), !c.dropsQueue);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FileSendFailures,
    ::testing::Values(
        FailCase{"NoAnswerToStart", [](FileSend*, const Msg&) {}, "📤 The phone stopped answering. Try again", false},
        FailCase{"StartAnsweredWithAck",
                 [](FileSend* t, const Msg& m) {
                     // An ack does not answer a start: the sender keeps waiting for ready, and the
                     // result is the same as with silence.
                     if (m.Key == "start") t->reply({.Key = "ack", .ID = m.ID});
                 },
                 "📤 The phone stopped answering. Try again", false},
        FailCase{"StartAnsweredWithSaved",
                 [](FileSend* t, const Msg& m) {
                     // Nothing has been sent yet, so an early "saved" must not pass for success.
                     if (m.Key == "start") t->reply({.Key = "saved", .ID = m.ID});
                 },
                 "📤 The phone stopped answering. Try again", false},
        FailCase{"NoAcks",
                 [](FileSend* t, const Msg& m) {
                     // Everything after the start stays unanswered.
                     if (m.Key == "start") t->reply({.Key = "ready", .ID = m.ID});
                 },
                 "📤 The phone stopped answering. Try again", false},
        FailCase{"NoSaved",
                 [](FileSend* t, const Msg& m) {
                     if (m.Key == "start") t->reply({.Key = "ready", .ID = m.ID});
                     // The data is acknowledged, but the end is not, so the transfer may not be
                     // reported as saved.
                     if (m.Key == "data") t->reply({.Key = "ack", .N = m.N, .ID = m.ID});
                 },
                 "📤 The phone stopped answering. Try again", false},
        FailCase{"NoSpace",
                 [](FileSend* t, const Msg& m) {
                     // "space" has a line of its own; the "io" error in the next case gets the
                     // general one. Both leave the queue running, as the next file may still fit
                     // or be saved.
                     if (m.Key == "start") t->reply({.Key = "error", .ID = m.ID, .Error = "space"});
                 },
                 "📤 Not enough space on the phone for a.txt", false},
        FailCase{"OtherPhoneError",
                 [](FileSend* t, const Msg& m) {
                     if (m.Key == "data") t->reply({.Key = "error", .ID = m.ID, .Error = "io"});
                     if (m.Key == "start") t->reply({.Key = "ready", .ID = m.ID});
                 },
                 "📤 The phone couldn't save a.txt", false},
        FailCase{"PhoneGone",
                 [](FileSend* t, const Msg& m) {
                     if (m.Key == "start") t->reply({.Key = "ready", .ID = m.ID});
                     // The disconnect is reported through fxGone, not as a message from the phone,
                     // which would be ignored. With the phone gone, b.txt is dropped too.
                     if (m.Key == "data") fxGone(t->phone);
                 },
                 "📤 The phone disconnected while receiving a.txt", true},
        FailCase{"Cancelled",
                 [](FileSend* t, const Msg& m) {
                     if (m.Key == "start") t->reply({.Key = "ready", .ID = m.ID});
                     // Stops from inside the phone's handler, so the cancel lands in the middle of
                     // the data. It applies to the queue as well as to the running file.
                     if (m.Key == "data") fxStop();
                 },
                 "📤 Sending stopped", true}),
    [](const auto& info) { return info.param.name; });

// The same failure with an error that names no transfer: it is taken as meant for the running one.
INSTANTIATE_TEST_SUITE_P(AnswersWithoutId, FileSendFailures,
                         ::testing::Values(FailCase{"NoSpace",
                                                    [](FileSend* t, const Msg& m) {
                                                        if (m.Key == "start")
                                                            t->reply({.Key = "error", .Error = "space"});
                                                    },
                                                    "📤 Not enough space on the phone for a.txt", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FileSend, CancelTellsThePhoneAndDeletesTheQueuedTempFiles) {
    auto a = file("a.txt", 300000);
    auto temp = file("dropped.bin", 10);
    runPhone([&](const Msg& m) {
        if (m.Key == "start") reply({.Key = "ready", .ID = m.ID});
        if (m.Key == "data") fxStop();
    });
    // Queued directly, because the temp mark is what matters here: the waiting temp file must be
    // deleted although its turn never came, while the user's own a.txt must survive.
    queueFiles({FxJob{.path = a, .name = "a.txt"}, FxJob{.path = temp, .name = "dropped.bin", .temp = true}});
    waitIdle();
    stopPhone();
    auto cancels = sentOf("cancel");
    ASSERT_EQ(cancels.size(), 1u);
    // The cancel names the transfer it ends, so the phone can match it to the start.
    EXPECT_EQ(cancels[0].ID, sentOf("start")[0].ID);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(fs::exists(a));
}

// A cancel that comes while the job has left the queue but is still being prepared stops it.
TEST_F(FileSend, CancelWhileATransferIsPreparedStopsIt) {
    auto a = file("a.txt", 10);
    runPhone([this](const Msg& m) { answerAll(m); });
    {
        // The sender waits for the registry while it picks the phone.
        std::unique_lock lk(clientsMu);
        queueFiles({FxJob{.path = a, .name = "a.txt"}});
        // An empty queue shows that the sender has taken the job; it cannot go further while this
        // thread holds clientsMu. The wait is bounded at about two seconds.
        for (int i = 0; i < 2000 && fxQueueLength() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(fxQueueLength(), 0u);
        // No start has gone out yet, so the stop has to stick to the job being prepared and be
        // noticed once the lock is free.
        fxStop();
    }
    waitIdle();
    stopPhone();
    EXPECT_TRUE(sentOf("start").empty());
    EXPECT_TRUE(shows("📤 Sending stopped|7000"));
}

// A cancel while folders are packed drops them before anything is queued.
TEST_F(FileSend, CancelWhileZippingDropsTheFolder) {
    // Moves the outbox, where zips are made, into the test's own directory, so that its content
    // can be checked at the end.
    setenv("APPDATA", pathText(dir / "appdata").c_str(), 1);
    fs::create_directories(dir / "Photos");
    file("Photos/a.jpg", 100);
    // The line about zipping is shown while the folder is being packed, so stopping on it hits
    // exactly that stage.
    onLine = [](const std::string& line) {
        if (line.find("Zipping") != std::string::npos) fxStop();
    };
    runPhone([this](const Msg& m) { answerAll(m); });
    sendFilesToPhone({pathText(dir / "Photos")});
    waitIdle();
    stopPhone();
    EXPECT_TRUE(sentOf("start").empty());
    EXPECT_TRUE(shows("📤 Sending stopped|7000"));
    // The cancelled zip must not be left behind.
    EXPECT_TRUE(fs::is_empty(dir / "appdata" / "Orvalesca" / "outbox"));
}

TEST_F(FileSend, ACancelWhileIdleDoesNotStopTheNextTransfer) {
    // With nothing running or queued there is nothing to stop, and the request must not be kept
    // for a later job, unlike one that comes while a job is being prepared.
    fxStop();
    auto a = file("a.txt", 10);
    runPhone([this](const Msg& m) { answerAll(m); });
    sendFilesToPhone({pathText(a)});
    waitIdle();
    stopPhone();
    EXPECT_TRUE(shows("📥 a.txt is in the phone's Download folder"));
}

TEST_F(FileSend, FoldersAreZippedQueuedAndTheirZipsDeleted) {
    setenv("APPDATA", pathText(dir / "appdata").c_str(), 1);
    fs::create_directories(dir / "One");
    fs::create_directories(dir / "Two");
    file("One/x.txt", 10);
    file("Two/y.txt", 20);
    runPhone([this](const Msg& m) { answerAll(m); });
    sendFilesToPhone({pathText(dir / "One"), pathText(dir / "Two")});
    waitIdle();
    stopPhone();
    auto starts = sentOf("start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].Name, "One.zip");
    EXPECT_EQ(starts[1].Name, "Two.zip");
    EXPECT_TRUE(shows("📤 Zipping the folder One…|sticky"));
    // The zips are temporary: once both transfers are over, the outbox is empty again.
    EXPECT_TRUE(fs::is_empty(dir / "appdata" / "Orvalesca" / "outbox"));
}

// A folder that cannot be packed sends nothing, and says so on the page as well as on the island:
// the user must not take an earlier "saved" line for it.
TEST_F(FileSend, AFolderThatCannotBePackedIsReportedOnThePage) {
    const char* was = std::getenv("APPDATA");
    // Copied because setenv may invalidate the pointer from getenv; after that, was is only tested
    // for null.
    std::string before = was ? was : "";
    std::ofstream(dir / "not-a-folder") << "x"; // the outbox cannot be made under a file
    setenv("APPDATA", pathText(dir / "not-a-folder").c_str(), 1);
    fs::create_directories(dir / "Photos");
    file("Photos/a.jpg", 100);
    runPhone([this](const Msg& m) { answerAll(m); });
    sendFilesToPhone({pathText(dir / "Photos")});
    waitIdle();
    stopPhone();
    // Put back before the checks, so that a failing ASSERT cannot leave the broken path to later
    // tests. A variable that was unset is unset again, not made empty.
    if (was)
        setenv("APPDATA", before.c_str(), 1);
    else
        unsetenv("APPDATA");
    EXPECT_TRUE(sentOf("start").empty());
    EXPECT_TRUE(shows("📤 Couldn't zip the folder Photos|6000"));
    auto view = fxState();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->line, "📤 Couldn't zip the folder Photos");
}

TEST_F(FileSend, NoPhoneOrAnOldOneDropsTheQueue) {
    auto a = file("a.txt", 10), b = file("b.txt", 10);
    phone->proto = 4;
    sendFilesToPhone({pathText(a), pathText(b)});
    waitIdle();
    // Exactly one line for two files: the whole queue is dropped at once instead of repeating the
    // message for b.txt.
    EXPECT_THAT(shown(), ElementsAre("📤 Update Orvalesca on the phone to receive files|8000"));
    EXPECT_EQ(fxState()->line, "📤 Update Orvalesca on the phone to receive files");
    {
        // The registry and the last active phone are cleared together under their lock, so the
        // sender cannot pick a phone from a half-changed state.
        std::lock_guard lk(clientsMu);
        clients.clear();
        lastActive = nullptr;
    }
    // Without this the line of the first half would still be there and the exact match below would
    // fail.
    lines.clear();
    sendFilesToPhone({pathText(a), pathText(b)});
    waitIdle();
    EXPECT_THAT(shown(), ElementsAre("📤 Connect the phone to send it files|6000"));
    EXPECT_TRUE(conn->lines().empty());
}

TEST_F(FileSend, MissingFilesAndFoldersAreSkippedOrShown) {
    auto a = file("a.txt", 10);
    runPhone([this](const Msg& m) { answerAll(m); });
    // Goes straight to the queue with a path that does not exist, so the failure comes up when the
    // sender reaches the job. The file after it must still be sent.
    queueFiles({FxJob{.path = dir / "gone.txt", .name = "gone.txt"}, FxJob{.path = a, .name = "a.txt"}});
    waitIdle();
    sendFilesToPhone({pathText(dir / "nothing-here")});
    stopPhone();
    EXPECT_TRUE(shows("📤 Couldn't read gone.txt|6000"));
    EXPECT_TRUE(shows("📥 a.txt is in"));
    // A missing path given to sendFilesToPhone leaves its trace in the log.
    EXPECT_TRUE(log.has("send to phone: " + pathText(dir / "nothing-here")));
}

TEST_F(FileSend, FourGiBIsTheLimit) {
    auto big = dir / "big.bin", limit = dir / "limit.bin";
    std::ofstream(big).close();
    std::ofstream(limit).close();
    // resize_file sets the length without writing the content, so the test need not produce
    // gigabytes of data. One byte over the limit is refused, the limit itself is accepted.
    fs::resize_file(big, fxMaxSize + 1);
    fs::resize_file(limit, fxMaxSize);
    runPhone([this](const Msg& m) {
        // Refusing at the start shows that the file was let through without having to send 4 GiB.
        if (m.Key == "start") reply({.Key = "error", .ID = m.ID, .Error = "space"});
    });
    sendFilesToPhone({pathText(big), pathText(limit)});
    waitIdle();
    stopPhone();
    EXPECT_TRUE(shows("📤 big.bin is too big (4 GB at most)|6000"));
    auto starts = sentOf("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].Name, "limit.bin");
    // 2^32 does not fit 32 bits: a narrower size field would turn it into 0.
    EXPECT_EQ(starts[0].Size, 4294967296);
}

TEST_F(FileSend, ProgressReachesTheViewAndTheLastLineStays) {
    auto a = file("a.txt", 400000);
    std::optional<fxView> during;
    runPhone([&](const Msg& m) {
        // Taken while the transfer runs, since the numbers are reset once it is over.
        if (m.Key == "data" && m.N == 2) during = fxState();
        answerAll(m);
    });
    sendFilesToPhone({pathText(a)});
    waitIdle();
    stopPhone();
    ASSERT_TRUE(during);
    EXPECT_EQ(during->name, "a.txt");
    EXPECT_EQ(during->size, 400000);
    // The first piece is always shown; a slow phone (a loaded sanitizer run) may see a later one.
    EXPECT_GE(during->sent, 131072);
    EXPECT_LE(during->sent, 393216);
    EXPECT_EQ(during->sent % 131072, 0);
    // Whole-number division: one piece gives 131072 * 100 / 400000 = 32, the 32% expected in the
    // line below. The range above allows one to three pieces, 3 * 131072 = 393216.
    EXPECT_EQ(during->pct, during->sent * 100 / 400000);
    EXPECT_TRUE(shows("📤 To the phone: a.txt  32%|sticky"));
    EXPECT_TRUE(shows("📤 Sending a.txt to the phone…|sticky"));
    auto after = fxState();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->line, "📥 a.txt is in the phone's Download folder");
    // After the transfer the name and the numbers are back to empty and zero, and just the last
    // line remains for the page.
    EXPECT_EQ(fxJSON(*after).dump(),
              R"({"name":"","pct":0,"sent":0,"size":0,"queued":0,"line":"📥 a.txt is in the phone's Download folder"})");
}

TEST_F(FileSend, TextsInHebrew) {
    // fxText takes no language argument: it follows the shared phoneLang, so the store decides the
    // language of the lines that come after it.
    phoneLang.store("iw-IL");
    EXPECT_EQ(fxText("saved", "a.txt"), "📥 a.txt נשמר בטלפון, בתיקיית ההורדות");
    EXPECT_EQ(fxText("err_cancelled", "a.txt"), "📤 השליחה הופסקה");
    EXPECT_EQ(fxText("err_io", "a.txt"), "📤 הטלפון לא הצליח לשמור את a.txt");
    phoneLang.store("en");
    EXPECT_EQ(fxText("zipping", "Fotos"), "📤 Zipping the folder Fotos…");
    EXPECT_EQ(fxText("err_timeout", "x"), "📤 The phone stopped answering. Try again");
}

TEST_F(FileSend, PhoneFilesNeedsProtocolFive) {
    EXPECT_TRUE(phoneFiles());
    // The same protocol number that makes the sender drop its queue and ask for an update.
    phone->proto = 4;
    EXPECT_FALSE(phoneFiles());
}

// Wraps the appending encoder so that it returns its text. Inside this namespace the name hides
// orv::base64, so the other encoder has to be called with its full name.
std::string base64(const std::string& s) {
    std::string out;
    appendBase64(out, s);
    return out;
}

TEST(Base64, RoundTripAndStrictDecoding) {
    // Lengths 0 to 6 go through each padding case twice: 1 and 4 bytes end in "==", 2 and 5 in
    // "=", 3 and 6 in none. The last text needs its explicit length, because it starts with a zero
    // byte.
    for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)})
    {
        EXPECT_EQ(unbase64(base64(s)), s);
        // The same text as the program's other encoder.
        EXPECT_EQ(base64(s), orv::base64(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
    }
    EXPECT_EQ(base64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64("fo"), "Zm8=");
    // "fo" without its padding: the length must be a multiple of four.
    EXPECT_FALSE(unbase64("Zm8"));
    // '8' stands for 60, binary 111100, and '9' for 61, binary 111101. Two bytes leave the two
    // lowest bits unused, and they have to be zero, so one value has one spelling.
    EXPECT_FALSE(unbase64("Zm9=")); // stray bits
    // Padding may stand only at the end.
    EXPECT_FALSE(unbase64("Z=8="));
    // '!' is not in the base64 alphabet; it must make the decoding fail and not be skipped.
    EXPECT_FALSE(unbase64("Zm!v"));
}

} // namespace
} // namespace orv::test
