/*
 * Checks error values and the file helpers that return them. wrap puts an area before the message
 * while the result still matches the error inside, so a caller can recognise errFixed through
 * several layers of text.
 */
#include "base/error.h"
#include "base/file.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

const Error errFixed("nothing is selected");

TEST(Error, WrapPrefixesTheAreaAndKeepsIdentity) {
    Error once = wrap("typing", errFixed);
    Error twice = wrap("command", once);
    EXPECT_EQ(once.message(), "typing: nothing is selected");
    EXPECT_EQ(twice.message(), "command: typing: nothing is selected");
    EXPECT_TRUE(twice.is(errFixed));
    EXPECT_TRUE(twice.is(once));
    // Matching goes inward only: twice contains once, not the other way round.
    EXPECT_FALSE(once.is(twice));
    // Same text, different error: identity, not text, decides.
    EXPECT_FALSE(Error("nothing is selected").is(errFixed));
    EXPECT_FALSE(Error().is(errFixed));
}

TEST(Error, ResultCarriesValueOrError) {
    auto f = [](bool ok) -> Result<int> {
        if (ok) return 7;
        return fail(wrap("area", errFixed));
    };
    ASSERT_TRUE(f(true));
    EXPECT_EQ(*f(true), 7);
    ASSERT_FALSE(f(false));
    EXPECT_TRUE(f(false).error().is(errFixed));
}

TEST(File, MissingFileIsNotFoundAndOtherFailuresAreNot) {
    auto dir = std::filesystem::temp_directory_path() / ("orv-file-" + std::to_string(::getpid()));
    // Leftovers from a run with the same process id would upset the file count below.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(makeDirs(dir / "a" / "b"));
    auto missing = readFile(dir / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(errNotFound));
    // A folder where a file is expected fails for another reason.
    auto folder = readFile(dir / "a");
    ASSERT_FALSE(folder);
    EXPECT_FALSE(folder.error().is(errNotFound));

    ASSERT_TRUE(writeFileAtomic(dir / "x.json", "one"));
    ASSERT_TRUE(writeFileAtomic(dir / "x.json", "two"));
    EXPECT_EQ(*readFile(dir / "x.json"), "two");
    // The 2 is a size limit: the three bytes of "two" exceed it, and the read fails instead of
    // returning a shortened text.
    auto big = readFile(dir / "x.json", 2);
    ASSERT_FALSE(big);
    EXPECT_FALSE(big.error().is(errNotFound));
    // No temporary file is left behind.
    int files = 0;
    // The iterator does not descend and directory a is no regular file, so only x.json should
    // count.
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) ++files;
    EXPECT_EQ(files, 1);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace orv
