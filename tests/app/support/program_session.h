#pragma once
// The real program in a desktop session of its own: a fresh X server (xvfb-run) and session bus
// (dbus-run-session), its data folders below a test folder. The test can signal the program, read
// its output as it comes, and start further commands in the same session (same display, bus and
// folders), as a second start of the program or a D-Bus client would run.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace veko::testsupport {

inline std::string veko_program() { return std::string(VEKO_BINARY_DIR) + "/veko"; }

struct CommandOutcome {
    int status = -1;     // exit status; -1 when it did not end in time or was killed by a signal
    std::string output;  // standard output and standard error together
};

namespace program_session_detail {

// Spawns argv with `env` in a process group of its own; its standard output and error go to the
// returned pipe. pid -1 on failure.
inline std::pair<pid_t, int> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return {-1, -1};
    }
    return {pid, out[0]};
}

// Waits for `pid` until `deadline`; its exit status, or -1 (timeout: the group is killed).
inline int wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace program_session_detail

class ProgramSession {
public:
    // `home`: the XDG data, cache and config folders go below it. `extra_env`: NAME=VALUE entries
    // for the program (and for everything run_in_session starts).
    explicit ProgramSession(std::filesystem::path home, std::vector<std::string> extra_env = {},
                            std::vector<std::string> program_args = {})
        : home_(std::move(home)) {
        namespace d = program_session_detail;
        env_ = base_env(extra_env);
        const auto marker = (home_ / "session").string();
        // Inside the session: note the display, the bus and the program's pid, then become the program.
        std::string script =
            "env | grep -E '^(DISPLAY|XAUTHORITY|DBUS_SESSION_BUS_ADDRESS)=' > \"$0.env.part\" && mv \"$0.env.part\" \"$0.env\"; "
            "echo $$ > \"$0.pid.part\" && mv \"$0.pid.part\" \"$0.pid\"; exec \"$@\"";
        std::vector<std::string> argv = {"dbus-run-session", "--", "xvfb-run", "-a", "sh", "-c", script, marker,
                                         veko_program()};
        argv.insert(argv.end(), program_args.begin(), program_args.end());
        auto [pid, fd] = d::spawn(argv, env_);
        pid_ = pid;
        if (fd >= 0) {
            reader_ = std::thread([this, fd] {
                char buffer[4096];
                for (;;) {
                    ssize_t n = ::read(fd, buffer, sizeof buffer);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    std::lock_guard lock(mutex_);
                    output_.append(buffer, static_cast<std::size_t>(n));
                    cv_.notify_all();
                }
                ::close(fd);
                std::lock_guard lock(mutex_);
                closed_ = true;
                cv_.notify_all();
            });
        }
    }

    ~ProgramSession() {
        if (pid_ > 0 && !status_) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
    }

    ProgramSession(const ProgramSession&) = delete;
    ProgramSession& operator=(const ProgramSession&) = delete;

    bool started() const { return pid_ > 0; }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path data_dir() const { return home_ / "data" / "com.veko.pc"; }
    std::filesystem::path log_file() const { return data_dir() / "logs" / "logs.log"; }

    // The program's own process id (it replaces the shell that noted it); -1 after 30 s without.
    pid_t program_pid() {
        if (program_pid_ > 0) return program_pid_;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(home_ / "session.pid");
            if (in >> program_pid_ && program_pid_ > 0) return program_pid_;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // Waits until the program's output holds `needle`.
    bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return output_.find(needle) != std::string::npos || closed_; }) &&
               output_.find(needle) != std::string::npos;
    }

    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }

    // Waits for the whole session to end; the program's exit status (-1: killed after the timeout).
    int wait(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        if (!status_) status_ = program_session_detail::wait_until(pid_, std::chrono::steady_clock::now() + timeout);
        if (reader_.joinable()) reader_.join();
        return *status_;
    }

    // The session's display, X authority and bus address, as NAME=VALUE entries.
    std::vector<std::string> session_env() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(home_ / "session.env");
            std::vector<std::string> entries;
            for (std::string line; std::getline(in, line);) entries.push_back(line);
            if (!entries.empty()) return entries;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

    // The value of one of session_env's entries.
    std::string session_value(const std::string& name) {
        for (const auto& entry : session_env()) {
            if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
        }
        return {};
    }

    // Runs `argv` in the session with the program's environment; waits for it to end.
    CommandOutcome run_in_session(const std::vector<std::string>& argv,
                                  std::chrono::seconds timeout = std::chrono::seconds(30)) {
        auto env = env_;
        for (auto& entry : session_env()) env.push_back(entry);
        auto [pid, fd] = program_session_detail::spawn(argv, env);
        CommandOutcome outcome;
        if (pid < 0) return outcome;
        std::string text;
        std::thread reader([&] { text = program_session_detail::read_all(fd); });
        outcome.status = program_session_detail::wait_until(pid, std::chrono::steady_clock::now() + timeout);
        reader.join();
        ::close(fd);
        outcome.output = std::move(text);
        return outcome;
    }

private:
    std::vector<std::string> base_env(const std::vector<std::string>& extra) const {
        static const char* kDropped[] = {"XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_CONFIG_HOME=", "DISPLAY=",
                                         "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "XAUTHORITY="};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            bool dropped = false;
            for (const char* d : kDropped) dropped = dropped || entry.rfind(d, 0) == 0;
            if (!dropped) env.push_back(entry);
        }
        env.push_back("NO_AT_BRIDGE=1");
        env.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
        env.push_back("XDG_CACHE_HOME=" + (home_ / "cache").string());
        env.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    std::filesystem::path home_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    pid_t program_pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::string output_;
    bool closed_ = false;
};

// Reads a whole file (empty when missing).
inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls `path` until it holds `needle`.
inline bool wait_for_file_text(const std::filesystem::path& path, const std::string& needle,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (file_text(path).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace veko::testsupport
