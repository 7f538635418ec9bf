// Whole-program measurements of the window backend, on the framework's test host under Xvfb:
//  - the round trip of an invoke from a page (median and 99th percentile of 10,000 calls);
//  - the proportional memory (PSS) of the whole process tree (the program and WebKit's processes)
//    with the three declared windows loaded, for each choice of web process sharing, cache model
//    and hardware acceleration.
// Usage: fw_window_bench [--calls N] [--settle-ms N]

#include <dirent.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
    int calls = 10000;
    int settle_ms = 3000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--calls")) calls = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--settle-ms")) settle_ms = std::atoi(argv[i + 1]);
    }

    {
        testsupport::TempDir home;
        auto run = testsupport::run_host({"--scenario", "bench", "--count", std::to_string(calls)}, home.path(),
                                         std::chrono::seconds(300));
        auto r = run.report("invoke_ms");
        if (r.is_null()) {
            std::fprintf(stderr, "invoke run failed: %s\n%s\n", run.output.c_str(), run.errors.c_str());
            return 1;
        }
        for (const char* kind : {"sync", "async"}) {
            std::printf("invoke round trip (%s command), %d calls: median %.1f us, p99 %.1f us\n", kind,
                        r[kind]["n"].get<int>(), r[kind]["median_us"].get<double>(), r[kind]["p99_us"].get<double>());
        }
    }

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
