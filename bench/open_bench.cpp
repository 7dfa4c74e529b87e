// "open" matches a spoken name against every shortcut the user has and the sound-alike names; a
// full Start menu must not delay the launch.
#include "commands/open.h"
#include "commands/soundalike.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The host's folders under the roots given: the walk and the matching as Windows runs them.
class TreeDesk final : public orv::OpenDesk {
public:
    std::vector<std::string> roots;
    std::vector<std::string> shortcutRoots() override { return roots; }
    std::vector<orv::FolderEntry> listFolder(const std::string& path) override { return orv::listFolderPosix(path); }
    std::optional<std::string> powershell(const std::string&) override { return std::nullopt; }
    bool onSearchPath(const std::string&) override { return false; }
    bool appPathKnown(const std::string&) override { return false; }
    orv::Status startShell(const std::string&) override { return {}; }
};

// 2,000 shortcuts in 200 folders, the one looked for in the last folder.
struct Tree {
    Tree() {
        dir = fs::temp_directory_path() / ("orv-open-bench-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        for (int f = 0; f < 200; ++f) {
            fs::path folder = dir / ("Vendor " + std::to_string(f));
            fs::create_directories(folder);
            for (int i = 0; i < 10; ++i)
                std::ofstream(folder / ("Product " + std::to_string(f) + " Tool " + std::to_string(i) + ".lnk")) << "L";
        }
        std::ofstream(dir / "Vendor 199" / "Target Studio.lnk") << "L";
        desk.roots = {dir.string()};
    }
    ~Tree() { fs::remove_all(dir); }
    fs::path dir;
    TreeDesk desk;
};

void BM_FindShortcut2000(benchmark::State& state) {
    Tree tree;
    for (auto _ : state) {
        std::string found = orv::findShortcut(tree.desk, "target studio");
        if (found.empty()) {
            state.SkipWithError("not found");
            break;
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_FindShortcut2000)->Unit(benchmark::kMillisecond);

// The sound-alike match of a Hebrew name against the known names: a miss walks them all.
void BM_SoundsLikeAliasNames(benchmark::State& state) {
    const auto& names = orv::aliasNames();
    for (auto _ : state) {
        std::string hit = orv::soundsLike("ספוטיפי", names);
        std::string miss = orv::soundsLike("קרקרקר", names);
        benchmark::DoNotOptimize(hit);
        benchmark::DoNotOptimize(miss);
    }
}
BENCHMARK(BM_SoundsLikeAliasNames)->Unit(benchmark::kMicrosecond);

// A few hundred Start-menu apps as PowerShell lists them, the wanted one last.
void BM_MatchStartApp300(benchmark::State& state) {
    std::string out;
    for (int i = 0; i < 300; ++i)
        out += "Product " + std::to_string(i) + " Tool|Vendor.Product" + std::to_string(i) + "_8wekyb3d8bbwe!App\r\n";
    out += "Target Studio|Target.Studio_8wekyb3d8bbwe!App\r\n";
    for (auto _ : state) {
        auto app = orv::matchStartApp(out, "target studio");
        if (app.second.empty()) {
            state.SkipWithError("not found");
            break;
        }
        benchmark::DoNotOptimize(app);
    }
}
BENCHMARK(BM_MatchStartApp300)->Unit(benchmark::kMicrosecond);

} // namespace
