#pragma once
// A desktop session of its own for programs under test: a private X server and session bus
// (tests/support/with-display), and data folders below a test folder. Programs started in it share the
// display, the bus and the folders, as a first and a second start of the program would; a test
// can signal them, read their output as it comes, and act as a D-Bus client of the session.
//
//   testsupport::DesktopSession session(home.path());
//   auto first = session.start({testsupport::veko_program()});
//   first->wait_for_output("Application state ready");
//   auto second = session.run({testsupport::veko_program()});   // waits for it to end

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace veko::testsupport {

inline std::string veko_program() { return std::string(VEKO_BINARY_DIR) + "/veko"; }

namespace desktop_session_detail {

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

}  // namespace desktop_session_detail

// One process started in a session, in a process group of its own (which whatever it starts
// again shares: the group is killed when the object goes).
class SessionProcess {
public:
    SessionProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        auto [pid, fd] = desktop_session_detail::spawn(argv, env);
        pid_ = pid;
        if (fd < 0) return;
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
    // Ends the group: asked first (an X server removes its lock files), killed after two seconds.
    ~SessionProcess() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            if (!status_) wait(std::chrono::seconds(2));
            ::kill(-pid_, SIGKILL);
        }
        if (reader_.joinable()) reader_.join();
    }
    SessionProcess(const SessionProcess&) = delete;
    SessionProcess& operator=(const SessionProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

    // Waits until the output holds `needle` (false when the output ended, or after the timeout).
    bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return output_.find(needle) != std::string::npos || closed_; });
        return output_.find(needle) != std::string::npos;
    }
    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }
    // Waits until nothing holds the output open any more (the process and what it started ended).
    bool wait_for_output_end(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return closed_; });
    }

    // Asks the process to end (SIGTERM, as a session's end does) and waits: its exit status.
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (!status_ && !signal(SIGTERM)) return -1;
        return wait(timeout);
    }

    // Whether the process is still running (collects it when it has ended).
    bool running() {
        if (status_ || pid_ <= 0) return false;
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return done == 0;
    }

    // Waits for the process itself to end: its exit status, or -1 when it was killed by a signal
    // or had to be killed after the timeout.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (status_) return *status_;
        if (pid_ <= 0) return -1;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return *status_;
            }
            if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                status_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::string output_;
    bool closed_ = false;
};

class DesktopSession {
public:
    // `home`: the XDG data, cache and config folders go below it. `extra_env`: NAME=VALUE entries
    // for every program started in the session.
    explicit DesktopSession(std::filesystem::path home, std::vector<std::string> extra_env = {})
        : home_(std::move(home)) {
        env_ = base_env(extra_env);
        const auto marker = (home_ / "desktop-session.env").string();
        // Inside the session: note the display, its authority and the bus, then wait to be ended.
        std::string script =
            "env | grep -E '^(DISPLAY|XAUTHORITY|DBUS_SESSION_BUS_ADDRESS)=' > \"$0.part\" && mv \"$0.part\" \"$0\"; "
            "exec sleep 100000";
        auto env = env_;
        env.push_back("VEKO_XVFB_SCREEN=1920x1080x24");
        keeper_ = std::make_unique<SessionProcess>(
            std::vector<std::string>{std::string(VEKO_SOURCE_DIR) + "/tests/support/with-display", "sh", "-c", script, marker},
            env);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && session_env_.empty()) {
            std::ifstream in(marker);
            std::vector<std::string> entries;
            for (std::string line; std::getline(in, line);) entries.push_back(line);
            if (!entries.empty()) session_env_ = entries;
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    bool ready() const { return !session_env_.empty(); }
    const std::filesystem::path& home() const { return home_; }

    // The value of DISPLAY or DBUS_SESSION_BUS_ADDRESS in the session.
    std::string value(const std::string& name) const {
        for (const auto& entry : session_env_) {
            if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
        }
        return {};
    }

    // Starts `argv` in the session; `extra_env` adds to the session's environment.
    std::unique_ptr<SessionProcess> start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
        // Later entries win: the session's over the test's own, `extra_env` over both.
        std::vector<std::string> env;
        auto add = [&env](const std::string& entry) {
            auto name = entry.substr(0, entry.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
            env.push_back(entry);
        };
        for (const auto& entry : env_) add(entry);
        for (const auto& entry : session_env_) add(entry);
        for (const auto& entry : extra_env) add(entry);
        return std::make_unique<SessionProcess>(argv, env);
    }

    struct Outcome {
        int status = -1;
        std::string output;
    };
    // Runs `argv` in the session to its end (killed after the timeout, status -1).
    Outcome run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                const std::vector<std::string>& extra_env = {}) {
        auto process = start(argv, extra_env);
        Outcome outcome;
        outcome.status = process->wait(timeout);
        process->wait_for_output_end(std::chrono::seconds(5));
        outcome.output = process->output();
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
    std::vector<std::string> session_env_;
    std::unique_ptr<SessionProcess> keeper_;
};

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
