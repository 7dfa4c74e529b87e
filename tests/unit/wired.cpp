// Every unit test starts from the program's own wiring on fake adapters, as the real program
// starts from it on Windows; a test that watches a port replaces it and puts it back.
#include "unit/fakes/program.h"

#include <gtest/gtest.h>

namespace orv::test {
namespace {

class Wired final : public ::testing::Environment {
public:
    void SetUp() override { wireProgram(program.adapters()); }

private:
    FakeProgram program;
};

const auto* const wired = ::testing::AddGlobalTestEnvironment(new Wired);

} // namespace
} // namespace orv::test
