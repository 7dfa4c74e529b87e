// Every Windows test starts from the program's own wiring, as the program does.
#include "windows/wired.h"

#include <gtest/gtest.h>

namespace {

class Wired final : public ::testing::Environment {
public:
    void SetUp() override { orv::test::wireForTest(); }
};

const auto* const wired = ::testing::AddGlobalTestEnvironment(new Wired);

} // namespace
