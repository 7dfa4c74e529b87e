/*
 * Follows the clipboard through a dictated paste: save what the user had, write the text with its
 * privacy markers, press Ctrl+V, and put the saved formats back two seconds later. The fake
 * clipboard counts sessions and breaches of its access rules, the hooks record pastes, typed text
 * and waits, and the virtual clock fires the restore timer when a test advances it. A copy made by
 * the user in the meantime wins over the saved one. A second paste moves the restore back but
 * keeps the user's content as the thing to restore.
 */
#include "typing/clipboard.h"

#include "typing/inject.h"
#include "unit/fakes/clipboard.h"
#include "unit/fakes/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace orv {
namespace {

using Entry = fake::FakeClipboard::Entry;
using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

constexpr std::uint32_t cfDib = 8;
// A bitmap entry holds a GDI handle and not a block of memory, so a save can't copy it as bytes.
constexpr std::uint32_t cfBitmap = 2;

// The spawn hook runs its task inline, so a restore that falls due has finished by the time
// clock.advance returns. awaitKeys only records the mark it was given.
struct ClipTest : ::testing::Test {
    fake::FakeClipboard cb;
    VirtualClock clock;
    int pastes = 0;
    std::vector<std::string> typedUnicode;
    std::vector<std::int64_t> awaited;
    std::vector<std::vector<Entry>> atPaste; // the clipboard when each Ctrl+V went out
    test::LogCapture log;
    ClipboardService svc{cb,
                         clock,
                         {.pressPaste =
                              [this] {
                                  ++pastes;
                                  atPaste.push_back(cb.items);
                                  // Counts the four events a real Ctrl+V sends (Ctrl down, V down,
                                  // V up, Ctrl up), so that the next paste has a mark to wait for.
                                  noteInjected(4);
                              },
                          .typeUnicode = [this](const std::string& s) { typedUnicode.push_back(s); },
                          .spawn = [](std::function<void()> fn) { fn(); },
                          .awaitKeys = [this](std::int64_t mark) { awaited.push_back(mark); }}};

    // A user clipboard: a picture, its registered companion and a text.
    std::vector<Entry> userClipboard() {
        // Of these four entries the bitmap handle isn't saved. A restore brings back three, in the
        // order picture, 0xC0DE, text.
        return {{cfDib, bytes("BITMAPINFO+pixels"), {}},
                {cfBitmap, bytes("handle"), {}},
                {0xC0DE, bytes("PNG\x01\x02"), {}},
                {cfUnicodeText, clipboardText("user's text"), {}}};
    }
    // The fake counts data() outside a session as a violation, so tests read the items directly.
    std::string textNow() {
        for (const auto& e : cb.snapshot())
            if (e.format == cfUnicodeText) return clipboardTextOf(e.bytes);
        return "";
    }
    std::vector<std::uint32_t> formatsNow() {
        std::vector<std::uint32_t> f;
        for (const auto& e : cb.snapshot())
            f.push_back(e.format);
        return f;
    }
};

TEST_F(ClipTest, TextRoundTripsAndOpeningRetries) {
    // UTF-8 for a Hebrew word and an emoji; the emoji needs a surrogate pair in the clipboard's
    // UTF-16, so both conversions are put to the test.
    const std::string s = "Shalom \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xf0\x9f\x98\x80\nline";
    ASSERT_TRUE(svc.writeClipboard(s));
    EXPECT_EQ(svc.readClipboard(), s);

    // Five refused openings cost five sleeps and the sixth try succeeds.
    cb.heldElsewhere = 5;
    EXPECT_TRUE(svc.writeClipboard("after a wait"));
    EXPECT_EQ(cb.sleeps, 5);

    // Twenty refusals outlast the retries. The count is set again before each call because the
    // tries use it up.
    cb.heldElsewhere = 20;
    EXPECT_FALSE(svc.writeClipboard("never"));
    cb.heldElsewhere = 20;
    EXPECT_FALSE(svc.readClipboard());
    cb.heldElsewhere = 20;
    auto locked = svc.saveClipboard();
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().is(errClipboardLocked));
    cb.heldElsewhere = 20;
    // Restoring an empty save would clear the clipboard if it got in, so the text found below
    // shows that nothing was touched.
    EXPECT_FALSE(svc.restoreClipboard({}));
    EXPECT_EQ(textNow(), "after a wait");

    cb.userCopy({{cfDib, bytes("x"), {}}});
    EXPECT_FALSE(svc.readClipboard()) << "no Unicode text";
    EXPECT_EQ(cb.violations, 0);
}

