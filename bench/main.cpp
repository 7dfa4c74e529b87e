// The benchmarks' entry: the program's own wiring on fake adapters first, as in the unit tests.
#include "unit/fakes/program.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
    static orv::test::FakeProgram program;
    orv::wireProgram(program.adapters());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
