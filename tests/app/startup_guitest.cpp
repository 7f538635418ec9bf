// The real program's start-up failures, each in a process of its own: a setup that fails ends the
// program with its message and status 1, and so does an application that cannot be built.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace veko {
namespace {

struct Outcome {
    int status = -1;
    std::string output;  // standard output and standard error together
};

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string program() { return std::string(VEKO_BINARY_DIR) + "/veko"; }

// Runs `command` through the shell, collecting its output; at most one minute.
Outcome run(const std::string& command) {
    Outcome outcome;
    FILE* pipe = ::popen(("timeout -k 5 60 " + command + " 2>&1").c_str(), "r");
    if (!pipe) return outcome;
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) outcome.output.append(buffer, n);
    int status = ::pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// The environment of one run: its own data folders, its resource folder (none: unset) and the
// folder it starts in (none: this one).
// A private X server and session bus for the program under test.
std::string with_display() { return quoted(std::string(VEKO_SOURCE_DIR) + "/tests/support/with-display") + " "; }

std::string environment(const testsupport::TempDir& home, const std::filesystem::path& resources,
                        const std::filesystem::path& workdir = {}) {
    std::string env = "env";
    if (resources.empty()) env += " -u VEKO_RESOURCE_DIR";
    if (!workdir.empty()) env += " -C " + quoted(workdir.string());
    env += " NO_AT_BRIDGE=1 XDG_DATA_HOME=" + quoted((home.path() / "data").string()) +
           " XDG_CACHE_HOME=" + quoted((home.path() / "cache").string()) +
           " XDG_CONFIG_HOME=" + quoted((home.path() / "config").string());
    if (!resources.empty()) env += " VEKO_RESOURCE_DIR=" + quoted(resources.string());
    return env + " ";
}

TEST(StartupFailure, MissingSettingsFileEndsTheProgramWithTheSetupText) {
    testsupport::TempDir home, resources;
    std::filesystem::create_directories(resources.path() / "configuration");
    std::ofstream(resources.path() / "configuration" / "base.yaml") << "active_config: missing.yaml\n";

    auto outcome = run(with_display() + environment(home, resources.path()) + quoted(program()));

    EXPECT_EQ(outcome.status, 1) << outcome.output;
    const std::string cause = "Failed to load configuration: configuration file \"" +
                              (resources.path() / "configuration" / "missing.yaml").string() + "\" not found";
    EXPECT_NE(outcome.output.find("Failed to initialize application data: " + cause), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("Failed to setup app: Failed to initialize app data: " + cause), std::string::npos)
        << outcome.output;
    EXPECT_EQ(outcome.output.find("Application state ready"), std::string::npos);
}

TEST(StartupFailure, DotEnvOfAParentFolderIsAppliedBeforeStartUp) {
    testsupport::TempDir home, resources, work;
    std::filesystem::create_directories(resources.path() / "configuration");
    std::ofstream(resources.path() / "configuration" / "base.yaml")
        << "active_config: base.yaml\ndatabase:\n  sqlite_file: db.sqlite\nbackend:\n  base_url: http://127.0.0.1:1\n"
           "  ws_url: ws://127.0.0.1:1/websocket\n  client_id: a\n  client_secret: b\n";
    std::filesystem::create_directories(work.path() / "inner");
    // Only the program's own settings are taken from the file; the resource folder is not one.
    std::ofstream(work.path() / ".env") << "# picked up from the parent folder\nVEKO_RESOURCE_DIR=/nonexistent\n"
                                        << "APP_TENCENT=from-dotenv\n";

    auto outcome = run(with_display() + environment(home, resources.path(), work.path() / "inner") + quoted(program()));

    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_NE(outcome.output.find("expected struct Tencent for key `tencent`"), std::string::npos) << outcome.output;
}

TEST(StartupFailure, ApplicationThatCannotBeBuiltLogsOneLineAndEndsWithStatusOne) {
    testsupport::TempDir home;
    // No display at all: the window system cannot be opened.
    auto outcome = run("env -u DISPLAY -u WAYLAND_DISPLAY " + environment(home, std::string(VEKO_SOURCE_DIR)) +
                       quoted(program()) + " --flag1 --flag2");

    EXPECT_EQ(outcome.status, 1) << outcome.output;
    auto at = outcome.output.find("Failed to setup desktop application: Request error: ");
    EXPECT_NE(at, std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find("Failed to setup desktop application", at + 1), std::string::npos);
    EXPECT_EQ(outcome.output.find("active_config"), std::string::npos) << "setup must not run";
}

// Whether the process has a handler for SIGTERM in place, from its status in /proc.
bool catches_term(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        auto mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (SIGTERM - 1)) & 1;
    }
    return false;
}

// A TERM during the first moments of start-up ends the program the way a quit does (status 0),
// instead of killing it: the handler is in place before anything that takes time. Started where
// no display can be opened, so the start-up ends by itself soon after.
TEST(StartupFailure, AnEndSignalDuringStartUpEndsTheProgramCleanly) {
    testsupport::TempDir home;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("DISPLAY", ":4242", 1);
        ::setenv("VEKO_RESOURCE_DIR", VEKO_SOURCE_DIR, 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
        ::execl(program().c_str(), program().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool caught = false;
    int status = 0;
    for (;;) {
        if (::waitpid(child, &status, WNOHANG) == child) break;
        if (!caught && catches_term(child)) {
            caught = true;
            ::kill(child, SIGTERM);
        }
        ::usleep(200);
    }
    EXPECT_TRUE(caught) << "no TERM handler was seen while the program started";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), caught ? 0 : 1);
}

}  // namespace
}  // namespace veko