TEST_F(ClipTest, PrivateWriteIsOneSessionWithThreeMarkers) {
    int before = cb.sessions;
    ASSERT_TRUE(svc.writeClipboardPrivate("secret words"));
    // The text and its markers have to go in during one session; with two, a program watching the
    // clipboard could read the text before it was marked.
    EXPECT_EQ(cb.sessions - before, 1);
    EXPECT_EQ(textNow(), "secret words");
    for (auto name : {"ExcludeClipboardContentFromMonitorProcessing", "CanIncludeInClipboardHistory",
                      "CanUploadToCloudClipboard"}) {
        ASSERT_TRUE(cb.registered.count(name)) << name;
        bool found = false;
        for (const auto& e : cb.snapshot())
            if (e.format == cb.registered[name]) {
                found = true;
                EXPECT_EQ(e.bytes, std::vector<std::uint8_t>(4, 0)) << name;
            }
        EXPECT_TRUE(found) << name;
    }
    ASSERT_TRUE(svc.writeClipboardPrivate("again"));
    EXPECT_EQ(cb.registerCalls, 3) << "registered once";

    // Refusing a marker still returns true and only logs, while refusing the text format returns
    // false: success means that the text is there.
    cb.refuse.insert(cb.registered["CanIncludeInClipboardHistory"]);
    EXPECT_TRUE(svc.writeClipboardPrivate("unmarked")) << "the text is there: a missing marker costs only privacy";
    EXPECT_EQ(textNow(), "unmarked");
    EXPECT_TRUE(log.has("clipboard: the private markers could not be written"));
    cb.refuse.insert(cfUnicodeText);
    EXPECT_FALSE(svc.writeClipboardPrivate("no text"));
    EXPECT_EQ(cb.violations, 0);
}

// Four threads race for the first use of the markers. Three registrations in all, one per marker,
// show that the race is settled once.
TEST(ClipboardRegistration, OnceAcrossThreads) {
    fake::FakeClipboard cb;
    VirtualClock clock;
    ClipboardService svc(cb, clock, {});
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] { (void)svc.writeClipboardPrivate("x"); });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(cb.registerCalls, 3);
    EXPECT_EQ(cb.violations, 0);
}

TEST_F(ClipTest, SaveSkipsHandleAndPrivateFormatsAndRestoresInOrder) {
    cb.userCopy({{cfBitmap, bytes("h"), {}},
                 {3, bytes("mfp"), {}},
                 {cfUnicodeText, clipboardText("t"), {}},
                 {9, bytes("pal"), {}},
                 {0x80, bytes("od"), {}},
                 {0x82, bytes("d"), {}},
                 {0x83, bytes("d"), {}},
                 {0x8E, bytes("d"), {}},
                 {0x200, bytes("priv"), {}},
                 {0x3FF, bytes("gdi"), {}},
                 {0x400, bytes("kept"), {}},
                 {cfEnhMetafile, bytes("EMF bits"), {}},
                 {0xC001, {}, {}},
                 {cfDib, bytes("dib"), {}}});
    auto saved = svc.saveClipboard();
    ASSERT_TRUE(saved);
    std::vector<std::uint32_t> formats;
    for (const auto& it : *saved)
        formats.push_back(it.format);
    // Four of the fourteen entries survive, in their old order. 0x3FF is dropped and 0x400 kept,
    // which pins the edge of the range; 0xC001 goes because it has no data. The metafile stays,
    // since its bits can be copied.
    EXPECT_EQ(formats, (std::vector<std::uint32_t>{cfUnicodeText, 0x400, cfEnhMetafile, cfDib}));

    cb.userCopy({{cfUnicodeText, clipboardText("other"), {}}});
    ASSERT_TRUE(svc.restoreClipboard(*saved));
    EXPECT_EQ(formatsNow(), formats);
    EXPECT_EQ(textNow(), "t");

    ASSERT_TRUE(svc.restoreClipboard({}));
    EXPECT_TRUE(cb.snapshot().empty()) << "an empty save leaves an empty clipboard";
}

TEST_F(ClipTest, OversizedClipboardIsBusy) {
    // Only the busy error counts here; a save that failed for another reason would make the check
    // fail.
    auto busy = [&] {
        auto r = svc.saveClipboard();
        return !r && r.error().is(errClipboardBusy);
    };
    // The third field is the size an entry claims, so 70 MiB can be tried without allocating it.
    cb.userCopy({{cfUnicodeText, clipboardText("caption"), {}}, {cfDib, bytes("huge"), 70u << 20}});
    EXPECT_TRUE(busy());
    // The limit holds for the sum and not for each entry: 32 + 32 MiB is exactly 64 and fits, one
    // byte more doesn't.
    cb.userCopy({{cfDib, bytes("a"), 32u << 20}, {0xC002, bytes("b"), 32u << 20}});
    EXPECT_TRUE(svc.saveClipboard()) << "exactly 64 MiB still fits";
    cb.userCopy({{cfDib, bytes("a"), 32u << 20}, {0xC002, bytes("b"), (32u << 20) + 1}});
    EXPECT_TRUE(busy());
}

