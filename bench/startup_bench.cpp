// Time from process start to "app-state-ready" of the real program, cold (a fresh data folder:
// the database is created and migrated) and warm (the folder of the run before), against the
// floor: a bare WebKitGTK window (veko_webview_floor) that loads a small page, timed in the same
// rounds. Ready is reported as a ratio to the floor's median. Needs a display:
//
//   dbus-run-session -- xvfb-run -a build/bench/veko_startup_bench [runs] [path/to/veko] [path/to/baseline]
//
// A baseline (another build of the program) is timed in the same rounds, for before and after.
// Each run starts the program in its own process group with its own XDG folders, reads its standard
// output until setup has sent "app-state-ready" (the floor: until its page has loaded), and ends
// the group.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Each round spawns a program with its output on a pipe, and the arrival of known text in that
// output gives the stage times. run_once does one such start in a given home folder and ends the
// process group before it returns, so starts never overlap within the bench. main decides what a
// start means by when it empties that folder: two starts in a row without emptying give the cold
// and the warm figure. The resulting runs are gathered per kind, and percentiles over them feed
// the report and the ratios.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Lines of the program's own log that mark the stages of start-up.
const std::vector<std::pair<std::string, std::string>> kStages = {
    {"settings", "active_config: "},
    {"migrated", "Database migration completed"},
    {"ready", "Application state ready"},
};
// The floor's one line, when its page has loaded.
const std::vector<std::pair<std::string, std::string>> kFloorStages = {{"ready", "loaded"}};

struct Run {
    // A stage whose marker never appeared has no entry here, which the statistics treat as a
    // missing value and not as zero.
    std::map<std::string, double> ms;  // stage -> milliseconds after the spawn
    bool ok = false;
};

