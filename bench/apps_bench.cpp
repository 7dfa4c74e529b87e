// "go to" scores every open window against the spoken name; a crowded desktop must not delay it.
#include "commands/apps.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::vector<orv::winInfo> desktop(int n) {
    const char* exes[] = {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                          "C:\\Program Files\\Microsoft Office\\root\\Office16\\EXCEL.EXE", "C:\\Windows\\explorer.exe",
                          "C:\\Users\\me\\AppData\\Local\\Programs\\tool\\tool.exe",
                          "C:\\Windows\\System32\\notepad.exe"};
    std::vector<orv::winInfo> out;
    for (int i = 0; i < n; ++i)
        out.push_back({exes[i % 5], "Document " + std::to_string(i) + " - some longer window title text"});
    return out;
}

// The window is last in z-order, so every window is scored.
void BM_MatchWindow200(benchmark::State& state) {
    auto ws = desktop(199);
    ws.push_back({"C:\\Program Files\\Microsoft Office\\root\\Office16\\WINWORD.EXE", "Report - Word"});
    for (auto _ : state) {
        int i = orv::matchWindow("the word window", ws);
        if (i != 199) {
            state.SkipWithError("wrong window");
            break;
        }
        benchmark::DoNotOptimize(i);
    }
}
BENCHMARK(BM_MatchWindow200);

// No window matches, the common case before opening the application.
void BM_MatchWindow200None(benchmark::State& state) {
    auto ws = desktop(200);
    for (auto _ : state) {
        int i = orv::matchWindow("הוורד", ws);
        benchmark::DoNotOptimize(i);
    }
}
BENCHMARK(BM_MatchWindow200None);

} // namespace
