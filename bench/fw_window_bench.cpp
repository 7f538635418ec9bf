// Whole-program measurements of the window backend, on the framework's test host under Xvfb:
//  - the round trip of an invoke from a page (median and 99th percentile of 10,000 calls), beside
//    its floor: the same round trip on bare WebKit (a script message handler that answers at once,
//    no framework code), measured in the same run, alternating with ours, and the ratios to it;
//  - the proportional memory (PSS) of the whole process tree (the program and WebKit's processes)
//    with the three declared windows loaded, for each choice of web process sharing, cache model
//    and hardware acceleration.
// Usage: fw_window_bench [--calls N] [--rounds N] [--settle-ms N] [--invoke-only]
//                        [--host <another build's veko_fw_test_host>]   (ours from that build: "before")

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/host_runner.h"
#include "support/temp_dir.h"

using namespace veko;

namespace {

struct Proc {
    int pid, ppid, pgid;
    std::string comm;
};

std::vector<Proc> processes() {
    std::vector<Proc> out;
    DIR* dir = ::opendir("/proc");
    while (dirent* e = dir ? ::readdir(dir) : nullptr) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        int ppid, pgid;
        rest >> state >> ppid >> pgid;
        out.push_back({pid, ppid, pgid, stat.substr(open + 1, close - open - 1)});
    }
    if (dir) ::closedir(dir);
    return out;
}

long pss_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
    }
    return 0;
}

// The program and every process below it (web, network and sandbox helper processes).
std::map<std::string, long> tree_pss(int process_group) {
    auto all = processes();
    std::vector<int> tree;
    for (const auto& p : all) {
        if (p.pgid == process_group && p.comm.rfind("veko_fw_test_ho", 0) == 0) tree.push_back(p.pid);
    }
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& p : all) {
            if (p.ppid == tree[i]) tree.push_back(p.pid);
        }
    }
    std::map<std::string, long> by_name;
    for (int pid : tree) {
        for (const auto& p : all) {
            if (p.pid == pid) by_name[p.comm] += pss_kb(pid);
        }
    }
    return by_name;
}

struct Variant {
    const char* name;
    const char* process;
    const char* cache;
    const char* acceleration;
};

double middle(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 10000;
    int rounds = 3;
    int settle_ms = 3000;
    bool invoke_only = false;
    std::string host = testsupport::host_program();
    for (int i = 1; i < argc; ++i) {
        bool has_value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--invoke-only")) invoke_only = true;
        if (!has_value) continue;
        if (!std::strcmp(argv[i], "--calls")) calls = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--settle-ms")) settle_ms = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--host")) host = argv[i + 1];
    }

    {
        // Floor and ours take turns, so what else the machine does weighs on both alike; each
        // figure is the middle one of its rounds.
        std::map<std::string, std::vector<double>> median, p99;
        for (int round = 0; round < rounds; ++round) {
            testsupport::TempDir home;
            auto floor = testsupport::run_host({"--scenario", "floor", "--count", std::to_string(calls)}, home.path(),
                                               std::chrono::seconds(300));
            auto f = floor.report("floor");
            auto ours = testsupport::run_host_program(host, {"--scenario", "bench", "--count", std::to_string(calls)},
                                                      home.path());
            auto r = ours.report("invoke_ms");
            if (f.is_null() || r.is_null()) {
                std::fprintf(stderr, "invoke run failed: %s\n%s\n%s\n", floor.errors.c_str(), ours.output.c_str(),
                             ours.errors.c_str());
                return 1;
            }
            r["floor"] = f;
            for (const char* kind : {"floor", "sync", "async"}) {
                median[kind].push_back(r[kind]["median_us"].get<double>());
                p99[kind].push_back(r[kind]["p99_us"].get<double>());
            }
        }
        double floor_median = middle(median["floor"]), floor_p99 = middle(p99["floor"]);
        std::printf("invoke round trip, %d calls x %d rounds (middle round)\n", calls, rounds);
        std::printf("  floor (bare WebKit script message)  median %7.1f us   p99 %7.1f us\n", floor_median, floor_p99);
        for (const char* kind : {"sync", "async"}) {
            double m = middle(median[kind]), p = middle(p99[kind]);
            std::printf("  %-5s command                       median %7.1f us   p99 %7.1f us   x floor: median %.2f, p99 %.2f\n",
                        kind, m, p, m / floor_median, p / floor_p99);
        }
    }
    if (invoke_only) return 0;

    const Variant variants[] = {
        {"shared process, viewer cache, no acceleration", "shared", "viewer", "never"},
        {"process per view, viewer cache, no acceleration", "per-view", "viewer", "never"},
        {"shared process, web-browser cache, no acceleration", "shared", "web-browser", "never"},
        {"shared process, document-browser cache, no acceleration", "shared", "document-browser", "never"},
        {"shared process, viewer cache, acceleration on demand", "shared", "viewer", "on-demand"},
        {"shared process, viewer cache, acceleration always", "shared", "viewer", "always"},
    };
    for (const auto& v : variants) {
        testsupport::TempDir home;
        std::map<std::string, long> measured;
        auto run = testsupport::run_host(
            {"--scenario", "idle"}, home.path(), std::chrono::seconds(120),
            [&](const std::string& line, int group) {
                if (line != "READY") return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
                measured = tree_pss(group);
                return false;
            },
            {std::string("VEKO_WEBVIEW_PROCESS=") + v.process, std::string("VEKO_WEBVIEW_CACHE=") + v.cache,
             std::string("VEKO_WEBVIEW_ACCELERATION=") + v.acceleration});
        if (measured.empty()) {
            std::printf("%-58s failed: %s\n", v.name, run.errors.substr(0, 300).c_str());
            continue;
        }
        long total = 0;
        std::string parts;
        for (const auto& [name, kb] : measured) {
            total += kb;
            parts += " " + name + "=" + std::to_string(kb / 1024) + "MB";
        }
        std::printf("%-58s PSS %6.1f MB (%s )\n", v.name, total / 1024.0, parts.c_str());
    }
    return 0;
}
