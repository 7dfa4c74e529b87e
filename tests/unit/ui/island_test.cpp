/*
 * Checks the island overlay step by step, from its inputs to its pixels. islandPick turns an
 * islandIn into an islandView, islandLayout places the icon, text, timer and button of that view
 * for a scale and a direction, and islandPaint draws the result into a plain byte buffer.
 * islandWake, islandTail and stepIsland are tested beside them for the idle name, the shortened
 * text and the motion. The last test differs from the others in that it changes the shared cfg, so
 * it has to save and restore it under cfgMu.
 */
#include "ui/island.h"

#include "core/config.h"
#include "unit/ui/halo_golden.h"

#include <gtest/gtest.h>

#include <cmath>

#include <mutex>

namespace orv {
namespace {

// The starting point of the table below: connected and always are true and no line is set, so
// islandPick gives the compact idle pill. A row that wants something else gets it from the fields
// it changes itself.
islandIn base() {
    islandIn in;
    in.listenTxt = "\xF0\x9F\x8E\xA4 Listening";
    in.typing = "Typing";
    in.micOff = "Mic off";
    in.getReady = "Get ready";
    in.moment = "One moment";
    in.connected = true;
    in.always = true;
    in.wake = "Orva";
    return in;
}

// Rows that set two competing inputs pin the order: asking wins over a plain text, thinking shows
// its own words in place of the text, and fullFg hides both the speaker pill and the idle pill. A
// wanted view of {} is the default islandView, which stands for nothing shown.
TEST(IslandPick, PrioritiesOfTheInputs) {
    struct Case {
        const char* name;
        void (*set)(islandIn&);
        islandView want;
    } cases[] = {
        {"away hides all", [](islandIn& i) { i.away = true; i.halo = "ask"; }, {}},
        {"bubble off hides all", [](islandIn& i) { i.hidden = true; i.text = "x"; }, {}},
        {"asking beats a line", [](islandIn& i) { i.halo = "ask"; i.caption = "Which one?"; i.text = "x"; },
         {.kind = islandAsk, .text = "Which one?", .color = haloLilac, .lines = 3}},
        {"ended", [](islandIn& i) { i.halo = "miss"; i.caption = "Hm"; },
         {.kind = islandEnded, .text = "Hm", .color = haloAmber, .mark = markQuestion, .lines = 2}},
        {"thinking without caption", [](islandIn& i) { i.halo = "think"; i.text = "x"; },
         {.kind = islandThink, .text = "One moment", .color = haloViolet, .lines = 1}},
        {"wake shows the line", [](islandIn& i) { i.halo = "wake"; i.text = "set a timer"; },
         {.kind = islandListen, .text = "set a timer", .color = haloCyan, .lines = 1}},
        {"wake without a line", [](islandIn& i) { i.halo = "wake"; i.text = i.listenTxt; },
         {.kind = islandListen, .text = "Listening", .color = haloCyan, .lines = 1}},
        {"countdown is the timer view", [](islandIn& i) { i.text = "1:00"; i.timerLine = true; i.listening = true; i.btn = btnStop; },
         {.kind = islandTimer, .text = "1:00", .color = haloAmber, .lines = 1}},
        {"get ready in amber", [](islandIn& i) { i.text = "Get ready"; i.listening = true; i.btn = btnStop; },
         {.kind = islandDictate, .text = "Get ready", .color = haloAmber, .btn = btnStop, .lines = 1}},
        {"listening becomes typing", [](islandIn& i) { i.text = i.listenTxt; i.listening = true; i.btn = btnStop; },
         {.kind = islandDictate, .text = "Typing", .color = islandRec, .btn = btnStop, .lines = 1}},
        {"dictation", [](islandIn& i) { i.text = "hello there"; i.listening = true; i.btn = btnStop; },
         {.kind = islandDictate, .text = "hello there", .color = islandRec, .btn = btnStop, .lines = 1}},
        {"mic off is grey with start", [](islandIn& i) { i.text = "Mic off"; i.btn = btnStart; },
         {.kind = islandText, .text = "Mic off", .color = islandGrey, .btn = btnStart, .lines = 3}},
        {"other lines cyan", [](islandIn& i) { i.text = "Copied"; },
         {.kind = islandText, .text = "Copied", .color = haloCyan, .lines = 3}},
        {"speaker pill", [](islandIn& i) { i.speaker = "Speaker 40%"; },
         {.kind = islandListen, .text = "Speaker 40%", .color = haloAmber, .btn = btnSpeakerOff, .lines = 1}},
        {"speaker pill hides for full screen", [](islandIn& i) { i.speaker = "Speaker"; i.fullFg = true; }, {}},
        {"idle pill", [](islandIn&) {}, {.kind = islandCompact, .text = "Orva", .color = haloMint, .lines = 1}},
        {"idle pill off", [](islandIn& i) { i.always = false; }, {}},
        {"idle pill behind full screen", [](islandIn& i) { i.fullFg = true; }, {}},
        {"recently offline", [](islandIn& i) { i.connected = false; i.offline = "Phone offline"; },
         {.kind = islandCompact, .text = "Phone offline", .color = islandGrey, .lines = 1}},
        {"no phone at all", [](islandIn& i) { i.connected = false; }, {}},
        {"stale state is off", [](islandIn& i) { i.halo = "off"; i.text = "Copied"; },
         {.kind = islandText, .text = "Copied", .color = haloCyan, .lines = 3}},
    };
    for (const auto& c : cases) {
        // A fresh record for the row keeps the fields of one case from leaking into the next.
        islandIn in = base();
        c.set(in);
        EXPECT_EQ(islandPick(in), c.want) << c.name;
    }
}

TEST(IslandWake, PicksByLanguage) {
    // A comma-separated list with blanks around the names and an empty last entry. The names must
    // come back trimmed, and the flag picks the Hebrew one when true and the Latin one when false.
    const char* both = " Orva , \xD7\x90\xD7\x95\xD7\xA8\xD7\x94 ,";
    EXPECT_EQ(islandWake(both, true), "\xD7\x90\xD7\x95\xD7\xA8\xD7\x94");
    EXPECT_EQ(islandWake(both, false), "Orva");
    EXPECT_EQ(islandWake("\xD7\x90", false), "\xD7\x90"); // none fits: the first
    // No name at all (what "prefs" stores for ","): the default name, never an empty pill.
    for (const char* none : {" , ,", ",", ""}) {
        EXPECT_EQ(islandWake(none, false), "computer") << none;
        EXPECT_EQ(islandWake(none, true), "computer") << none;
    }
}

// The dictation line at its widest text with the timer and the stop button: the text gives way,
// the button stays inside the window at every scale and in both directions.
TEST(IslandLayout, TheButtonStaysInsideTheWindowAtTheWidestText) {
    // At 1.25 the text asks for 560 * 1.25 = 700 px, the timer takes 45 and the button 26 * 1.25 =
    // 32.5, which lround takes to 33. Fractional scales matter because such rounding could push
    // the last box past the edge.
    for (double s : {1.0, 1.25, 1.5, 2.0}) {
        for (bool rtl : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "scale " << s << (rtl ? " rtl" : ""));
            const int maxW = static_cast<int>(std::lround(islandMaxLayout * s));
            const int widest = static_cast<int>(560 * s), auxW = static_cast<int>(std::lround(36 * s));
            islandView v{.kind = islandDictate, .text = "a long dictation", .btn = btnStop};
            islandLay l = islandLayout(v, widest, 20, auxW, s, rtl, maxW);
            EXPECT_LE(l.w, maxW);
            // Fatal, unlike its neighbours: with an empty button box the position checks below
            // would compare meaningless numbers.
            ASSERT_FALSE(l.btn.empty());
            EXPECT_GE(l.btn.x0, 0);
            EXPECT_LE(l.btn.x1, l.w);
            EXPECT_EQ(l.btn.x1 - l.btn.x0, static_cast<int>(std::lround(26 * s)));
            // Nothing overlaps: the text ends before the timer, the timer before the button.
            if (rtl) {
                EXPECT_LE(l.aux.x1, l.text.x0);
                EXPECT_LE(l.btn.x1, l.aux.x0);
            } else {
                EXPECT_LE(l.text.x1, l.aux.x0);
                EXPECT_LE(l.aux.x1, l.btn.x0);
            }
            // The text box must be exactly as wide as islandTextRoom says. If the two differed,
            // text shortened to that room would not match the box it is drawn in. The check after
            // this one proves that the limit really applies here.
            EXPECT_EQ(l.text.x1 - l.text.x0, islandTextRoom(v, auxW, s, maxW));
            EXPECT_LT(islandTextRoom(v, auxW, s, maxW), widest);
            // A short text is left as it is.
            EXPECT_EQ(islandLayout(v, 50, 20, auxW, s, rtl, maxW), islandLayout(v, 50, 20, auxW, s, rtl));
        }
    }
}

TEST(IslandLayout, NumbersAtTwoScalesAndMirrored) {
    islandView compact{.kind = islandCompact, .text = "Orva"};
    // The measured text, 40 by 17, is already in pixels. Icon 8, gap 8 and text 40 make 56, and
    // (110 - 56) / 2 = 27 is where the icon starts. Vertically (28 - 17) / 2 = 5.5 becomes 6.
    EXPECT_EQ(islandLayout(compact, 40, 17, 0, 1.0, false),
              (islandLay{.w = 110, .h = 28, .icon = {27, 10, 35, 18}, .text = {43, 6, 83, 23}, .radius = 14}));
    // At 1.5 the icon and the gap grow to 12 each but the text stays 40 wide, as its size is not
    // scaled again: 12 + 12 + 40 = 64, and (165 - 64) / 2 = 50.5 puts the icon at 50.
    EXPECT_EQ(islandLayout(compact, 40, 17, 0, 1.5, false),
              (islandLay{.w = 165, .h = 42, .icon = {50, 15, 62, 27}, .text = {74, 13, 114, 30}, .radius = 21}));
    islandView dict{.kind = islandDictate, .text = "hello", .btn = btnStop};
    islandLay l = islandLayout(dict, 50, 20, 36, 1.0, false);
    // From left to right: 18 margin, 9 icon, 10 gap, 50 text, 10 gap, 36 timer, 10 gap, 26 button
    // and 18 margin add up to 187.
    EXPECT_EQ(l, (islandLay{.w = 187,
                            .h = 46,
                            .icon = {18, 19, 27, 28},
                            .text = {37, 13, 87, 33},
                            .aux = {97, 13, 133, 33},
                            .btn = {143, 10, 169, 36},
                            .radius = 20}));
    // The mirrored form keeps the sizes and replaces x by 187 - x, with the two ends swapped: the
    // button at 143 to 169 moves to 18 to 44.
    EXPECT_EQ(islandLayout(dict, 50, 20, 36, 1.0, true),
              (islandLay{.w = 187,
                         .h = 46,
                         .icon = {160, 19, 169, 28},
                         .text = {100, 13, 150, 33},
                         .aux = {54, 13, 90, 33},
                         .btn = {18, 10, 44, 36},
                         .radius = 20}));
    // No text: the icon is centred and the text box stays empty.
    islandLay e = islandLayout(islandView{.kind = islandThink}, 0, 0, 0, 1.0, false);
    // The icon box is 31 px square here, against 8 or 9 px when a text stands beside it.
    EXPECT_EQ(e.icon, (ibox{59, 4, 90, 35}));
    EXPECT_TRUE(e.text.empty());
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. A two-byte
// Hebrew letter and the three-byte ellipsis each count as 1.
std::size_t runes(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

TEST(IslandTail, KeepsTheEndAndCutsBetweenWords) {
    // Builds the "does it fit" test that islandTail calls, with a character count in place of a
    // measured width. The string it is given already includes the ellipsis, so that counts towards
    // n.
    auto upTo = [](std::size_t n) { return [n](std::string_view t) { return runes(t) <= n; }; };
    // The longest tail within 12 is the ellipsis plus "n fox jumps", which starts inside "brown".
    // The cut then moves on to the next word, leaving "fox jumps".
    EXPECT_EQ(islandTail("the quick brown fox jumps", upTo(12)), "\xE2\x80\xA6" "fox jumps");
    EXPECT_EQ(islandTail("short", upTo(12)), "short");
    EXPECT_EQ(islandTail("nothing fits here", [](std::string_view) { return false; }), "\xE2\x80\xA6");
    EXPECT_EQ(islandTail("", [](std::string_view t) { return t.empty(); }), "");
    // No space near the cut: the cut stays where the text first fits.
    EXPECT_EQ(islandTail("abcdefghijklmnopqrstuvwxyz", upTo(5)), "\xE2\x80\xA6" "wxyz");
    // Characters, not bytes: a Hebrew tail is never split inside a letter.
    std::string heb;
    for (int i = 0; i < 20; ++i)
        heb += "\xD7\x90";
    // Six characters are the ellipsis and five letters. A letter cut in half would also leave a
    // stray byte in the result.
    EXPECT_EQ(runes(islandTail(heb, upTo(6))), 6u);
}

TEST(IslandAnim, StepMovesLevelAndBars) {
    islandAnim a;
    // The level starts at 0, so 70 % of the way to 1.0 is 0.7; the clock field simply adds up the
    // seconds passed in.
    stepIsland(a, 1.0, 0.05); // 70 % of the way
    EXPECT_NEAR(a.level, 0.7, 1e-12);
    EXPECT_NEAR(a.now, 0.05, 1e-12);
    // Five seconds of silence. The bars must settle in a low band and keep some height instead of
    // dropping to 0.
    for (int i = 0; i < 50; ++i)
        stepIsland(a, 0.0, 0.1);
    for (double b : a.bars) {
        EXPECT_GE(b, 0.17);
        EXPECT_LE(b, 0.29);
    }
}

TEST(IslandBuf, BlendClipsAndRounds) {
    std::vector<std::uint8_t> px(2 * 2 * 4, 100);
    // Two pixels a row at 4 bytes each give the stride of 8. The size goes in as well, so that
    // writes can be checked against the end of the buffer.
    islandBuf b{px.data(), 8, px.size()};
    // Left of the buffer, right of it, below it, and inside with zero opacity: none of the four
    // calls may change a byte. Without the clip, x = 2 in row 0 would land on the first pixel of
    // row 1.
    b.blend(-1, 0, {255, 255, 255}, 1);
    b.blend(2, 0, {255, 255, 255}, 1);
    b.blend(0, 2, {255, 255, 255}, 1);
    b.blend(0, 0, {255, 255, 255}, 0);
    EXPECT_EQ(px, std::vector<std::uint8_t>(16, 100));
    b.blend(1, 1, {0, 0, 200}, 2.0); // counts as 1
    // Pixel (1, 1) starts at byte 1 * 8 + 1 * 4 = 12. The colour is given as red, green, blue but
    // stored blue first, so the 200 comes out at px[12].
    EXPECT_EQ((std::array{px[12], px[13], px[14], px[15]}), (std::array<std::uint8_t, 4>{200, 0, 0, 100}));
    b.blend(0, 0, {0, 0, 1}, 0.5); // 100 * 0.5 + 0.5 = 50.5 -> 51 (add a half, truncate)
    EXPECT_EQ(px[0], 51);
    // Red goes from 100 towards 0 by half: 50 plus the added half is 50.5, which truncates to 50.
    EXPECT_EQ(px[2], 50);
    EXPECT_EQ(px[3], 100); // alpha untouched
}

TEST(IslandPaint, GoldenPaints) {
    // The hash covers the painted bytes, so a change of one level in one pixel fails the case. It
    // shows that something changed but not where; the tests below check single pixels.
    for (const auto& c : golden::islandCases())
        EXPECT_EQ(golden::sha256Hex(golden::paintIsland(c)), c.sha) << c.name;
}

TEST(IslandPaint, OutlineAlpha) {
    islandLay l;
    // The layout comes back through the pointer, because the pixel offsets below depend on the
    // size of this case.
    auto px = golden::paintIsland(golden::islandCases()[0], &l);
    auto alpha = [&](int x, int y) { return px[4 * (x + l.w * y) + 3]; };
    EXPECT_EQ(alpha(l.w / 2, 0), 255);           // the top is open
    EXPECT_EQ(alpha(0, l.h - 1), 0);             // a rounded corner
    EXPECT_EQ(alpha(l.w - 1, l.h - 1), 0);
    EXPECT_EQ(alpha(l.w / 2, l.h / 2), 255);
    // Offset 1 within a pixel is green, which sits in the same place whether red or blue comes
    // first.
    EXPECT_GT(px[4 * (l.w / 2 + l.w * (l.h - 1)) + 1], 40); // the edge line along the bottom
    EXPECT_EQ(px[4 * (l.w / 2 + l.w * (l.h / 2)) + 1], 13);  // the background inside
    // Premultiplied: no channel above alpha.
    for (std::size_t i = 0; i < px.size(); i += 4)
        ASSERT_LE(std::max({px[i], px[i + 1], px[i + 2]}), px[i + 3]) << i / 4;
}

TEST(IslandPaint, TallBarsAreDrawnToTheirEnds) {
    // A bar of height 1 has half-height 9 px: its box must reach that far, not just its radius.
    islandView v{.kind = islandListen, .text = "x", .color = haloCyan};
    islandLay l = islandLayout(v, 20, 17, 0, 1.0, false);
    std::vector<std::uint8_t> px(static_cast<std::size_t>(4) * l.w * l.h, 0);
    islandBuf b{px.data(), 4 * l.w, px.size()};
    islandAnim a;
    // Sets the bars to full height directly, as stepIsland would take several steps to raise them.
    a.bars.fill(1.0);
    islandPaint(b, a, 0, 1.0, v, l);
    // A column through the first bar and the middle row of the icon. The probes at 7 px above and
    // below lie inside the 9 px half-height, but a box cut to the bar's radius would miss them.
    int x = static_cast<int>(l.icon.x0 + 1.5), cy = (l.icon.y0 + l.icon.y1) / 2;
    EXPECT_GT(px[4 * (x + l.w * (cy - 7)) + 1], 150) << "above";
    EXPECT_GT(px[4 * (x + l.w * (cy + 7)) + 1], 150) << "below";
}

TEST(IslandLook, AnyOtherValueIsTheIsland) {
    Config saved;
    {
        std::lock_guard lk(cfgMu);
        saved = cfg;
    }
    // Called with cfgMu released, since the look lives in the same settings that the lock guards.
    setLook("halo");
    EXPECT_FALSE(islandOn());
    setLook("bubble");
    EXPECT_TRUE(islandOn());
    {
        std::lock_guard lk(cfgMu);
        // "bubble" is not kept as it was given: the stored value becomes "island". As this check
        // is not fatal, the restore below still runs when it fails.
        EXPECT_EQ(cfg.Look, "island");
        cfg = saved;
    }
}

} // namespace
} // namespace orv
