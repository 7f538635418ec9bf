/*
 * Starts a host program through the with-display wrapper, gathers its two output streams through
 * pipes and turns its REPORT lines into a HostRun. run_host goes through run_host_program, which
 * calls run_once and repeats it when the X server could not start. run_once puts the run in a
 * process group of its own, reads until both pipes close, the deadline passes or the line watcher
 * says stop, and then kills what is left of the group.
 */
#include "support/host_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace veko::testsupport {

Json HostRun::report(const std::string& name) const {
    for (const auto& [n, v] : reports) {
        if (n == name) return v;
    }
    return Json();
}

std::string host_program() {
    const char* dir = std::getenv("VEKO_BINARY_DIR");
    return std::string(dir ? dir : VEKO_BINARY_DIR) + "/framework/veko_fw_test_host";
}

// The wrapper comes first, and the program with its arguments becomes the wrapper's argument list.
std::vector<std::string> under_display(const std::vector<std::string>& program) {
    std::vector<std::string> cmd = {std::string(VEKO_SOURCE_DIR) + "/tests/support/with-display"};
    cmd.insert(cmd.end(), program.begin(), program.end());
    return cmd;
}

namespace {
HostRun run_once(const std::string& executable, const std::vector<std::string>& args, const std::filesystem::path& data_home,
                 std::chrono::seconds timeout, const LineWatcher& on_line, const std::vector<std::string>& extra_env) {
    std::vector<std::string> program = {executable};
    program.insert(program.end(), args.begin(), args.end());
    auto cmd = under_display(program);

    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        // These are left out rather than overridden by a second entry, since a lookup usually
        // finds the first of two equal names. Without DISPLAY the run cannot fall back on the
        // caller's screen.
        if (kv.rfind("XDG_DATA_HOME=", 0) == 0 || kv.rfind("XDG_CACHE_HOME=", 0) == 0 || kv.rfind("DISPLAY=", 0) == 0) continue;
        env_store.push_back(kv);
    }
    env_store.push_back("XDG_DATA_HOME=" + (data_home / "data").string());
    env_store.push_back("XDG_CACHE_HOME=" + (data_home / "cache").string());
    env_store.push_back("NO_AT_BRIDGE=1");
    env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
    // envp and argv point into the strings of env_store and cmd, so neither vector may change
    // until the spawn is done. Both lists end with a null pointer.
    std::vector<char*> envp;
    for (auto& kv : env_store) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : cmd) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    HostRun run;
    // Close-on-exec keeps these descriptors out of other children; a stray copy of a write end
    // would hold back end of file. The copies made on 1 and 2 by the spawn actions do not carry
    // the flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group whose number is the child's pid, so a signal to -pid reaches the
    // wrapper and the processes that stay in its group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawnp returns the error number itself. The parent's write ends are closed by now,
    // otherwise the reads below would never see end of file.
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        run.errors = std::string("cannot start: ") + std::strerror(rc);
        return run;
    }

    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    bool stopped = false;
    std::size_t watched = 0;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(-pid, SIGKILL);
            stopped = true;
            break;
        }
        // Waits for at most a second, or for the time left if that is shorter. A timeout or an
        // interrupted call goes round again to check the deadline.
        if (::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000))) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up must count too: a pipe whose writers are gone may report only that, and
            // the read then returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            auto n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the other stream can still be read.
                fds[i].fd = -1;
                --open_fds;
                continue;
            }
            (i == 0 ? run.output : run.errors).append(buf, static_cast<std::size_t>(n));
            // Only complete lines are handed on, and watched marks where the next one starts. With
            // "ab\ncd" the watcher gets "ab", watched becomes 3, and "cd" waits for its newline.
            while (i == 0 && on_line && !stopped) {
                auto nl = run.output.find('\n', watched);
                if (nl == std::string::npos) break;
                std::string line = run.output.substr(watched, nl - watched);
                watched = nl + 1;
                if (!on_line(line, pid)) {
                    ::kill(-pid, SIGKILL);
                    stopped = true;
                }
            }
        }
        if (stopped) break;
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    // The wait comes before the final kill, so a run that ended by itself keeps its own status.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Nothing of the run may outlive it (Xvfb, the bus, web processes).
    ::kill(-pid, SIGKILL);
    // A run that was stopped or ended by a signal keeps the -1.
    if (!stopped && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);

    std::size_t start = 0;
    // Works on the whole output, so a last line without a newline counts here although the watcher
    // did not get it. REPORT {"name":"a","value":1} becomes the pair "a" and 1; text that is not
    // JSON is skipped.
    while (start < run.output.size()) {
        auto end = run.output.find('\n', start);
        if (end == std::string::npos) end = run.output.size();
        std::string line = run.output.substr(start, end - start);
        if (line.rfind("REPORT ", 0) == 0) {
            auto j = Json::parse(line.substr(7), nullptr, false);
            if (!j.is_discarded()) run.reports.emplace_back(j.value("name", std::string()), j.value("value", Json()));
        }
        start = end + 1;
    }
    return run;
}

}  // namespace

HostRun run_host(const std::vector<std::string>& args, const std::filesystem::path& data_home,
                 std::chrono::seconds timeout, LineWatcher on_line, const std::vector<std::string>& extra_env) {
    return run_host_program(host_program(), args, data_home, timeout, std::move(on_line), extra_env);
}

std::string integrations_host_program() {
    const char* dir = std::getenv("VEKO_BINARY_DIR");
    return std::string(dir ? dir : VEKO_BINARY_DIR) + "/framework/veko_fw_integrations_host";
}

HostRun run_host_program(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& data_home, std::chrono::seconds timeout, LineWatcher on_line,
                         const std::vector<std::string>& extra_env) {
    // Runs started at the same moment may pick the same free display; the loser starts again.
    for (int attempt = 1;; ++attempt) {
        auto run = run_once(program, args, data_home, timeout, on_line, extra_env);
        // Empty standard output also means that on_line has seen nothing of this attempt, so a
        // repeat does not confuse it. The third result is returned whatever it is, and each
        // attempt has the full timeout.
        bool display_lost = run.output.empty() && run.errors.find("Xvfb failed to start") != std::string::npos;
        if (!display_lost || attempt == 3) return run;
    }
}

}  // namespace veko::testsupport
