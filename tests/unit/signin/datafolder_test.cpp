// The sign-in data folder under ProgramData, where any user may create a folder first: what the
// service and the tile accept, and what the elevated set-up takes over.
#include "base/folder.h"

#include <gtest/gtest.h>

namespace orv::test {
namespace {

// An ordinary account's SID, as opposed to S-1-5-18 (SYSTEM) and S-1-5-32-544 (the Administrators
// group) in the table.
const std::string user = "S-1-5-21-1-2-3-1001";

struct FolderCase {
    const char* name;
    // No value stands for a folder that does not exist; then only the step is compared and usable
    // is not looked at.
    std::optional<FolderFacts> facts;
    bool usable;
    FolderStep step;
};

class DataFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(DataFolder, OnlyAPlainFolderOfSystemOrAdministratorsIsUsedOrKept) {
    const auto& c = GetParam();
    if (c.facts) {
        EXPECT_EQ(!folderRefusal(*c.facts).has_value(), c.usable);
    }
    EXPECT_EQ(folderStep(c.facts), c.step);
}

// Usable and kept are separate answers: a folder open to everyone but owned by Administrators has
// no refusal, yet set-up still takes it over. An empty owner means one that could not be told and
// is refused, while no owner at all is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, DataFolder,
    ::testing::Values(
        FolderCase{"missing", std::nullopt, false, FolderStep::create},
        FolderCase{"ownedBySystem", FolderFacts{true, false, "S-1-5-18", false}, true, FolderStep::keep},
        FolderCase{"ownedByAdministrators", FolderFacts{true, false, "S-1-5-32-544", false}, true, FolderStep::keep},
        FolderCase{"ownedByAUser", FolderFacts{true, false, user, false}, false, FolderStep::takeOver},
        FolderCase{"ownerUnknown", FolderFacts{true, false, "", false}, false, FolderStep::takeOver},
        FolderCase{"aJunction", FolderFacts{true, true, "S-1-5-18", false}, false, FolderStep::takeOver},
        FolderCase{"aFile", FolderFacts{false, false, "S-1-5-18", false}, false, FolderStep::takeOver},
        FolderCase{"openToEveryone", FolderFacts{true, false, "S-1-5-32-544", true}, true, FolderStep::takeOver},
        // Where the file system keeps no owners the rest still counts.
        FolderCase{"noOwnersKept", FolderFacts{true, false, std::nullopt, false}, true, FolderStep::keep},
        FolderCase{"noOwnersKeptLoose", FolderFacts{true, false, std::nullopt, true}, true, FolderStep::takeOver},
        FolderCase{"noOwnersKeptJunction", FolderFacts{true, true, std::nullopt, false}, false,
                   FolderStep::takeOver}),
    [](const auto& i) { return std::string(i.param.name); });

// The first case is a folder and a link at once, and the link is the reason given. No owner is set
// in the first two cases, so the reason cannot come from ownership.
TEST(DataFolder, TheRefusalSaysWhy) {
    EXPECT_EQ(folderRefusal(FolderFacts{true, true, std::nullopt, false}), "is a link, not a folder");
    EXPECT_EQ(folderRefusal(FolderFacts{false, false, std::nullopt, false}), "not a folder");
    EXPECT_EQ(folderRefusal(FolderFacts{true, false, user, false}),
              "owned by " + user + ", not by SYSTEM or Administrators");
}

} // namespace
} // namespace orv::test