// Copies the parent's environment, so the display variables still reach the child, but leaves out
// the three XDG folders before adding its own. Without the filter the list could hold two entries
// of one name, and the child might pick the parent's folder.
std::vector<std::string> make_env(const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("XDG_DATA_HOME=", 0) == 0 || entry.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
            entry.rfind("XDG_CACHE_HOME=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    return env;
}

// The negative pid signals the whole process group. That works because run_once makes the child
// the leader of its own group, so the pid is also the group's id. The child gets 100 polls 20 ms
// apart, about two seconds, to exit before SIGKILL; the waits also reap it, so no zombie stays
// behind.
void end_group(pid_t pid) {
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        ::usleep(20000);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

Run run_once(const fs::path& program, const fs::path& home,
             const std::vector<std::pair<std::string, std::string>>& stages = kStages) {
    Run run;
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as its
    // standard output does not inherit the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group with the child's own pid as its id, which end_group relies on.
    posix_spawnattr_setpgroup(&attr, 0);

    auto env = make_env(home);
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must stay unchanged and alive until the
    // spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};

    pid_t pid = 0;
    // Taken just before the spawn, so the cost of creating the process is part of every stage
    // time.
    auto start = Clock::now();
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return run;
    }

    std::string buffer;
    auto deadline = start + std::chrono::seconds(60);
    while (Clock::now() < deadline && !run.ms.count("ready")) {
        pollfd pfd{out[0], POLLIN, 0};
        // The 200 ms limit lets the loop look at the deadline again even when the child prints
        // nothing.
        if (::poll(&pfd, 1, 200) <= 0) continue;
        char chunk[4096];
        ssize_t n = ::read(out[0], chunk, sizeof chunk);
        // End of file comes when no process holds the write end any more, so a program that dies
        // early ends the wait at once. The run then stays not ok unless ready was already seen.
        if (n <= 0) break;
        auto now = Clock::now();
        // The whole output is kept, since a marker may be split over two reads: "Application sta"
        // followed by "te ready" is still found.
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (const auto& [stage, marker] : stages) {
            // Only the first sighting counts; the text stays in the buffer and would otherwise
            // match again after each read. Markers that arrive in one chunk share the same time.
            if (!run.ms.count(stage) && buffer.find(marker) != std::string::npos) {
                run.ms[stage] = std::chrono::duration<double, std::milli>(now - start).count();
            }
        }
    }
    run.ok = run.ms.count("ready") > 0;
    ::close(out[0]);
    end_group(pid);
    return run;
}

// Nearest rank, without interpolation; the copy leaves the caller's order alone. With 10 values, p
// = 0.5 gives 4.5 + 0.5 = 5, the sixth smallest, and p = 0.9 gives 8.6, cut to 8, the ninth
// smallest.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

double median_of(const std::vector<Run>& runs, const std::string& stage) {
    std::vector<double> values;
    for (const auto& r : runs) {
        if (auto it = r.ms.find(stage); it != r.ms.end()) values.push_back(it->second);
    }
    return percentile(values, 0.5);
}

void report(const char* title, const std::vector<Run>& runs,
            const std::vector<std::pair<std::string, std::string>>& stages = kStages) {
    std::printf("%s (%zu runs)\n", title, runs.size());
    for (const auto& [stage, marker] : stages) {
        std::vector<double> values;
        for (const auto& r : runs) {
            if (auto it = r.ms.find(stage); it != r.ms.end()) values.push_back(it->second);
        }
        // A stage that no run reached is left out instead of being shown as zeros.
        if (values.empty()) continue;
        std::printf("  %-9s min %7.1f ms  median %7.1f ms  p90 %7.1f ms  max %7.1f ms\n", stage.c_str(),
                    percentile(values, 0), percentile(values, 0.5), percentile(values, 0.9), percentile(values, 1));
    }
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    fs::path program = argc > 2 ? fs::path(argv[2]) : fs::path(VEKO_BINARY_DIR) / "veko";
    std::optional<fs::path> baseline = argc > 3 ? std::optional<fs::path>(argv[3]) : std::nullopt;
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 2;
    }
    for (const auto& p : {std::optional<fs::path>(program), baseline}) {
        if (p && !fs::exists(*p)) {
            std::fprintf(stderr, "%s is not built\n", p->c_str());
            return 2;
        }
    }

    fs::path floor_program = fs::path(VEKO_BINARY_DIR) / "bench" / "veko_webview_floor";
    if (!fs::exists(floor_program)) {
        std::fprintf(stderr, "%s is not built\n", floor_program.c_str());
        return 2;
    }

    std::vector<Run> cold, warm, floor, base_cold, base_warm;
    for (int i = 0; i < runs; ++i) {
        // The pid keeps benches running side by side apart, and the index keeps the rounds apart.
        fs::path home = fs::temp_directory_path() / ("veko-startup-bench-" + std::to_string(::getpid()) + "-" + std::to_string(i));
        fs::remove_all(home);
        fs::create_directories(home);
        Run bare = run_once(floor_program, home, kFloorStages);
        Run first = run_once(program, home);
        // The folder is not emptied in between, so this start finds the database the previous one
        // left.
        Run second = run_once(program, home);
        fs::remove_all(home);
        if (baseline) {
            // The baseline gets an emptied folder too, so it does not meet data written by the
            // other build. The results are checked only after the folder is removed, so a failed
            // round leaves none behind.
            fs::create_directories(home);
            Run b_first = run_once(*baseline, home);
            Run b_second = run_once(*baseline, home);
            fs::remove_all(home);
            if (!b_first.ok || !b_second.ok) {
                std::fprintf(stderr, "run %d: the baseline did not reach app-state-ready\n", i);
                return 1;
            }
            base_cold.push_back(b_first);
            base_warm.push_back(b_second);
        }
        if (!bare.ok) {
            std::fprintf(stderr, "run %d: the bare window did not load its page\n", i);
            return 1;
        }
        floor.push_back(bare);
        if (!first.ok || !second.ok) {
            std::fprintf(stderr, "run %d did not reach app-state-ready\n", i);
            return 1;
        }
        cold.push_back(first);
        warm.push_back(second);
    }
    report("floor: bare WebKitGTK window, page loaded", floor, kFloorStages);
    report("cold start (new data folder)", cold);
    report("warm start (existing database)", warm);
    if (baseline) {
        report("baseline cold start", base_cold);
        report("baseline warm start", base_warm);
    }
    double base = median_of(floor, "ready");
    // The median is 0 when there were no runs, and this guards the division. For example, a cold
    // median of 900 ms over a floor of 400 ms prints 2.25x.
    if (base > 0) {
        std::printf("app-state-ready / floor (medians): cold %.2fx, warm %.2fx\n", median_of(cold, "ready") / base,
                    median_of(warm, "ready") / base);
        if (baseline)
            std::printf("baseline app-state-ready / floor (medians): cold %.2fx, warm %.2fx\n",
                        median_of(base_cold, "ready") / base, median_of(base_warm, "ready") / base);
    }
    return 0;
}
