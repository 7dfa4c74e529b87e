// The one pairing box: what each request does to it.
#include "core/ui.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// One box goes through all the steps, so their order matters. A request while it stands changes
// only its text, whatever the device or code.
TEST(PairBox, ARequestWhileTheBoxStandsReplacesItsTextAndLeavesTheFocus) {
    struct Step {
        const char* what;
        const char* device; // nullptr: the box is closed instead
        const char* code;
        // open and focus can differ: 444444 had the focus once, so after closing, the same code
        // opens a box again but leaves the focus where it is.
        bool open, focus;
    } steps[] = {
        {"first request makes the box", "Pixel", "111111", true, true},
        {"second replaces the text only", "Evil", "222222", false, false},
        {"third too", "", "333333", false, false},
        {"the same code again", "Evil", "333333", false, false},
        {"box closed", nullptr, nullptr, false, false},
        {"a new code makes a box again", "Pixel", "444444", true, true},
        {"box closed", nullptr, nullptr, false, false},
        {"a code that already had the focus never takes it twice", "Pixel", "444444", true, false},
    };
    PairBox box;
    for (const auto& s : steps) {
        if (!s.device) {
            box.closed();
            EXPECT_FALSE(box.standing()) << s.what;
            continue;
        }
        auto got = box.show(s.device, s.code);
        EXPECT_EQ(got.open, s.open) << s.what;
        EXPECT_EQ(got.focus, s.focus) << s.what;
        EXPECT_TRUE(box.standing()) << s.what;
        // The text must follow the latest request even when no new box was opened.
        EXPECT_EQ(box.text(), pairCodeText(s.device, s.code)) << s.what;
    }
}

} // namespace
} // namespace orv
