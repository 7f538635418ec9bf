#pragma once
// The memory of the program's process tree (the program and its web processes), read from /proc,
// for the benchmarks that drive the real program.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace veko::bench {

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// `root` and every process below it.
inline std::vector<int> descendants(int root) {
    std::map<int, std::vector<int>> children;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::string line = read_text("/proc/" + std::to_string(pid) + "/stat");
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            int ppid;
            rest >> state >> ppid;
            children[ppid].push_back(pid);
        }
        closedir(d);
    }
    std::vector<int> out{root};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (int c : children[out[i]]) out.push_back(c);
    return out;
}

// The pid of the process running `program` (an absolute path), 0 when none does.
inline int program_pid(const std::string& program) {
    int found = 0;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            char buf[4096];
            ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
            if (n <= 0) continue;
            buf[n] = 0;
            if (program == buf) found = pid;
        }
        closedir(d);
    }
    return found;
}

// One line of /proc/<pid>/smaps_rollup, in KiB.
inline long rollup_kib(const std::string& rollup, const char* key) {
    auto at = rollup.find(std::string("\n") + key + ":");
    return at == std::string::npos ? 0 : std::atol(rollup.c_str() + at + std::strlen(key) + 2);
}

// PSS splits shared library pages among every process that maps them, so it also moves with what
// else runs on the machine; private and anonymous memory belong to the program alone.
struct ProcessMemory {
    std::string name;
    int pid = 0;
    long pss_kib = 0, private_kib = 0, anonymous_kib = 0;
};

inline std::vector<ProcessMemory> tree_memory(int root) {
    std::vector<ProcessMemory> out;
    for (int p : descendants(root)) {
        const std::string proc = "/proc/" + std::to_string(p);
        std::string rollup = read_text(proc + "/smaps_rollup");
        if (rollup.find("\nPss:") == std::string::npos) continue;
        ProcessMemory m;
        m.pid = p;
        m.name = read_text(proc + "/comm");
        m.name.erase(m.name.find_last_not_of("\n") + 1);
        m.pss_kib = rollup_kib(rollup, "Pss");
        m.private_kib = rollup_kib(rollup, "Private_Clean") + rollup_kib(rollup, "Private_Dirty");
        m.anonymous_kib = rollup_kib(rollup, "Anonymous");
        out.push_back(std::move(m));
    }
    return out;
}

inline ProcessMemory total(const std::vector<ProcessMemory>& processes) {
    ProcessMemory sum{"total", 0, 0, 0, 0};
    for (const auto& m : processes) {
        sum.pss_kib += m.pss_kib;
        sum.private_kib += m.private_kib;
        sum.anonymous_kib += m.anonymous_kib;
    }
    return sum;
}

inline void print_memory(const ProcessMemory& m) {
    std::printf("  pss %-16s %7.1f MiB  private %6.1f MiB  anonymous %6.1f MiB", m.name.c_str(), m.pss_kib / 1024.0,
                m.private_kib / 1024.0, m.anonymous_kib / 1024.0);
    if (m.pid) std::printf(" (pid %d)", m.pid);
    std::printf("\n");
}

}  // namespace veko::bench