TEST_F(ClipTest, PasteBringsAnImageAndRegisteredFormatsBackAfterTwoSeconds) {
    cb.userCopy(userClipboard());
    svc.pasteText("dictated text");
    ASSERT_EQ(pastes, 1);
    std::vector<std::uint32_t> pasted;
    for (const auto& e : atPaste[0])
        pasted.push_back(e.format);
    // The text plus its three markers make at least four formats.
    ASSERT_GE(pasted.size(), 4u);
    EXPECT_EQ(pasted[0], cfUnicodeText) << "the text and its markers were on the clipboard at Ctrl+V";
    // The restore is due at 2000 ms. At 1999 the pasted text is still there, and the next
    // millisecond brings the user's content back.
    clock.advance(1999ms);
    EXPECT_EQ(textNow(), "dictated text");
    clock.advance(1ms);
    EXPECT_FALSE(svc.restorePending());
    EXPECT_EQ(formatsNow(), (std::vector<std::uint32_t>{cfDib, 0xC0DE, cfUnicodeText}));
    EXPECT_EQ(textNow(), "user's text");
    EXPECT_EQ(cb.snapshot()[1].bytes, bytes("PNG\x01\x02"));
    EXPECT_EQ(cb.violations, 0);
}

TEST_F(ClipTest, PastedLinesEndInCrLf) {
    struct Case {
        // Only a bare LF gains a CR. A CR LF already present isn't doubled, and a lone CR stays as
        // it is.
        std::string in, want;
    } cases[] = {{"a\nb", "a\r\nb"}, {"a\r\nb\n", "a\r\nb\r\n"}, {"\n\n", "\r\n\r\n"}, {"a\rb", "a\rb"}, {"", ""}};
    for (const auto& c : cases) {
        svc.pasteText(c.in);
        EXPECT_EQ(clipboardTextOf(atPaste.back().front().bytes), c.want) << c.in;
    }
}

TEST_F(ClipTest, AUserCopyWithinTwoSecondsIsLeftAlone) {
    cb.userCopy(userClipboard());
    svc.pasteText("dictated");
    clock.advance(500ms);
    cb.userCopy({{cfUnicodeText, clipboardText("fresh copy"), {}}});
    // By now 2.5 s have passed since the paste, so the timer has fired and found content that
    // isn't its own.
    clock.advance(2s);
    EXPECT_EQ(textNow(), "fresh copy");
    EXPECT_TRUE(log.has("clipboard: changed since the paste, not put back"));
}

TEST_F(ClipTest, TwoPastesOneSecondApartRestoreTheUsersClipboardAfterTheSecond) {
    cb.userCopy(userClipboard());
    svc.pasteText("first");
    // Read after the first paste, so it includes that paste's key events; the second write must
    // wait until this many have been taken.
    std::int64_t firstMark = injectedSent.load();
    clock.advance(1s);
    svc.pasteText("second");
    ASSERT_EQ(awaited.size(), 1u) << "the second write waits for the first Ctrl+V";
    EXPECT_EQ(awaited[0], firstMark);
    EXPECT_EQ(atPaste[1].front().format, cfUnicodeText);
    // The second paste at 1 s moves the restore from 2 s to 3 s. This step reaches 2.5 s, and the
    // next one 3 s.
    clock.advance(1500ms);
    EXPECT_EQ(textNow(), "second") << "re-armed: not restored 2 s after the first";
    clock.advance(500ms);
    EXPECT_EQ(textNow(), "user's text");
    EXPECT_EQ(formatsNow().size(), 3u);
}

// The copy at 0.5 s makes the content saved by the first paste stale. The second paste at 1 s
// saves the clipboard afresh, and that is what returns at 3 s.
TEST_F(ClipTest, AUserCopyBetweenTwoPastesIsTheOneBroughtBack) {
    cb.userCopy(userClipboard());
    svc.pasteText("first");
    clock.advance(500ms);
    cb.userCopy({{cfUnicodeText, clipboardText("copied in between"), {}}});
    clock.advance(500ms);
    svc.pasteText("second");
    clock.advance(2s);
    EXPECT_EQ(textNow(), "copied in between");
}

