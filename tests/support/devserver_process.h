#pragma once
// Starts the stand-in messaging server (veko-devserver from this build tree) on a free port for
// the length of a test, and stops it again.
//
//   veko::testsupport::DevServerProcess server({"--demo"});
//   auto url = server.base_url();  // "http://127.0.0.1:<port>"
//
// The server is asked to stop with SIGTERM in the destructor (SIGKILL if it does not end within
// five seconds). It also ends when the thread that started it exits, so a crashed or killed test
// leaves no server behind: start it from a thread that outlives it (the test's own thread).
// The server's standard error goes to the test's.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef VEKO_BINARY_DIR
#error "VEKO_BINARY_DIR must name the build tree"
#endif

namespace veko::testsupport {

class DevServerProcess {
public:
    explicit DevServerProcess(std::vector<std::string> extra_args = {},
                              std::chrono::milliseconds start_timeout = std::chrono::seconds(20)) {
        std::vector<std::string> args = {binary_path(), "--port", "0"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        start(args, start_timeout);
    }

    ~DevServerProcess() { stop(); }

    DevServerProcess(const DevServerProcess&) = delete;
    DevServerProcess& operator=(const DevServerProcess&) = delete;

    static std::string binary_path() { return std::string(VEKO_BINARY_DIR) + "/server/veko-devserver"; }

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Stops the server (SIGTERM, then SIGKILL after `grace`); returns its wait status, or -1 when
    // it was already stopped. Safe to call more than once.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + grace;
        for (;;) {
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        if (stdout_fd_ >= 0) ::close(stdout_fd_);
        stdout_fd_ = -1;
        return status;
    }

private:
    void start(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
        if (::access(args[0].c_str(), X_OK) != 0) {
            throw std::runtime_error("veko-devserver is not built: " + args[0]);
        }
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

        // Everything the child needs is prepared before fork: only async-signal-safe calls after.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();

        pid_t pid = ::fork();
        if (pid < 0) {
            ::close(out[0]);
            ::close(out[1]);
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        }
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        pid_ = pid;
        stdout_fd_ = out[0];

        std::string line;
        if (!read_first_line(line, timeout)) {
            stop(std::chrono::milliseconds(500));
            throw std::runtime_error("veko-devserver did not report its port (got \"" + line + "\")");
        }
        const std::string prefix = "listening on 127.0.0.1:";
        if (line.rfind(prefix, 0) != 0) {
            stop(std::chrono::milliseconds(500));
            throw std::runtime_error("unexpected first line from veko-devserver: \"" + line + "\"");
        }
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    }

    bool read_first_line(std::string& line, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{stdout_fd_, POLLIN, 0};
            int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char c;
            ssize_t n = ::read(stdout_fd_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // the server ended before it listened
            if (c == '\n') return true;
            line += c;
        }
    }

    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace veko::testsupport
