// The directory usage scan of a tree of 100,000 files against du -sb on the same tree, in turn,
// in the same run (both read a tree whose metadata the first round brought into the cache).
//
//   directory_scan_bench [--files 100000] [--rounds 5] [--dir EXISTING_TREE]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "desktops/directory_usage.h"
#include "log/log.h"
#include "support/temp_dir.h"
#include "testing/recording_app_handle.h"

namespace {

using namespace veko;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms(const std::function<void()>& run) {
    auto t0 = Clock::now();
    run();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// 100 folders of 10 sub-folders of files of a few hundred bytes, like a project's source tree.
void make_tree(const fs::path& root, int files) {
    for (int i = 0; i < files; ++i) {
        fs::path dir = root / ("d" + std::to_string(i % 100)) / ("s" + std::to_string((i / 100) % 10));
        if (i < 1000) fs::create_directories(dir);
        std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << std::string(static_cast<std::size_t>(100 + i % 900), 'x');
    }
}

}  // namespace

int main(int argc, char** argv) {
    int files = 100000, rounds = 5;
    std::string existing;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--files") files = std::stoi(argv[i + 1]);
        else if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
        else if (arg == "--dir") existing = argv[i + 1];
    }
    log::Config quiet;
    quiet.to_stdout = false;
    log::init(quiet);

    testsupport::TempDir scratch;
    fs::path root = existing.empty() ? scratch / "tree" : fs::path(existing);
    if (existing.empty()) make_tree(root, files);
    const std::string du = "du -sb '" + root.string() + "' > /dev/null";

    std::vector<double> ours, theirs;
    std::uint64_t total = 0;
    for (int round = 0; round <= rounds; ++round) {
        fw::testing::RecordingAppHandle app;
        double a = ms([&] {
            auto r = directory_scan::get_directory_usage_info_with_progress(app, root.string());
            if (!r) {
                std::fprintf(stderr, "scan failed: %s\n", r.error().c_str());
                std::exit(1);
            }
            total = (*r)["total_size"].get<std::uint64_t>();
        });
        double b = ms([&] {
            if (std::system(du.c_str()) != 0) std::exit(1);
        });
        if (round == 0) continue;  // the first round fills the cache
        ours.push_back(a);
        theirs.push_back(b);
        std::printf("round %d: scan %.0f ms, du -sb %.0f ms\n", round, a, b);
    }
    std::printf("\n%d files (%llu bytes), median of %d rounds: scan %.0f ms, du -sb %.0f ms, ratio %.2f\n", files,
                static_cast<unsigned long long>(total), rounds, median(ours), median(theirs), median(ours) / median(theirs));
    return 0;
}