TEST_F(ClipTest, ClipboardBackRestoresAPendingPasteAtOnce) {
    cb.userCopy(userClipboard());
    svc.clipboardBack();
    EXPECT_EQ(textNow(), "user's text") << "nothing pending: nothing changes";
    svc.pasteText("dictated");
    svc.clipboardBack();
    EXPECT_EQ(textNow(), "user's text");
    EXPECT_EQ(awaited.size(), 1u) << "the pending Ctrl+V was taken before the restore";
    cb.userCopy({{cfUnicodeText, clipboardText("later copy"), {}}});
    // Three seconds go well past the old deadline of 2 s, so a timer left armed would have
    // overwritten the later copy.
    clock.advance(3s);
    EXPECT_EQ(textNow(), "later copy") << "the timer does not restore a second time";
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(ClipTest, SnapshotPutsBackTheUsersClipboardNotThePaste) {
    cb.userCopy(userClipboard());
    svc.pasteText("dictated");
    // Taken while a restore is pending, the snapshot has to hold the saved user content, because
    // the clipboard itself shows the dictated text.
    auto restore = svc.snapshotClipboard();
    cb.userCopy({{cfUnicodeText, clipboardText("scratch"), {}}});
    restore();
    EXPECT_EQ(textNow(), "user's text");
    EXPECT_EQ(formatsNow().size(), 3u);

    cb.userCopy({});
    auto restoreEmpty = svc.snapshotClipboard();
    cb.userCopy({{cfUnicodeText, clipboardText("scratch"), {}}});
    // An empty clipboard is a state to bring back too: the scratch text has to go.
    restoreEmpty();
    EXPECT_TRUE(cb.snapshot().empty());

    cb.userCopy({{cfUnicodeText, clipboardText("words"), {}}, {cfDib, bytes("big"), 80u << 20}});
    auto restoreText = svc.snapshotClipboard();
    cb.userCopy({});
    restoreText();
    EXPECT_EQ(textNow(), "words") << "too big to save: the text survives";
}

TEST_F(ClipTest, OversizedClipboardKeepsOnlyItsTextAcrossAPaste) {
    cb.userCopy({{cfUnicodeText, clipboardText("caption"), {}}, {cfDib, bytes("huge"), 70u << 20}});
    svc.pasteText("dictated");
    clock.advance(2s);
    // The picture alone is over the 64 MiB limit, so it is given up and only the caption is saved
    // and restored.
    EXPECT_EQ(formatsNow(), (std::vector<std::uint32_t>{cfUnicodeText}));
    EXPECT_EQ(textNow(), "caption");
}

TEST_F(ClipTest, EmptyClipboardIsEmptyAgainAfterThePaste) {
    svc.pasteText("dictated");
    clock.advance(2s);
    EXPECT_TRUE(cb.snapshot().empty());
}

TEST_F(ClipTest, AFailedMarkerStillPastesAFailedTextTypesAsUnicode) {
    cb.userCopy(userClipboard());
    // This write registers the markers, so that the name looked up below has a format number to
    // refuse. The user's clipboard is then set again, because the write replaced it.
    ASSERT_TRUE(svc.writeClipboardPrivate("prime"));
    cb.userCopy(userClipboard());

    // An application that drops Unicode keys gets the text only by a paste.
    cb.refuse.insert(cb.registered["CanUploadToCloudClipboard"]);
    svc.pasteText("no markers");
    EXPECT_EQ(pastes, 1);
    EXPECT_TRUE(typedUnicode.empty());
    ASSERT_EQ(atPaste.size(), 1u);
    EXPECT_EQ(clipboardTextOf(atPaste[0].front().bytes), "no markers");
    EXPECT_TRUE(log.has("clipboard: the private markers could not be written"));
    clock.advance(2s);
    EXPECT_EQ(textNow(), "user's text");

    // Without the text on the clipboard there is nothing to paste.
    cb.refuse.insert(cfUnicodeText);
    svc.pasteText("no text");
    EXPECT_EQ(pastes, 1);
    EXPECT_EQ(typedUnicode, (std::vector<std::string>{"no text"}));
    auto back = formatsNow();
    // Only the picture is looked for: the fake still refuses the text format, so the restore can't
    // write the user's text either.
    EXPECT_NE(std::find(back.begin(), back.end(), cfDib), back.end()) << "the user's picture is back at once";
    EXPECT_FALSE(svc.restorePending());
}

TEST_F(ClipTest, ARestoreOnItsOwnTaskStaysOnOneThread) {
    fake::FakeClipboard board;
    ClipboardService threaded(board, clock,
                              {.pressPaste = [] {},
                               .typeUnicode = [](const std::string&) {},
                               .spawn = [](std::function<void()> fn) { std::thread(fn).join(); }});
    board.userCopy(userClipboard());
    threaded.pasteText("dictated");
    clock.advance(2s);
    EXPECT_EQ(clipboardTextOf(board.snapshot().back().bytes), "user's text");
    EXPECT_EQ(board.violations, 0);
}

} // namespace
} // namespace orv
