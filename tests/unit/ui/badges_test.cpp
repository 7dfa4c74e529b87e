/*
 * Checks where a badge lands beside its target and how placeBadges() reuses a growing set of
 * windows. A fake stands in for the real windows and records what is shown, so no screen is
 * needed. The pool test passes one fake through three calls in a row, so a later call starts from
 * the windows the call before left behind.
 */
#include "ui/badges.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

class FakeBadges final : public BadgeWindows {
public:
    struct Win {
        bool visible = false;
        BadgePos at;
        std::string label;
    };
    std::vector<Win> wins;
    // create() refuses once this many windows exist; 1000 is above what the tests ask for, so it
    // matters when a test lowers it.
    std::size_t failAfter = 1000;
    int created = 0;

    std::size_t count() override { return wins.size(); }
    bool create() override {
        if (wins.size() >= failAfter) return false;
        ++created;
        wins.emplace_back();
        return true;
    }
    void show(std::size_t i, BadgePos at, const std::string& label) override { wins[i] = {true, at, label}; }
    void hide(std::size_t i) override { wins[i].visible = false; }
    int visible() const {
        int n = 0;
        for (const Win& w : wins) n += w.visible;
        return n;
    }
};

std::vector<Target> targets(int n, std::int64_t left = 100, std::int64_t top = 100) {
    std::vector<Target> out;
    for (int i = 0; i < n; ++i)
        out.push_back(Target{.N = i + 1, .Name = "t", .Kind = "button", .rect = {left + i * 40, top, left + i * 40 + 30, top + 20}});
    return out;
}

TEST(Badges, Position) {
    struct Case {
        const char* name;
        Target::Rect r;
        std::int64_t screenLeft, screenTop;
        BadgePos want;
    } const cases[] = {
        {"a third up and left", {100, 100, 130, 120}, 0, 0, {90, 93}},
        {"clamped to the corner", {0, 0, 30, 20}, 0, 0, {0, 0}},
        {"monitor left of the primary", {-1900, 5, -1870, 25}, -1920, 0, {-1910, 0}},
        {"clamped to that monitor's edge", {-1920, -300, -1890, -280}, -1920, -300, {-1920, -300}},
    };
    // A 30 by 22 badge moves by whole thirds, 10 and 7: from (100, 100) to (90, 93). In the third
    // case x is -1900 - 10 = -1910, but y is 5 - 7 = -2 and is clamped to the screen top, 0.
    for (const Case& c : cases) EXPECT_EQ(badgePos(c.r, 30, 22, c.screenLeft, c.screenTop), c.want) << c.name;
}

TEST(Badges, PoolGrowsAndHides) {
    FakeBadges pool;
    BadgeLook look;
    placeBadges(pool, targets(20), true, look);
    EXPECT_EQ(pool.visible(), 20);
    EXPECT_EQ(pool.wins[19].label, "20");
    placeBadges(pool, targets(5), true, look);
    EXPECT_EQ(pool.wins.size(), 20u) << "none destroyed";
    EXPECT_EQ(pool.visible(), 5);
    EXPECT_EQ(pool.created, 20);
    placeBadges(pool, targets(5), false, look);
    EXPECT_EQ(pool.visible(), 0) << "the list is kept but not shown";

    FakeBadges short_;
    short_.failAfter = 3;
    placeBadges(short_, targets(10), true, look);
    EXPECT_EQ(short_.visible(), 3) << "fewer badges when windows cannot be made";
}

} // namespace
} // namespace orv
